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
try:
    import rasterio
except ImportError:
    rasterio = None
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
                            ["--lines", "::-1", "--samples", "::-1"],
                            "its lines and samples both run backwards, a turn by 180 degrees that GDAL "
                            "reads from map info as a mirror image", (range(5, -1, -1), range(7, -1, -1))),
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
    written_paths = cubelift_tools.write_envi(tmp_path / "written.hdr", selected)
    assert map_info(tmp_path / "written.hdr") == map_info(tmp_path / "converted.hdr") is not None
    source = open_capture(header).georeference
    written = open_capture(tmp_path / "written.hdr").georeference
    lines, samples = expected
    for got, want in zip(centres(written, range(len(lines)), range(len(samples))),
                         centres(source, lines, samples)):
        assert got == pytest.approx(want, rel=0, abs=1e-6)
    if rasterio is not None:  # GDAL places them there too
        with rasterio.open(written_paths.data) as written_by_gdal:
            gdal = written_by_gdal.transform
        columns, rows = np.meshgrid(np.arange(len(samples)) + 0.5, np.arange(len(lines)) + 0.5)
        by_gdal = (gdal.c + gdal.a * columns + gdal.b * rows, gdal.f + gdal.d * columns + gdal.e * rows)
        for got, want in zip(by_gdal, centres(source, lines, samples)):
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


# ------------------------------------------------------------------ arrays that rioxarray places

UTM_33N = "EPSG:32633"
GEOTIFF_VALUES = np.arange(BANDS * LINES * WIDTH, dtype=np.float32).reshape(BANDS, LINES, WIDTH) / 7


def write_geotiff(folder, transform):
    rasterio = pytest.importorskip("rasterio")
    path = folder / "source.tif"
    with rasterio.open(path, "w", driver="GTiff", width=WIDTH, height=LINES, count=BANDS, dtype="float32",
                       crs=UTM_33N, transform=transform) as dataset:
        dataset.write(GEOTIFF_VALUES)
    return path


def rio_arrays():
    """How a DataArray placed by rioxarray comes to write_envi: (array, its own transform)."""
    rioxarray = pytest.importorskip("rioxarray")
    from affine import Affine
    straight = Affine(2.0, 0.0, 500000.0, 0.0, -3.0, 4100000.0)
    rotated = straight * Affine.rotation(30.0)

    def built_from_x_and_y(folder):
        # rioxarray's write_crs leaves out the GeoTransform here: rio.transform() comes from x and y.
        x, y = 500001.0 + 2.0 * np.arange(WIDTH), 4099998.5 - 3.0 * np.arange(LINES)
        array = xr.DataArray(GEOTIFF_VALUES, dims=("band", "y", "x"), coords={"x": x, "y": y}).rio.write_crs(UTM_33N)
        assert "GeoTransform" not in array.spatial_ref.attrs
        return array, straight

    def opened(transform, indexers=None):
        def array(folder):
            whole = rioxarray.open_rasterio(write_geotiff(folder, transform))
            part = whole.isel(indexers or {})
            return part, (part.rio.transform(recalc=True) if indexers else whole.rio.transform())
        return array

    return {
        "a GeoTIFF": opened(straight),
        "a GeoTIFF's lines and samples in steps": opened(straight, {"y": slice(1, None, 2), "x": slice(1, 8, 3)}),
        "a rotated GeoTIFF": opened(rotated),
        "x and y with a CRS": built_from_x_and_y,
    }


@pytest.mark.filterwarnings("ignore:Use `@` matmul:PendingDeprecationWarning")  # rioxarray's use of affine's `*`
@pytest.mark.parametrize("how", ["a GeoTIFF", "a GeoTIFF's lines and samples in steps", "a rotated GeoTIFF",
                                 "x and y with a CRS"])
def test_write_envi_writes_the_map_of_any_array_rioxarray_places(tmp_path, how):
    rasterio = pytest.importorskip("rasterio")
    array, transform = rio_arrays()[how](tmp_path)
    cubelift_tools.write_envi(tmp_path / "written.hdr", array.astype(np.float32))
    with rasterio.open(tmp_path / "written.img") as written:
        assert written.crs.to_epsg() == 32633
        assert tuple(written.transform) == pytest.approx(tuple(transform), rel=0, abs=1e-9)
        assert np.array_equal(written.read(), array.values)


def test_write_envi_takes_the_former_dimension_names_with_a_deprecation_warning(tmp_path):
    header = write_scene(tmp_path, STRAIGHT)
    cube = xr.open_dataset(header, engine="cubelift").cube
    cubelift_tools.write_envi(tmp_path / "new.hdr", cube)
    former = cube.swap_dims(y="line", x="sample")
    with pytest.warns(DeprecationWarning, match=re.escape("array.swap_dims(line='y', sample='x')")):
        cubelift_tools.write_envi(tmp_path / "former.hdr", former)
    for name in ("new", "former"):
        assert map_info(tmp_path / f"{name}.hdr") == map_info(tmp_path / "new.hdr") is not None
    assert (tmp_path / "former.img").read_bytes() == (tmp_path / "new.img").read_bytes()


@pytest.mark.parametrize("array, message", [
    (xr.DataArray(np.zeros((2, 3, 4), np.float32), dims=("band", "x", "y")),
     "write_envi writes arrays of dimensions (band, y, x), bands first as the cubelift engine and rioxarray "
     "give them, not ('band', 'x', 'y')"),
    (xr.DataArray(np.zeros((3, 4), np.float32), dims=("y", "x")),
     "rioxarray give them, not ('y', 'x')"),
    (xr.DataArray(np.zeros((2, 3, 4), np.uint8), dims=("band", "y", "x")),
     "write_envi writes float32 arrays, not uint8: convert it with array.astype('float32') first"),
])
def test_write_envi_refuses_other_arrays_on_one_line(tmp_path, array, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cubelift_tools.write_envi(tmp_path / "refused.hdr", array)
    assert not (tmp_path / "refused.hdr").exists()
