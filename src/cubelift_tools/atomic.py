"""Results that appear whole or not at all, on this machine's disks or in a remote store.

    with replaced_when_complete([data, header], overwrite) as (data_part, header_part):
        ...  # write the files (or folders) at the temporary paths

Each target is written under a temporary name beside it (``.NAME.part``; a remote target in a
temporary folder here) and takes its name only once every target is complete. Targets that
exist are moved aside first (``.NAME.old``; remote objects, which cannot be renamed, are copied
aside) and removed only once the new ones are all in place; a failure at any step puts them
back. So the targets are either all the old ones or all the new ones, never a mix, and no
temporary is left behind. Ctrl-C during these renames takes effect once they are done.
"""
from __future__ import annotations

import contextlib
import os
import posixpath
import shutil
import signal
import tempfile
import threading
from typing import Any, Iterator, List, Sequence, Tuple

from cubelift_tools.storage import LOCAL, Storage

PART = ".part"
ASIDE = ".old"


class TargetExists(FileExistsError):
    """A target that exists, when it may not be replaced."""

    def __init__(self, path: str) -> None:
        super().__init__(f"{path} exists; pass overwrite=True to replace it")
        self.path = path


def beside(path: str, suffix: str, storage: Storage = LOCAL) -> str:
    """The hidden sibling of `path` with `suffix`: .NAME.part or .NAME.old."""
    folder, name = storage.split(path)
    return storage.join(folder, f".{name}{suffix}")


def _remove_local(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


class _LocalMoves:
    """Renames on this machine's disks; a folder is moved as a whole."""

    @staticmethod
    def exists(path: str) -> bool:
        return os.path.lexists(path)

    @staticmethod
    def set_aside(target: str, aside: str) -> None:
        _remove_local(aside)  # left by a run killed while it replaced its targets
        os.replace(target, aside)

    @staticmethod
    def install(temporary: str, target: str) -> None:
        os.replace(temporary, target)

    @staticmethod
    def restore(aside: str, target: str) -> None:
        os.replace(aside, target)

    @staticmethod
    def remove(path: str) -> None:
        _remove_local(path)


class _RemoteMoves:
    """Objects of a remote store: uploaded from here, copied aside and back."""

    def __init__(self, storage: Storage) -> None:
        self.filesystem: Any = storage.filesystem
        self.storage = storage

    def exists(self, path: str) -> bool:
        return self.storage.isfile(path)

    def set_aside(self, target: str, aside: str) -> None:
        self.filesystem.copy(target, aside)

    def install(self, temporary: str, target: str) -> None:
        self.filesystem.put_file(temporary, target)

    def restore(self, aside: str, target: str) -> None:
        self.filesystem.copy(aside, target)
        self.remove(aside)

    def remove(self, path: str) -> None:
        with contextlib.suppress(FileNotFoundError):
            self.filesystem.rm(path)


@contextlib.contextmanager
def _interrupts_deferred() -> Iterator[None]:
    """Ctrl-C in the main thread waits until the block is done, then takes effect as it would
    have (other threads never receive it)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    received: List[Any] = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: received.append(frame))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if received and callable(previous):
            previous(signal.SIGINT, received[0])
        elif received and previous == signal.SIG_DFL:
            signal.raise_signal(signal.SIGINT)


def _commit(moves: Any, temporaries: Sequence[str], targets: Sequence[str],
            storage: Storage) -> None:
    """Puts every temporary in its target's place, or, failing, leaves the targets as they were."""
    with _interrupts_deferred():
        set_aside: List[Tuple[str, str]] = []  # (target, aside) of the old targets
        installed: List[str] = []
        try:
            for target in targets:
                if moves.exists(target):
                    aside = beside(target, ASIDE, storage)
                    moves.set_aside(target, aside)
                    set_aside.append((target, aside))
            for temporary, target in zip(temporaries, targets):
                moves.install(temporary, target)
                installed.append(target)
        except BaseException:
            for target in installed:
                moves.remove(target)
            for target, aside in set_aside:
                moves.restore(aside, target)
            raise
        for _, aside in set_aside:
            with contextlib.suppress(OSError):  # the new targets are complete all the same
                moves.remove(aside)


def _refuse_existing(targets: Sequence[str], storage: Storage) -> None:
    for target in targets:
        if storage.exists(target) if storage.remote else os.path.lexists(target):
            raise TargetExists(target)


@contextlib.contextmanager
def replaced_when_complete(targets: Sequence[str], overwrite: bool,
                           storage: Storage = LOCAL) -> Iterator[List[str]]:
    """Yields a temporary path for each target, to write the target at; once the block is done,
    the temporaries replace the targets together. A target that exists is TargetExists unless
    `overwrite`. Remote targets (`storage`) are written in a temporary folder here, then
    uploaded."""
    targets = [os.fspath(target) for target in targets]
    if not overwrite:
        _refuse_existing(targets, storage)
    if storage.remote:
        with tempfile.TemporaryDirectory(prefix="cubelift-") as folder:
            temporaries = [os.path.join(folder, f"{index}-{posixpath.basename(target)}")
                           for index, target in enumerate(targets)]
            yield temporaries
            _commit(_RemoteMoves(storage), temporaries, targets, storage)
        return
    temporaries = [beside(target, PART) for target in targets]
    try:
        for temporary in temporaries:
            _remove_local(temporary)  # left by a killed run
        yield temporaries
        _commit(_LocalMoves(), temporaries, targets, storage)
    except BaseException:
        for temporary in temporaries:
            with contextlib.suppress(OSError):
                _remove_local(temporary)
        raise
