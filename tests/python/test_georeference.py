"""Map coordinates from `map info` and `coordinate system string`: the engine's x, y and
spatial_ref give what rasterio (GDAL) reads from the same file."""
import re
import subprocess
import sys

import numpy as np
import pytest

from cubelift_tools.envi import CaptureWarning, open_capture, write_header

pytest.importorskip("pyproj")
xr = pytest.importorskip("xarray")
rasterio = pytest.importorskip("rasterio")
WIDTH, LINES, BANDS = 4, 3, 2
UTM_33N_ESRI = ('PROJCS["WGS_1984_UTM_Zone_33N",GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",'
                'SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],'
                'UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],'
                'PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],'
                'PARAMETER["Central_Meridian",15.0],PARAMETER["Scale_Factor",0.9996],'
                'PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]]')


def write_scene(folder, map_info, extra=""):
    np.arange(LINES * BANDS * WIDTH, dtype=np.uint16).tofile(folder / "x.raw")
    write_header(folder / "x.hdr", WIDTH, LINES, BANDS)
    with open(folder / "x.hdr", "a") as header:
        header.write(f"map info = {{{map_info}}}\n{extra}")
    return str(folder / "x.hdr")


def gdal(raw):
    with rasterio.open(raw) as dataset:
        return dataset.crs, dataset.transform


CASES = {
    "UTM north, corner reference": ("UTM, 1, 1, 500000, 4100000, 2.0, 3.0, 33, North, WGS-84, units=Meters", ""),
    "UTM south, inner reference": ("UTM, 2.5, 1.5, 500000, 7100000, 2.0, 3.0, 33, South, WGS-84", ""),
    "geographic": ("Geographic Lat/Lon, 1.0, 1.0, 10.0, 50.0, 0.001, 0.002, WGS-84, units=Degrees", ""),
    "coordinate system string": ("UTM, 1, 1, 500000, 4100000, 2.0, 2.0, 33, North, WGS-84",
                                 f"coordinate system string = {{{UTM_33N_ESRI}}}\n"),
}


# rioxarray computes transforms with affine's `*`, which newer affine releases warn about.
@pytest.mark.filterwarnings("ignore:Use `@` matmul:PendingDeprecationWarning")
@pytest.mark.parametrize("case", CASES)
def test_the_engine_gives_rasterio_s_crs_and_transform(tmp_path, case):
    pytest.importorskip("rioxarray")
    header = write_scene(tmp_path, *CASES[case])
    crs, transform = gdal(header.replace(".hdr", ".raw"))
    ds = xr.open_dataset(header, engine="cubelift")
    assert ds.rio.crs == crs
    assert ds.rio.transform() == pytest.approx(transform, abs=1e-9)
    centres = [transform @ (column + 0.5, 0.5) for column in range(WIDTH)]
    assert ds["x"].values == pytest.approx([x for x, _ in centres])
    assert ds["y"].values == pytest.approx([(transform @ (0.5, line + 0.5))[1] for line in range(LINES)])


def test_a_rotated_grid_has_the_transform_and_no_x_or_y(tmp_path):
    header = write_scene(tmp_path, "UTM, 1, 1, 500000, 4100000, 2.0, 3.0, 33, North, WGS-84, rotation=30.0")
    _, transform = gdal(header.replace(".hdr", ".raw"))
    ds = xr.open_dataset(header, engine="cubelift")
    assert "x" not in ds.coords and "y" not in ds.coords
    gdal_order = (transform.c, transform.a, transform.b, transform.f, transform.d, transform.e)
    assert [float(v) for v in ds["spatial_ref"].attrs["GeoTransform"].split()] == pytest.approx(gdal_order)


def test_a_selection_shifts_the_map_coordinates(tmp_path):
    from cubelift_tools.plan import plan_windows
    from cubelift_tools.selection import select
    from cubelift_tools.xarray_backend import dataset_of

    header = write_scene(tmp_path, CASES["UTM south, inner reference"][0])
    whole = xr.open_dataset(header, engine="cubelift")
    capture = open_capture(header)
    part = plan_windows(capture).select(select((BANDS, LINES, WIDTH), lines=slice(1, 3), samples=slice(3, 0, -2)))
    ds = dataset_of(part)
    assert ds["x"].values.tolist() == whole["x"].values[3:0:-2].tolist()
    assert ds["y"].values.tolist() == whole["y"].values[1:3].tolist()


@pytest.mark.parametrize("map_info, extra, warning", [
    ("UTM, 1, 1, 500000", "", "'map info' has 4 items, fewer than the 7 it needs"),
    ("UTM, 1, one, 500000, 4100000, 2.0, 3.0, 33, North, WGS-84", "", "does not give a reference pixel"),
    ("Lambert Conformal Conic, 1, 1, 0, 0, 1, 1, WGS-84", "", "names a projection (Lambert Conformal Conic) that"),
    ("UTM, 1, 1, 0, 0, 1, 1, 33, North, Bogus", "", "'map info' names a datum (Bogus) that"),
    ("UTM, 1, 1, 0, 0, 1, 1, 33, North, WGS-84", "coordinate system string = {not a CRS}\n",
     "pyproj cannot read the coordinate reference system of 'coordinate system string'"),
])
def test_what_cannot_be_read_warns_and_the_capture_still_loads(tmp_path, map_info, extra, warning):
    header = write_scene(tmp_path, map_info, extra)
    with pytest.warns(CaptureWarning, match=re.escape(warning)):
        ds = xr.open_dataset(header, engine="cubelift")
    assert "crs_wkt" not in ds.coords.get("spatial_ref", xr.DataArray(0)).attrs
    assert ds["cube"].shape == (BANDS, LINES, WIDTH)


@pytest.mark.parametrize("map_info, rotated", [
    (CASES["UTM north, corner reference"][0], ""),
    ("UTM, 1, 1, 500000, 4100000, 2.0, 3.0, 33, North, WGS-84, rotation=30.0", ", rotated"),
])
def test_info_shows_the_crs_and_the_pixel_size(tmp_path, map_info, rotated):
    header = write_scene(tmp_path, map_info)
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "info", header],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert f"map:           EPSG:32633  WGS 84 / UTM zone 33N{rotated}" in lines
    assert "pixel size:    2 x 3 metre" in lines

