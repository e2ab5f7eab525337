"""Files written whole: a kill at any moment leaves the old file or the new one, never a part.

The text goes to a temporary file of an unpredictable name beside the final one, created
exclusively and without following a link, flushed and synced, then renamed over the final
name; the folder is synced after the rename.
"""

from __future__ import annotations

import os
import secrets
from pathlib import Path

_TEMPORARY_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _create_temporary(folder: int, name: str) -> tuple[str, int]:
    """A new hidden file beside ``name`` with an unpredictable name, created exclusively:
    a file or link planted under any name is never opened, let alone written through."""
    for _ in range(100):
        temporary = f".{name}.{secrets.token_hex(8)}.tmp"
        try:
            return temporary, os.open(temporary, _TEMPORARY_FLAGS, 0o666, dir_fd=folder)
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {name}")


def write_whole(path: Path, text: str) -> None:
    """Writes ``text`` to ``path`` so that the file is either absent, the old one, or whole.
    A symbolic link at ``path`` is replaced, never followed."""
    folder = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        temporary, descriptor = _create_temporary(folder, path.name)
        try:
            with os.fdopen(descriptor, "w", encoding="utf-8", newline="") as stream:
                stream.write(text)
                stream.flush()
                os.fsync(stream.fileno())
            os.replace(temporary, path.name, src_dir_fd=folder, dst_dir_fd=folder)
        except BaseException:
            try:
                os.unlink(temporary, dir_fd=folder)
            except OSError:
                pass
            raise
        os.fsync(folder)  # the rename itself survives a power cut
    finally:
        os.close(folder)
