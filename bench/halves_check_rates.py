"""How often the halves' check of a run would warn on an equilibrated run, by chance.

    .venv/bin/python bench/halves_check_rates.py [--runs 4000]

The energy series of an equilibrated run is modelled as a first-order autoregressive series
with autocorrelation time tau (in steps), started in equilibrium. For run lengths n and
ratios n/tau, the table gives the share of runs whose check (written out here as the model's
EnergyHalves does it: 16 blocks per half, the second half's blocked error widened by the lag-1
correlation of its block means, clamped to 0.95) exceeds 10 and 15, and the largest value.
"""

import argparse

import numpy as np

BLOCKS = 16


def half_error(block_means):
    d = block_means - block_means.mean()
    squares = d @ d
    variance = squares / (BLOCKS - 1) / BLOCKS
    if squares > 0:
        r = min(max((d[:-1] @ d[1:]) / squares, 0.0), 0.95)
        variance *= (1 + r) / (1 - r)
    return np.sqrt(variance)


def separation(series):
    b = len(series) // (2 * BLOCKS)
    means = series[: 2 * BLOCKS * b].reshape(2 * BLOCKS, b).mean(axis=1)
    first, second = means[:BLOCKS], means[BLOCKS:]
    difference = abs(first.mean() - second.mean())
    error = np.sqrt(2.0) * half_error(second)
    return 0.0 if difference == 0 else (np.inf if error == 0 else difference / error)


def series(rng, n, tau, runs):
    rho = np.exp(-1.0 / tau)
    noise = rng.standard_normal((runs, n))
    x = np.empty_like(noise)
    x[:, 0] = noise[:, 0]
    scale = np.sqrt(1 - rho * rho)
    for t in range(1, n):
        x[:, t] = rho * x[:, t - 1] + scale * noise[:, t]
    return x


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=4000)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    print(f"{'n':>5} {'n/tau':>6} {'> 10':>7} {'> 15':>7} {'largest':>8}  ({args.runs} runs each)")
    for n in (64, 512, 4096):
        for ratio in (128, 32, 16, 8, 2, 1):
            z = np.array([separation(s) for s in series(rng, n, n / ratio, args.runs)])
            print(f"{n:5d} {ratio:6d} {np.mean(z > 10):7.2%} {np.mean(z > 15):7.2%} {z.max():8.1f}")


if __name__ == "__main__":
    main()
