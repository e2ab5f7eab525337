"""Helpers shared by the test suites of tests/python, tests/mpi and tests/multihost: the
independent oracles of the lattice, what the stub package declares of the sweep, and the
MPI jobs that the sweep's tests start. Test modules import from here, never from each
other; pytest finds the package through `pythonpath` in pyproject.toml."""
