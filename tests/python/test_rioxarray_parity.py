"""The engine's Datasets under rioxarray, with nothing but `import rioxarray`: on georeferenced
captures, real (GDAL's test files) and crafted, every rio operation gives what it gives on the
same file opened with rioxarray.open_rasterio (GDAL): the CRS, the transform (after any isel
too), clip_box, clip, reproject, pad_box, nodata and to_raster. Values are compared bit for
bit: the engine reads with dtype="native", as open_rasterio does, or with nodata="nan" against
open_rasterio(mask_and_scale=True)."""
import contextlib
import re
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("pyproj")
rasterio = pytest.importorskip("rasterio")
rioxarray = pytest.importorskip("rioxarray")
from rasterio.warp import transform as warp  # noqa: E402  (after the skips)

from cubelift_tools.errors import CaptureWarning  # noqa: E402

# rioxarray computes transforms with affine's `*`, which newer affine releases warn about.
pytestmark = pytest.mark.filterwarnings("ignore:Use `@` matmul:PendingDeprecationWarning")

DATA = Path(__file__).resolve().parent.parent / "data" / "gdal"
ASSUMED_DATUM = "the datum was assumed to be North America 1927"
ONE_EXTRA_BYTE = "1 byte more than its header"
NO_DATA = -9999


@dataclass(frozen=True)
class Raster:
    name: str
    header: str  # relative to the folder it lies in
    data: str
    warning: Optional[str] = None  # what the one CaptureWarning that opening it gives says
    crafted: bool = False

    def paths(self, crafted_folder):
        folder = crafted_folder if self.crafted else DATA
        return str(folder / self.header), str(folder / self.data)


GDAL_FILES = [
    *(Raster(name, f"gcore/{name}.hdr", f"gcore/{name}.raw", ASSUMED_DATUM)
      for name in ("byte", "int16", "uint16", "int32", "uint32", "float32", "float64", "utmsmall")),
    Raster("aea", "envi/aea.hdr", "envi/aea.dat"),
    Raster("aea_compressed", "envi/aea_compressed.hdr", "envi/aea_compressed.dat"),
    *(Raster(f"rgbsmall_{layout}", f"envi/envi_rgbsmall_{layout}.hdr", f"envi/envi_rgbsmall_{layout}.img")
      for layout in ("bsq", "bil", "bip")),
    Raster("big-endian", "envi/uint16_envi_bigendian.hdr", "envi/uint16_envi_bigendian.dat"),
    Raster("rotated, one pixel", "envi/rotation.hdr", "envi/rotation.img", ONE_EXTRA_BYTE),
]
# Crafted captures: name -> (NumPy type, interleave, map info, data ignore value)
CRAFTED = {
    "UTM with no data": ("i2", "bil", "UTM, 1, 1, 500000, 4100000, 2.0, 3.0, 33, North, WGS-84", NO_DATA),
    "UTM south, inner reference": ("u2", "bsq", "UTM, 2.5, 1.5, 300000, 7100000, 30, 30, 34, South, WGS-84",
                                   None),
    "geographic float32 with no data": ("f4", "bip", "Geographic Lat/Lon, 1, 1, 10.0, 50.0, 0.001, 0.002, WGS-84",
                                        NO_DATA),
    "rotated": ("u2", "bil", "UTM, 1, 1, 500000, 4100000, 2.0, 2.0, 33, North, WGS-84, rotation=30.0", None),
}
CRAFTED_FILES = [Raster(name, f"{index}.hdr", f"{index}.raw", crafted=True) for index, name in enumerate(CRAFTED)]
RASTERS = GDAL_FILES + CRAFTED_FILES
WITH_NO_DATA = [raster for raster in CRAFTED_FILES if CRAFTED[raster.name][3] is not None]
BANDS, LINES, WIDTH = 3, 11, 14


def craft(folder, index, numpy_type, interleave, map_info, no_data):
    rng = np.random.default_rng(index)
    cube = rng.integers(0, 200, (BANDS, LINES, WIDTH)).astype(numpy_type)
    if no_data is not None:
        cube[rng.random(cube.shape) < 0.2] = no_data
    axes = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}[interleave]
    cube.transpose(axes).astype(np.dtype(numpy_type).newbyteorder("<")).tofile(folder / f"{index}.raw")
    data_type = {"i2": 2, "u2": 12, "f4": 4}[numpy_type]
    ignore = "" if no_data is None else f"data ignore value = {no_data}\n"
    (folder / f"{index}.hdr").write_text(
        f"ENVI\nsamples = {WIDTH}\nlines = {LINES}\nbands = {BANDS}\nheader offset = 0\n"
        f"file type = ENVI Standard\ndata type = {data_type}\ninterleave = {interleave}\n"
        f"byte order = 0\nmap info = {{{map_info}}}\n{ignore}")


@pytest.fixture(scope="module")
def crafted_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("crafted")
    for index, settings in enumerate(CRAFTED.values()):
        craft(folder, index, *settings)
    return folder


def opened(raster, crafted_folder, masked=False):
    """(the engine's cube, open_rasterio's array) of one file: stored values, or no data as NaN."""
    header, data = raster.paths(crafted_folder)
    expected = (pytest.warns(CaptureWarning, match=re.escape(raster.warning)) if raster.warning
                else contextlib.nullcontext())
    options = {"nodata": "nan"} if masked else {"dtype": "native"}
    with expected:
        ours = xr.open_dataset(header, engine="cubelift", **options).cube
    return ours, rioxarray.open_rasterio(data, mask_and_scale=masked)


def outcome(operation, array):
    """What an operation gives: its result or the type of its exception, and the warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "Use `@` matmul", PendingDeprecationWarning)
        try:
            result = operation(array)
        except Exception as error:  # compared by type: rioxarray's messages name the variable
            result = type(error)
    return result, [str(warning.message) for warning in caught]


def same_crs(ours, gdals, array):
    """The same EPSG code where GDAL finds one, else the same place for the raster's corners."""
    if ours is None or gdals is None:
        return ours is None and gdals is None
    if gdals.to_epsg() is not None:
        return ours.to_epsg() == gdals.to_epsg()
    height, width = array.shape[-2:]
    transform = array.rio.transform()
    corners = [transform * corner for corner in ((0, 0), (width, 0), (0, height), (width, height))]
    xs, ys = [x for x, _ in corners], [y for _, y in corners]
    return np.allclose(warp(ours, "EPSG:4326", xs, ys), warp(gdals, "EPSG:4326", xs, ys), rtol=0, atol=1e-9)


def same_number(ours, gdals):
    """The same value of the same type, NaN included, or both None."""
    if ours is None or gdals is None:
        return ours is gdals
    return np.asarray(ours).dtype == np.asarray(gdals).dtype and np.array_equal(ours, gdals, equal_nan=True)


def assert_same_raster(ours, gdals):
    """Same shape, values bit for bit, transform, CRS, no-data value and pixel centres."""
    assert ours.dims == gdals.dims
    assert ours.shape == gdals.shape
    assert ours.dtype == gdals.dtype
    assert np.array_equal(ours.values, gdals.values, equal_nan=True)
    assert ours.rio.transform() == gdals.rio.transform()
    assert same_crs(ours.rio.crs, gdals.rio.crs, gdals)
    assert same_number(ours.rio.nodata, gdals.rio.nodata)
    assert same_number(ours.rio.encoded_nodata, gdals.rio.encoded_nodata)
    for name in ("x", "y", "xc", "yc"):
        assert (name in ours.coords) == (name in gdals.coords), name
        if name in ours.coords:
            assert np.array_equal(ours[name].values, gdals[name].values), name


@pytest.mark.parametrize("raster", RASTERS, ids=lambda raster: raster.name)
def test_the_cube_is_what_open_rasterio_gives(raster, crafted_folder):
    ours, gdals = opened(raster, crafted_folder)
    assert_same_raster(ours, gdals)
    assert ours.rio.grid_mapping == "spatial_ref"
    mapping = ours.spatial_ref.attrs
    assert set(mapping) == set(gdals.spatial_ref.attrs)
    assert mapping["spatial_ref"] == mapping["crs_wkt"]
    assert [float(v) for v in mapping["GeoTransform"].split()] == \
        [float(v) for v in gdals.spatial_ref.attrs["GeoTransform"].split()]


SELECTIONS = {
    "a region": {"y": slice(2, 9), "x": slice(3, 11)},
    "steps": {"y": slice(1, None, 2), "x": slice(0, 13, 3)},
    "backwards": {"y": slice(None, None, -1)},
    "index lists": {"y": [0, 4, 5], "x": [9, 2]},
    "one pixel": {"y": 0, "x": 0},
    "one line": {"y": slice(3, 4)},
}


@pytest.mark.parametrize("selection", SELECTIONS)
@pytest.mark.parametrize("raster", RASTERS, ids=lambda raster: raster.name)
def test_the_transform_after_isel_is_open_rasterio_s(raster, selection, crafted_folder):
    ours, gdals = opened(raster, crafted_folder)
    index = {dim: (key if isinstance(key, slice) or np.isscalar(key) else
                   [i for i in key if i < gdals.sizes[dim]] or [0])
             for dim, key in SELECTIONS[selection].items()}
    ours, gdals = ours.isel(index), gdals.isel(index)
    for recalc in (False, True):
        def transform(array, recalc=recalc):
            return array.rio.transform(recalc=recalc)
        assert outcome(transform, ours) == outcome(transform, gdals)


def box_within(gdals, low, high):
    """A box over the fractions low to high of the raster's extent along x and y."""
    left, bottom, right, top = rasterio.transform.array_bounds(*gdals.shape[-2:], gdals.rio.transform())
    return (left + (right - left) * low, bottom + (top - bottom) * low,
            left + (right - left) * high, bottom + (top - bottom) * high)


def triangle(gdals):
    left, bottom, right, top = box_within(gdals, 0.1, 0.8)
    return [{"type": "Polygon", "coordinates": [[(left, bottom), (right, bottom), (left, top), (left, bottom)]]}]


OPERATIONS = {
    "clip_box": lambda gdals: lambda array: array.rio.clip_box(*box_within(gdals, 0.2, 0.7)),
    "clip": lambda gdals: lambda array: array.rio.clip(triangle(gdals)),
    "clip, all touched, not dropped": lambda gdals: lambda array: array.rio.clip(triangle(gdals), all_touched=True,
                                                                                 drop=False),
    "reproject to EPSG:4326": lambda gdals: lambda array: array.rio.reproject("EPSG:4326"),
    "reproject to EPSG:3857, bilinear": lambda gdals: lambda array: array.rio.reproject(
        "EPSG:3857", resampling=rasterio.enums.Resampling.bilinear),
    "pad_box": lambda gdals: lambda array: array.rio.pad_box(*box_within(gdals, -0.3, 1.2)),
    "isel, then clip_box": lambda gdals: lambda array: array.isel(y=slice(1, None), x=slice(2, None)).rio.clip_box(
        *box_within(gdals, 0.3, 0.9)),
}


def assert_same_outcome(operation, ours, gdals):
    (ours_result, ours_warnings), (gdals_result, gdals_warnings) = outcome(operation, ours), outcome(operation, gdals)
    assert ours_warnings == gdals_warnings
    if isinstance(gdals_result, type):
        assert ours_result == gdals_result
    else:
        assert_same_raster(ours_result, gdals_result)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("raster", RASTERS, ids=lambda raster: raster.name)
def test_rio_operations_give_what_they_give_on_open_rasterio(raster, operation, crafted_folder):
    ours, gdals = opened(raster, crafted_folder)
    assert_same_outcome(OPERATIONS[operation](gdals), ours, gdals)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("raster", WITH_NO_DATA, ids=lambda raster: raster.name)
def test_no_data_as_nan_is_open_rasterio_s_mask_and_scale(raster, operation, crafted_folder):
    ours, gdals = opened(raster, crafted_folder, masked=True)
    assert np.isnan(ours.rio.nodata) and ours.rio.encoded_nodata == NO_DATA
    assert_same_raster(ours, gdals)
    assert_same_outcome(OPERATIONS[operation](gdals), ours, gdals)


@pytest.mark.parametrize("raster", WITH_NO_DATA, ids=lambda raster: raster.name)
def test_the_data_ignore_value_is_rio_nodata(raster, crafted_folder):
    ours, gdals = opened(raster, crafted_folder)
    assert same_number(ours.rio.nodata, gdals.rio.nodata) and ours.rio.nodata == NO_DATA
    assert ours.rio.encoded_nodata is None


WRITES = [(raster, False) for raster in RASTERS] + [(raster, True) for raster in WITH_NO_DATA]


@pytest.mark.parametrize(("raster", "masked"), WRITES,
                         ids=[f"{raster.name}{', no data as NaN' if masked else ''}" for raster, masked in WRITES])
def test_to_raster_writes_what_open_rasterio_s_array_writes(raster, masked, crafted_folder, tmp_path):
    ours, gdals = opened(raster, crafted_folder, masked)

    def write(name):
        # The interleave given, as GDAL's array passes its ENVI "interleave = bil" on to GeoTIFF.
        return lambda array: array.rio.to_raster(tmp_path / f"{name}.tif", interleave="band")

    assert outcome(write("ours"), ours) == outcome(write("gdals"), gdals)
    with rasterio.open(tmp_path / "ours.tif") as ours_tif, rasterio.open(tmp_path / "gdals.tif") as gdals_tif:
        assert ours_tif.transform == gdals_tif.transform
        assert same_crs(ours_tif.crs, gdals_tif.crs, gdals)
        assert repr(ours_tif.nodatavals) == repr(gdals_tif.nodatavals)
        assert ours_tif.dtypes == gdals_tif.dtypes
        assert np.array_equal(ours_tif.read(), gdals_tif.read(), equal_nan=True)


def test_a_dataset_clips_and_reprojects_as_its_cube_does(crafted_folder):
    raster = CRAFTED_FILES[0]
    header, _ = raster.paths(crafted_folder)
    ds = xr.open_dataset(header, engine="cubelift", dtype="native")
    box = box_within(ds.cube, 0.2, 0.7)
    assert ds.rio.crs == ds.cube.rio.crs
    assert ds.rio.clip_box(*box).cube.equals(ds.cube.rio.clip_box(*box))
    reprojected = ds.rio.reproject("EPSG:4326")
    assert reprojected.cube.equals(ds.cube.rio.reproject("EPSG:4326"))
