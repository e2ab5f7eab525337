"""Demonstration and analysis of temperature sweeps of the 2-D Ising model with _ferrosim.

The package is pure Python. Its analysis modules (``exact``, ``analysis``, ``output``) need
only NumPy; ``plots`` needs matplotlib; ``cli`` runs the sweeps and needs mpi4py and the
``_ferrosim`` extension module.
"""
