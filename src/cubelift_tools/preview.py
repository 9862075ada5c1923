"""Quick-look RGB pictures of a capture: one pixel per sample and line.

Red, green and blue are the bands nearest 640, 550 and 460 nm (or other wavelengths,
or bands chosen by number), each stretched between its 2nd and 98th percentiles.
The capture is read in windows of lines, keeping only the three bands.
"""
from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass
from typing import Callable, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from cubelift_tools.capture import Capture
from cubelift_tools.pairing import PathLike
from cubelift_tools.plan import WindowPlan
from cubelift_tools.selection import nearest_bands

DEFAULT_WAVELENGTHS = (640.0, 550.0, 460.0)  # nm, red, green, blue
STRETCH_PERCENTILES = (2.0, 98.0)
WINDOW_BYTES = 32 * 1024 * 1024  # bytes of converted samples held at once while reading
CHANNELS = ("red", "green", "blue")

Triple = Tuple[int, int, int]
Progress = Callable[[int], object]  # called with the number of lines just read


class PreviewError(ValueError):
    """Bands that cannot be chosen as asked."""


@dataclass(frozen=True)
class BandChoice:
    """The bands shown as red, green and blue, and what to tell the user about them."""

    bands: Triple
    wavelengths: Optional[Tuple[float, float, float]]  # nm, when the header lists wavelengths
    note: Optional[str] = None  # set when the bands are a fallback

    def describe(self) -> str:
        if self.wavelengths is None:
            return ", ".join(f"{name} band {band}" for name, band in zip(CHANNELS, self.bands))
        return ", ".join(f"{name} band {band} ({wavelength:.1f} nm)" for name, band, wavelength
                         in zip(CHANNELS, self.bands, self.wavelengths))


def _triple(values: Sequence[int]) -> Triple:
    if len(values) != 3:
        raise PreviewError(f"need three bands, one each for red, green and blue, got {len(values)}")
    return values[0], values[1], values[2]


def evenly_spaced_bands(count: int) -> Triple:
    """Bands at the middle of the upper, middle and lower thirds of the band range."""
    return _triple([min(count - 1, int(count * share)) for share in (5 / 6, 1 / 2, 1 / 6)])


def choose_bands(capture: Capture, wavelengths: Optional[Sequence[float]] = None,
                 bands: Optional[Sequence[int]] = None,
                 wavelength_tolerance: Optional[float] = None) -> BandChoice:
    """Bands numbered as given, else the bands nearest `wavelengths`, else the header's
    `default bands` (one is shown as grey), else the bands nearest 640, 550 and 460 nm.

    A wavelength farther from its nearest band than `wavelength_tolerance` (default: load's) is
    refused with load's SelectionError. When the header lists no wavelengths in nanometres and
    none were asked for, evenly spaced bands are chosen, with a note saying so.
    """
    known = capture.nanometres
    default = capture.band_meaning.default_bands
    if bands is None and wavelengths is None and default is not None:
        bands = default * 3 if len(default) == 1 else default
    if bands is not None:
        chosen = _triple(bands)
        for band in chosen:
            if not 0 <= band < capture.bands:
                raise PreviewError(f"band {band} does not exist: {capture.header_path} has bands "
                                   f"0 to {capture.bands - 1}")
        return BandChoice(chosen, None if known is None else _triple_of(known, chosen))
    if known is None:
        missing = f"{capture.header_path} lists no wavelengths" + (
            "" if capture.wavelengths is None
            else f" in nanometres (its units: {capture.wavelength_units})")
        if wavelengths is not None:
            raise PreviewError(f"{missing}; choose bands by number with --bands R,G,B")
        chosen = evenly_spaced_bands(capture.bands)
        return BandChoice(chosen, None, f"{missing}: showing evenly spaced bands {chosen[0]}, "
                                        f"{chosen[1]} and {chosen[2]} as red, green and blue")
    targets = DEFAULT_WAVELENGTHS if wavelengths is None else wavelengths
    chosen = _triple(nearest_bands(targets, known, capture.header_path,
                                   capture.band_meaning.fwhm, wavelength_tolerance))
    return BandChoice(chosen, _triple_of(known, chosen))


def _triple_of(wavelengths: Sequence[float], bands: Triple) -> Tuple[float, float, float]:
    return wavelengths[bands[0]], wavelengths[bands[1]], wavelengths[bands[2]]


def stretch(channel: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """0 to 255 between the channel's 2nd and 98th percentiles of its finite values.

    Values beyond are clipped; NaN becomes 0. A channel without spread is 0 where it is
    at its low percentile or below, 255 above.
    """
    finite = channel[np.isfinite(channel)]
    if finite.size == 0:
        return np.zeros(channel.shape, dtype=np.uint8)
    low, high = (float(p) for p in np.percentile(finite, STRETCH_PERCENTILES))
    with np.errstate(invalid="ignore"):
        if high > low:
            scaled = (channel.astype(np.float64) - low) / (high - low)
        else:
            scaled = (channel > low).astype(np.float64)
    scaled = np.nan_to_num(np.clip(scaled, 0.0, 1.0), nan=0.0)
    result: npt.NDArray[np.uint8] = np.rint(scaled * 255.0).astype(np.uint8)
    return result


def render(plan: WindowPlan, choice: BandChoice,
           progress: Optional[Progress] = None) -> npt.NDArray[np.uint8]:
    """The RGB picture of the plan's lines and samples, shape (lines, samples, 3); only the
    three bands are read."""
    three = plan.select(dataclasses.replace(plan.selected, bands=choice.bands))
    channels = three.convert_all(WINDOW_BYTES, progress=progress)
    return np.stack([stretch(channel) for channel in channels], axis=-1)


def write_png(path: PathLike, rgb: npt.NDArray[np.uint8]) -> None:
    """Writes an RGB picture of shape (lines, samples, 3) as PNG."""
    try:
        from PIL import Image
    except ImportError:
        raise RuntimeError("pictures need Pillow: python3 -m pip install pillow") from None
    Image.fromarray(rgb).save(os.fspath(path), format="PNG")
