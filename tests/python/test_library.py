"""ENVI spectral libraries: read_library gives the stored values exactly, the spectra's names and
the wavelengths in nanometres, as Spectral Python reads the same files; load gives the raster."""
import warnings

import numpy as np
import pytest

import cubelift_tools
from cubelift_tools.envi import CaptureError, CaptureWarning

SPECTRA = np.array([[0.1, 0.25, 0.5, 0.75, 1e-30], [2.0, -1.5, 3.25, 0.0, 7.0],
                    [1e10, 3.0, 0.125, 9.5, -0.0]])


def write_library(folder, dtype=">f4", names="{quartz, olivine; weathered, kaolinite}",
                  file_type="ENVI Spectral Library", header_name="minerals.hdr"):
    (folder / "minerals.sli").write_bytes(SPECTRA.astype(dtype).tobytes())
    order = 1 if dtype.startswith(">") else 0
    data_type = {"f4": 4, "f8": 5}[dtype[1:]]
    (folder / header_name).write_text(
        f"ENVI\nsamples = 5\nlines = 3\nbands = 1\nheader offset = 0\nfile type = {file_type}\n"
        f"data type = {data_type}\ninterleave = bsq\nbyte order = {order}\n"
        "wavelength units = Micrometers\nwavelength = {0.4, 0.5, 0.6, 0.7, 0.8}\n"
        f"spectra names = {names}\n")
    return str(folder / "minerals.sli")


@pytest.mark.parametrize("dtype", [">f4", "<f8"])
@pytest.mark.parametrize("header_name", ["minerals.hdr", "minerals.sli.hdr"])
def test_read_library_gives_the_stored_values_names_and_nanometres(tmp_path, dtype, header_name):
    path = write_library(tmp_path, dtype, header_name=header_name)
    library = cubelift_tools.read_library(path)
    stored = SPECTRA.astype(dtype).astype(np.float64)
    assert library.spectra.dtype == np.float64 and library.spectra.tobytes() == stored.tobytes()
    assert library.names == ("quartz", "olivine; weathered", "kaolinite")
    assert library.wavelengths == pytest.approx((400.0, 500.0, 600.0, 700.0, 800.0))
    pytest.importorskip("xarray")
    array = library.to_xarray()
    assert array.dims == ("spectrum", "wavelength") and array.sel(spectrum="kaolinite").values[2] == stored[2, 2]
    raster = cubelift_tools.load(path)  # the raster view: one band, a line per spectrum
    assert raster.shape == (1, 3, 5) and np.array_equal(raster[0], stored.astype(np.float32), equal_nan=True)


def test_spectral_python_reads_the_same_library(tmp_path):
    spectral = pytest.importorskip("spectral")
    path = write_library(tmp_path)
    library = cubelift_tools.read_library(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = spectral.envi.open(str(tmp_path / "minerals.hdr"), path)
    assert np.array_equal(library.spectra, np.asarray(theirs.spectra, dtype=np.float64))
    assert list(library.names) == list(theirs.names)
    assert library.wavelengths == pytest.approx([1000 * w for w in theirs.bands.centers])


def test_a_raster_is_not_a_library(tmp_path):
    path = write_library(tmp_path, file_type="ENVI Standard")
    with pytest.raises(CaptureError, match="is not a spectral library: its file type is ENVI Standard"), \
            pytest.warns(CaptureWarning, match="lists 5 wavelengths for 1 bands"):  # as a raster
        cubelift_tools.read_library(path)


def test_names_of_the_wrong_count_are_left_out(tmp_path):
    path = write_library(tmp_path, names="{a, b}")
    with pytest.warns(CaptureWarning, match="lists 2 'spectra names' for 3 spectra"):
        assert cubelift_tools.read_library(path).names is None
