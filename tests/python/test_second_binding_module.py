"""Another module of the binding library in the same process is untouched by ours: the
instance base that all such modules share keeps the library's own creation, so a module
loaded after ours makes its objects as it would alone. The other module is built here from
a few lines of C++ with the environment's pybind11 and compiler."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pybind11
import pytest

SECOND_MODULE = """
#include <cstdint>
#include <pybind11/pybind11.h>

namespace py = pybind11;

struct Point {
    int x, y;
};

PYBIND11_MODULE(second_binding, m) {
    py::class_<Point>(m, "Point")
        .def(py::init<int, int>())
        .def_readonly("x", &Point::x)
        .def_readonly("y", &Point::y);
    // The address of a type's creation function, to compare types by it.
    m.def("creation_of", [](py::handle type) {
        return reinterpret_cast<std::uintptr_t>(
            reinterpret_cast<PyTypeObject*>(type.ptr())->tp_new);
    });
}
"""


@pytest.fixture(scope="module")
def second_module_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("second_binding")
    source = directory / "second_binding.cpp"
    source.write_text(SECOND_MODULE)
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    assert compiler, "no C++ compiler to build the second module"
    target = directory / ("second_binding" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        [
            compiler,
            "-std=c++17",
            "-O0",
            "-shared",
            "-fPIC",
            "-fvisibility=hidden",
            "-I",
            pybind11.get_include(),
            "-I",
            sysconfig.get_paths()["include"],
            str(source),
            "-o",
            str(target),
        ],
        check=True,
        capture_output=True,
        timeout=300,
    )
    return directory


def test_a_module_loaded_after_ours_creates_its_objects_with_the_librarys_function(
    second_module_dir,
):
    code = textwrap.dedent(
        """
        import json
        import _ferrosim
        lattice = _ferrosim.Ising2D(4, 1)
        lattice.initialize_spins()
        import second_binding
        from second_binding import Point, creation_of

        class Sub(Point):
            pass

        common = Point.__mro__[1]
        points = [Point(3, 4), Sub(5, 6)]
        try:
            _ferrosim.Ising2D.__mro__[1]()
            ours = "no exception"
        except TypeError:
            ours = "TypeError"
        print(json.dumps({
            "shared base": common in _ferrosim.Ising2D.__mro__,
            "point as the base": creation_of(Point) == creation_of(common),
            "subclass as the base": creation_of(Sub) == creation_of(common),
            "base as the lattice": creation_of(common) == creation_of(_ferrosim.Ising2D),
            "points": [[p.x, p.y] for p in points],
            "lattice still works": len(lattice.get_configuration()),
            "our base called": ours,
        }))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(second_module_dir), *sys.path]))
    child = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120
    )
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {
        "shared base": True,
        "point as the base": True,
        "subclass as the base": True,
        "base as the lattice": False,
        "points": [[3, 4], [5, 6]],
        "lattice still works": 16,
        "our base called": "TypeError",
    }
