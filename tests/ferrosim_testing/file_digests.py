"""Folders compared file by file."""

import hashlib
from pathlib import Path


def files_under(root):
    """Every file under root (its checkpoint folder aside) by its relative path and digest."""
    root = Path(root)
    return {
        str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(root.rglob("*"))
        if p.is_file()
    }
