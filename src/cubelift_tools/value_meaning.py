"""What a header says the stored values mean: how to scale them (`data gain values` and
`data offset values`, or `reflectance scale factor`), and the value that marks no data
(`data ignore value`).

Reading a capture never depends on them: a key that cannot be used is left out with a warning
that names it. Only a request that needs it (``scale=True``, ``nodata="nan"``) then fails, with
a one-line ValueError that says why. A request whose keys are absent forgives it, as rasterio's
masked reads do: nothing to scale or to mark, the stored values are returned.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from cubelift_tools.errors import CaptureError, warn
from cubelift_tools.headers import HeaderValues, items, setting, text

Number = Union[int, float]
# What the extension's scaling= takes: a number to divide by, or (gains, offsets).
ScalingKeyword = Union[float, Tuple[Tuple[float, ...], Tuple[float, ...]]]
NODATA_OPTIONS = (None, "nan")

GAINS, OFFSETS, FACTOR, IGNORE = ("data gain values", "data offset values",
                                  "reflectance scale factor", "data ignore value")


@dataclass(frozen=True)
class ValueMeaning:
    """Scaling and no-data as a header gives them; `problems` says, for each key that is there
    but cannot be used, why."""

    gains: Optional[Tuple[float, ...]] = None
    offsets: Optional[Tuple[float, ...]] = None
    factor: Optional[float] = None  # reflectance scale factor: values are divided by it
    ignore_value: Optional[Number] = None
    problems: Tuple[Tuple[str, str], ...] = ()  # (key, why it is left out)

    def problem_with(self, *keys: str) -> Optional[str]:
        return next((why for key, why in self.problems if key in keys), None)

    @property
    def scaled_by_band(self) -> bool:
        return self.gains is not None or self.offsets is not None

    def scaling(self, bands: int, header: str) -> Optional[ScalingKeyword]:
        """The extension's scaling= for scale=True: None when the header gives no scaling;
        CaptureError when it gives both kinds, or one that cannot be used."""
        problem = self.problem_with(GAINS, OFFSETS, FACTOR)
        if problem is not None:
            raise CaptureError(f"cannot scale: {problem}")
        if self.scaled_by_band and self.factor is not None:
            raise CaptureError(f"cannot scale: {header} gives both '{GAINS}'/'{OFFSETS}' and "
                               f"'{FACTOR}'; remove the one that does not apply")
        if self.factor is not None:
            return self.factor
        if not self.scaled_by_band:
            return None
        return (self.gains or (1.0,) * bands, self.offsets or (0.0,) * bands)

    def no_data(self, header: str, stored: np.dtype[Any]) -> Optional[Number]:
        """The extension's ignore_value= for nodata="nan" on samples of type `stored`: None
        when there is nothing to mark, because the header gives no value or, with a warning,
        because no sample of that type can equal it; CaptureError when the value cannot be
        used."""
        problem = self.problem_with(IGNORE)
        if problem is not None:
            raise CaptureError(f"cannot mark no data: {problem}")
        if self.ignore_value is None:
            return None
        why = unmatchable(self.ignore_value, stored)
        if why is not None:
            warn(f"{header}: '{IGNORE} = {self.ignore_value!r}' {why}; no sample is marked as "
                 "no data")
            return None
        return self.ignore_value

    def attributes(self) -> Dict[str, Any]:
        """The factors and the no-data value as attributes of a Dataset."""
        attrs: Dict[str, Any] = {}
        if self.gains is not None:
            attrs["data_gain_values"] = list(self.gains)
        if self.offsets is not None:
            attrs["data_offset_values"] = list(self.offsets)
        if self.factor is not None:
            attrs["reflectance_scale_factor"] = self.factor
        if self.ignore_value is not None:
            attrs["data_ignore_value"] = self.ignore_value
        return attrs

    def described_scaling(self) -> Optional[str]:
        """What scale=True would do, for `info`."""
        problem = self.problem_with(GAINS, OFFSETS, FACTOR)
        if self.scaled_by_band and self.factor is not None:
            return f"both '{GAINS}'/'{OFFSETS}' and '{FACTOR}' (--scale refuses them)"
        if problem is not None:
            return f"none usable ({problem})"
        if self.factor is not None:
            return f"values / {self.factor:g} (reflectance scale factor)"
        if self.scaled_by_band:
            return (f"value × gain + offset: gain {_described_values(self.gains, 1.0)}, offset "
                    f"{_described_values(self.offsets, 0.0)} (data gain and offset values)")
        return None


def _described_values(values: Optional[Tuple[float, ...]], absent: float) -> str:
    """'2' for one value in every band, '0.01 to 0.02 by band' for values that differ, or
    what an absent list stands for."""
    if values is None:
        return f"{absent:g} (not given)"
    low, high = min(values), max(values)
    return f"{low:g}" if low == high else f"{low:g} to {high:g} by band"


def check_nodata(nodata: Optional[str]) -> None:
    if nodata not in NODATA_OPTIONS:
        raise ValueError(f"nodata must be None or 'nan', not {nodata!r}")


def unmatchable(value: Number, stored: np.dtype[Any]) -> Optional[str]:
    """Why no sample of type `stored` can equal `value`, or None when one can. A float type
    holds the nearest value of any number within its range (infinities included)."""
    name = stored.newbyteorder("=").name
    if stored.kind == "f":
        try:
            beyond = abs(float(value)) > float(np.finfo(stored).max) and math.isfinite(value)
        except OverflowError:  # an integer beyond every float
            beyond = True
        return f"lies beyond the range of {name} samples" if beyond else None
    if isinstance(value, float) and not value.is_integer():
        return f"is not a whole number, as {name} samples are"
    limits = np.iinfo(stored)
    if not limits.min <= int(value) <= limits.max:
        return f"lies beyond the range of {name} samples ({limits.min} to {limits.max})"
    return None


def _number(written: str) -> Number:
    """An integer as an int (exactly, however large), anything else as a float."""
    try:
        return int(written)
    except ValueError:
        return float(written)


def _per_band(values: HeaderValues, key: str, header: str,
              bands: int) -> Tuple[Optional[Tuple[float, ...]], Optional[str]]:
    value = values.get(key)
    if value is None:
        return None, None
    listed = value if isinstance(value, list) else items(value)
    try:
        numbers = tuple(float(item) for item in listed)
    except ValueError:
        return None, f"{header}: '{key}' holds something that is not a number"
    if len(numbers) != bands:
        return None, f"{header} lists {len(numbers)} values of '{key}' for {bands} bands"
    if not all(math.isfinite(n) for n in numbers):
        return None, f"{header}: '{key}' holds a value that is not finite"
    return numbers, None


def _factor(values: HeaderValues, header: str) -> Tuple[Optional[float], Optional[str]]:
    written = text(values, FACTOR)
    if written is None:
        return None, None
    try:
        factor = float(written)
    except ValueError:
        return None, f"{header}: {setting(values, FACTOR)} is not a number"
    if factor == 0 or not math.isfinite(factor):
        return None, f"{header}: {setting(values, FACTOR)} cannot divide values"
    return factor, None


def _ignore_value(values: HeaderValues, header: str) -> Tuple[Optional[Number], Optional[str]]:
    written = text(values, IGNORE)
    if written is None:
        return None, None
    try:
        return _number(written), None
    except ValueError:
        return None, f"{header}: {setting(values, IGNORE)} is not a number"


def read_value_meaning(values: HeaderValues, header: str, bands: int) -> ValueMeaning:
    gains, gains_problem = _per_band(values, GAINS, header, bands)
    offsets, offsets_problem = _per_band(values, OFFSETS, header, bands)
    factor, factor_problem = _factor(values, header)
    ignore_value, ignore_problem = _ignore_value(values, header)
    problems: List[Tuple[str, str]] = []
    for key, problem in ((GAINS, gains_problem), (OFFSETS, offsets_problem),
                         (FACTOR, factor_problem), (IGNORE, ignore_problem)):
        if problem is not None:
            warn(f"{problem}; '{key}' is left out")
            problems.append((key, problem))
    return ValueMeaning(gains, offsets, factor, ignore_value, tuple(problems))
