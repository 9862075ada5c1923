"""The xarray engine ``"cubelift"``: an ENVI capture as a lazy Dataset.

    import xarray as xr
    ds = xr.open_dataset("capture.hdr", engine="cubelift", chunks={"y": 64},
                         dark="dark.raw", white="white.raw", normalize=False, derivative=False)

The path may be the header or the raw file (see :func:`cubelift_tools.envi.open_capture`);
the header may describe any interleave (bsq, bil, bip), the data types 1, 2, 3, 4, 5, 12, 13,
14 and 15, either byte order and any header offset, and the raw file's size must match it.

The Dataset holds one variable, ``cube``, float32 with dimensions (band, y, x), as
``rioxarray.open_rasterio`` names them (lines along y, samples along x), whose values are
bit for bit those of ``cubelift_tools.load`` in the same mode (and so of ``cubelift.convert``
on a uint16 bil capture); ``dtype`` asks for another type, as in ``load``. Nothing is read
at open (apart from the references, whose means are taken once and shipped with every
chunk, and one pass over the capture when normalising): each selection, or each Dask chunk,
converts only what it covers through ``cubelift.convert_window``, which releases
the interpreter lock, so Dask's threads run in parallel.

Options, and how they differ from ``convert``:

- ``dark`` and ``white``: references of the capture's samples and bands, given together or
  not at all: a raw file without header (unsigned 16-bit, bil, this machine's byte order), or
  either file of a pair with a header, which says how to read it. ``references="auto"``
  takes those beside the capture instead (``DARKREF_NAME`` and ``WHITEREF_NAME``, or
  ``darkReference`` and ``whiteReference``). Unlike ``convert``, a missing reference is an
  error, never a silently skipped calibration.
- ``normalize`` (default False, as in ``convert``): the capture's minimum and maximum are
  found once, at open, and every chunk is normalised with them.
- ``derivative`` (default **False**, where ``convert``'s ``log_derive`` defaults to True):
  band b becomes band b + 1 / band b - 1, one band fewer. ``derivative=True`` is
  ``log_derive=True``.
- ``dtype``: ``"float32"`` (default); ``"float64"``, every step computed in double precision
  (a float64 file keeps the values float32 would round); or ``"native"``, the stored samples
  unchanged in the file's type and this machine's byte order, which refuses calibration,
  ``normalize``, ``derivative``, ``scale`` and ``nodata="nan"`` at open. The attribute
  ``dtype`` names the type asked for when it is not float32.

Wavelengths: when the header lists one per band, ``wavelength`` is a coordinate on ``band`` in
nanometres (the header may give nanometres or micrometres, as ``wavelength units``; without
units, nanometres are assumed). Other units (``Unknown``, wavenumbers, a camera's own code)
keep the listed values, with the attribute ``units`` as the header writes them. With the
derivative, band b's ``wavelength`` is the lower band's (capture band b) and
``upper_wavelength`` is capture band b + 1's; the attribute ``band_meaning`` says so.

Chunks may split every dimension (``chunks={"band": 16, "y": 256}``): each chunk, and each
selection (``isel`` with indices, slices or index arrays, ``sel(wavelength=550,
method="nearest")``), reads and converts only its own bands, lines and samples.
``wavelength`` is an indexed coordinate whose method="nearest" takes the band of the least
absolute difference, in whatever order the header lists the bands.

Map: when the header has ``map info``, ``spatial_ref`` holds the CRS and the GeoTransform as
rioxarray's ``rio.write_crs`` and ``rio.write_transform`` write them (the WKT, GDAL's
GeoTransform and the CF grid mapping attributes), ``cube`` names it as its ``grid_mapping``,
and the pixel centres are coordinates: ``x`` and ``y`` for a grid without rotation, else
two-dimensional ``xc`` and ``yc`` on (y, x), computed only for what is selected, as
``open_rasterio`` gives them. So ``import rioxarray`` is all that ``cube.rio.clip_box``,
``rio.reproject`` and the others need. ``write_envi`` recovers from the coordinates which
pixels an array holds.

No data: ``cube``'s ``_FillValue`` attribute is the header's ``data ignore value`` while the
values are the stored ones (``rio.nodata``, as ``open_rasterio`` gives it); with
``nodata="nan"``, those samples are NaN and the header's value is the ``_FillValue`` of the
encoding (``rio.nodata`` NaN, ``rio.encoded_nodata`` the header's value, as
``open_rasterio(mask_and_scale=True)`` gives them).

A capture whose raw file changes size after open is refused at the next read, since the
Dataset's shape no longer describes it.
"""
from __future__ import annotations

import os
from typing import Any, Dict, Iterable, Mapping, Optional, Tuple, Union

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing
from xarray.core.indexes import PandasIndex
from xarray.core.indexing import IndexSelResult

from cubelift_tools.capture import open_capture
from cubelift_tools.georeference import Georeference
from cubelift_tools.headers import is_envi_header
from cubelift_tools.pairing import PathLike, find_pair, is_header_name
from cubelift_tools.plan import DTypeOption, WindowPlan, plan_windows
from cubelift_tools.references import ReferenceOption
from cubelift_tools.selection import Indices, Key
from cubelift_tools.value_meaning import unmatchable

DIMS = ("band", "y", "x")
GRID_MAPPING = "spatial_ref"
DERIVATIVE_MEANING = ("band b is capture band b + 1 / capture band b - 1; its wavelength is the "
                      "lower band's (capture band b), upper_wavelength the higher band's")


class CubeliftArray(BackendArray):
    """The converted cube of a capture (the plan's selection of it), read lazily: each key reads
    only the bands, lines and samples it selects."""

    def __init__(self, plan: WindowPlan) -> None:
        self.plan = plan
        self.shape = plan.shape
        self.dtype = plan.result_dtype

    def __getitem__(self, key: indexing.ExplicitIndexer) -> Any:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER,
                                                  self._read)

    def _read(self, key: Tuple[Key, Key, Key]) -> np.ndarray:
        values = self.plan.read_selection(self.plan.selected.subset(*key))
        return values[_dropped(key)]


class PixelCentres(BackendArray):
    """x or y of the pixel centres of a rotated grid on (y, x), computed for what each key
    selects: they are as large as a band."""

    def __init__(self, grid: Georeference, lines: Indices, samples: Indices, of: str) -> None:
        self.grid, self.lines, self.samples, self.of = grid, lines, samples, of
        self.shape = (len(lines), len(samples))
        self.dtype = np.dtype(np.float64)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> Any:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER,
                                                  self._centres)

    def _centres(self, key: Tuple[Key, Key]) -> np.ndarray:
        lines = np.asarray(self.lines, dtype=np.int64)[key[0]]
        samples = np.asarray(self.samples, dtype=np.int64)[key[1]]
        x, y = self.grid.pixel_centres(lines, samples, grid=True)
        return x if self.of == "x" else y


def _dropped(key: Tuple[Key, ...]) -> Tuple[Union[int, slice], ...]:
    """What takes the axes that an index in `key` drops out of values read with them kept."""
    return tuple(0 if isinstance(part, (int, np.integer)) else slice(None) for part in key)


class WavelengthIndex(PandasIndex):
    """The index of `wavelength`: method="nearest" takes the band whose wavelength differs
    least, however the bands are ordered (spectrometers that overlap list them out of order);
    `tolerance` refuses labels farther than that from every band."""

    def sel(self, labels: Dict[Any, Any], method: Optional[str] = None,
            tolerance: Any = None) -> IndexSelResult:
        if method != "nearest":
            return super().sel(labels, method, tolerance)
        (label,) = labels.values()
        wanted = np.asarray(getattr(label, "values", label), dtype=np.float64)
        listed = np.asarray(self.index, dtype=np.float64)
        distances = np.abs(listed[:, None] - wanted.reshape(-1)[None, :])
        positions = np.argmin(distances, axis=0)
        nearest = distances[positions, np.arange(len(positions))]
        if tolerance is not None and (nearest > tolerance).any():
            far = wanted.reshape(-1)[nearest > tolerance][0]
            raise KeyError(f"no band's wavelength lies within {tolerance} of {far:g}")
        return IndexSelResult({self.dim: positions.reshape(wanted.shape)})


def _band_coords(plan: WindowPlan) -> Dict[str, Any]:
    """Coordinates on `band` from the header's lists, of the plan's bands: with the derivative,
    each band's lower capture band's (and the upper one's wavelength)."""
    capture = plan.capture
    bands = list(plan.selected.bands)
    units = capture.wavelength_axis_units
    ratios = plan.cube_shape[0] < capture.bands
    coords: Dict[str, Any] = {}
    if capture.wavelengths is not None:
        listed = np.asarray(capture.wavelengths, dtype=np.float64)
        name = "wavelength of the lower band" if ratios else "wavelength"
        coords["wavelength"] = ("band", listed[bands], {"units": units, "long_name": name})
        if ratios:
            coords["upper_wavelength"] = ("band", listed[1:][bands],
                                          {"units": units, "long_name": "wavelength of the upper band"})
    meaning = capture.band_meaning
    if meaning.good is not None:
        coords["good_band"] = ("band", np.asarray(meaning.good)[bands],
                               {"long_name": "good band (the header's bad band list, bbl)"})
    if meaning.fwhm is not None:
        coords["fwhm"] = ("band", np.asarray(meaning.fwhm, dtype=np.float64)[bands],
                          {"units": units, "long_name": "full width at half maximum"})
    if meaning.names is not None:
        coords["band_name"] = ("band", np.asarray(meaning.names, dtype=object)[bands])
    return coords


def _map_grid(plan: WindowPlan) -> Tuple[Optional[Georeference], Indices, Indices]:
    """The grid of the plan's pixels and their lines and samples on it: the selection's own grid
    where one map can say it, else the capture's, on which the centres then lie."""
    capture_grid = plan.capture.georeference
    selected = plan.selected
    if capture_grid is None:
        return None, selected.lines, selected.samples
    grid, _ = selected.georeference(capture_grid)
    if grid is None:
        return capture_grid, selected.lines, selected.samples
    return grid, range(len(selected.lines)), range(len(selected.samples))


def _map_coords(grid: Georeference, lines: Indices, samples: Indices) -> Dict[str, Any]:
    """The pixel centres, as x and y without rotation, else as xc and yc on (y, x); and
    `spatial_ref`, the grid mapping."""
    coords: Dict[str, Any] = {}
    if not grid.rotated:
        xs, ys = grid.pixel_centres(np.asarray(lines), np.asarray(samples))
        coords["x"] = ("x", xs, {"long_name": "x of the pixel centres", "axis": "X",
                                 "standard_name": "projection_x_coordinate"})
        coords["y"] = ("y", ys, {"long_name": "y of the pixel centres", "axis": "Y",
                                 "standard_name": "projection_y_coordinate"})
    else:
        for name in ("x", "y"):
            centres = indexing.LazilyIndexedArray(PixelCentres(grid, lines, samples, name))
            coords[f"{name}c"] = xr.Variable(("y", "x"), centres, {
                "long_name": f"{name} of the pixel centres",
                "standard_name": f"projection_{name}_coordinate"})
    coords[GRID_MAPPING] = ((), 0, _grid_mapping(grid))
    return coords


def _grid_mapping(grid: Georeference) -> Dict[str, Any]:
    """The attributes of `spatial_ref` as rioxarray's write_crs and write_transform write them:
    the CF grid mapping of the CRS, its WKT (twice, as crs_wkt and, for GDAL, spatial_ref) and
    GDAL's GeoTransform."""
    mapping: Dict[str, Any] = {}
    if grid.crs_wkt is not None:
        from pyproj import CRS  # there when a CRS was read

        mapping.update(CRS.from_wkt(grid.crs_wkt).to_cf())
        mapping.update(spatial_ref=grid.crs_wkt, crs_wkt=grid.crs_wkt)
    mapping["GeoTransform"] = " ".join(str(value) for value in grid.transform)
    return mapping


def _no_data(plan: WindowPlan) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """The attributes and the encoding that say which value of the cube means no data, as
    open_rasterio says it: the header's value as _FillValue while the values are the stored
    ones; with nodata="nan", NaN marks them and the encoding's _FillValue is the header's (and,
    NaN aside, values still stored ones are written back in the stored type, as the masked
    arrays of open_rasterio are)."""
    meaning = plan.capture.value_meaning
    stored = plan.capture.dtype.newbyteorder("=")
    as_stored = (plan.dark is None and plan.scaling is None and not plan.normalize
                 and not plan.derivative)
    if plan.ignore_value is not None:
        encoding = {"_FillValue": stored.type(plan.ignore_value)}
        return {}, {**encoding, "dtype": stored.name} if as_stored else encoding
    value = meaning.ignore_value
    if not as_stored or value is None or unmatchable(value, stored) is not None:
        return {}, {}
    return {"_FillValue": plan.result_dtype.type(value)}, {}


def _attributes(plan: WindowPlan) -> Dict[str, Any]:
    capture = plan.capture
    attrs: Dict[str, Any] = {
        "header_path": capture.header_path,
        "raw_path": capture.raw_path,
        "samples": capture.width,
        "lines": capture.height,
        "bands": capture.bands,  # of the capture; the cube has one fewer with the derivative
        "data_type": capture.data_type,
        "interleave": capture.interleave,
        "byte_order": capture.byte_order,
        "header_offset": capture.header_offset,
        "calibrated": int(plan.dark is not None),
        "normalize": int(plan.normalize),
        "derivative": int(plan.derivative),
    }
    if plan.dtype != "float32":
        attrs["dtype"] = plan.dtype
    if plan.dark is not None and plan.white is not None:
        attrs.update(dark_reference=plan.dark.raw_path, white_reference=plan.white.raw_path)
    if plan.extrema is not None:
        attrs.update(normalize_min=plan.extrema[0], normalize_max=plan.extrema[1])
    if capture.wavelength_units is not None:
        attrs["header_wavelength_units"] = capture.wavelength_units
    attrs.update(capture.value_meaning.attributes())
    attrs["scaled"] = int(plan.scaling is not None)
    if plan.nodata is not None:
        attrs["nodata"] = plan.nodata
    if plan.cube_shape[0] < capture.bands:
        attrs["band_meaning"] = DERIVATIVE_MEANING
    return attrs


def open_cube(path: PathLike, *, dark: ReferenceOption = None,
              white: ReferenceOption = None, references: Optional[str] = None,
              normalize: bool = False, derivative: bool = False, scale: bool = False,
              nodata: Optional[str] = None,
              drop_variables: Union[str, Iterable[str], None] = None,
              storage_options: Optional[Mapping[str, Any]] = None,
              dtype: DTypeOption = "float32") -> xr.Dataset:
    """The lazy Dataset of a capture (what ``xr.open_dataset(path, engine="cubelift")`` returns
    before xarray chunks it); `path` may be a URL, reached with `storage_options`, and each
    chunk then reads its byte ranges from the store wherever it is computed. The options are
    load's (see the module's docstring): derivative=True is cubelift.convert's
    log_derive=True, which convert turns on by default for its legacy callers and the engine
    leaves off unless asked for."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"The cubelift engine opens captures by path, not {type(path).__name__}")
    plan = plan_windows(open_capture(path, storage_options=storage_options), dark, white,
                        references, normalize, derivative, scale=scale, nodata=nodata,
                        dtype=dtype)
    return dataset_of(plan, drop_variables)


def dataset_of(plan: WindowPlan,
               drop_variables: Union[str, Iterable[str], None] = None) -> xr.Dataset:
    """The lazy Dataset of a window plan."""
    if not plan.normalize:  # normalising has read the capture already
        plan.convert(0, 0)  # fails now, not at the first chunk, on files the extension refuses
    dropped = {drop_variables} if isinstance(drop_variables, str) else set(drop_variables or ())
    grid, lines, samples = _map_grid(plan)
    data_vars = {}
    if "cube" not in dropped:
        data = indexing.LazilyIndexedArray(CubeliftArray(plan))
        attrs, encoding = _no_data(plan)
        if grid is not None:
            encoding["grid_mapping"] = GRID_MAPPING
        data_vars["cube"] = xr.Variable(DIMS, data, attrs, encoding)
    map_coords = {} if grid is None else _map_coords(grid, lines, samples)
    coords = {name: value for name, value in {**_band_coords(plan), **map_coords}.items()
              if name not in dropped}
    dataset = xr.Dataset(data_vars, coords=coords, attrs=_attributes(plan))
    # An index, so that .sel(wavelength=550, method="nearest") picks a band.
    return dataset.set_xindex("wavelength", WavelengthIndex) if "wavelength" in coords else dataset


class CubeliftBackendEntrypoint(BackendEntrypoint):
    """``xr.open_dataset(path, engine="cubelift", ...)`` for ENVI captures."""

    description = "ENVI raw captures converted by cubelift, read lazily by lines"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "dark", "white", "references",
                               "normalize", "derivative", "scale", "nodata", "storage_options",
                               "dtype")

    def open_dataset(
            self, filename_or_obj: Any, *, drop_variables: Union[str, Iterable[str], None] = None,
            dark: ReferenceOption = None, white: ReferenceOption = None,
            references: Optional[str] = None, normalize: bool = False,
            derivative: bool = False, scale: bool = False,
            nodata: Optional[str] = None,
            storage_options: Optional[Mapping[str, Any]] = None,
            dtype: DTypeOption = "float32") -> xr.Dataset:
        return open_cube(filename_or_obj, dark=dark, white=white, references=references,
                         normalize=normalize, derivative=derivative, scale=scale, nodata=nodata,
                         drop_variables=drop_variables, storage_options=storage_options,
                         dtype=dtype)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        """Yes for an ENVI header, or a raw file beside one; other formats' .hdr files are left
        to other engines."""
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        path = os.fspath(filename_or_obj)
        if not is_header_name(path):
            if not os.path.isfile(path):
                return False
            try:
                path = find_pair(path)[0]
            except (OSError, ValueError):
                return False
        return is_envi_header(path)
