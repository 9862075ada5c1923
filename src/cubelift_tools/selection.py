"""What part of a converted cube to read: bands (or the bands nearest some wavelengths), a range
of lines and a range of samples, each checked before anything is read.

Indices address the converted cube, as NumPy indexes the array ``load`` returns: with the
derivative, band b is the ratio of capture bands b and b + 1.
"""
from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

BandsOption = Union[slice, Sequence[int], None]


class SelectionError(ValueError):
    """A selection that does not fit the cube."""


@dataclass(frozen=True)
class Selection:
    """Bands in the order asked for, and ranges of lines and samples with a positive step."""

    bands: Tuple[int, ...]
    lines: range
    samples: range
    # Axes read in ascending order and reversed afterwards (a slice with a negative step).
    reversed_lines: bool = False
    reversed_samples: bool = False

    @property
    def shape(self) -> Tuple[int, int, int]:
        return len(self.bands), len(self.lines), len(self.samples)

    @property
    def output_lines(self) -> range:
        """The lines in the order of the result."""
        return self.lines[::-1] if self.reversed_lines else self.lines

    @property
    def output_samples(self) -> range:
        return self.samples[::-1] if self.reversed_samples else self.samples


def whole(shape: Tuple[int, int, int]) -> Selection:
    bands, lines, samples = shape
    return Selection(tuple(range(bands)), range(lines), range(samples))


def checked_index(value: object, size: int, what: str) -> int:
    """`value` as an index of an axis of `size` (`what`, plural), negative ones as NumPy counts."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise SelectionError(f"{what} must be whole numbers, got {value!r}")
    index = int(value)
    if not -size <= index < size:
        raise SelectionError(f"{what[:-1]} {index} lies outside the cube's {size} {what}")
    return index % size


def checked_indices(values: npt.NDArray[Any], size: int, what: str) -> npt.NDArray[np.intp]:
    """`values` as indices of an axis of `size` (`what`, plural), negative ones as NumPy
    counts them; in one pass over the array."""
    fits = values.dtype.kind == "i" or (values.dtype.kind == "u" and values.dtype.itemsize < 8)
    if not fits:  # any other kind is checked value by value, for the message
        return np.array([checked_index(value, size, what) for value in values.tolist()],
                        dtype=np.intp)
    indices = values.astype(np.intp)
    outside = (indices < -size) | (indices >= size)
    if outside.any():
        checked_index(int(indices[outside][0]), size, what)
    return indices % size


def _ascending(axis: Union[slice, None], size: int, what: str) -> Tuple[range, bool]:
    """The indices a slice picks, ascending, and whether the slice runs backwards."""
    if axis is None:
        return range(size), False
    if not isinstance(axis, slice):
        raise SelectionError(f"{what} must be a slice, got {type(axis).__name__}")
    if axis.step == 0:
        raise SelectionError(f"the slice of {what} has a step of 0")
    picked = range(size)[axis]
    if len(picked) == 0:
        raise SelectionError(f"the slice of {what} {_shown(axis)} selects none of the cube's "
                             f"{size} {what}")
    if picked.step > 0:
        return picked, False
    return picked[::-1], True


def _shown(axis: slice) -> str:
    parts = ["" if value is None else str(value) for value in (axis.start, axis.stop, axis.step)]
    return ":".join(parts[:2] if axis.step is None else parts)


def nearest_bands(wavelengths: Sequence[float], listed: Optional[Sequence[float]],
                  header: str) -> Tuple[int, ...]:
    """The band nearest each wavelength (nanometres) among the listed ones."""
    if listed is None:
        raise SelectionError(f"{header} lists no wavelengths in nanometres: choose bands by number")
    known = np.asarray(listed, dtype=np.float64)
    try:
        targets = np.asarray(wavelengths, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise SelectionError(f"wavelengths must be numbers, got {wavelengths!r}") from None
    if targets.size == 0:
        raise SelectionError("wavelengths selects no band")
    return tuple(int(np.argmin(np.abs(known - target))) for target in targets)


def _band_list(bands: BandsOption, count: int) -> Tuple[int, ...]:
    if bands is None:
        return tuple(range(count))
    if isinstance(bands, slice):
        _ascending(bands, count, "bands")  # checks the step and that something is left
        return tuple(range(count)[bands])
    if isinstance(bands, (str, bytes)) or not hasattr(bands, "__len__"):
        raise SelectionError(f"bands must be a slice or a sequence of band indices, got {bands!r}")
    chosen = tuple(checked_index(band, count, "bands") for band in np.asarray(bands, dtype=object).reshape(-1))
    if not chosen:
        raise SelectionError("bands selects no band")
    return chosen


def select(shape: Tuple[int, int, int], *, bands: BandsOption = None,
           wavelengths: Optional[Sequence[float]] = None, lines: Optional[slice] = None,
           samples: Optional[slice] = None, listed: Optional[Sequence[float]] = None,
           header: str = "the capture") -> Selection:
    """The selection of a cube of `shape` (bands, lines, samples); `listed` are the cube's
    band wavelengths in nanometres, for `wavelengths`."""
    if bands is not None and wavelengths is not None:
        raise SelectionError("give bands or wavelengths, not both")
    band_count, line_count, sample_count = shape
    chosen = (nearest_bands(wavelengths, listed, header) if wavelengths is not None
              else _band_list(bands, band_count))
    line_range, lines_back = _ascending(lines, line_count, "lines")
    sample_range, samples_back = _ascending(samples, sample_count, "samples")
    return Selection(chosen, line_range, sample_range, lines_back, samples_back)


def bands_within(low: float, high: float, listed: Optional[Sequence[float]],
                 header: str) -> Tuple[int, ...]:
    """The bands whose wavelengths (nanometres) lie between `low` and `high`, both included."""
    if listed is None:
        raise SelectionError(f"{header} lists no wavelengths in nanometres: choose bands by number")
    inside = tuple(band for band, wavelength in enumerate(listed) if low <= wavelength <= high)
    if not inside:
        raise SelectionError(f"no band of {header} lies between {low:g} and {high:g} nm "
                             f"(it covers {min(listed):.1f} to {max(listed):.1f} nm)")
    return inside
