"""The one header writer: every header cubelift writes reads back, through cubelift.read_header,
to the values written, or to the documented substitution with a warning that names the key;
values given as metadata= that cannot be written as they are fail with a one-line ValueError.
And a capture converted without scaling keeps the keys that say what its stored values mean."""
import re
import subprocess
import sys

import numpy as np
import pytest
from test_value_meaning import GAINS, IGNORE, OFFSETS, SCALINGS, stored_cube, write_capture

import cubelift
import cubelift_tools
from cubelift_tools.envi import CaptureWarning, open_capture
from cubelift_tools.envi_metadata import checked_metadata
from cubelift_tools.headers import header_text, write_header


def words(text):
    return " ".join(text.split())


def substituted_keys(caught):
    """The keys that the writer's warnings name, each warned about once."""
    keys = [re.match(r"header key '(.*?)' ", str(w.message), re.DOTALL).group(1) for w in caught]
    assert len(keys) == len(set(keys)) and all(w.category is CaptureWarning for w in caught)
    return set(keys)


# ------------------------------------------------------------------ faults seen by users


def test_a_dataarray_s_name_and_band_names_are_written_with_substitutes(tmp_path):
    xr = pytest.importorskip("xarray")
    cube = np.arange(3 * 2 * 4, dtype=np.float32).reshape(3, 2, 4)
    array = xr.DataArray(cube, dims=("band", "y", "x"), name="refl}ectance",
                         coords={"band_name": ("band", ["red, edge", "n{i}r", "swir"])})
    with pytest.warns(CaptureWarning) as caught:
        targets = cubelift_tools.write_envi(tmp_path / "out.hdr", array)
    assert substituted_keys(caught) == {"description", "band names"}
    values = cubelift.read_header(targets.header)
    assert values["band names"] == ["red; edge", "n(i)r", "swir"]
    assert "the DataArray 'refl)ectance'; stored as float32, bsq" in words(values["description"])
    assert open_capture(targets.header).band_meaning.names == ("red; edge", "n(i)r", "swir")


def test_a_capture_named_with_a_brace_converts_with_its_whole_description(tmp_path):
    cube = stored_cube()
    header = write_capture(tmp_path, "scan}1", cube)
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert", header,
                          "-o", str(tmp_path / "out.hdr")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert re.search(r"warning: header key 'description' is written with braces as parentheses",
                     run.stderr)
    description = words(cubelift.read_header(str(tmp_path / "out.hdr"))["description"])
    assert f"converted from {tmp_path / 'scan)1.img'}; stored as float32, bsq" in description


@pytest.mark.parametrize("metadata, message", [
    ({"band names": ["a,b", "c", "d"]}, "'band names' holds a comma in an item of a list"),
    ({"band names": ["a", "", "d"]}, "'band names' holds an empty item"),
    ({"sensor": "x}y"}, "'sensor' holds a brace"),
    ({"sensor": "two\nlines"}, "'sensor' holds a control character or line break"),
    ({"a = b": 1}, "metadata key 'a = b' holds '='"),
    ({"; note": 1}, "metadata key '; note' starts with ';'"),
    ({"  ": 1}, "metadata key '  ' is empty"),
    ({"description": ["a", "b"]}, "'description' is text, not a list"),
    ({"sensor": "caf\udce9"}, "'sensor' holds a character that UTF-8 cannot encode"),
])
def test_metadata_that_cannot_be_written_as_it_is_fails_on_one_line(metadata, message):
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        checked_metadata(metadata, 3)
    assert "\n" not in str(raised.value)


@pytest.mark.parametrize("key", ["", " a", "Samples", "a  b", "; a", "a = b", "a{", "a\nb"])
def test_a_key_the_reader_would_give_back_otherwise_is_not_written(key):
    with pytest.raises(ValueError, match=f"header key {re.escape(repr(key))} cannot be written"):
        header_text({key: "1"})


def test_write_header_goes_through_the_same_writer(tmp_path):
    with pytest.warns(CaptureWarning, match="header key 'description'"):
        write_header(tmp_path / "x.hdr", 4, 3, 2, wavelengths=[400, 500.5],
                     description="scene {a}", data_type=4, interleave="bsq")
    values = cubelift.read_header(str(tmp_path / "x.hdr"))
    assert (values["description"], values["data type"], values["interleave"]) == (
        "scene (a)", "4", "bsq")
    assert values["wavelength"] == ["400.00", "500.50"]


# ------------------------------------------------------------------ what stored values mean


@pytest.mark.parametrize("bands", [None, "3,0,2"])
@pytest.mark.parametrize("kind", ["factor", "gains"])
def test_a_capture_converted_without_scaling_keeps_what_its_values_mean(tmp_path, kind, bands):
    cube = stored_cube(seed=4)
    source = write_capture(tmp_path, "x", cube, "bip",
                           SCALINGS[kind] + f"data ignore value = {IGNORE}\n")
    chosen = [] if bands is None else ["--bands", bands]
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert", source,
                          "-o", str(tmp_path / "out.hdr"), *chosen],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    selected = {} if bands is None else {"bands": [int(b) for b in bands.split(",")]}
    for options in ({"scale": True}, {"scale": True, "nodata": "nan"}):
        expected = cubelift_tools.load(source, **options, **selected)
        got = cubelift_tools.load(tmp_path / "out.hdr", **options)
        assert got.dtype == expected.dtype and np.array_equal(got, expected, equal_nan=True)
    if kind == "gains":
        values = cubelift.read_header(str(tmp_path / "out.hdr"))
        order = selected.get("bands", range(len(GAINS)))
        assert values["data gain values"] == [repr(GAINS[b]) for b in order]
        assert values["data offset values"] == [repr(OFFSETS[b]) for b in order]
