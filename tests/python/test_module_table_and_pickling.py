"""cubelift.formats, the table of what the extension reads, and pickling of its functions."""
import inspect
import itertools
import multiprocessing
import pickle
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import cubelift

FORMATS = {
    "interleaves": ("bsq", "bil", "bip"),
    "data_types": {1: "uint8", 2: "int16", 3: "int32", 4: "float32", 5: "float64",
                   12: "uint16", 13: "uint32", 14: "int64", 15: "uint64"},
    "max_samples": 65535,
    "max_bands": 65535,
}


def test_formats_lists_the_types_interleaves_and_limits():
    assert cubelift.formats == FORMATS  # the interleaves a tuple, as a list would not be equal


# Every data type, each with one of the interleaves in turn, so that both lists are covered.
@pytest.mark.parametrize("data_type, interleave",
                         list(zip(FORMATS["data_types"], itertools.cycle(FORMATS["interleaves"]))))
def test_every_listed_type_and_interleave_is_read(tmp_path, data_type, interleave):
    width, bands, lines = 4, 3, 2
    cube = np.arange(bands * lines * width).reshape(bands, lines, width) * 3 + 1
    on_disk = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}[interleave]
    path = tmp_path / "capture.raw"
    cube.transpose(on_disk).astype(FORMATS["data_types"][data_type]).tofile(path)
    window = cubelift.convert_window(str(path), width, bands, 0, lines, log_derive=False,
                                     byte_order=int(sys.byteorder == "big"), interleave=interleave,
                                     data_type=data_type)
    assert np.array_equal(window, cube.astype(np.float32))


@pytest.mark.parametrize("argument, limit", [("width", "max_samples"), ("num_bands", "max_bands")])
def test_geometry_beyond_the_listed_limit_is_refused(tmp_path, argument, limit):
    geometry = {"width": 1, "num_bands": 1, argument: cubelift.formats[limit] + 1}
    absent = str(tmp_path / "absent.raw")  # the argument is refused before any file is opened
    with pytest.raises(ValueError, match=f"^{argument} must be between 1 and {FORMATS[limit]}, got"):
        cubelift.convert_window(absent, geometry["width"], geometry["num_bands"], 0, 0)


def module_functions():
    functions = [f for _, f in inspect.getmembers(cubelift, inspect.isbuiltin)]
    assert {f.__name__ for f in functions} == {"convert", "readHDRfile", "convert_window",
                                               "capture_extrema", "reference_means", "read_header",
                                               "read_pixels", "_bytes_read"}
    return functions


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_function_unpickles_to_itself(protocol):
    for function in module_functions():
        assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_a_function_runs_in_a_spawned_process_pool(capture):
    # Spawned workers start fresh and import only what unpickling the call needs.
    geometry = (capture["width"], capture["bands"])
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        child = pool.submit(cubelift.capture_extrema, capture["cube"], *geometry).result(timeout=120)
    assert child == cubelift.capture_extrema(capture["cube"], *geometry)
