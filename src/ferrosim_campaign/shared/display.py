"""Text for the names of files, whatever bytes they hold.

A folder name that is not valid in the file system's encoding reaches Python as a str
with surrogate escapes (os.fsdecode), which a UTF-8 stream or file refuses. Printed and
written text shows such bytes as backslash escapes instead, so that a report of such a
folder is always written and readable.
"""

from __future__ import annotations

import os
import sys


def shown(path: os.PathLike[str] | str) -> str:
    """``path`` as printable text: its bytes in the file system's encoding, any byte that
    does not decode given as \\xNN."""
    return os.fsencode(path).decode(sys.getfilesystemencoding(), "backslashreplace")
