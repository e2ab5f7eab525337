"""output_dir takes what os.fspath takes, and names the same directory as Python's own os
functions do: a str is encoded with the file-system encoding and its error handler
(surrogateescape), so a name that is not valid UTF-8 still works as a str or a path."""

import os
from pathlib import Path

import pytest
from mpi4py import MPI  # noqa: F401  (initialises MPI)

from _ferrosim import run_parallel_metropolis


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def sweep(output_dir):
    return run_parallel_metropolis([2.0], 4, 2, 0, 1, 1, output_dir, False, True)


@pytest.mark.parametrize(
    "form",
    [str, Path, FsPath, os.fsencode, lambda text: FsPath(os.fsencode(text))],
    ids=["str", "pathlib.Path", "PathLike of str", "bytes", "PathLike of bytes"],
)
@pytest.mark.parametrize("name", [b"runs-\xff", b"runs-\xc3\xa9", b"plain"])
def test_output_dir_names_the_directory_os_names(tmp_path, form, name):
    # The same bytes on disk whatever form the name came in, as os.mkdir would make them.
    text = os.fsdecode(bytes(tmp_path) + b"/" + name)
    assert len(sweep(form(text))) == 1
    made = os.fsencode(text) + b"/L_4/T_2.000"
    assert os.path.isdir(made)
    assert len(os.listdir(made)) == 2  # the snapshots of steps 0 and 1


def test_a_lone_surrogate_is_the_byte_it_escapes(tmp_path):
    assert len(sweep(str(tmp_path) + "/x\udc80")) == 1
    assert os.path.isdir(bytes(tmp_path) + b"/x\x80/L_4")
