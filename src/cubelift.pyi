from typing import Any, Mapping, Optional, Sequence, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str  # the package's version, as cubelift_tools.__version__ gives it

class error(Exception): ...

# (dark means, white means - dark means), each (bands, samples)
_Calibration = Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]
# Indices: a sequence of ints, or a NumPy array of integers
_Indices = Union[Sequence[int], npt.NDArray[np.integer[Any]]]
# A number to divide by, or (gains, offsets) with one of each per band
_Scaling = Union[float, Tuple[Sequence[float], Sequence[float]]]
# Bytes held in memory: bytes, bytearray, memoryview or a C-contiguous array
_Bytes = Union[bytes, bytearray, memoryview, npt.NDArray[Any]]
# A capture's bytes: the file from its start, or (offset, bytes) parts of it
_Data = Union[_Bytes, Sequence[Tuple[int, _Bytes]]]

class _Formats(TypedDict):
    interleaves: Tuple[str, ...]  # names that interleave= takes
    data_types: dict[int, str]  # ENVI data type -> NumPy dtype name, for data_type=
    max_samples: int  # the largest width
    max_bands: int  # the largest num_bands

# What the extension reads, and the largest geometry its functions take.
formats: _Formats

def convert(
    cube_path: str,
    width: int,
    num_bands: int,
    dark_ref_path: Optional[str] = None,
    white_ref_path: Optional[str] = None,
    normalize: bool = False,
    log_derive: bool = True,
) -> npt.NDArray[np.float32]: ...
def readHDRfile(cube_hdr_path: str) -> dict[str, int]: ...
def convert_window(
    cube_path: str,
    width: int,
    num_bands: int,
    start: int,
    stop: int,
    dark_ref_path: Optional[str] = None,
    white_ref_path: Optional[str] = None,
    normalize: bool = False,
    log_derive: bool = True,
    extrema: Optional[Tuple[float, float]] = None,
    header_offset: int = 0,
    byte_order: int = 0,
    interleave: str = "bil",
    data_type: int = 12,
    dark_layout: Optional[Mapping[str, object]] = None,
    white_layout: Optional[Mapping[str, object]] = None,
    calibration: Optional[_Calibration] = None,
    out: Optional[npt.NDArray[np.float32]] = None,
    line_step: int = 1,
    bands: Optional[_Indices] = None,
    samples: Optional[Tuple[int, int, int]] = None,  # (start, stop, step)
    scaling: Optional[_Scaling] = None,
    ignore_value: Optional[Union[int, float]] = None,
    data: Optional[_Data] = None,
    data_size: int = -1,
    dtype: str = "float32",  # "float64", or "native" for the stored type
    # True: no sample read; the (start, stop) byte ranges the call reads, int64 of shape (n, 2)
    ranges_only: bool = False,
) -> npt.NDArray[Any]: ...
def read_pixels(
    cube_path: str,
    width: int,
    num_bands: int,
    lines: _Indices,
    samples: _Indices,
    dark_ref_path: Optional[str] = None,
    white_ref_path: Optional[str] = None,
    normalize: bool = False,
    log_derive: bool = True,
    extrema: Optional[Tuple[float, float]] = None,
    header_offset: int = 0,
    byte_order: int = 0,
    interleave: str = "bil",
    data_type: int = 12,
    dark_layout: Optional[Mapping[str, object]] = None,
    white_layout: Optional[Mapping[str, object]] = None,
    calibration: Optional[_Calibration] = None,
    bands: Optional[_Indices] = None,
    scaling: Optional[_Scaling] = None,
    ignore_value: Optional[Union[int, float]] = None,
    data: Optional[_Data] = None,
    data_size: int = -1,
    dtype: str = "float32",  # "float64", or "native" for the stored type
    # True: no sample read; the (start, stop) byte ranges the call reads, int64 of shape (n, 2)
    ranges_only: bool = False,
    workers: int = 1,  # threads that read shares of many pixels side by side
) -> npt.NDArray[Any]: ...
def capture_extrema(
    cube_path: str,
    width: int,
    num_bands: int,
    dark_ref_path: Optional[str] = None,
    white_ref_path: Optional[str] = None,
    header_offset: int = 0,
    byte_order: int = 0,
    interleave: str = "bil",
    data_type: int = 12,
    dark_layout: Optional[Mapping[str, object]] = None,
    white_layout: Optional[Mapping[str, object]] = None,
    calibration: Optional[_Calibration] = None,
    workers: int = 1,
    scaling: Optional[_Scaling] = None,
    ignore_value: Optional[Union[int, float]] = None,
    data: Optional[_Data] = None,
    data_size: int = -1,
    dtype: str = "float32",  # or "float64"
) -> Tuple[float, float]: ...
def reference_means(
    dark_ref_path: str,
    white_ref_path: str,
    width: int,
    num_bands: int,
    dark_layout: Optional[Mapping[str, object]] = None,
    white_layout: Optional[Mapping[str, object]] = None,
) -> _Calibration: ...
def read_header(
    cube_hdr_path: Union[str, _Bytes], source: Optional[str] = None
) -> dict[str, Union[str, list[str]]]: ...

# The bytes that file reads have delivered on the calling thread so far (for tests).
def _bytes_read() -> int: ...
