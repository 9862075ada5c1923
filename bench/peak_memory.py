"""Peak resident memory of one call, measured inside the calling process.

The peak is read from /proc/self/status (VmHWM). Writing "5" to
/proc/self/clear_refs resets it to the current resident size, so the peak
seen after the call belongs to the call alone; where that reset is refused,
the peak since the process started is used, which can only overstate.
Without /proc, resource.getrusage's ru_maxrss stands in for both readings.
"""
from __future__ import annotations

import resource
from dataclasses import dataclass
from typing import Callable

STATUS = "/proc/self/status"
CLEAR_REFS = "/proc/self/clear_refs"
KIB = 1024


@dataclass(frozen=True)
class Peak:
    increase_bytes: int  # peak resident size during the call minus the resident size before it
    result_bytes: int  # bytes of the array the call returned
    reset: bool  # False when the peak could not be reset and counts from the process start

    @property
    def multiple(self) -> float:
        return self.increase_bytes / self.result_bytes


def _max_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * KIB  # KiB on Linux


def _status_bytes(field: str) -> int:
    """A "Vm..." line of /proc/self/status in bytes, or ru_maxrss where /proc is missing."""
    try:
        with open(STATUS) as status:
            for line in status:
                key, _, value = line.partition(":")
                if key == field:
                    return int(value.split()[0]) * KIB
    except OSError:
        pass
    return _max_rss_bytes()


def _reset_peak() -> bool:
    try:
        with open(CLEAR_REFS, "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def measure(call: Callable[[], object]) -> Peak:
    """Runs call() once and returns how far the resident size rose above where it started."""
    before = _status_bytes("VmRSS")
    reset = _reset_peak()
    result = call()
    peak = _status_bytes("VmHWM")
    return Peak(max(peak - before, 0), result.nbytes, reset)
