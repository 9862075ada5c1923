"""The map a written ENVI header carries for a part of a capture: write_envi (from the engine's
coordinates) and convert (from its selection) write the same exact map info where one can
say it, and none, with a warning saying why, where it cannot."""
import re
import subprocess
import sys

import numpy as np
import pytest

import cubelift_tools
from cubelift_tools.envi import CaptureWarning, open_capture, write_header

pytest.importorskip("pyproj")
xr = pytest.importorskip("xarray")
WIDTH, LINES, BANDS = 8, 6, 2
STRAIGHT = "UTM, 1, 1, 500000, 4100000, 2.0, 3.0, 33, North, WGS-84"
ROTATED = STRAIGHT + ", rotation=30.0"


def write_scene(folder, map_info):
    np.arange(LINES * BANDS * WIDTH, dtype=np.uint16).tofile(folder / "x.raw")
    write_header(folder / "x.hdr", WIDTH, LINES, BANDS)
    with open(folder / "x.hdr", "a") as header:
        header.write(f"map info = {{{map_info}}}\n")
    return str(folder / "x.hdr")


def centres(georeference, lines, samples):
    """x and y of the centres of the pixels (lines[i], samples[j]), shape (lines, samples)."""
    return georeference.pixel_centres(np.asarray(lines), np.asarray(samples), grid=True)


def map_info(header):
    with open(header) as file:
        return next((line for line in file.read().splitlines() if line.startswith("map info")), None)


# isel of the engine's cube, the same as convert's options, and the lines and samples of the
# source that the written pixels are, or why no map info can be written (on a rotated grid
# where it differs).
BACKWARDS = "only its {} run backwards, a mirror image that map info cannot describe"
PARTS = {
    "a region": ({"y": slice(4, None), "x": slice(6, None)}, ["--lines", "4:", "--samples", "6:"],
                 (range(4, 6), range(6, 8)), None),
    "one step": ({"y": slice(1, None, 2), "x": [0, 2, 4]}, ["--lines", "1::2", "--samples", "0:5:2"],
                 (range(1, 6, 2), range(0, 5, 2)), None),
    "two steps": ({"y": slice(1, None, 2), "x": slice(0, 7, 3)}, ["--lines", "1::2", "--samples", "0:7:3"],
                  (range(1, 6, 2), range(0, 7, 3)),
                  "its lines and samples step by 2 and 3 on a rotated grid, which map info cannot describe"),
    "both axes backwards": ({"y": slice(None, None, -1), "x": slice(None, None, -1)},
                            ["--lines", "::-1", "--samples", "::-1"], (range(5, -1, -1), range(7, -1, -1)), None),
    "samples backwards": ({"x": slice(None, None, -1)}, ["--samples", "::-1"], BACKWARDS.format("samples"),
                          None),
    "lines backwards": ({"y": [3, 2, 1]}, ["--lines", "3,2,1"], BACKWARDS.format("lines"), None),
    "uneven samples": ({"x": [0, 5, 6]}, ["--samples", "0,5,6"], "its samples are not evenly spaced", None),
}


@pytest.mark.parametrize("grid", [STRAIGHT, ROTATED], ids=["straight", "rotated"])
@pytest.mark.parametrize("part", PARTS)
def test_both_writers_place_every_pixel_where_the_source_has_it_or_write_no_map(tmp_path, grid, part):
    header = write_scene(tmp_path, grid)
    indexers, options, expected, on_rotated = PARTS[part]
    expected = on_rotated if grid == ROTATED and on_rotated else expected
    selected = xr.open_dataset(header, engine="cubelift").cube.isel(indexers)
    convert = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert", header, "-o",
                              str(tmp_path / "converted.hdr"), *options], capture_output=True, text=True)
    assert convert.returncode == 0, convert.stderr
    if isinstance(expected, str):
        with pytest.warns(CaptureWarning, match=re.escape(f"is written without 'map info': {expected}")):
            cubelift_tools.write_envi(tmp_path / "written.hdr", selected)
        assert map_info(tmp_path / "written.hdr") is map_info(tmp_path / "converted.hdr") is None
        assert f"written without 'map info': {expected}" in convert.stderr
        return
    cubelift_tools.write_envi(tmp_path / "written.hdr", selected)
    assert map_info(tmp_path / "written.hdr") == map_info(tmp_path / "converted.hdr") is not None
    source = open_capture(header).georeference
    written = open_capture(tmp_path / "written.hdr").georeference
    lines, samples = expected
    for got, want in zip(centres(written, range(len(lines)), range(len(samples))),
                         centres(source, lines, samples)):
        assert got == pytest.approx(want, rel=0, abs=1e-6)


def test_the_engine_gives_a_rotated_grid_its_pixel_centres_lazily(tmp_path):
    header = write_scene(tmp_path, ROTATED)
    ds = xr.open_dataset(header, engine="cubelift")
    assert "x" not in ds.coords and "y" not in ds.coords
    assert ds.xc.dims == ds.yc.dims == ("y", "x")
    assert ds.xc.variable._in_memory is False  # computed when asked for
    x, y = centres(open_capture(header).georeference, range(LINES), range(WIDTH))
    assert np.array_equal(ds.xc.values, x) and np.array_equal(ds.yc.values, y)
    part = ds.isel(y=[5, 0], x=2)
    assert np.array_equal(part.xc.values, x[[5, 0], 2]) and np.array_equal(part.yc.values, y[[5, 0], 2])


@pytest.mark.parametrize("grid, coordinate", [(STRAIGHT, "x"), (ROTATED, "xc")])
def test_coordinates_that_are_no_pixel_centres_write_no_map(tmp_path, grid, coordinate):
    header = write_scene(tmp_path, grid)
    cube = xr.open_dataset(header, engine="cubelift").cube
    moved = cube.assign_coords({coordinate: cube[coordinate] + 0.25})
    with pytest.warns(CaptureWarning, match="its x and y coordinates are not the centres of pixels of its map's grid"):
        cubelift_tools.write_envi(tmp_path / "moved.hdr", moved)
    assert map_info(tmp_path / "moved.hdr") is None
    without = cube.drop_vars(["x", "y", "xc", "yc"], errors="ignore")
    with pytest.warns(CaptureWarning, match="it has no pixel centres"):
        cubelift_tools.write_envi(tmp_path / "without.hdr", without)
    assert map_info(tmp_path / "without.hdr") is None
