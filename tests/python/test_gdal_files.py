"""Real ENVI files from GDAL's test suite (tests/data/gdal, see its README.md), read by cubelift
and by GDAL through rasterio: the same values bit for bit, the forgiving defaults on files
that have no scaling or no-data keys, dtype=, the map's GeoTransform, and the warnings each
file is owed (one for a data file longer than its header describes)."""
import inspect
import re
import shutil
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Tuple

import numpy as np
import pytest
import xarray as xr

import cubelift_tools
from cubelift_tools.errors import CaptureError, CaptureWarning
from cubelift_tools.xarray_backend import CubeliftBackendEntrypoint

rasterio = pytest.importorskip("rasterio")

DATA = Path(__file__).resolve().parent.parent / "data" / "gdal"
# What the warnings these files are owed say
ASSUMED_DATUM = "the datum was assumed to be North America 1927"
ONE_EXTRA_BYTE = "1 byte more than its header"


@dataclass(frozen=True)
class GdalFile:
    header: str
    data: str
    warnings: Tuple[str, ...] = ()  # one CaptureWarning containing each, and no other warning
    map_warnings: Tuple[str, ...] = ()  # the same, owed only by reads that give the map
    georeferenced: bool = True

    @property
    def header_path(self):
        return DATA / self.header

    @property
    def data_path(self):
        return DATA / self.data


FILES = [
    GdalFile("gcore/byte.hdr", "gcore/byte.raw", map_warnings=(ASSUMED_DATUM,)),
    GdalFile("gcore/int16.hdr", "gcore/int16.raw", map_warnings=(ASSUMED_DATUM,)),
    GdalFile("gcore/uint16.hdr", "gcore/uint16.raw", map_warnings=(ASSUMED_DATUM,)),
    GdalFile("gcore/int32.hdr", "gcore/int32.raw", map_warnings=(ASSUMED_DATUM,)),
    GdalFile("gcore/uint32.hdr", "gcore/uint32.raw", map_warnings=(ASSUMED_DATUM,)),
    GdalFile("gcore/float32.hdr", "gcore/float32.raw", map_warnings=(ASSUMED_DATUM,)),
    GdalFile("gcore/float64.hdr", "gcore/float64.raw", map_warnings=(ASSUMED_DATUM,)),
    GdalFile("gcore/utmsmall.hdr", "gcore/utmsmall.raw", map_warnings=(ASSUMED_DATUM,)),
    GdalFile("envi/aea.hdr", "envi/aea.dat"),
    GdalFile("envi/aea_compressed.hdr", "envi/aea_compressed.dat"),
    GdalFile("envi/envi_rgbsmall_bsq.hdr", "envi/envi_rgbsmall_bsq.img"),
    GdalFile("envi/envi_rgbsmall_bil.hdr", "envi/envi_rgbsmall_bil.img"),
    GdalFile("envi/envi_rgbsmall_bip.hdr", "envi/envi_rgbsmall_bip.img"),
    GdalFile("envi/uint16_envi_bigendian.hdr", "envi/uint16_envi_bigendian.dat"),
    GdalFile("envi/rotation.hdr", "envi/rotation.img", (ONE_EXTRA_BYTE,)),
    GdalFile("envi/envistat.hdr", "envi/envistat", (ONE_EXTRA_BYTE,), georeferenced=False),
    GdalFile("envi/envirpc.hdr", "envi/envirpc.img", (ONE_EXTRA_BYTE,), georeferenced=False),
    GdalFile("envi/testenviclasses.hdr", "envi/testenviclasses", (ONE_EXTRA_BYTE,), georeferenced=False),
]
FILE_IDS = [Path(gdal_file.header).stem for gdal_file in FILES]


def takes_dtype(function):
    return "dtype" in inspect.signature(function).parameters


def gdal_read(data_path, masked=False):
    """The cube (band, line, sample) as GDAL reads it, with its GeoTransform in GDAL's order, or
    None where GDAL finds no map."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        with rasterio.open(data_path) as dataset:
            values = dataset.read(masked=masked)
            georeferenced = not dataset.transform.is_identity
            return values, tuple(dataset.transform.to_gdal()) if georeferenced else None


def gives_map(read):
    """Marks a read that gives the map, and so owes the warnings of a map it cannot read."""
    read.gives_map = True
    return read


def read_warning_free_of_surprises(read, gdal_file, path=None, gives_map=None):
    """`read(path)`, checking that it warned exactly what `gdal_file` is owed."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = read(str(path or gdal_file.header_path))
    messages = [str(warning.message) for warning in caught]
    owed = gdal_file.warnings
    if getattr(read, "gives_map", False) if gives_map is None else gives_map:
        owed += gdal_file.map_warnings
    assert all(warning.category is CaptureWarning for warning in caught), messages
    assert len(messages) == len(owed), messages
    for expected in owed:
        assert sum(expected in message for message in messages) == 1, messages
    return result


def same_bits(result, expected):
    return (result.dtype == expected.dtype and result.shape == expected.shape
            and result.tobytes() == np.ascontiguousarray(expected).tobytes())


@gives_map
def engine_cube(path, **options):
    with xr.open_dataset(path, engine="cubelift", **options) as dataset:
        return dataset.cube.values


READS = {
    "load": cubelift_tools.load,
    # nothing to scale and nothing to mark in these files: the stored values
    "load forgiving": lambda path: cubelift_tools.load(path, scale=True, nodata="nan"),
    "engine": engine_cube,
    "engine forgiving": gives_map(lambda path: engine_cube(path, scale=True, nodata="nan")),
}


@pytest.mark.parametrize("gdal_file", FILES, ids=FILE_IDS)
@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_reads_what_gdal_reads_bit_for_bit(read, gdal_file):
    expected, _ = gdal_read(gdal_file.data_path)
    cube = read_warning_free_of_surprises(read, gdal_file)
    assert same_bits(cube, expected.astype(np.float32))


@pytest.mark.parametrize("gdal_file", [gdal_file for gdal_file in FILES if ONE_EXTRA_BYTE in gdal_file.warnings],
                         ids=lambda gdal_file: Path(gdal_file.header).stem)
def test_the_extra_byte_warning_names_the_data_file_and_its_header(gdal_file):
    with pytest.warns(CaptureWarning) as caught:
        cubelift_tools.load(gdal_file.header_path)
    assert len(caught) == 1
    message = str(caught[0].message)
    assert str(gdal_file.data_path) in message and str(gdal_file.header_path) in message
    assert re.search(r"\bholds (\d+) bytes, 1 byte more\b", message), message


# A sample value each file holds, to be declared as its `data ignore value`
IGNORED = {"byte": "107", "uint16_envi_bigendian": "123", "float32": "107", "float64": "107",
           "envi_rgbsmall_bip": "0", "aea_compressed": "132"}


def with_data_ignore_value(gdal_file, value, folder):
    """A copy of the pair in `folder` whose header also says `data ignore value = VALUE`; returns
    the copies' header and data paths."""
    header = folder / gdal_file.header_path.name
    data = folder / gdal_file.data_path.name
    shutil.copyfile(gdal_file.data_path, data)
    header.write_bytes(gdal_file.header_path.read_bytes() + f"data ignore value = {value}\n".encode())
    return header, data


@pytest.mark.parametrize("gdal_file", [gdal_file for gdal_file in FILES if Path(gdal_file.header).stem in IGNORED],
                         ids=lambda gdal_file: Path(gdal_file.header).stem)
@pytest.mark.parametrize("read", [READS["load forgiving"], READS["engine forgiving"]], ids=["load", "engine"])
def test_nodata_nan_marks_what_gdal_masks(read, gdal_file, tmp_path):
    header, data = with_data_ignore_value(gdal_file, IGNORED[Path(gdal_file.header).stem], tmp_path)
    masked, _ = gdal_read(data, masked=True)
    assert masked.mask.any()
    cube = read_warning_free_of_surprises(read, gdal_file, header)
    assert same_bits(cube, masked.astype(np.float32).filled(np.nan))


DTYPE_READS = [
    pytest.param(lambda path, dtype: cubelift_tools.load(path, dtype=dtype), id="load",
                 marks=pytest.mark.skipif(not takes_dtype(cubelift_tools.load), reason="load has no dtype=")),
    pytest.param(gives_map(lambda path, dtype: engine_cube(path, dtype=dtype)), id="engine",
                 marks=pytest.mark.skipif(not takes_dtype(CubeliftBackendEntrypoint.open_dataset),
                                          reason="the engine has no dtype=")),
]


@pytest.mark.parametrize("gdal_file", FILES, ids=FILE_IDS)
@pytest.mark.parametrize("dtype", ["native", "float64"])
@pytest.mark.parametrize("read", DTYPE_READS)
def test_dtype_gives_gdals_values_in_that_type(read, dtype, gdal_file):
    expected, _ = gdal_read(gdal_file.data_path)
    if dtype == "float64":
        expected = expected.astype(np.float64)
    cube = read_warning_free_of_surprises(lambda path: read(path, dtype), gdal_file,
                                          gives_map=getattr(read, "gives_map", False))
    # GDAL gives the stored type in the machine's byte order, big-endian files included
    assert cube.dtype.isnative
    assert same_bits(cube, expected)


@gives_map
def engine_geotransform(path):
    with xr.open_dataset(path, engine="cubelift") as dataset:
        if "spatial_ref" not in dataset.coords:
            return None
        return tuple(float(number) for number in dataset.spatial_ref.attrs["GeoTransform"].split())


@pytest.mark.parametrize("gdal_file", FILES, ids=FILE_IDS)
def test_the_engine_places_pixels_where_gdal_does(gdal_file):
    _, expected = gdal_read(gdal_file.data_path)
    assert (expected is not None) == gdal_file.georeferenced
    assert read_warning_free_of_surprises(engine_geotransform, gdal_file) == expected


@pytest.mark.parametrize("read", [cubelift_tools.load, engine_cube], ids=["load", "engine"])
def test_complex_values_gdal_reads_are_refused_on_one_line(read):
    header = DATA / "gcore" / "cfloat32.hdr"
    values, _ = gdal_read(DATA / "gcore" / "cfloat32.raw")
    assert values.dtype == np.complex64
    with pytest.raises(CaptureError) as refused:
        read(str(header))
    message = str(refused.value)
    assert "\n" not in message and str(header) in message and "'data type = 6' is not supported" in message
