"""Reference means computed once (calibration=) and results written into the caller's array (out=)."""
import re

import numpy as np
import pytest
from conftest import write_raw

import cubelift


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


@pytest.fixture
def means(capture):
    return cubelift.reference_means(capture["dark"], capture["white"], capture["width"],
                                    capture["bands"])


def test_reference_means_are_the_references_means(capture, means):
    dark = np.fromfile(capture["dark"], np.uint16).reshape(-1, capture["bands"], capture["width"])
    white = np.fromfile(capture["white"], np.uint16).reshape(-1, capture["bands"], capture["width"])

    def line_order_mean(ref):  # float32 sums in line order, then one division
        total = np.zeros(ref.shape[1:], np.float32)
        for line in ref.astype(np.float32):
            total += line
        return total / np.float32(len(ref))

    assert all(m.dtype == np.float32 and m.shape == (capture["bands"], capture["width"]) for m in means)
    assert same_bits(means[0], line_order_mean(dark))
    assert same_bits(means[1], line_order_mean(white) - line_order_mean(dark))


@pytest.mark.parametrize("normalize, derive", [(False, False), (False, True), (True, False), (True, True)])
def test_calibration_gives_the_reference_paths_results_bit_for_bit(capture, means, normalize, derive):
    c = capture
    refs = (c["dark"], c["white"])
    extrema = cubelift.capture_extrema(c["cube"], c["width"], c["bands"], *refs)
    assert cubelift.capture_extrema(c["cube"], c["width"], c["bands"], calibration=means) == extrema
    expected = cubelift.convert_window(c["cube"], c["width"], c["bands"], 1, 5, *refs, normalize,
                                       derive, extrema)
    got = cubelift.convert_window(c["cube"], c["width"], c["bands"], 1, 5, normalize=normalize,
                                  log_derive=derive, extrema=extrema, calibration=means)
    assert same_bits(got, expected)


def test_means_pickle(means):
    import pickle
    again = pickle.loads(pickle.dumps(means))
    assert all(same_bits(a, b) for a, b in zip(again, means))


@pytest.mark.parametrize("layout", ["slice", "bands_last_in_memory"])
def test_out_receives_the_window_and_is_returned(capture, means, layout):
    c = capture
    expected = cubelift.convert_window(c["cube"], c["width"], c["bands"], 2, 5, calibration=means)
    if layout == "slice":
        big = np.full((c["bands"] - 1, c["lines"] + 2, c["width"]), 7, np.float32)
        out = big[:, 3:6, :]
    else:  # bands vary faster than lines in memory
        big = np.full((3, c["bands"] - 1, c["width"]), 7, np.float32)
        out = big.transpose(1, 0, 2)
    result = cubelift.convert_window(c["cube"], c["width"], c["bands"], 2, 5, calibration=means,
                                     out=out)
    assert result is out and same_bits(out, expected)
    if layout == "slice":
        assert (big[:, :3] == 7).all() and (big[:, 6:] == 7).all()


def bad_outs(capture, means):
    shape = (capture["bands"] - 1, 3, capture["width"])
    read_only = np.zeros(shape, np.float32)
    read_only.flags.writeable = False
    overlapping = np.zeros((shape[0] * shape[1] * shape[2] + means[0].size,), np.float32)
    return {
        "float64": (np.zeros(shape), "must be a 3-dimensional float32 array"),
        "wrong shape": (np.zeros((1, 3, capture["width"]), np.float32), "must have the shape"),
        "strided last axis": (np.zeros(shape[:2] + (2 * shape[2],), np.float32)[:, :, ::2],
                              "last axis is contiguous"),
        "overlapping lines": (np.lib.stride_tricks.as_strided(
            np.zeros(shape, np.float32), strides=(4 * shape[2] * 3, 4, 4)), "do not overlap"),
        "read-only": (read_only, "must be writeable"),
        "list": ([[[0.0]]], "must be a NumPy array of float32"),
        "over the calibration": (overlapping, "must not overlap the calibration arrays"),
    }


@pytest.mark.parametrize("case", ["float64", "wrong shape", "strided last axis", "overlapping lines",
                                  "read-only", "list", "over the calibration"])
def test_a_bad_out_is_refused_before_anything_is_read(capture, means, case, tmp_path):
    out, message = bad_outs(capture, means)[case]
    calibration = means
    if case == "over the calibration":
        # The calibration's dark means live inside the memory that out covers.
        buffer = out
        out = buffer[:-means[0].size].reshape(capture["bands"] - 1, 3, capture["width"])
        dark = buffer[2:2 + means[0].size].reshape(means[0].shape)
        dark[...] = means[0]
        calibration = (dark, means[1])
    absent = str(tmp_path / "absent.raw")  # nothing is opened: the argument error comes first
    with pytest.raises(ValueError, match=message):
        cubelift.convert_window(absent, capture["width"], capture["bands"], 0, 3,
                                calibration=calibration, out=out)


@pytest.mark.parametrize("calibration, message", [
    ("pair", "must be the pair"),
    ((np.zeros((4, 5), np.float64), np.zeros((4, 5), np.float32)), "calibration\\[0\\].*float32"),
    ((np.zeros((4, 5), np.float32), np.zeros((5, 4), np.float32)),
     "calibration\\[1\\].*must have the shape \\(4, 5\\)"),
])
def test_a_bad_calibration_is_refused(capture, calibration, message):
    with pytest.raises(ValueError, match=message):
        cubelift.capture_extrema(capture["cube"], 5, 4, calibration=calibration)


def test_calibration_and_reference_paths_do_not_go_together(capture, means):
    with pytest.raises(ValueError, match="either calibration or dark_ref_path"):
        cubelift.convert_window(capture["cube"], 5, 4, 0, 1, capture["dark"], capture["white"],
                                calibration=means)


def test_reference_means_of_references_with_a_layout(tmp_path):
    # A one-line float32 band-interleaved-by-pixel white reference, as cameras write them.
    width, bands = 3, 2
    dark = np.arange(12, dtype=np.uint16).reshape(2, bands, width)
    white_bil = np.array([[[10.5, 11, 12], [20, 21, 22.25]]], np.float32)
    white_path = tmp_path / "white.bip"
    white_bil.transpose(0, 2, 1).tofile(white_path)
    means = cubelift.reference_means(write_raw(tmp_path / "dark.raw", dark), str(white_path), width,
                                     bands, white_layout={"interleave": "bip", "data_type": 4})
    dark_mean = (dark[0].astype(np.float32) + dark[1].astype(np.float32)) / np.float32(2)
    assert same_bits(means[0], dark_mean)
    assert same_bits(means[1], white_bil[0] - dark_mean)


def lone_reference_call(function, capture, dark, white):
    c = capture
    refs = {"dark_ref_path": dark, "white_ref_path": white}
    if function == "convert_window":
        return lambda: cubelift.convert_window(c["cube"], c["width"], c["bands"], 0, 2, **refs)
    if function == "capture_extrema":
        return lambda: cubelift.capture_extrema(c["cube"], c["width"], c["bands"], **refs)
    return lambda: cubelift.reference_means(dark, white, c["width"], c["bands"])


LONE_REFERENCES = [
    ("dark", None, "white_ref_path"),
    (None, "white", "dark_ref_path"),
    ("dark", "", "white_ref_path"),  # an empty path names no file, as in convert
]


@pytest.mark.parametrize("function, dark, white, missing", [
    (function, *row) for function in ("convert_window", "capture_extrema", "reference_means")
    for row in LONE_REFERENCES
] + [("reference_means", None, None, "dark_ref_path")])
def test_a_lone_reference_is_refused_by_name(capture, function, dark, white, missing):
    paths = {"dark": capture["dark"], "white": capture["white"], "": "", None: None}
    message = f"dark and white references calibrate together: {missing} is missing"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        lone_reference_call(function, capture, paths[dark], paths[white])()
