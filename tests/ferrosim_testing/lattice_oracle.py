"""What a lattice must hold, computed without the module: an independent PCG32 stream with
its two draws, the spins that initialize_spins() draws from it, and the hand-computed
energy."""

import numpy as np

MASK64 = (1 << 64) - 1

# Clusters every Wolff run flips before it measures.
WOLFF_EQUILIBRATION_CLUSTERS = 200


class Pcg32Oracle:
    """The published PCG32 stream and the two draws, written out independently."""

    def __init__(self, seed):
        self.inc = 0x14057B7EF767814F
        self.mult = 0x5851F42D4C957F2D
        self.state = ((seed + self.inc) * self.mult + self.inc) & MASK64

    def next(self):
        old = self.state
        self.state = (old * self.mult + self.inc) & MASK64
        x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        return ((x >> rot) | (x << ((32 - rot) & 31))) & 0xFFFFFFFF

    def integer(self, n):
        """A draw in [0, n - 1]: outputs at or above n * scale are rejected."""
        scale = 4294967295 // n
        limit = n * scale
        while True:
            out = self.next()
            if out < limit:
                return out // scale

    def real(self):
        o1 = self.next()
        o2 = self.next()
        u = (float(o1) + float(o2) * 4294967296.0) * 2.0**-64
        return min(u, 1.0 - 2.0**-53)


def initial_spins(L, seed):
    """The stream after initialize_spins() and the spins it drew, one coin per site."""
    stream = Pcg32Oracle(seed)
    spins = [1 if stream.integer(2) == 1 else -1 for _ in range(L * L)]
    return stream, spins


def hand_energy(spins, L):
    """-sum of s_i s_j over the bonds to the +x and +y neighbours, periodic."""
    s = np.array(spins).reshape(L, L)
    return -float(np.sum(s * np.roll(s, 1, axis=0)) + np.sum(s * np.roll(s, 1, axis=1)))
