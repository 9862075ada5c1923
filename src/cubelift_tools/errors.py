"""The companion's exceptions and warnings, and the extension's failures raised as its own."""
from __future__ import annotations

import re
import shlex
import warnings
from contextlib import contextmanager
from importlib import metadata
from typing import Iterator, Sequence

import cubelift


class CaptureError(ValueError):
    """A capture that cubelift cannot read as its header describes it."""


class CaptureNotFound(CaptureError, FileNotFoundError):
    """A capture file, or its partner, that is not there."""


class ConversionError(CaptureError, cubelift.error):
    """A failure of the extension while it reads a capture, on one line."""


class CaptureWarning(UserWarning):
    """Something in a header that is ignored, or read otherwise than it may be meant."""


def one_line(text: str) -> str:
    return " ".join(text.split())


def install_hint(extra: str, packages: Sequence[str] = ()) -> str:
    """The commands that install `packages`, by default those of cubelift's extra `extra`:
    by their own names, or as the extra from cubelift's source folder (cubelift is not on a
    package index, so 'cubelift[extra]' installs nothing)."""
    if not packages:
        marker = re.compile(rf"""extra\s*==\s*["']{re.escape(extra)}["']""")
        packages = [requirement.partition(";")[0].strip()
                    for requirement in metadata.requires("cubelift") or ()
                    if marker.search(requirement)]
    named = " ".join(shlex.quote(package) for package in packages)
    return (f"python3 -m pip install {named}, or, in cubelift's source folder, python3 -m pip "
            f"install '.[{extra}]'")


def changed_size(path: str, then: int, now: int) -> CaptureError:
    return CaptureError(f"{path} changed size since it was opened ({then} bytes then, {now} "
                        "now): reopen the capture")


def changed_version(path: str, then: str, now: str) -> CaptureError:
    return CaptureError(f"{path} changed since it was opened (ETag {then} then, {now} now): "
                        "reopen the capture")


def capped_answer(start: int, stop: int, answered_stop: int) -> OSError:
    """Why a range failed whose answer a server cut short of what the object holds."""
    return OSError(f"the server answered bytes {start} to {answered_stop} of {start} to {stop} "
                   "only")


@contextmanager
def converting() -> Iterator[None]:
    """Raises the extension's failures as the companion's own, on one line."""
    try:
        yield
    except cubelift.error as error:
        if isinstance(error, CaptureError):
            raise
        raise ConversionError(one_line(str(error))) from None


def warn(message: str) -> None:
    """A CaptureWarning, shown at the caller of the public function that read the header."""
    warnings.warn(message, CaptureWarning, stacklevel=4)
