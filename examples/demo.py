"""A short demonstration: random lattices of a few sizes and their energies."""

import _ferrosim

for L in (4, 16, 64):
    model = _ferrosim.Ising2D(L, seed=2024)
    model.initialize_spins()
    print(f"L = {L:3d}: energy {model.compute_energy():8.1f}, magnetization {model.magnetization():+.4f}")
