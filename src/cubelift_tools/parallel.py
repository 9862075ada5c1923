"""Many small conversions on a pool of threads, all or nothing.

The extension releases the interpreter lock while it converts, so windows of one capture, or
whole captures, convert side by side in threads. When one of them fails, or the caller is
interrupted, the work not yet started is dropped and the work under way is waited for, so that
no thread still writes into a result, a file or a store that the caller then throws away.
"""
from __future__ import annotations

import functools
import numbers
import os
import threading
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from contextlib import closing
from itertools import islice
from typing import Callable, Generator, Iterable, Optional, Set, TypeVar

MAX_WORKERS = 8  # past this, the disk and the memory bus gain nothing from more threads

T = TypeVar("T")


@functools.lru_cache(maxsize=None)
def default_workers() -> int:
    """The machine's cores, at most MAX_WORKERS; counted once, as counting reads /sys."""
    return min(os.cpu_count() or 1, MAX_WORKERS)


def check_workers(workers: Optional[int]) -> int:
    """`workers` checked, or the default for None."""
    if workers is None:
        return default_workers()
    if isinstance(workers, bool) or not isinstance(workers, numbers.Integral) or workers < 1:
        raise ValueError(f"workers must be a whole number of at least 1, got {workers!r}")
    return int(workers)


class Abandoned(BaseException):
    """Work given up before it started because the job it belongs to failed or was stopped.

    A BaseException, as KeyboardInterrupt is: it ends the job, and is never reported as a
    failure of its own."""


class Cancel:
    """Set to give up the work not yet started; one made with a parent is set with it too."""

    def __init__(self, parent: Optional[Cancel] = None) -> None:
        self._event = threading.Event()
        self._parent = parent

    def set(self) -> None:
        self._event.set()

    def is_set(self) -> bool:
        return self._event.is_set() or (self._parent is not None and self._parent.is_set())

    def check(self) -> None:
        if self.is_set():
            raise Abandoned()


def _unless_cancelled(cancel: Cancel, task: Callable[[], T]) -> T:
    cancel.check()
    return task()


def _one_by_one(tasks: Iterable[Callable[[], T]], cancel: Cancel) -> Generator[T, None, None]:
    for task in tasks:
        yield _unless_cancelled(cancel, task)


def _side_by_side(tasks: Iterable[Callable[[], T]], workers: int,
                  cancel: Cancel) -> Generator[T, None, None]:
    """Results as tasks finish on `workers` threads; tasks are taken from `tasks` only as
    threads come free (a few ahead), so that a long capture's windows do not all wait at once."""
    waiting = iter(tasks)
    executor = ThreadPoolExecutor(max_workers=workers)
    running: Set[Future[T]] = set()
    try:
        while True:
            for task in islice(waiting, 2 * workers - len(running)):
                running.add(executor.submit(_unless_cancelled, cancel, task))
            if not running:
                return
            finished, running = wait(running, return_when=FIRST_COMPLETED)
            for future in finished:
                yield future.result()
    finally:
        cancel.set()  # the job is over, complete or not: none of it starts any more
        executor.shutdown(wait=True, cancel_futures=True)


def run_all(tasks: Iterable[Callable[[], T]], workers: int,
            done: Optional[Callable[[T], object]] = None, cancel: Optional[Cancel] = None) -> None:
    """Runs every task on at most `workers` threads (1: in the calling thread); `done` gets
    each result, in the calling thread, as its task finishes.

    The first failure, or an interrupt of the calling thread, sets `cancel` (so that work
    nested in the running tasks, given a Cancel made with this one as parent, stops early
    too), drops the tasks not yet started, waits for the running ones and is raised.
    """
    cancel = cancel or Cancel()
    results = _one_by_one(tasks, cancel) if workers == 1 else _side_by_side(tasks, workers, cancel)
    with closing(results):
        for result in results:
            if done is not None:
                done(result)
