"""The demonstration's figures (matplotlib, Agg backend: PNG files, no display needed)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402

from . import exact  # noqa: E402
from .analysis import Crossing, Point, curve, sizes_of  # noqa: E402

#: (curve key, file stem, axis label, title) of each observable plotted against T.
OBSERVABLES: tuple[tuple[str, str, str, str], ...] = (
    ("mean_mag", "magnetization", r"$\langle |m| \rangle$", "Magnetization per site"),
    ("energy_per_site", "energy", r"$\langle E \rangle / N$", "Energy per site"),
    ("specific_heat", "specific_heat", r"$C / N$", "Specific heat per site"),
    ("susceptibility", "susceptibility", r"$\chi$", "Susceptibility"),
    ("binder", "binder", r"$U_L = 1 - \langle m^4 \rangle / 3\langle m^2 \rangle^2$",
     "Binder cumulant"),
    ("correlation_length", "correlation_length", r"$\xi$ (lattice spacings)",
     "Second-moment correlation length"),
)

_DPI = 130


def _draw_observable(ax: Axes, points: Sequence[Point], key: str, label: str, title: str,
                     crossing: Crossing | None) -> None:
    temps_all = np.array([p.T for p in points])
    fine = np.linspace(temps_all.min(), temps_all.max(), 600)
    for L in sizes_of(points):
        t, v, e = curve(points, L, key)
        ax.errorbar(t, v, yerr=np.nan_to_num(e), marker="o", markersize=3.5, linewidth=1,
                    capsize=2, label=f"L = {L}")
    if key == "mean_mag":
        ax.plot(fine, exact.spontaneous_magnetization(fine), "k-", linewidth=1.2,
                label="exact, infinite lattice")
    elif key == "energy_per_site":
        ax.plot(fine, exact.energy_per_site(fine), "k-", linewidth=1.2,
                label="exact, infinite lattice")
    elif key == "binder" and crossing is not None:
        ax.axvline(crossing.T, color="tab:red", linestyle=":", linewidth=1.2,
                   label=f"crossing L = {crossing.L_small}, {crossing.L_large}: "
                         f"{crossing.T:.4f} ± {crossing.error:.4f}")
        _binder_zoom(ax, points, crossing)
    elif key == "correlation_length":
        # The second-moment estimate uses the full <m^2>, so it grows with L below T_c.
        ax.set_yscale("log")
    ax.axvline(exact.TC, color="0.4", linestyle="--", linewidth=1,
               label=rf"$T_c = 2/\ln(1+\sqrt{{2}})$ = {exact.TC:.4f}")
    ax.set_xlabel("temperature T")
    ax.set_ylabel(label)
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7.5, loc="lower right" if key == "energy_per_site" else "upper right")


def _binder_zoom(ax: Axes, points: Sequence[Point], crossing: Crossing) -> None:
    """An inset around the crossing of the two largest sizes."""
    half = max(0.12, 4 * (crossing.bracket[1] - crossing.bracket[0]))
    lo, hi = crossing.T - half, crossing.T + half
    inset = ax.inset_axes((0.07, 0.07, 0.36, 0.45))
    values = []
    for L in sizes_of(points):
        t, v, e = curve(points, L, "binder")
        keep = (t >= lo) & (t <= hi)
        inset.errorbar(t[keep], v[keep], yerr=np.nan_to_num(e[keep]), marker="o",
                       markersize=2.5, linewidth=0.8, capsize=1.5)
        if L in (crossing.L_small, crossing.L_large):
            values += list(v[keep])
    inset.axvline(exact.TC, color="0.4", linestyle="--", linewidth=0.8)
    inset.axvline(crossing.T, color="tab:red", linestyle=":", linewidth=1)
    if values:
        span = max(values) - min(values)
        inset.set_ylim(min(values) - 0.1 * span, max(values) + 0.1 * span)
    inset.set_xlim(lo, hi)
    inset.tick_params(labelsize=7)
    inset.grid(alpha=0.3)


def plot_observables(points: Sequence[Point], crossing: Crossing | None,
                     folder: Path) -> list[Path]:
    """One PNG per observable, and observables.png with all of them side by side."""
    written = []
    for key, stem, label, title in OBSERVABLES:
        fig, ax = plt.subplots(figsize=(6.4, 4.6))
        _draw_observable(ax, points, key, label, title, crossing)
        fig.tight_layout()
        path = folder / f"{stem}.png"
        fig.savefig(path, dpi=_DPI)
        plt.close(fig)
        written.append(path)
    fig, axes = plt.subplots(2, 3, figsize=(17, 9.5))
    for ax, (key, _, label, title) in zip(axes.flat, OBSERVABLES):
        _draw_observable(ax, points, key, label, title, crossing)
    fig.suptitle("2-D Ising model: replica means with standard errors")
    fig.tight_layout()
    path = folder / "observables.png"
    fig.savefig(path, dpi=_DPI)
    plt.close(fig)
    written.append(path)
    return written


def pick_temperatures(available: Sequence[float], wanted: Sequence[float]) -> list[float]:
    """For each wanted temperature the nearest available one, without repeats, sorted."""
    chosen: list[float] = []
    for w in wanted:
        rest = [t for t in available if t not in chosen]
        if rest:
            chosen.append(min(rest, key=lambda t: abs(t - w)))
    return sorted(chosen)


def plot_correlation_functions(points: Sequence[Point], folder: Path) -> Path:
    """G(r) of the largest lattice at a few temperatures below, near and above T_c."""
    L = sizes_of(points)[-1]
    by_t = {p.T: p for p in points if p.L == L}
    wanted = [exact.TC - 0.4, exact.TC, exact.TC + 0.15, exact.TC + 0.6]
    fig, (ax, ax_log) = plt.subplots(1, 2, figsize=(11.5, 4.6))
    for t in pick_temperatures(sorted(by_t), wanted):
        p = by_t[t]
        r = np.arange(p.correlation.size)
        line = ax.errorbar(r, p.correlation, yerr=np.nan_to_num(p.correlation_error),
                           marker="o", markersize=3.5, linewidth=1, capsize=2,
                           label=f"T = {t:.3f}")
        ratio = p.correlation / p.correlation[0]
        shown = ratio > 0
        ax_log.semilogy(r[shown], ratio[shown], marker="o", markersize=3.5, linewidth=1,
                        color=line.lines[0].get_color(), label=f"T = {t:.3f}")
    ax.axhline(0.0, color="0.5", linewidth=0.8)
    ax.set_ylabel(r"$G(r) = \langle s_0 s_r \rangle - \langle |m| \rangle^2$")
    ax.set_title(f"Connected spin correlation function, L = {L}")
    ax_log.set_ylabel(r"$G(r) / G(0)$ (positive values)")
    ax_log.set_title("The same, normalised, on a logarithmic scale")
    for a in (ax, ax_log):
        a.set_xlabel("distance r (lattice spacings)")
        a.grid(alpha=0.3)
        a.legend(fontsize=8)
    fig.tight_layout()
    path = folder / "correlation_function.png"
    fig.savefig(path, dpi=_DPI)
    plt.close(fig)
    return path


def plot_snapshots(snapshots: Mapping[float, npt.NDArray[np.int32]], L: int,
                   folder: Path) -> Path:
    """The spin configurations, one panel per temperature (black -1, white +1)."""
    temps = sorted(snapshots)
    fig, axes = plt.subplots(1, len(temps), figsize=(4.2 * len(temps), 4.8), squeeze=False,
                             layout="constrained")
    for ax, t in zip(axes[0], temps):
        ax.imshow(snapshots[t], cmap="gray", vmin=-1, vmax=1, interpolation="nearest")
        where = "below" if t < exact.TC - 5e-4 else "above" if t > exact.TC + 5e-4 else "at"
        m = float(np.mean(snapshots[t]))
        ax.set_title(f"T = {t:.3f} ({where} $T_c$), m = {m:+.2f}")
        ax.set_xticks([])
        ax.set_yticks([])
    fig.suptitle(f"Spin configurations, L = {L} (black -1, white +1)")
    path = folder / "snapshots.png"
    fig.savefig(path, dpi=_DPI)
    plt.close(fig)
    return path
