"""The header of a written ENVI file: the standard keys, what is known of the bands and the map
(from a capture converted by a plan, from an xarray DataArray, or given), and a description of
what cubelift did; written by headers.header_text.
"""
from __future__ import annotations

import math
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from cubelift_tools.capture import Capture
from cubelift_tools.errors import warn
from cubelift_tools.georeference import Georeference, Transform, esri_wkt, map_info_names
from cubelift_tools.headers import HeaderValue, header_key, key_problem, writable
from cubelift_tools.plan import WindowPlan
from cubelift_tools.selection import Indices, Selection, located, whole
from cubelift_tools.value_meaning import FACTOR, GAINS, IGNORE, OFFSETS, ValueMeaning

# Keys with one value per band.
PER_BAND_KEYS = ("wavelength", "fwhm", "bbl", "band names", "data gain values",
                 "data offset values")
# Keys written by the writer itself, from the cube and the options.
STANDARD_KEYS = ("samples", "lines", "bands", "header offset", "file type", "data type",
                 "interleave", "byte order")
Given = Union[str, int, float, Sequence[Union[str, int, float]]]


def _text(value: Union[str, int, float]) -> str:
    return repr(float(value)) if isinstance(value, float) else str(value)


def header_value(key: str, value: Given) -> HeaderValue:
    """A metadata value as the header writes it: text, or a list of texts, without the blanks
    around them. ValueError for one the header cannot hold as it is (see headers.header_text)."""
    if isinstance(value, (str, int, float)):
        listed, texts = False, [_text(value)]
    elif key == "description":
        raise ValueError("metadata 'description' is text, not a list")
    else:
        listed, texts = True, [_text(item) for item in value]
    if key == "description":
        texts = [" ".join(texts[0].split())]  # prose: the writer lays out its blanks
    written = []
    for text in texts:
        held, found = writable(text, in_list=listed)
        if found:
            raise ValueError(f"metadata '{key}' holds {found[0].held}, which an ENVI header "
                             "cannot hold there")
        written.append(held)
    return written if listed else written[0]


def checked_metadata(metadata: Optional[Mapping[str, Given]], bands: int) -> Dict[str, HeaderValue]:
    """Metadata keys in lower case, as header values, lists of the per-band keys checked
    against the band count; the standard keys are the writer's own."""
    checked: Dict[str, HeaderValue] = {}
    for key, value in (metadata or {}).items():
        name = header_key(str(key))
        problem = key_problem(name)
        if problem is not None:
            raise ValueError(f"metadata key {str(key)!r} {problem}")
        if name in STANDARD_KEYS:
            raise ValueError(f"metadata cannot set '{name}': the writer sets it from the cube "
                             "and the options")
        written = header_value(name, value)
        if name in PER_BAND_KEYS and (not isinstance(written, list) or len(written) != bands):
            count = len(written) if isinstance(written, list) else 1
            raise ValueError(f"metadata '{name}' has {count} values for {bands} bands")
        checked[name] = written
    return checked


def standard_fields(shape: Tuple[int, int, int], interleave: str, data_type: int,
                    byte_order: int) -> Dict[str, HeaderValue]:
    bands, lines, samples = shape
    return {"samples": str(samples), "lines": str(lines), "bands": str(bands),
            "header offset": "0", "file type": "ENVI Standard", "data type": str(data_type),
            "interleave": interleave, "byte order": str(byte_order)}


# ------------------------------------------------------------------ the map


def map_fields(georeference: Georeference) -> Dict[str, HeaderValue]:
    """map info with the upper-left corner of the first pixel as its reference and the names of
    the coordinate system (see georeference.map_info_names), and the coordinate system as WKT."""
    x0, dxc, dxl, y0, dyc, dyl = georeference.transform
    size_x, size_y = math.hypot(dxc, dxl), math.hypot(dyc, dyl)
    rotation = math.degrees(math.atan2(dxl, dxc))  # map info turns the grid counter-clockwise
    crs_wkt = georeference.crs_wkt
    projection = ["Arbitrary"] if crs_wkt is None else map_info_names(crs_wkt)
    numbers = [_text(float(v)) for v in (1.0, 1.0, x0, y0, size_x, size_y)]
    items = [projection[0], *numbers, *projection[1:]]
    if rotation != 0.0:
        items.append(f"rotation={_text(rotation)}")
    fields: Dict[str, HeaderValue] = {"map info": ", ".join(items)}
    if crs_wkt is not None:
        fields["coordinate system string"] = esri_wkt(crs_wkt)
    return fields


def transform_of(geo_transform: str) -> Transform:
    x0, dxc, dxl, y0, dyc, dyl = (float(v) for v in geo_transform.split())
    return x0, dxc, dxl, y0, dyc, dyl


# ------------------------------------------------------------------ from a plan


def _per_band(listed: Optional[Sequence[Any]], bands: Sequence[int]) -> Optional[List[str]]:
    """The items of the result's bands, each band keeping its lower capture band's."""
    return None if listed is None else [_text(listed[band]) for band in bands]


def _described_mode(plan: WindowPlan, encoding: str) -> str:
    capture = plan.capture
    parts = [f"converted from {capture.raw_path}"]
    if plan.dark is not None and plan.white is not None:
        parts.append(f"calibrated against {plan.dark.shown_path} and {plan.white.shown_path}")
    if plan.scaling is not None:
        parts.append("scaled as its header says")
    if plan.nodata is not None:
        parts.append("no data as NaN")
    if plan.normalize and plan.extrema is not None:
        parts.append(f"normalised (min {plan.extrema[0]!r}, max {plan.extrema[1]!r})")
    if plan.derivative:
        parts.append("band-ratio derivative")
    selected = plan.selected
    if selected != whole(plan.cube_shape):
        parts.append(f"bands {list(selected.bands)}, lines {_shown(selected.lines)}, samples "
                     f"{_shown(selected.samples)}")
    parts.append(encoding)
    return "; ".join(parts)


def _shown(indices: Indices) -> str:
    if isinstance(indices, range):
        return f"range({indices.start}, {indices.stop}, {indices.step})"
    return str(list(indices))


def _default_bands(capture: Capture, bands: Sequence[int]) -> Optional[List[str]]:
    """default bands (counted from 1) when each is among the result's bands."""
    chosen = capture.band_meaning.default_bands
    if chosen is None or not all(band in bands for band in chosen):
        return None
    return [str(list(bands).index(band) + 1) for band in chosen]


def _wavelength_fields(capture: Capture, bands: Sequence[int]) -> Dict[str, HeaderValue]:
    if capture.wavelengths is None:
        return {}
    if capture.nanometres is not None:
        return {"wavelength units": "Nanometers",
                "wavelength": _per_band(capture.nanometres, bands) or []}
    return {"wavelength units": capture.wavelength_units or "Unknown",
            "wavelength": _per_band(capture.wavelengths, bands) or []}


def plan_fields(plan: WindowPlan, encoding: str,
                output_scale: Optional[float] = None) -> Dict[str, HeaderValue]:
    """What the header of a converted capture carries beyond the standard keys: the source's
    band lists, default bands and map, adjusted for the selection and the derivative; what the
    stored values mean (scaling and no-data) when they are written as stored, not converted
    nor multiplied by an `output_scale`; and a description of the conversion."""
    from cubelift_tools import __version__

    capture = plan.capture
    selected = plan.selected
    bands = selected.bands
    meaning = capture.band_meaning
    fields: Dict[str, HeaderValue] = {
        "description": f"cubelift {__version__}: {_described_mode(plan, encoding)}"}
    fields.update(_wavelength_fields(capture, bands))
    lists = {"fwhm": meaning.fwhm, "bbl": None if meaning.good is None
             else [int(good) for good in meaning.good], "band names": meaning.names}
    for key, listed in lists.items():
        items = _per_band(listed, bands)
        if items is not None:
            fields[key] = items
    default_bands = _default_bands(capture, bands)
    if default_bands is not None:
        fields["default bands"] = default_bands
    if capture.georeference is not None:
        fields.update(_placed_map(selected.georeference(capture.georeference),
                                  f"the selection of {capture.header_path}"))
    stored_as_is = (plan.dark is None and plan.scaling is None and plan.nodata is None
                    and not plan.normalize and not plan.derivative and output_scale is None)
    if stored_as_is:
        fields.update(_value_meaning_fields(capture.value_meaning, bands))
    return fields


def _value_meaning_fields(meaning: ValueMeaning, bands: Sequence[int]) -> Dict[str, HeaderValue]:
    """The keys that say what the stored values of the result's bands mean."""
    fields: Dict[str, HeaderValue] = {}
    for key, listed in ((GAINS, meaning.gains), (OFFSETS, meaning.offsets)):
        items = _per_band(listed, bands)
        if items is not None:
            fields[key] = items
    for key, number in ((FACTOR, meaning.factor), (IGNORE, meaning.ignore_value)):
        if number is not None:
            fields[key] = _text(number)
    return fields


# ------------------------------------------------------------------ from a DataArray


def dataarray_fields(array: Any) -> Dict[str, HeaderValue]:
    """What the coordinates and attributes of a (band, y, x) DataArray say: wavelength and its
    units, fwhm, good_band as bbl, band_name, the map of its grid mapping coordinate."""
    coords = array.coords
    fields: Dict[str, HeaderValue] = {}
    if "wavelength" in coords:
        units = coords["wavelength"].attrs.get("units", "nm")
        fields["wavelength units"] = "Nanometers" if units == "nm" else str(units)
        fields["wavelength"] = [_text(float(v)) for v in coords["wavelength"].values]
    if "fwhm" in coords:
        fields["fwhm"] = [_text(float(v)) for v in coords["fwhm"].values]
    if "good_band" in coords:
        fields["bbl"] = [str(int(bool(v))) for v in coords["good_band"].values]
    if "band_name" in coords:
        fields["band names"] = [str(v) for v in coords["band_name"].values]
    name = f"the DataArray {array.name!r}" if array.name is not None else "a DataArray"
    mapping = _grid_mapping_attrs(array)
    crs_wkt = mapping.get("spatial_ref", mapping.get("crs_wkt"))
    if "GeoTransform" in mapping:
        grid = Georeference(transform_of(mapping["GeoTransform"]), crs_wkt, None)
        fields.update(_placed_map(_selected_map(array, grid), name))
    elif mapping and _has_rio_transform(array):
        # rioxarray's write_crs leaves out the GeoTransform of an array whose transform its x
        # and y give: that transform is the array's own.
        x0, dxc, dxl, y0, dyc, dyl = (float(v) for v in array.rio.transform(recalc=True).to_gdal())
        fields.update(map_fields(Georeference((x0, dxc, dxl, y0, dyc, dyl), crs_wkt, None)))
    return fields


def _grid_mapping_attrs(array: Any) -> Mapping[str, Any]:
    """The attributes of the array's grid mapping coordinate, found as rioxarray finds it (the
    one its grid_mapping names, else spatial_ref); empty without one."""
    name = array.encoding.get("grid_mapping", array.attrs.get("grid_mapping", "spatial_ref"))
    return array.coords[name].attrs if name in array.coords else {}


def _has_rio_transform(array: Any) -> bool:
    """Whether rioxarray is imported and finds the array's transform from x and y."""
    return hasattr(array, "rio") and "x" in array.coords and "y" in array.coords \
        and array.coords["x"].dims == ("x",) and array.coords["y"].dims == ("y",)


def _placed_map(placed: Tuple[Optional[Georeference], Optional[str]],
                source: str) -> Dict[str, HeaderValue]:
    """The map fields of what was written, or none, with a warning saying why, when one map
    info cannot place its pixels where the source has them."""
    georeference, reason = placed
    if georeference is None:
        warn(f"{source} is written without 'map info': {reason}")
        return {}
    return map_fields(georeference)


def _selected_map(array: Any, grid: Georeference) -> Tuple[Optional[Georeference], Optional[str]]:
    """The map of the array's own pixels, found from their centres' coordinates on `grid`
    (x and y, or xc and yc on (y, x) for a rotated grid)."""
    coords = array.coords
    if "xc" in coords and "yc" in coords:
        x, y = (coords[name].transpose("y", "x").values for name in ("xc", "yc"))
    elif "x" in coords and "y" in coords and coords["x"].dims == ("x",) \
            and coords["y"].dims == ("y",):
        x, y = coords["x"].values, coords["y"].values
    else:
        return None, "it has no pixel centres (x and y, or xc and yc) to place them"
    position, reason = located(grid.transform, x, y)
    if position is None:
        return None, reason
    lines, samples = position
    return Selection((), lines, samples).georeference(grid)
