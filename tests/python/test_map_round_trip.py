"""The coordinate system a written header keeps: map info names UTM, State Plane and geographic
coordinates on the datums GDAL reads back, in ENVI's words, and coordinate system string gives
every CRS as ESRI's WKT; rasterio (GDAL) and cubelift read the written file back to the same EPSG
code and transform, from map info alone where it names the CRS."""
import subprocess
import sys
import warnings

import numpy as np
import pytest

import cubelift_tools
from cubelift_tools.envi import open_capture, write_header

pyproj = pytest.importorskip("pyproj")
rasterio = pytest.importorskip("rasterio")
xr = pytest.importorskip("xarray")
WIDTH, LINES = 4, 3
# (x0, x of a column, x of a line, y0, y of a column, y of a line)
METRES = (440720.0, 60.0, 0.0, 3751320.0, 0.0, -60.0)
FEET = (6000000.0, 100.0, 0.0, 2000000.0, 0.0, -100.0)
DEGREES = (-117.0, 0.001, 0.0, 34.0, 0.0, -0.001)
ONLY_THE_WKT = None

# EPSG code: the grid, and what map info says after the pixel size (its projection first) where
# it names the CRS, else the name that coordinate system string gives it.
CASES = {
    32611: (METRES, "UTM: 11, North, WGS-84, units=Meters"),
    32734: (METRES, "UTM: 34, South, WGS-84, units=Meters"),
    26911: (METRES, "UTM: 11, North, North America 1983, units=Meters"),
    26711: (METRES, "UTM: 11, North, North America 1927, units=Meters"),
    32211: (METRES, "UTM: 11, North, WGS-72, units=Meters"),
    23032: (METRES, "UTM: 32, North, European 1950, units=Meters"),
    26945: (METRES, "State Plane (NAD 83): 0405, units=Meters"),
    26745: (FEET, "State Plane (NAD 27): 0405, units=US Feet"),
    32040: (FEET, "State Plane (NAD 27): 4204, units=US Feet"),
    4326: (DEGREES, "Geographic Lat/Lon: WGS-84"),
    4322: (DEGREES, "Geographic Lat/Lon: WGS-72"),
    4269: (DEGREES, "Geographic Lat/Lon: North America 1983"),
    4267: (DEGREES, "Geographic Lat/Lon: North America 1927"),
    4230: (DEGREES, "Geographic Lat/Lon: European 1950"),
    4277: (DEGREES, "Geographic Lat/Lon: Ordnance Survey of Great Britain '36"),
    4283: (DEGREES, "Geographic Lat/Lon: Geocentric Datum of Australia 1994"),
    4203: (DEGREES, "Geographic Lat/Lon: Australian Geodetic 1984"),
    4275: (DEGREES, "Geographic Lat/Lon: Nouvelle Triangulation Francaise IGN"),
    4001: (DEGREES, "Geographic Lat/Lon: Airy"),
    4008: (DEGREES, "Geographic Lat/Lon: Clark 1866"),
    # GDAL reads ETRS89 and Tokyo in map info as WGS 84: left to the WKT.
    25832: (METRES, "ETRS_1989_UTM_Zone_32N"),
    4258: (DEGREES, "GCS_ETRS_1989"),
    3095: (METRES, "Tokyo_UTM_Zone_54N"),
    2229: (FEET, "NAD_1983_StatePlane_California_V_FIPS_0405_Feet"),
    5070: (METRES, "NAD_1983_Contiguous_USA_Albers"),
    3035: (METRES, "ETRS_1989_LAEA"),
    3031: (METRES, "WGS_1984_Antarctic_Polar_Stereographic"),
}


def write_source(folder, code, grid):
    """A capture whose header gives its CRS as WKT alone, map info naming no projection."""
    x0, dx, _, y0, _, dy = grid
    np.arange(LINES * WIDTH, dtype=np.uint16).tofile(folder / "source.raw")
    write_header(folder / "source.hdr", WIDTH, LINES, 1)
    with open(folder / "source.hdr", "a") as header:
        header.write(f"map info = {{Arbitrary, 1, 1, {x0!r}, {y0!r}, {dx!r}, {-dy!r}}}\n"
                     f"coordinate system string = {{{pyproj.CRS.from_epsg(code).to_wkt()}}}\n")
    return str(folder / "source.hdr")


def field(header, key):
    with open(header) as file:
        return next((line.split("=", 1)[1].strip()[1:-1] for line in file.read().splitlines()
                     if line.startswith(key)), None)


def without_wkt(header):
    with open(header) as file:
        kept = [line for line in file.read().splitlines(keepends=True)
                if not line.startswith("coordinate system string")]
    with open(header, "w") as file:
        file.writelines(kept)


def read_back(header):
    """(EPSG code, transform) as rasterio reads the written file, then as cubelift does."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # GDAL's, and cubelift's where it finds no CRS
        with rasterio.open(header.with_suffix(".img")) as dataset:
            gdal = (None if dataset.crs is None else dataset.crs.to_epsg(), tuple(dataset.transform)[:6])
        georeference = open_capture(str(header)).georeference
    crs_wkt = georeference.crs_wkt
    ours = (None if crs_wkt is None else pyproj.CRS.from_wkt(crs_wkt).to_epsg(), georeference.transform)
    return gdal, ours


def in_rasterio_order(grid):
    x0, dxc, dxl, y0, dyc, dyl = grid
    return dxc, dxl, x0, dyc, dyl, y0


def check_read_back(header, code, grid):
    gdal, ours = read_back(header)
    assert gdal == (code, in_rasterio_order(grid))
    assert ours == (code, grid)


@pytest.mark.parametrize("code", CASES)
def test_the_written_file_reads_back_to_the_same_crs_in_rasterio_and_cubelift(tmp_path, code):
    grid, expected = CASES[code]
    cube = xr.open_dataset(write_source(tmp_path, code, grid), engine="cubelift").cube
    header = tmp_path / "written.hdr"
    cubelift_tools.write_envi(header, cube)
    projection, *rest = field(header, "map info").split(", ")
    named = ": ".join([projection, ", ".join(rest[6:])]) if rest[6:] else projection
    assert named == expected
    check_read_back(header, code, grid)
    if ":" in expected:  # map info names the CRS: enough for both without the WKT
        without_wkt(header)
        check_read_back(header, code, grid)


def test_convert_keeps_a_nad83_utm_capture_on_nad83(tmp_path):
    np.arange(LINES * WIDTH, dtype=np.uint16).tofile(tmp_path / "source.raw")
    write_header(tmp_path / "source.hdr", WIDTH, LINES, 1)
    with open(tmp_path / "source.hdr", "a") as header:
        header.write("map info = {UTM, 1, 1, 440720, 3751320, 60, 60, 11, North, North America 1983}\n")
    header = tmp_path / "converted.hdr"
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert",
                          str(tmp_path / "source.hdr"), "-o", str(header)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert field(header, "map info").endswith("11, North, North America 1983, units=Meters")
    assert field(header, "coordinate system string").startswith('PROJCS["NAD_1983_UTM_Zone_11N"')
    check_read_back(header, 26911, METRES)
    without_wkt(header)
    check_read_back(header, 26911, METRES)
