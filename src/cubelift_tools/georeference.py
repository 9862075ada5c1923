"""Where a capture lies on the Earth: `map info` (and `coordinate system string`) as an affine
transform of pixel corners and a coordinate reference system.

The transform is GDAL's (x0, x of a column, x of a line, y0, y of a column, y of a line): the
coordinates of the upper-left corner of pixel (column c, line l) are x0 + c·dx_c + l·dx_l and
y0 + c·dy_c + l·dy_l. `map info`'s reference pixel counts from 1, (1, 1) being the upper-left
corner of the upper-left pixel; y grows downward, so northing falls by the y pixel size per line;
`rotation=` turns the grid counter-clockwise by that many degrees.

The coordinate reference system comes from `coordinate system string` when the header has one,
else from the projection that `map info` names (UTM zones and geographic coordinates on WGS-84);
pyproj (the `geo` extra) reads it. What cannot be read is left out with a warning naming the key.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from cubelift_tools.errors import warn
from cubelift_tools.headers import HeaderValues

Transform = Tuple[float, float, float, float, float, float]


@dataclass(frozen=True)
class Georeference:
    transform: Transform
    crs_wkt: Optional[str]  # None when the header names none that pyproj reads
    crs_name: Optional[str]

    @property
    def rotated(self) -> bool:
        return self.transform[2] != 0.0 or self.transform[4] != 0.0

    def shifted(self, first_sample: int, sample_step: int, first_line: int,
                line_step: int) -> Georeference:
        """The georeference of the pixels (first_sample + i * sample_step, first_line + j *
        line_step): a grid whose pixel centres are theirs (with steps, pixels step·size wide)."""
        x0, dxc, dxl, y0, dyc, dyl = self.transform
        # The corner half a new pixel before the first pixel's centre.
        column = first_sample + 0.5 - 0.5 * sample_step
        row = first_line + 0.5 - 0.5 * line_step
        moved = (x0 + column * dxc + row * dxl, dxc * sample_step, dxl * line_step,
                 y0 + column * dyc + row * dyl, dyc * sample_step, dyl * line_step)
        return Georeference(moved, self.crs_wkt, self.crs_name)

    def pixel_centres(self, lines: npt.ArrayLike, samples: npt.ArrayLike,
                      grid: bool = False) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """x and y of the centres of pixels at `lines` and `samples` (indices, or arrays of
        them): of every (line, sample) pair with `grid`, shape (lines, samples); else, for a
        grid without rotation, x of each sample's and y of each line's."""
        x0, dxc, dxl, y0, dyc, dyl = self.transform
        rows = np.asarray(lines, dtype=np.float64) + 0.5
        columns = np.asarray(samples, dtype=np.float64) + 0.5
        if not grid:
            return x0 + columns * dxc, y0 + rows * dyl
        if rows.ndim and columns.ndim:
            rows = rows[:, None]
        return x0 + columns * dxc + rows * dxl, y0 + columns * dyc + rows * dyl


def _map_items(values: HeaderValues) -> Optional[List[str]]:
    value = values.get("map info")
    if value is None:
        return None
    return [item.strip() for item in (value if isinstance(value, list) else value.split(","))]


def _transform(items: List[str], header: str) -> Optional[Transform]:
    try:
        ref_x, ref_y, easting, northing, size_x, size_y = (float(item) for item in items[1:7])
    except ValueError:
        warn(f"{header}: 'map info' does not give a reference pixel, its coordinates and the pixel "
             "size as numbers; the capture gets no map coordinates")
        return None
    options = dict(item.split("=", 1) for item in items[7:] if "=" in item)
    try:
        turn = math.radians(float(options.get("rotation", "0")))
    except ValueError:
        turn = 0.0
        warn(f"{header}: the rotation in 'map info' is not a number; it is taken as 0")
    cos, sin = math.cos(turn), math.sin(turn)
    dxc, dxl, dyc, dyl = size_x * cos, size_x * sin, size_y * sin, -size_y * cos
    x0 = easting - (ref_x - 1) * dxc - (ref_y - 1) * dxl
    y0 = northing - (ref_x - 1) * dyc - (ref_y - 1) * dyl
    return x0, dxc, dxl, y0, dyc, dyl


def _named_crs(items: List[str]) -> Optional[str]:
    """The CRS that map info's projection and datum name, as an authority code."""
    name = items[0].lower()
    plain = [item.strip().lower() for item in items[7:] if "=" not in item]
    if "wgs-84" not in plain and "wgs84" not in plain:
        return None
    if name == "geographic lat/lon":
        return "EPSG:4326"
    if name == "utm" and len(plain) >= 2 and plain[0].isdigit() and plain[1] in ("north", "south"):
        return f"EPSG:{(32600 if plain[1] == 'north' else 32700) + int(plain[0])}"
    return None


def _crs(values: HeaderValues, items: List[str], header: str) -> Tuple[Optional[str], Optional[str]]:
    """(WKT, name) of the capture's CRS, when pyproj can read what the header says."""
    listed = values.get("coordinate system string")  # WKT, which the reader split at its commas
    described = ",".join(listed) if isinstance(listed, list) else listed
    source = described if described is not None else _named_crs(items)
    if source is None:
        warn(f"{header}: 'map info' names a projection ({items[0]}) that cubelift does not know "
             "and there is no 'coordinate system string'; the capture gets map coordinates "
             "without a coordinate reference system")
        return None, None
    try:
        from pyproj import CRS
    except ImportError:
        warn(f"{header}: reading the coordinate reference system needs pyproj "
             "(python3 -m pip install 'cubelift[geo]'); the capture gets map coordinates without it")
        return None, None
    try:
        crs = CRS.from_user_input(source)
    except Exception:  # pyproj raises its own CRSError, and others for malformed text
        key = "coordinate system string" if described is not None else "map info"
        warn(f"{header}: pyproj cannot read the coordinate reference system of '{key}'; the "
             "capture gets map coordinates without it")
        return None, None
    return crs.to_wkt(), crs.name


# The header keys a map is read from.
MAP_KEYS = ("map info", "coordinate system string")


def read_georeference(values: HeaderValues, header: str) -> Optional[Georeference]:
    items = _map_items(values)
    if items is None:
        return None
    if len(items) < 7:
        warn(f"{header}: 'map info' has {len(items)} items, fewer than the 7 it needs; the capture "
             "gets no map coordinates")
        return None
    transform = _transform(items, header)
    if transform is None:
        return None
    wkt, name = _crs(values, items, header)
    return Georeference(transform, wkt, name)
