"""One campaign at a time per output folder: an advisory lock on a file inside it.

The lock is an flock on paths.LOCK_FILE, taken by process 0 and held until that process
ends (the kernel releases it however the process ends, kill -9 included). A second
campaign or re-analysis of the same folder is refused with one message instead of both
writing and cleaning the same files.
"""

from __future__ import annotations

import fcntl
import os
from pathlib import Path

from ..shared.paths import LOCK_FILE

#: Descriptors of the locks this process holds, kept open for its whole life.
_held: list[int] = []


def _holder(descriptor: int) -> str:
    try:
        text = os.pread(descriptor, 32, 0).decode("ascii", "replace").strip()
    except OSError:
        return ""
    return f" (process {text})" if text.isdigit() else ""


def _refusal(out: Path, descriptor: int) -> str:
    return (
        f"another campaign is using {out}{_holder(descriptor)}: wait for it to end, or "
        "choose another output folder"
    )


def _open(path: Path, flags: int) -> int:
    return os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, 0o666)


def take(out: Path) -> str | None:
    """Makes ``out`` if needed and locks it for the rest of this process; None when the
    lock is held, else the message saying why not."""
    path = out / LOCK_FILE
    try:
        out.mkdir(parents=True, exist_ok=True)
        descriptor = _open(path, os.O_RDWR | os.O_CREAT)
    except OSError as error:
        return f"cannot lock the output folder {out} ({path}: {error.strerror})"
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        message = _refusal(out, descriptor)
        os.close(descriptor)
        return message
    os.ftruncate(descriptor, 0)
    os.pwrite(descriptor, f"{os.getpid()}\n".encode("ascii"), 0)
    _held.append(descriptor)
    return None


def probe(out: Path) -> str | None:
    """The refusal take() would give now, without making or keeping anything; for the
    check made before mpirun starts the processes."""
    try:
        descriptor = _open(out / LOCK_FILE, os.O_RDONLY)
    except FileNotFoundError:
        return None
    except OSError:
        return None  # take() names the problem
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return _refusal(out, descriptor)
    finally:
        os.close(descriptor)  # releases a lock taken here
    return None
