"""What part of a converted cube is read, or was: bands, lines and samples, checked here and
only here, whoever asks (``load``'s arguments, the command line's text, the xarray engine's
indexers, a writer recovering the part an array holds), and where its pixels lie on the map.

Indices address the converted cube, as NumPy indexes the array ``load`` returns: with the
derivative, band b is the ratio of capture bands b and b + 1.
"""
from __future__ import annotations

import dataclasses
import numbers
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from cubelift_tools.georeference import Georeference, Transform

# The indices of an axis in the result's order: a range (any step but 0) where they are evenly
# spaced, else a tuple.
Indices = Union[range, Tuple[int, ...]]
AxisOption = Union[slice, Sequence[int], npt.NDArray[Any], None]
BandsOption = AxisOption
Key = Union[int, np.integer, slice, npt.NDArray[Any]]  # one axis of xarray's outer indexing
# How to pick a result's order out of what was read in ascending order.
Order = Union[slice, npt.NDArray[np.intp], None]


class SelectionError(ValueError):
    """A selection that does not fit the cube."""


@dataclasses.dataclass(frozen=True)
class Selection:
    """Bands in the order asked for, and lines and samples in the result's order."""

    bands: Tuple[int, ...]
    lines: Indices
    samples: Indices

    @property
    def shape(self) -> Tuple[int, int, int]:
        return len(self.bands), len(self.lines), len(self.samples)

    def window(self, start: int, stop: int) -> Selection:
        """Lines start to stop of the result."""
        return dataclasses.replace(self, lines=_canonical(self.lines[start:stop]))

    def subset(self, bands: Key, lines: Key, samples: Key) -> Selection:
        """The part of this selection's result that outer indexers pick (an index, a slice or
        an array of indices per axis); an index keeps its axis, one long."""
        return Selection(tuple(_picked(self.bands, bands, "bands")),
                         _picked(self.lines, lines, "lines"),
                         _picked(self.samples, samples, "samples"))

    def georeference(self, grid: Georeference) -> Tuple[Optional[Georeference], Optional[str]]:
        """The map of the selected pixels, given `grid`, the map of the cube's: exact where one
        ENVI `map info` can say it (evenly spaced lines and samples, both forwards, or both
        backwards on a rotated grid, which turns it by 180 degrees more, with one step on a
        rotated grid); else None and why not."""
        lines, samples = self.lines, self.samples
        if not (lines and samples):
            return None, "it holds no pixels"
        for what, axis in (("lines", lines), ("samples", samples)):
            if not isinstance(axis, range):
                return None, f"its {what} are not evenly spaced"
        assert isinstance(lines, range) and isinstance(samples, range)
        if (lines.step < 0) != (samples.step < 0):
            backwards = "lines" if lines.step < 0 else "samples"
            return None, (f"only its {backwards} run backwards, a mirror image that map info "
                          "cannot describe")
        # GDAL reads a rotation of exactly 180 degrees as a mirror image of the lines.
        if lines.step < 0 and not grid.rotated:
            return None, ("its lines and samples both run backwards, a turn by 180 degrees that "
                          "GDAL reads from map info as a mirror image")
        # map info's rotation turns both axes with one pixel size each: steps that differ
        # would shear the grid.
        if grid.rotated and abs(lines.step) != abs(samples.step):
            return None, (f"its lines and samples step by {abs(lines.step)} and "
                          f"{abs(samples.step)} on a rotated grid, which map info cannot describe")
        return grid.shifted(samples[0], samples.step, lines[0], lines.step), None


def whole(shape: Tuple[int, int, int]) -> Selection:
    bands, lines, samples = shape
    return Selection(tuple(range(bands)), range(lines), range(samples))


def select(shape: Tuple[int, int, int], *, bands: AxisOption = None,
           wavelengths: Optional[Sequence[float]] = None, lines: AxisOption = None,
           samples: AxisOption = None, listed: Optional[Sequence[float]] = None,
           fwhm: Optional[Sequence[float]] = None, tolerance: Optional[float] = None,
           header: str = "the capture") -> Selection:
    """The selection of a cube of `shape` (bands, lines, samples), each axis a slice or a
    sequence of indices; `listed` (and `fwhm`) are the cube's bands' wavelengths (and widths)
    in nanometres, for `wavelengths` (see nearest_bands)."""
    if bands is not None and wavelengths is not None:
        raise SelectionError("give bands or wavelengths, not both")
    band_count, line_count, sample_count = shape
    chosen = (nearest_bands(wavelengths, listed, header, fwhm, tolerance)
              if wavelengths is not None else tuple(axis(bands, band_count, "bands")))
    return Selection(chosen, axis(lines, line_count, "lines"),
                     axis(samples, sample_count, "samples"))


def axis(option: AxisOption, size: int, what: str, empty: bool = False) -> Indices:
    """The indices that `option` (None for all, a slice or a sequence of indices, negative
    ones as NumPy counts them) picks of an axis of `size` (`what`, plural); none only when
    `empty` allows it."""
    if option is None:
        return range(size)
    if isinstance(option, slice):
        if option.step == 0:
            raise SelectionError(f"the slice of {what} has a step of 0")
        picked: Indices = _canonical(range(size)[option])
        if not picked and not empty:
            raise SelectionError(f"the slice of {what} {_shown(option)} selects none of the "
                                 f"cube's {size} {what}")
        return picked
    if isinstance(option, (str, bytes)) or not hasattr(option, "__len__"):
        raise SelectionError(f"{what} must be a slice or a sequence of indices, got {option!r}")
    indices: Union[List[int], npt.NDArray[np.intp]]
    if isinstance(option, (list, tuple)) and all(type(value) is int for value in option):
        # A short list of plain numbers, the usual case, is checked without an array.
        indices = [checked_index(value, size, what) for value in option]
    else:
        indices = checked_indices(np.asarray(option).reshape(-1), size, what)
    if not len(indices) and not empty:
        raise SelectionError(f"{what} selects no {what[:-1]}")
    return _canonical(indices)


def parse_axis(text: str) -> Union[slice, Tuple[int, ...]]:
    """A command line's A:B or A:B:S (any part left out as in Python), or indices separated by
    commas, as `axis` takes them."""
    try:
        if ":" not in text:
            return tuple(int(item) for item in text.split(","))
        parts = text.split(":")
        if len(parts) in (2, 3):
            return slice(*(int(part) if part.strip() else None for part in parts))
    except ValueError:
        pass
    raise SelectionError(f"'{text}' is neither a range A:B or A:B:S nor indices separated by "
                         "commas")


def checked_index(value: object, size: int, what: str) -> int:
    """`value` as an index of an axis of `size` (`what`, plural), negative ones as NumPy counts."""
    if type(value) is not int and (isinstance(value, (bool, np.bool_))
                                   or not isinstance(value, numbers.Integral)):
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


def _canonical(indices: Union[range, Sequence[int], npt.NDArray[Any]]) -> Indices:
    """The indices as a range where they are evenly spaced, else a tuple: one spelling for
    each part, so that equal selections compare equal and steps show."""
    if isinstance(indices, range):
        return indices if len(indices) > 1 else range(indices.start, indices.start + len(indices))
    if len(indices) < 2:  # the usual one index, without an array
        return range(int(indices[0]), int(indices[0]) + 1) if len(indices) else range(0)
    values = np.asarray(indices, dtype=np.int64)
    steps = np.diff(values)
    step = int(steps[0])
    if step != 0 and bool((steps == step).all()):
        return range(int(values[0]), int(values[-1]) + step, step)
    return tuple(values.tolist())


def _picked(indices: Union[Indices, Tuple[int, ...]], key: Key, what: str) -> Indices:
    """What `key` picks of `indices`."""
    if isinstance(key, (int, np.integer)):
        key = np.array([key])
    positions = axis(key, len(indices), what, empty=True)
    if isinstance(indices, range) and isinstance(positions, range) and positions:
        first, step = indices[positions[0]], indices.step * positions.step
        return _canonical(range(first, first + step * len(positions), step))
    return _canonical(np.asarray(indices, dtype=np.int64)[np.asarray(positions, dtype=np.intp)])


def ascending(indices: Indices) -> Tuple[Indices, Order]:
    """Each of the indices once, in ascending order, and how to pick `indices` out of them
    (None: they are the same)."""
    if isinstance(indices, range):
        return (indices, None) if indices.step > 0 else (indices[::-1], slice(None, None, -1))
    values = np.asarray(indices, dtype=np.int64)
    unique, order = np.unique(values, return_inverse=True)
    if len(unique) == len(values) and bool((unique == values).all()):
        return indices, None
    return _canonical(unique), order.astype(np.intp)


def runs(indices: Indices) -> List[range]:
    """Ascending indices as evenly spaced runs, each as long as it can be from the first on."""
    if isinstance(indices, range):
        return [indices]
    found: List[range] = []
    first = 0
    while first < len(indices):
        last = first
        step = indices[first + 1] - indices[first] if first + 1 < len(indices) else 1
        while last + 1 < len(indices) and indices[last + 1] - indices[last] == step:
            last += 1
        found.append(range(indices[first], indices[last] + 1, step))
        first = last + 1
    return found


def _shown(option: slice) -> str:
    parts = ["" if value is None else str(value) for value in (option.start, option.stop, option.step)]
    return ":".join(parts[:2] if option.step is None else parts)


def wavelength_tolerance(listed: npt.NDArray[np.float64],
                         fwhm: Optional[Sequence[float]]) -> npt.NDArray[np.float64]:
    """How far from each band a wavelength may lie and still take it: the band's full width
    at half maximum where the header lists them, else half the largest gap between
    neighbouring listed wavelengths (any distance for a single band)."""
    if fwhm is not None:
        return np.asarray(fwhm, dtype=np.float64)[:len(listed)]
    gaps = np.diff(np.sort(listed))
    return np.full(len(listed), gaps.max() / 2 if len(gaps) else np.inf)


def nearest_bands(wavelengths: Sequence[float], listed: Optional[Sequence[float]], header: str,
                  fwhm: Optional[Sequence[float]] = None,
                  tolerance: Optional[float] = None) -> Tuple[int, ...]:
    """The band nearest each wavelength (nanometres) among the listed ones, by absolute
    difference, in any order of the list; a wavelength farther from it than `tolerance`
    (default: see wavelength_tolerance) is refused."""
    if listed is None:
        raise SelectionError(f"{header} lists no wavelengths in nanometres: choose bands by number")
    known = np.asarray(listed, dtype=np.float64)
    try:
        targets = np.asarray(wavelengths, dtype=np.float64).reshape(-1)
        allowed = (wavelength_tolerance(known, fwhm) if tolerance is None
                   else np.full(len(known), float(tolerance)))
    except (TypeError, ValueError):
        raise SelectionError(f"wavelengths and wavelength_tolerance must be numbers, got "
                             f"{wavelengths!r} and {tolerance!r}") from None
    if targets.size == 0:
        raise SelectionError("wavelengths selects no band")
    chosen = []
    for target in targets:
        band = int(np.argmin(np.abs(known - target)))
        distance = abs(known[band] - target)
        if not distance <= allowed[band]:
            raise SelectionError(
                f"wavelength {target:g} nm lies {distance:g} nm from the nearest band of {header} "
                f"(band {band}, {known[band]:g} nm), beyond the tolerance of {allowed[band]:g} nm: "
                "choose a wavelength the capture covers, or allow it with wavelength_tolerance "
                "(--wavelength-tolerance)")
        chosen.append(band)
    return tuple(chosen)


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


def located(transform: Transform, x: npt.NDArray[Any],
            y: npt.NDArray[Any]) -> Tuple[Optional[Tuple[Indices, Indices]], str]:
    """The lines and samples of the grid `transform` whose pixel centres are exactly `x` and
    `y` (one-dimensional, on samples and on lines, for a grid without rotation; else
    two-dimensional on (line, sample)), or None and why not."""
    x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
    grid = Georeference(transform, None, None)
    if x.ndim == 1 and grid.rotated:
        return None, "its map's grid is rotated and it has no two-dimensional xc and yc"
    if not (np.isfinite(x).all() and np.isfinite(y).all()):
        return None, "its x and y coordinates are not all finite"
    x0, dxc, dxl, y0, dyc, dyl = transform
    determinant = dxc * dyl - dxl * dyc
    if determinant == 0.0:
        return None, "its map's transform has no inverse"
    # Samples from the first line's centres, lines from the first sample's; every centre is
    # then checked against them.
    first_line = (x, np.full_like(x, y0)) if x.ndim == 1 else (x[0], y[0])
    first_sample = (np.full_like(y, x0), y) if x.ndim == 1 else (x[:, 0], y[:, 0])
    columns = ((first_line[0] - x0) * dyl - (first_line[1] - y0) * dxl) / determinant - 0.5
    rows = ((first_sample[1] - y0) * dxc - (first_sample[0] - x0) * dyc) / determinant - 0.5
    if max(np.abs(columns).max(initial=0), np.abs(rows).max(initial=0)) > 2.0**52:
        return None, "its x and y coordinates lie far outside its map's grid"
    lines, samples = np.rint(rows).astype(np.int64), np.rint(columns).astype(np.int64)
    again_x, again_y = grid.pixel_centres(lines, samples, grid=x.ndim == 2)
    if not (np.array_equal(again_x, x) and np.array_equal(again_y, y)):
        return None, "its x and y coordinates are not the centres of pixels of its map's grid"
    return (_canonical(lines), _canonical(samples)), ""
