"""The coordinate reference systems that `map info` and `projection info` name, against what
rasterio (GDAL) reads from the same header: the same EPSG code where GDAL finds one, else the
same projection on the raster's corners; and the right datum where GDAL guesses WGS 84."""
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

from cubelift_tools.envi import CaptureWarning, open_capture, write_header

pyproj = pytest.importorskip("pyproj")
rasterio = pytest.importorskip("rasterio")
GDAL_DATA = Path(__file__).resolve().parent.parent / "data" / "gdal"
WIDTH, LINES = 4, 3
UTM_11N = "UTM, 1, 1, 440720, 3751320, 60, 60, 11, North"
PROJECTED = "Projected, 1, 1, -936408.178, 2423902.344, 28.5, 28.5"
CLARKE = "6378206.4, 6356583.8"
NO_DATUM = "datum was assumed"


def write_scene(folder, map_info, projection_info=None):
    np.zeros((LINES, WIDTH), dtype=np.uint16).tofile(folder / "x.raw")
    write_header(folder / "x.hdr", WIDTH, LINES, 1)
    with open(folder / "x.hdr", "a") as header:
        header.write(f"map info = {{{map_info}}}\n")
        if projection_info is not None:
            header.write(f"projection info = {{{projection_info}}}\n")
    return folder / "x.hdr"


def copy_of_gdal_file(folder, name):
    header = GDAL_DATA / name
    data = next(path for path in header.parent.glob(header.stem + "*") if path.suffix != ".hdr")
    shutil.copy(data, folder / "x.raw")
    shutil.copy(header, folder / "x.hdr")
    return folder / "x.hdr"


def ours(header, warning):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        georeference = open_capture(str(header)).georeference
    messages = [str(w.message) for w in caught]
    assert all(w.category is CaptureWarning for w in caught), messages
    assert len(messages) == (warning is not None) and all(warning in m for m in messages), messages
    return georeference


def gdal(header):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rasterio.open(header.with_suffix(".raw")) as dataset:
            return pyproj.CRS.from_wkt(dataset.crs.to_wkt()), dataset.transform


def corners_in_degrees(crs, transform):
    corners = [transform @ (column, line) for column in (0, WIDTH) for line in (0, LINES)]
    to_degrees = pyproj.Transformer.from_crs(crs, crs.geodetic_crs, always_xy=True)
    return np.array([to_degrees.transform(x, y) for x, y in corners])


# (header, projection info, what cubelift gives: "GDAL" for rasterio's CRS or an EPSG code where
# GDAL falls back to WGS 84, and the warning it owes)
CASES = {
    "UTM on NAD83": (f"{UTM_11N}, North America 1983", None, "GDAL", None),
    "UTM on NAD27": (f"{UTM_11N}, North America 1927", None, "GDAL", None),
    "UTM on WGS-72": (f"{UTM_11N}, WGS-72", None, "GDAL", None),
    "UTM on European 1950": ("UTM, 1, 1, 500000, 5000000, 30, 30, 32, North, European 1950", None, "GDAL", None),
    "UTM without a datum": (UTM_11N, None, "GDAL", NO_DATUM),
    "UTM without a datum, units": (f"{UTM_11N}, units=Meters", None, "GDAL", NO_DATUM),
    "UTM south, spelled-out datum": ("UTM, 1, 1, 500000, 7000000, 30, 30, 34, South, "
                                     "World Geodetic System 1984", None, "GDAL", None),
    "UTM on ETRS89": ("UTM, 1, 1, 500000, 5000000, 30, 30, 32, North, ETRS89", None, 25832, None),
    "UTM on Tokyo": ("UTM, 1, 1, 500000, 4000000, 30, 30, 54, North, Tokyo", None, 3095, None),
    "geographic on NAD27": ("Geographic Lat/Lon, 1, 1, -117, 34, 0.001, 0.001, North America 1927",
                            None, "GDAL", None),
    "geographic on European 1950": ("Geographic Lat/Lon, 1, 1, 10, 50, 0.001, 0.001, European 1950",
                                    None, "GDAL", None),
    "geographic on GDA94": ("Geographic Lat/Lon, 1, 1, 140, -30, 0.001, 0.001, "
                            "Geocentric Datum of Australia 1994", None, "GDAL", None),
    "geographic without a datum": ("Geographic Lat/Lon, 1, 1, 10, 50, 0.001, 0.001, units=Degrees",
                                   None, "GDAL", NO_DATUM),
    "State Plane on NAD27": ("State Plane (NAD 27), 1, 1, 1800000, 500000, 100, 100, 0406", None, "GDAL", None),
    "State Plane on NAD83": ("State Plane (NAD 83), 1, 1, 1800000, 500000, 30, 30, 4204, units=Meters",
                             None, "GDAL", None),
    "transverse Mercator": (PROJECTED, f"3, {CLARKE}, 23, -96, 500000, 100, 0.9996, TM", "GDAL", None),
    "transverse Mercator on NAD83": (PROJECTED, f"3, {CLARKE}, 23, -96, 500000, 100, 0.9996, "
                                                "North America 1983, TM", "GDAL", None),
    "Lambert conformal conic": (PROJECTED, f"4, {CLARKE}, 23, -96, 10, 20, 33, 45, LCC", "GDAL", None),
    "oblique Mercator, two points": (PROJECTED, f"5, {CLARKE}, 40, 35, -100, 45, -90, 10, 20, 0.9999, "
                                                "North America 1927, HOM2", "GDAL", None),
    "oblique Mercator": (PROJECTED, f"6, {CLARKE}, 40, -100, 30, 10, 20, 0.9999, HOM", "GDAL", None),
    "stereographic": (PROJECTED, f"7, {CLARKE}, 40, -100, 10, 20, 0.9999, Stereo", "GDAL", None),
    "Albers on WGS-84": (PROJECTED, "9, 6378137, 6356752.314245, 23, -96, 0, 0, 29.5, 45.5, WGS-84, "
                                    "Albers, units=Meters", "GDAL", None),
    "polyconic": (PROJECTED, f"10, {CLARKE}, 23, -96, 10, 20, Poly", "GDAL", None),
    "Lambert azimuthal equal area": (PROJECTED, "11, 6370997, 6370997, 45, -100, 10, 20, LAEA", "GDAL", None),
    "azimuthal equidistant": (PROJECTED, f"12, {CLARKE}, 45, -100, 10, 20, AE", "GDAL", None),
    "polar stereographic": (PROJECTED, "31, 6378137, 6356752.314245, -71, 0, 10, 20, WGS-84, PS",
                            "GDAL", None),
    "GDAL's UTM file": ("gcore/utmsmall.hdr", None, "GDAL", NO_DATUM),
    "GDAL's Albers file": ("envi/aea.hdr", None, "GDAL", None),
    "GDAL's geographic file": ("envi/envi_rgbsmall_bsq.hdr", None, "GDAL", None),
}


@pytest.mark.parametrize("case", CASES)
def test_the_crs_is_gdal_s_or_the_named_datum_where_gdal_guesses(tmp_path, case):
    map_info, projection_info, expected, warning = CASES[case]
    if map_info.endswith(".hdr"):
        header = copy_of_gdal_file(tmp_path, map_info)
    else:
        header = write_scene(tmp_path, map_info, projection_info)
    crs = pyproj.CRS.from_wkt(ours(header, warning).crs_wkt)
    gdal_crs, transform = gdal(header)
    if expected != "GDAL":
        assert gdal_crs.to_epsg() != expected  # GDAL's WGS 84 guess
        assert crs.to_epsg() == expected
    elif gdal_crs.to_epsg() is not None:
        assert crs.to_epsg() == gdal_crs.to_epsg()
    else:
        assert "id" not in crs.to_json_dict()  # no EPSG code claimed
        assert crs.ellipsoid.semi_major_metre == gdal_crs.ellipsoid.semi_major_metre
        assert crs.ellipsoid.inverse_flattening == pytest.approx(gdal_crs.ellipsoid.inverse_flattening)
        assert corners_in_degrees(crs, transform) == pytest.approx(
            corners_in_degrees(gdal_crs, transform), abs=1e-9)


@pytest.mark.parametrize("map_info, projection_info, warning", [
    (f"{UTM_11N}, Bogus Datum", None, "'map info' names a datum (Bogus Datum) that"),
    ("Geographic Lat/Lon, 1, 1, 10, 50, 0.001, 0.001, Bogus Datum", None,
     "'map info' names a datum (Bogus Datum) that"),
    (f"{UTM_11N}, WGS-84, units=Feet", None, "'map info' gives units (Feet) that"),
    (PROJECTED, f"9, {CLARKE}, 23, -96, 0, 0, 29.5, 45.5, Bogus Datum, Albers",
     "'projection info' names a datum (Bogus Datum) that"),
    (PROJECTED, f"9, {CLARKE}, 23, -96, 0, 0, 29.5, Albers",
     "'projection info' has 5 numbers after the ellipsoid's axes for projection 9; it takes 6"),
    (PROJECTED, f"4, {CLARKE}, 23, -96, 0, 0, 29.5, 45.5, 7, Lambert",
     "'projection info' has 7 numbers after the ellipsoid's axes for projection 4; it takes 6"),
    ("State Plane (NAD 83), 1, 1, 1000, 1000, 30, 30, 9999", None,
     "'map info' gives State Plane zone 9999, which is not a FIPS zone"),
    # EPSG numbers other grids among the zones: Conus Albers, UTM 11N, Amtrak's.
    ("State Plane (NAD 83), 1, 1, 1000, 1000, 30, 30, -4962", None,
     "'map info' gives State Plane zone -4962, which is not a FIPS zone"),
    ("State Plane (NAD 83), 1, 1, 1000, 1000, 30, 30, 5981", None,
     "'map info' gives State Plane zone 5981, which is not a FIPS zone"),
    ("State Plane (NAD 27), 1, 1, 1000, 1000, 30, 30, 0118", None,
     "'map info' gives State Plane zone 0118, which is not a FIPS zone"),
    (f"{PROJECTED}, units=Km", f"9, {CLARKE}, 23, -96, 0, 0, 29.5, 45.5, Albers",
     "'map info' gives units (Km) that"),
    (PROJECTED, f"8, {CLARKE}, 23, -96, 0, 0, Cone", "'projection info' names a projection (8) that"),
    (PROJECTED, None, "'map info' names a projection (Projected) that"),
])
def test_what_cannot_be_mapped_gives_no_crs_and_one_warning(tmp_path, map_info, projection_info, warning):
    header = write_scene(tmp_path, map_info, projection_info)
    with pytest.warns(CaptureWarning, match=re.escape(warning)) as caught:
        georeference = open_capture(str(header)).georeference
    assert len(caught) == 1
    assert georeference.crs_wkt is None and georeference.transform[0] != 0


def test_info_names_the_epsg_code_the_pixel_size_and_the_corners(tmp_path):
    header = write_scene(tmp_path, f"{UTM_11N}, WGS-84")
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "info", str(header)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    for row in ("map:           EPSG:32611  WGS 84 / UTM zone 11N",
                "pixel size:    60 x 60 metre",
                "corners:       upper left (440720, 3751320), upper right (440960, 3751320), "
                "lower left (440720, 3751140), lower right (440960, 3751140)"):
        assert row in lines
