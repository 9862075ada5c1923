"""What a header says of each band beyond its wavelength: the bad band list, the full width at
half maximum, band names and the bands to show first.

None of it stops a capture from being read: a list of the wrong length, or one that holds
something else than it should, is left out with a warning that names its key.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Tuple

from cubelift_tools.errors import warn
from cubelift_tools.headers import HeaderValues, items


@dataclass(frozen=True)
class BandMeaning:
    good: Optional[Tuple[bool, ...]] = None  # `bbl`: True for a good band
    fwhm: Optional[Tuple[float, ...]] = None  # in the wavelengths' units (nanometres for a length)
    names: Optional[Tuple[str, ...]] = None
    default_bands: Optional[Tuple[int, ...]] = None  # one (grey) or three (RGB), counted from 0

    def good_bands(self, bands: int) -> List[int]:
        """The indices of the good bands: every band without a bad band list."""
        return [band for band in range(bands) if self.good is None or self.good[band]]


def _listed(values: HeaderValues, key: str, header: str, bands: int) -> Optional[List[str]]:
    """The items of `key`, when there is one per band."""
    value = values.get(key)
    if value is None:
        return None
    listed = value if isinstance(value, list) else items(value)
    if len(listed) != bands:
        warn(f"{header} lists {len(listed)} values of '{key}' for {bands} bands; '{key}' is left out")
        return None
    return listed


def _numbers(values: HeaderValues, key: str, header: str, bands: int) -> Optional[Tuple[float, ...]]:
    listed = _listed(values, key, header, bands)
    if listed is None:
        return None
    try:
        return tuple(float(item) for item in listed)
    except ValueError:
        warn(f"{header}: '{key}' holds something that is not a number; '{key}' is left out")
        return None


def _bad_band_list(values: HeaderValues, header: str, bands: int) -> Optional[Tuple[bool, ...]]:
    flags = _numbers(values, "bbl", header, bands)
    if flags is None:
        return None
    if any(flag not in (0.0, 1.0) for flag in flags):
        warn(f"{header}: 'bbl' holds values other than 0 and 1; 'bbl' is left out")
        return None
    return tuple(flag == 1.0 for flag in flags)


def _default_bands(values: HeaderValues, header: str, bands: int) -> Optional[Tuple[int, ...]]:
    """Counted from 1 as the ENVI program counts them, or from 0 when one of them is 0."""
    value = values.get("default bands")
    if value is None:
        return None
    try:
        listed = [int(float(item)) for item in items(",".join(value) if isinstance(value, list) else value)]
    except ValueError:
        listed = []
    first = 0 if 0 in listed else 1
    chosen = tuple(band - first for band in listed)
    if len(chosen) not in (1, 3) or not all(0 <= band < bands for band in chosen):
        warn(f"{header}: 'default bands' is not one or three bands of the {bands}; it is left out")
        return None
    return chosen


def _names(values: HeaderValues, header: str, bands: int) -> Optional[Tuple[str, ...]]:
    value = values.get("band names")
    if value is None:
        return None
    names = value if isinstance(value, list) else [value.strip()]  # a name may hold spaces
    if len(names) != bands:
        warn(f"{header} lists {len(names)} values of 'band names' for {bands} bands; "
             "'band names' is left out")
        return None
    return tuple(names)


def read_band_meaning(values: HeaderValues, header: str, bands: int,
                      nanometres_per_unit: float) -> BandMeaning:
    """The bands' meaning; FWHM in nanometres when the wavelengths are (`nanometres_per_unit`
    converts them), else as listed."""
    fwhm = _numbers(values, "fwhm", header, bands)
    return BandMeaning(good=_bad_band_list(values, header, bands),
                       fwhm=None if fwhm is None else tuple(f * nanometres_per_unit for f in fwhm),
                       names=_names(values, header, bands),
                       default_bands=_default_bands(values, header, bands))
