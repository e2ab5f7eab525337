"""The include graph of the native sources runs one way: bindings on top, then the sweep,
then the snapshot files and the progress bar, the lattice model at the bottom. A file
that climbs (the model including a measurement or sweep header) ties the core to what is
built on it."""

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src" / "ferrosim"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)

# Folders each folder may include from, besides itself.
MAY_INCLUDE = {
    "model": set(),
    "snapshots": {"model"},
    "progress": set(),
    "sweep": {"model", "snapshots", "progress"},
    "bindings": {"model", "snapshots", "progress", "sweep"},
}


def includes_of(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def test_every_source_folder_has_its_rule():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert folders == set(MAY_INCLUDE)


def test_no_include_climbs_to_a_layer_above():
    climbing = []
    for folder, allowed in MAY_INCLUDE.items():
        for path in sorted((SRC / folder).rglob("*.[ch]pp")):
            for included in includes_of(path):
                parts = included.split("/")
                if parts[0] != "ferrosim":
                    continue
                target = parts[1]
                if target != folder and target not in allowed:
                    climbing.append(f"{path.relative_to(SRC)} includes {included}")
    assert climbing == []


def test_only_the_bindings_include_pybind11():
    outside = [
        str(path.relative_to(SRC))
        for path in sorted(SRC.rglob("*.[ch]pp"))
        if path.relative_to(SRC).parts[0] != "bindings"
        and any(i.startswith(("pybind11", "Python.h")) for i in includes_of(path))
    ]
    assert outside == []


def test_only_the_sweeps_mpi_folder_includes_mpi():
    # With the per-layer libraries of CMakeLists.txt, the model, the snapshots and the
    # progress bar then build and link without MPI (the configure step checks the links).
    outside = [
        str(path.relative_to(SRC))
        for path in sorted(SRC.rglob("*.[ch]pp"))
        if path.relative_to(SRC).parts[:2] != ("sweep", "mpi")
        and any(i == "mpi.h" or i.startswith("mpi/") for i in includes_of(path))
    ]
    assert outside == []


ROOT = SRC.parents[1]
ARCHITECTURE = ROOT / "docs" / "architecture.md"
NAMED = re.compile(r"`([^`\s]+)`")


def test_the_layout_table_names_every_source_file_and_test_folder():
    # A file counts as named by its own name ("ising2d.cpp") or by its pair ("ising2d.*").
    names = set(NAMED.findall(ARCHITECTURE.read_text(encoding="utf-8")))
    unnamed = [
        str(path.relative_to(SRC))
        for path in sorted(SRC.rglob("*"))
        if path.is_file() and path.name not in names and f"{path.stem}.*" not in names
    ]
    folders = [
        f"tests/{path.name}/"
        for path in sorted((ROOT / "tests").iterdir())
        if path.is_dir()
        and not path.name.startswith((".", "__"))
        and f"tests/{path.name}/" not in names
    ]
    assert unnamed + folders == []
