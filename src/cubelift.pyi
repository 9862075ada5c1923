from typing import Optional

import numpy as np
import numpy.typing as npt

class error(Exception): ...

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
