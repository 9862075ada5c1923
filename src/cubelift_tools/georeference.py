"""Where a capture lies on the Earth: `map info` (and `coordinate system string`) as an affine
transform of pixel corners and a coordinate reference system.

The transform is GDAL's (x0, x of a column, x of a line, y0, y of a column, y of a line): the
coordinates of the upper-left corner of pixel (column c, line l) are x0 + c·dx_c + l·dx_l and
y0 + c·dy_c + l·dy_l. `map info`'s reference pixel counts from 1, (1, 1) being the upper-left
corner of the upper-left pixel; y grows downward, so northing falls by the y pixel size per line;
`rotation=` turns the grid counter-clockwise by that many degrees.

The coordinate reference system comes from `coordinate system string` when the header has one,
else from what `map info` names (UTM zones and geographic coordinates on the datums ENVI names,
State Plane zones by their FIPS code),
else from `projection info` (ENVI's projection codes), and is the EPSG database's where it has
that CRS; pyproj (the `geo` extra) reads it. As GDAL does, UTM without a datum is taken to be on
North America 1927 (with a warning). A name or a parameter list that cubelift cannot map leaves
the capture without a CRS, with a warning naming the key: never a guess.
"""
from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from cubelift_tools.errors import install_hint, warn
from cubelift_tools.headers import HeaderValues

if TYPE_CHECKING:
    from pyproj import CRS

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
        grid without rotation, x of each sample's and y of each line's. Computed in the order
        rasterio and rioxarray compute them (the first centre, then whole pixels from it), so
        that both give the same coordinates bit for bit."""
        x0, dxc, dxl, y0, dyc, dyl = self.transform
        first_x = dxc * 0.5 + dxl * 0.5 + x0
        first_y = dyc * 0.5 + dyl * 0.5 + y0
        rows = np.asarray(lines, dtype=np.float64)
        columns = np.asarray(samples, dtype=np.float64)
        if not grid:
            return columns * dxc + first_x, rows * dyl + first_y
        if rows.ndim and columns.ndim:
            rows = rows[:, None]
        return columns * dxc + rows * dxl + first_x, columns * dyc + rows * dyl + first_y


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


# Datum (and ellipsoid) names that ENVI writes, by the geographic EPSG code each names; the first
# is the spelling cubelift writes.
DATUM_NAMES = {
    4326: ("WGS-84", "WGS84", "World Geodetic System 1984"),
    4322: ("WGS-72", "World Geodetic System 1972"),
    4269: ("North America 1983", "North American 1983", "NAD83", "NAD-83"),
    4267: ("North America 1927", "North American 1927", "NAD27", "NAD-27"),
    4230: ("European 1950",),
    4258: ("ETRS89", "European Terrestrial Reference System 1989"),
    4301: ("Tokyo",),
    4277: ("Ordnance Survey of Great Britain '36",),
    4618: ("SAD-69/Brazil",),
    4283: ("Geocentric Datum of Australia 1994",),
    4203: ("Australian Geodetic 1984",),
    4275: ("Nouvelle Triangulation Francaise IGN",),
    4001: ("Airy",), 4003: ("Australian National",), 4004: ("Bessel 1841",),
    4008: ("Clark 1866", "Clarke 1866"), 4019: ("GRS 80",),
}
DATUMS = {name.lower(): code for code, names in DATUM_NAMES.items() for name in names}

# ENVI's projection codes in `projection info`: the PROJ projection and the names of the numbers
# that follow the ellipsoid's two axes, in their order there.
PROJECTIONS = {
    3: ("tmerc", ("lat_0", "lon_0", "x_0", "y_0", "k")),
    4: ("lcc", ("lat_0", "lon_0", "x_0", "y_0", "lat_1", "lat_2")),
    5: ("omerc", ("lat_0", "lat_1", "lon_1", "lat_2", "lon_2", "x_0", "y_0", "k")),
    6: ("omerc +no_uoff +gamma=0", ("lat_0", "lonc", "alpha", "x_0", "y_0", "k")),
    7: ("stere", ("lat_0", "lon_0", "x_0", "y_0", "k")),
    9: ("aea", ("lat_0", "lon_0", "x_0", "y_0", "lat_1", "lat_2")),
    10: ("poly", ("lat_0", "lon_0", "x_0", "y_0")),
    11: ("laea", ("lat_0", "lon_0", "x_0", "y_0")),
    12: ("aeqd", ("lat_0", "lon_0", "x_0", "y_0")),
    31: ("stere +k=1", ("lat_ts", "lon_0", "x_0", "y_0")),
}


class Unmapped(Exception):
    """What the header names cannot be turned into a CRS; the message says what and why."""


def _list(values: HeaderValues, key: str) -> Optional[List[str]]:
    value = values.get(key)
    if value is None:
        return None
    return [item.strip() for item in (value if isinstance(value, list) else value.split(","))]


def _datum(name: str, key: str) -> "CRS":
    from pyproj import CRS

    code = DATUMS.get(name.lower())
    if code is None:
        raise Unmapped(f"'{key}' names a datum ({name}) that cubelift does not know")
    return CRS.from_epsg(code)


def _plain(items: List[str]) -> List[str]:
    return [item for item in items if "=" not in item]


def _check_units(items: List[str], expected: str) -> None:
    options = dict(item.split("=", 1) for item in items if "=" in item)
    units = options.get("units", expected).strip()
    if units.lower() != expected.lower():
        raise Unmapped(f"'map info' gives units ({units}) that cubelift does not map")


def _identified(crs: "CRS") -> "CRS":
    """The EPSG database's CRS that `crs` is, where it has one."""
    from pyproj import CRS

    code = crs.to_epsg()
    return crs if code is None else CRS.from_epsg(code)


def _projected(proj: str, geodetic: "CRS", name: str) -> "CRS":
    from pyproj import CRS
    from pyproj.crs import ProjectedCRS

    conversion = CRS(f"+proj={proj} +ellps=WGS84 +type=crs").coordinate_operation
    return ProjectedCRS(conversion=conversion, geodetic_crs=geodetic, name=name)


def _assumed(header: str, datum: str, what: str) -> None:
    warn(f"{header}: 'map info' gives {what} without a datum; the datum was assumed to be "
         f"{datum}, as GDAL does")


def _state_plane(zone: str, nad83: bool, named: List[str]) -> "CRS":
    """The State Plane CRS of a FIPS zone: in metres on NAD83, in US survey feet on NAD27.
    EPSG numbers the zones' conversions 10000 + the FIPS code on NAD27, 30 more on NAD83."""
    from pyproj import CRS

    # Imported from where pyproj defines it: its public modules do not export it to type checkers.
    from pyproj._crs import CoordinateOperation
    from pyproj.crs import ProjectedCRS
    from pyproj.crs.coordinate_system import Cartesian2DCS
    from pyproj.crs.enums import Cartesian2DCSAxis

    _check_units(named, "meters" if nad83 else "US Feet")
    try:
        conversion = CoordinateOperation.from_epsg(10000 + int(zone) + (30 if nad83 else 0))
    except Exception:  # pyproj's CRSError for a code it does not have; ValueError for a non-number
        conversion = None
    # EPSG numbers other grids among the zones too: only its State Plane names are zones.
    zone_name = "SPCS83 " if nad83 else " CS27"
    if conversion is not None and not (zone.isdigit() and zone_name in conversion.name):
        conversion = None
    axes = Cartesian2DCSAxis.EASTING_NORTHING if nad83 else Cartesian2DCSAxis.EASTING_NORTHING_US_FT
    code = None if conversion is None else ProjectedCRS(
        conversion=conversion, geodetic_crs=CRS.from_epsg(4269 if nad83 else 4267),
        cartesian_cs=Cartesian2DCS(axis=axes)).to_epsg()
    if code is None:
        raise Unmapped(f"'map info' gives State Plane zone {zone}, which is not a FIPS zone "
                       "cubelift knows")
    return CRS.from_epsg(code)


def _map_info_crs(projection: str, named: List[str], header: str) -> Optional["CRS"]:
    """The CRS of a UTM, State Plane or geographic `map info` (its projection, and the items
    that follow the pixel size), None for other projections."""
    name = projection.lower()
    plain = _plain(named)
    if name.startswith("utm") and len(plain) >= 2:
        _check_units(named, "meters")
        zone, hemisphere = plain[0], plain[1].lower()
        if not zone.isdigit() or hemisphere not in ("north", "south"):
            raise Unmapped(f"'map info' gives UTM zone {zone} {plain[1]}, not a zone and North or South")
        if len(plain) < 3:
            _assumed(header, "North America 1927", f"UTM zone {zone} {plain[1]}")
        geodetic = _datum(plain[2] if len(plain) > 2 else "North America 1927", "map info")
        south = " +south" if hemisphere == "south" else ""
        return _identified(_projected(f"utm +zone={int(zone)}{south}", geodetic, "UTM"))
    if name.startswith(("state plane (nad 27)", "state plane (nad 83)")) and plain:
        return _state_plane(plain[0], nad83=name.startswith("state plane (nad 83)"), named=named)
    if name.startswith("geographic lat"):
        _check_units(named, "degrees")
        if not plain:
            _assumed(header, "WGS-84", "geographic coordinates")
        return _datum(plain[0] if plain else "WGS-84", "map info")
    return None


def _projection_info_crs(items: List[str]) -> "CRS":
    """The CRS of `projection info`: code, the ellipsoid's axes, the projection's numbers, an
    optional datum name and the projection's name."""
    from pyproj import CRS

    plain = _plain(items)
    code = int(plain[0]) if plain[0].isdigit() else None
    if code not in PROJECTIONS:
        raise Unmapped(f"'projection info' names a projection ({plain[0]}) that cubelift does not know")
    proj, names = PROJECTIONS[code]
    has_datum = len(plain) > 4 and any(c.isalpha() for c in plain[-2])
    numbers = plain[3:-2] if has_datum else plain[3:-1]
    if len(numbers) != len(names):
        raise Unmapped(f"'projection info' has {len(numbers)} numbers after the ellipsoid's axes "
                       f"for projection {code}; it takes {len(names)}")
    try:
        a, b, *values = (float(item) for item in plain[1:3] + numbers)
    except ValueError:
        raise Unmapped("'projection info' gives a parameter that is not a number") from None
    parameters = " ".join(f"+{key}={value!r}" for key, value in zip(names, values))
    if code == 31:  # polar stereographic: the pole on the side of the latitude of true scale
        parameters += f" +lat_0={90 if values[0] >= 0 else -90}"
    if has_datum:
        return _identified(_projected(f"{proj} {parameters}", _datum(plain[-2], "projection info"),
                                      plain[-1]))
    # Only the ellipsoid is known: no datum, so no EPSG code either, whatever the numbers match.
    ellipsoid = CRS(f"+proj=longlat +a={a!r} +b={b!r} +type=crs")
    return _projected(f"{proj} {parameters}", ellipsoid, plain[-1])


def _named_crs(values: HeaderValues, items: List[str], header: str) -> "CRS":
    """The CRS that map info (or projection info) names, identified by its EPSG code where
    the EPSG database has it."""
    crs = _map_info_crs(items[0], items[7:], header)
    if crs is not None:
        return crs
    projection = _list(values, "projection info")
    if projection is None:
        raise Unmapped(f"'map info' names a projection ({items[0]}) that cubelift does not "
                       "know, and there is no 'projection info' or 'coordinate system string'")
    _check_units(items[7:], "meters")
    return _projection_info_crs(projection)


def _crs(values: HeaderValues, items: List[str], header: str) -> Tuple[Optional[str], Optional[str]]:
    """(WKT, name) of the capture's CRS, when pyproj can read what the header says."""
    listed = values.get("coordinate system string")  # WKT, which the reader split at its commas
    described = ",".join(listed) if isinstance(listed, list) else listed
    try:
        from pyproj import CRS
    except ImportError:
        warn(f"{header}: reading the coordinate reference system needs pyproj "
             f"({install_hint('geo')}); the capture gets map coordinates without it")
        return None, None
    try:
        if described is not None:
            crs = _identified(CRS.from_user_input(described))
        else:
            crs = _named_crs(values, items, header)
    except Unmapped as unmapped:
        warn(f"{header}: {unmapped}; the capture gets map coordinates without a coordinate "
             "reference system")
        return None, None
    except Exception:  # pyproj raises its own CRSError, and others for malformed text
        warn(f"{header}: pyproj cannot read the coordinate reference system of 'coordinate system "
             "string'; the capture gets map coordinates without it")
        return None, None
    return crs.to_wkt(), crs.name


# The header keys a map is read from.
MAP_KEYS = ("map info", "coordinate system string", "projection info")


def read_georeference(values: HeaderValues, header: str) -> Optional[Georeference]:
    items = _list(values, "map info")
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


# ------------------------------------------------------------------ writing

# The datums (and ellipsoids) map info names when it is written: those GDAL reads back as the same
# geographic CRS (it reads ETRS89, Tokyo and other names as WGS 84, SAD-69/Brazil as the deprecated
# EPSG:4291 and GRS 80 as NAD83). Others are left to the coordinate system string.
WRITTEN_DATUMS = (4326, 4322, 4269, 4267, 4230, 4277, 4283, 4203, 4275, 4001, 4003, 4004, 4008)


def _proposed_names(crs: "CRS") -> Optional[List[str]]:
    """The projection and the items after the pixel size that name `crs` in map info as ENVI
    does, for a geographic, UTM or State Plane CRS on a datum of WRITTEN_DATUMS."""
    datum = None if crs.geodetic_crs is None else crs.geodetic_crs.to_epsg()
    if datum not in WRITTEN_DATUMS:
        return None
    datum_name = DATUM_NAMES[datum][0]
    if crs.is_geographic:
        # No units, as GDAL writes it: with units=Degrees GDAL loses the EPSG code.
        return ["Geographic Lat/Lon", datum_name]
    if crs.utm_zone:
        hemisphere = "North" if crs.utm_zone.endswith("N") else "South"
        return ["UTM", crs.utm_zone[:-1], hemisphere, datum_name, "units=Meters"]
    conversion = crs.coordinate_operation
    code = None if conversion is None else conversion.to_json_dict().get("id", {}).get("code")
    if datum in (4267, 4269) and isinstance(code, int):
        # EPSG numbers the zones' conversions by their FIPS code (see _state_plane).
        if datum == 4269:
            return ["State Plane (NAD 83)", f"{code - 10030:04d}", "units=Meters"]
        return ["State Plane (NAD 27)", f"{code - 10000:04d}", "units=US Feet"]
    return None


def _confirmed_names(crs_wkt: str) -> Optional[List[str]]:
    """_proposed_names of the CRS, where reading them back gives its EPSG code."""
    from pyproj import CRS

    crs = _identified(CRS.from_user_input(crs_wkt))
    code = crs.to_epsg()
    proposed = None if code is None else _proposed_names(crs)
    if proposed is None:
        return None
    try:
        read = _map_info_crs(proposed[0], proposed[1:], "")
    except Unmapped:  # a State Plane zone that the FIPS numbering does not give
        return None
    return proposed if read is not None and read.to_epsg() == code else None


def map_info_names(crs_wkt: str) -> List[str]:
    """map info's projection and the items after the pixel size for the CRS of `crs_wkt`: UTM,
    State Plane or geographic on the datums GDAL reads back, where reading them gives the same
    EPSG code; else the name that the coordinate system string gives the CRS, as the ENVI
    program writes it, and that string says what it is."""
    try:
        confirmed = _confirmed_names(crs_wkt)
    except ImportError:  # without pyproj, the coordinate system string alone says it
        confirmed = None
    if confirmed is not None:
        return confirmed
    title = re.match(r'\s*\w+\[\s*"([^"]*)"', esri_wkt(crs_wkt))
    return [title.group(1).replace(",", " ") if title else "Arbitrary"]


def esri_wkt(crs_wkt: str) -> str:
    """WKT on one line, as the ENVI program and GDAL write it in coordinate system string."""
    try:
        from pyproj import CRS
        return str(CRS.from_user_input(crs_wkt).to_wkt("WKT1_ESRI"))
    except Exception:  # pyproj missing, or a system ESRI's WKT cannot say
        return " ".join(crs_wkt.split())
