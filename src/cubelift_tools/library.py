"""ENVI spectral libraries: one spectrum per line of a raster with one band
(`file type = ENVI Spectral Library`, usually `x.sli` with `x.hdr` or `x.sli.hdr`).

    library = cubelift_tools.read_library("minerals.sli")
    library.spectra          # float64 (spectra, points), the stored values exactly
    library.names            # `spectra names`
    library.to_xarray()      # DataArray with `spectrum` and `wavelength` coordinates

`load` on a library still gives its raster view: one band, a line per spectrum.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Mapping, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

from cubelift_tools.capture import Capture, axis_units, is_library, open_capture, read_wavelengths
from cubelift_tools.errors import CaptureError, warn
from cubelift_tools.gzip_data import GzipData
from cubelift_tools.headers import HeaderValues, read_values, text
from cubelift_tools.pairing import PathLike


class LibraryHeader(NamedTuple):
    names: Optional[Tuple[str, ...]]  # one per spectrum, when the header lists them
    wavelengths: Optional[Tuple[float, ...]]  # one per point, nm when the units are a length
    wavelength_units: Optional[str]  # as the header writes them


@dataclass(frozen=True)
class SpectralLibrary:
    spectra: npt.NDArray[np.float64]  # (spectra, points)
    names: Optional[Tuple[str, ...]]  # one per spectrum, when the header lists them
    wavelengths: Optional[Tuple[float, ...]]  # one per point, in `wavelength_units`
    wavelength_units: str  # nm when the header's units are a length (or absent)
    header_path: str

    def to_xarray(self) -> Any:
        """The spectra as an xarray DataArray (spectrum, wavelength); needs xarray."""
        import xarray as xr

        spectra = self.names if self.names is not None else range(len(self.spectra))
        coords = {"spectrum": list(spectra)}
        if self.wavelengths is not None:
            coords["wavelength"] = list(self.wavelengths)
        array = xr.DataArray(self.spectra, dims=("spectrum", "wavelength"), coords=coords,
                             name="reflectance", attrs={"header_path": self.header_path})
        if self.wavelengths is not None:
            array["wavelength"].attrs["units"] = self.wavelength_units
        return array


def _stored_spectra(capture: Capture) -> npt.NDArray[np.float64]:
    """Every stored value, as float64, (spectra, points): a spectrum is a line of the one band."""
    if capture.bands != 1:
        raise CaptureError(f"{capture.header_path}: a spectral library has one band, not "
                           f"{capture.bands}")
    count = capture.height * capture.width
    if capture.compressed or capture.storage.remote:
        stored = (GzipData(capture.raw_path, capture.expected_size, capture.storage)
                  .prefix(capture.expected_size) if capture.compressed
                  else capture.storage.read_bytes(capture.raw_path))
        samples = np.frombuffer(stored, dtype=capture.dtype, count=count,
                                offset=capture.header_offset)
    else:
        samples = np.fromfile(capture.raw_path, dtype=capture.dtype, offset=capture.header_offset,
                              count=count)
    return samples.reshape(capture.height, capture.width).astype(np.float64)


def _names(header: str, listed: object, count: int) -> Optional[Tuple[str, ...]]:
    if listed is None:
        return None
    names = listed if isinstance(listed, list) else [str(listed).strip()]
    if len(names) != count:
        warn(f"{header} lists {len(names)} 'spectra names' for {count} spectra; the spectra get "
             "no names")
        return None
    return tuple(names)


def library_header(capture: Capture, values: HeaderValues) -> LibraryHeader:
    """What the header of the library `capture`, which holds `values`, says of its spectra:
    their names, and the wavelengths of their points (not of bands: a library has one)."""
    wavelengths, units = read_wavelengths(values, capture.header_path, capture.width, "points")
    names = _names(capture.header_path, values.get("spectra names"), capture.height)
    return LibraryHeader(names, wavelengths, units)


def read_library(path: PathLike,
                 storage_options: Optional[Mapping[str, Any]] = None) -> SpectralLibrary:
    """The spectral library whose header or data file is `path` (a URL too, reached with
    `storage_options`)."""
    capture = open_capture(path, storage_options=storage_options)
    values = read_values(capture.header_path, capture.storage)
    if not is_library(values):
        raise CaptureError(f"{capture.header_path} is not a spectral library: its file type is "
                           f"{text(values, 'file type') or 'not given'}, not ENVI Spectral Library")
    header = library_header(capture, values)
    return SpectralLibrary(_stored_spectra(capture), header.names, header.wavelengths,
                           axis_units(header.wavelength_units), capture.header_path)
