"""What a header says of each band: the bad band list, FWHM, band names, default bands and the
no-data value, as the capture, good_bands, the engine, preview and info give them."""
import subprocess
import sys

import numpy as np
import pytest

import cubelift_tools
from cubelift_tools import preview
from cubelift_tools.envi import CaptureWarning, open_capture, write_header

WIDTH, LINES, BANDS = 4, 3, 5
LISTS = ("bbl = {1, 1, 0, 1, 0}\nfwhm = {0.01, 0.01, 0.02, 0.02, 0.03}\n"
         "band names = {Band 1, Band 2, water vapour, Band 4, Band 5}\ndefault bands = {4, 2, 1}\n"
         "data ignore value = 0\n")


def write_scene(folder, extra=LISTS):
    np.arange(LINES * BANDS * WIDTH, dtype=np.uint16).tofile(folder / "x.raw")
    write_header(folder / "x.hdr", WIDTH, LINES, BANDS, wavelengths=[0.4, 0.5, 0.6, 0.7, 0.8])
    text = (folder / "x.hdr").read_text().replace("Nanometers", "Micrometers")
    (folder / "x.hdr").write_text(text + extra)
    return str(folder / "x.hdr")


def test_the_header_lists_become_the_capture_s_band_meaning(tmp_path):
    meaning = open_capture(write_scene(tmp_path)).band_meaning
    assert meaning.good == (True, True, False, True, False)
    assert meaning.fwhm == pytest.approx((10.0, 10.0, 20.0, 20.0, 30.0))  # the wavelengths' nm
    assert meaning.names == ("Band 1", "Band 2", "water vapour", "Band 4", "Band 5")
    assert meaning.default_bands == (3, 1, 0)  # counted from 1 in the header
    assert open_capture(tmp_path / "x.hdr").value_meaning.ignore_value == 0
    assert cubelift_tools.good_bands(tmp_path / "x.hdr") == [0, 1, 3]


@pytest.mark.parametrize("line, warning", [
    ("bbl = {1, 0}\n", "lists 2 values of 'bbl' for 5 bands; 'bbl' is left out"),
    ("bbl = {1, 1, 2, 1, 1}\n", "'bbl' holds values other than 0 and 1"),
    ("fwhm = {1, 2, x, 4, 5}\n", "'fwhm' holds something that is not a number"),
    ("band names = {a, b}\n", "lists 2 values of 'band names' for 5 bands"),
    ("default bands = {9, 1, 2}\n", "'default bands' is not one or three bands of the 5"),
])
def test_lists_that_cannot_be_used_are_left_out_with_a_warning(tmp_path, line, warning):
    with pytest.warns(CaptureWarning, match=warning):
        capture = open_capture(write_scene(tmp_path, line))
        assert cubelift_tools.good_bands(capture.header_path) == list(range(BANDS))
    assert capture.band_meaning == type(capture.band_meaning)()


def test_default_bands_counted_from_0_when_one_is_0(tmp_path):
    assert open_capture(write_scene(tmp_path, "default bands = {0, 2, 4}\n")).band_meaning.default_bands == (0, 2, 4)


@pytest.mark.parametrize("listed, shown", [("{4, 2, 1}", (3, 1, 0)), ("{5}", (4, 4, 4))])
def test_preview_shows_the_default_bands_unless_others_are_asked_for(tmp_path, listed, shown):
    capture = open_capture(write_scene(tmp_path, f"default bands = {listed}\n"))
    assert preview.choose_bands(capture).bands == shown
    assert preview.choose_bands(capture, bands=(0, 1, 2)).bands == (0, 1, 2)


def test_the_engine_has_the_lists_as_band_coordinates(tmp_path):
    xr = pytest.importorskip("xarray")
    header = write_scene(tmp_path)
    ds = xr.open_dataset(header, engine="cubelift", derivative=True)  # band b: capture band b's
    assert ds["good_band"].values.tolist() == [True, True, False, True]
    assert ds["fwhm"].values == pytest.approx([10.0, 10.0, 20.0, 20.0])
    assert ds["band_name"].values.tolist() == ["Band 1", "Band 2", "water vapour", "Band 4"]
    assert ds.attrs["data_ignore_value"] == 0
    picked = ds.isel(band=[3, 1])
    assert picked["band_name"].values.tolist() == ["Band 4", "Band 2"]


def test_info_lists_bad_bands_default_bands_and_no_data(tmp_path):
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "info", write_scene(tmp_path)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    for line in ("bad bands:     2 of 5: 2, 4", "default bands: 3, 1, 0 (counted from 0)",
                 "no-data value: 0"):
        assert line in run.stdout.splitlines()


def test_convert_takes_the_good_bands(tmp_path):
    header = write_scene(tmp_path)
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert", header, "-o",
                          str(tmp_path / "good.npy"), "--bands", "good"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(np.load(tmp_path / "good.npy"), cubelift_tools.load(header)[[0, 1, 3]])
