"""The demonstration's figures (matplotlib, Agg backend: PNG files, no display needed).

Every figure with a temperature axis marks the exact T_c with a dashed grey line; the
others name T_c in their labels.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from . import exact  # noqa: E402
from .analysis import Point, curve, sizes_of  # noqa: E402
from .fss import EXACT_EXPONENTS, Exponent, TcEstimate  # noqa: E402

T_LABEL = r"temperature $T$ ($J/k_B$)"

#: (observable key, file stem, axis label, title) of each observable plotted against T.
OBSERVABLES: tuple[tuple[str, str, str, str], ...] = (
    ("abs_m_mean", "magnetization", r"$\langle |m| \rangle$ per site", "Magnetization per site"),
    (
        "energy_per_site_mean",
        "energy",
        r"$\langle E \rangle / N$ ($J$ per site)",
        "Energy per site",
    ),
    (
        "specific_heat_per_site",
        "specific_heat",
        r"$C/N$ ($k_B$ per site)",
        "Specific heat per site",
    ),
    (
        "susceptibility_per_site",
        "susceptibility",
        r"$\chi = N(\langle m^2\rangle - \langle |m|\rangle^2)/T$ per site",
        "Susceptibility per site",
    ),
    (
        "binder",
        "binder",
        r"$U = 1 - \langle m^4 \rangle / 3\langle m^2 \rangle^2$",
        "Binder cumulant",
    ),
    (
        "xi_over_L",
        "xi_over_L",
        r"$\xi / L$ (second-moment length over side)",
        "Correlation length over lattice side",
    ),
)

_DPI = 130
_ERRORBAR: dict[str, Any] = {
    "marker": "o",
    "markersize": 2.6,
    "linewidth": 0.9,
    "elinewidth": 1.0,
    "capsize": 2.5,
    "capthick": 1.0,
}


def _colours(sizes: Sequence[int]) -> dict[int, tuple[float, float, float, float]]:
    cmap = plt.get_cmap("viridis")
    n = max(1, len(sizes) - 1)
    return {L: cmap(0.9 * i / n) for i, L in enumerate(sizes)}


def _mark_tc(ax: Axes, label: bool = True) -> None:
    ax.axvline(
        exact.TC,
        color="0.45",
        linestyle="--",
        linewidth=1,
        label=rf"exact $T_c$ = {exact.TC:.4f}" if label else None,
    )


def _tc_band(ax: Axes, tc: TcEstimate | None) -> None:
    if tc is None:
        return
    width = tc.total if math.isfinite(tc.total) else tc.statistical
    ax.axvspan(
        tc.T - width,
        tc.T + width,
        color="tab:red",
        alpha=0.22,
        linewidth=0,
        label=rf"$T_c$ estimate {tc.T:.4f} $\pm$ {width:.4f}",
    )


def _draw_observable(
    ax: Axes,
    points: Sequence[Point],
    key: str,
    label: str,
    title: str,
    tc: TcEstimate | None,
    legend: bool,
) -> None:
    sizes = sizes_of(points)
    colours = _colours(sizes)
    temps_all = np.array([p.T for p in points])
    fine = np.linspace(temps_all.min(), temps_all.max(), 600)
    for L in sizes:
        t, v, e = curve(points, L, key)
        ax.errorbar(t, v, yerr=np.nan_to_num(e), color=colours[L], label=f"L = {L}", **_ERRORBAR)
    if key == "abs_m_mean":
        ax.plot(
            fine,
            exact.spontaneous_magnetization(fine),
            "k-",
            linewidth=1.2,
            label="exact, infinite lattice",
        )
    elif key == "energy_per_site_mean":
        ax.plot(
            fine, exact.energy_per_site(fine), "k-", linewidth=1.2, label="exact, infinite lattice"
        )
    if key == "xi_over_L":
        # Below T_c the second-moment length of a finite lattice grows without bound and
        # means nothing; the scale is kept for the region where xi/L crosses.
        ax.set_ylim(0.0, min(2.0, 1.05 * max(p.value[key] for p in points)))
    if key in ("binder", "xi_over_L"):
        _tc_band(ax, tc)
        _zoom(ax, points, key, tc, colours)
    _mark_tc(ax)
    ax.set_xlabel(T_LABEL)
    ax.set_ylabel(label)
    ax.set_title(title)
    ax.grid(alpha=0.3)
    if legend:
        corner: dict[str, Any] = {"energy_per_site_mean": "lower right", "xi_over_L": "lower left"}
        ax.legend(fontsize=7.5, loc=corner.get(key, "upper right"))


def _zoom(
    ax: Axes,
    points: Sequence[Point],
    key: str,
    tc: TcEstimate | None,
    colours: Mapping[int, tuple[float, float, float, float]],
) -> None:
    """An inset around T_c where the curves cross."""
    sizes = sizes_of(points)
    half = 2.0 / sizes[-1]
    centre = tc.T if tc is not None else exact.TC
    lo, hi = centre - half, centre + half
    # U falls from 2/3 to 0, leaving the lower left free; xi/L falls from large values to
    # 0, leaving the upper right free.
    box = (0.05, 0.07, 0.29, 0.5) if key == "binder" else (0.56, 0.5, 0.4, 0.45)
    inset = ax.inset_axes(box)
    values: list[float] = []
    for L in sizes:
        t, v, e = curve(points, L, key)
        keep = (t >= lo) & (t <= hi)
        if keep.sum() == 0:
            continue
        inset.errorbar(
            t[keep],
            v[keep],
            yerr=np.nan_to_num(e[keep]),
            color=colours[L],
            **(_ERRORBAR | {"markersize": 2.0, "capsize": 1.8}),
        )
        values += list(v[keep])
    _tc_band(inset, tc)
    _mark_tc(inset, label=False)
    if values:
        span = max(values) - min(values) or 1.0
        inset.set_ylim(min(values) - 0.08 * span, max(values) + 0.08 * span)
    inset.set_xlim(lo, hi)
    inset.tick_params(labelsize=6.5)
    inset.grid(alpha=0.3)


def _save(fig: Figure, path: Path) -> Path:
    fig.savefig(path, dpi=_DPI)
    plt.close(fig)
    return path


def plot_observables(points: Sequence[Point], tc: TcEstimate | None, folder: Path) -> list[Path]:
    """One PNG per observable, and observables.png with all of them and one legend."""
    written = []
    for key, stem, label, title in OBSERVABLES:
        fig, ax = plt.subplots(figsize=(6.4, 4.6))
        _draw_observable(ax, points, key, label, title, tc, legend=True)
        fig.tight_layout()
        written.append(_save(fig, folder / f"{stem}.png"))
    fig, axes = plt.subplots(2, 3, figsize=(17, 10))
    for ax, (key, _, label, title) in zip(axes.flat, OBSERVABLES):
        _draw_observable(ax, points, key, label, title, tc, legend=False)
    handles: dict[str, Any] = {}
    for ax in axes.flat:
        for handle, text in zip(*ax.get_legend_handles_labels()):
            handles.setdefault(text, handle)
    fig.legend(
        list(handles.values()),
        list(handles),
        loc="lower center",
        ncol=min(len(handles), 6),
        fontsize=9,
        frameon=False,
    )
    fig.suptitle("2-D Ising model: pooled estimates with jackknife errors over replica sets")
    fig.tight_layout(rect=(0, 0.06, 1, 0.97))
    written.append(_save(fig, folder / "observables.png"))
    return written


def plot_crossings(tc: TcEstimate | None, folder: Path) -> Path:
    """The crossing temperatures against 1/L with the extrapolation to 1/L = 0."""
    fig, ax = plt.subplots(figsize=(6.8, 4.8))
    styles = {
        "binder": ("o", "tab:blue", "Binder cumulant U"),
        "xi_over_L": ("s", "tab:green", r"$\xi/L$"),
    }
    if tc is not None and tc.crossings:
        x_max = max(1.0 / c.L_small for c in tc.crossings) * 1.1
        x = np.linspace(0.0, x_max, 200)
        for key, (marker, colour, name) in styles.items():
            chosen = [c for c in tc.crossings if c.key == key]
            if not chosen:
                continue
            ax.errorbar(
                [1.0 / c.L_small for c in chosen],
                [c.T for c in chosen],
                yerr=[c.error for c in chosen],
                color=colour,
                label=f"crossings of {name}, L and next size",
                **(
                    _ERRORBAR
                    | {
                        "marker": marker,
                        "linestyle": "none",
                        "markersize": 4 if key == "binder" else 7,
                        "markerfacecolor": colour if key == "binder" else "none",
                    }
                ),
            )
            if key in tc.amplitudes:
                ax.plot(
                    x, tc.T + tc.amplitudes[key] * x**tc.w, color=colour, linewidth=1, alpha=0.8
                )
        width = tc.total if math.isfinite(tc.total) else tc.statistical
        ax.errorbar(
            [0.0],
            [tc.T],
            yerr=[width],
            color="tab:red",
            label=rf"$T_c$ = {tc.T:.5f} $\pm$ {width:.5f}"
            + (rf" (fit $T_c + a L^{{-{tc.w:g}}}$)" if math.isfinite(tc.w) else ""),
            **(_ERRORBAR | {"marker": "D", "markersize": 5}),
        )
    ax.axhline(
        exact.TC, color="0.45", linestyle="--", linewidth=1, label=rf"exact $T_c$ = {exact.TC:.5f}"
    )
    ax.set_xlabel(r"$1/L$ ($L$ the smaller size of the pair)")
    ax.set_ylabel(r"crossing temperature ($J/k_B$)")
    ax.set_title("Finite-size crossings extrapolated to the infinite lattice")
    ax.set_xlim(left=-0.005)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    return _save(fig, folder / "crossings.png")


def plot_collapse(points: Sequence[Point], folder: Path) -> Path:
    """U and chi L^(-gamma/nu) against (T - T_c) L^(1/nu), exact T_c and exponents."""
    sizes = sizes_of(points)
    colours = _colours(sizes)
    g = EXACT_EXPONENTS["gamma_over_nu"]
    inv_nu = EXACT_EXPONENTS["one_over_nu"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8))
    for L in sizes:
        t, u, ue = curve(points, L, "binder")
        _, c, ce = curve(points, L, "susceptibility_per_site")
        x = (t - exact.TC) * L**inv_nu
        keep = np.abs(x) <= 6
        left.errorbar(
            x[keep],
            u[keep],
            yerr=np.nan_to_num(ue[keep]),
            color=colours[L],
            label=f"L = {L}",
            **_ERRORBAR,
        )
        right.errorbar(
            x[keep],
            c[keep] * L**-g,
            yerr=np.nan_to_num(ce[keep]) * L**-g,
            color=colours[L],
            label=f"L = {L}",
            **_ERRORBAR,
        )
    for ax, label in ((left, r"$U$"), (right, r"$\chi\, L^{-\gamma/\nu}$")):
        ax.axvline(0.0, color="0.45", linestyle="--", linewidth=1, label=r"$T = T_c$")
        ax.set_xlabel(r"$(T - T_c)\, L^{1/\nu}$ ($J/k_B$)")
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(
        rf"Data collapse with the exact $T_c$ = {exact.TC:.5f}, $1/\nu$ = 1, "
        r"$\gamma/\nu$ = 7/4"
    )
    fig.tight_layout()
    return _save(fig, folder / "collapse.png")


def plot_exponents(exponents: Sequence[Exponent], tc: TcEstimate, folder: Path) -> Path | None:
    """The per-size quantities behind each exponent, log-log, with the exact slopes."""
    if not exponents:
        return None
    fig, axes = plt.subplots(1, len(exponents), figsize=(5.2 * len(exponents), 4.4), squeeze=False)
    labels = {
        "gamma_over_nu": (r"$\chi_{\max}$", r"\gamma/\nu", 1.0),
        "one_over_nu": (r"$|dU/dT|$ at $T_c$", r"1/\nu", 1.0),
        "beta_over_nu": (r"$\langle|m|\rangle$ at $T_c$", r"\beta/\nu", -1.0),
    }
    for ax, e in zip(axes[0], exponents):
        ylabel, symbol, sign = labels[e.name]
        L = np.array(sorted(e.per_size), dtype=np.float64)
        y = np.array([e.per_size[int(s)] for s in L])
        err = np.array([e.per_size_error[int(s)] for s in L])
        ax.errorbar(
            L,
            y,
            yerr=np.nan_to_num(err),
            color="tab:blue",
            label="measured",
            **(_ERRORBAR | {"markersize": 4, "linestyle": "none"}),
        )
        ref = y[-1] * (L / L[-1]) ** (sign * e.exact)
        ax.plot(L, ref, "k--", linewidth=1, label=rf"exact ${symbol}$ = {e.exact:g}")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("lattice side L")
        ax.set_ylabel(ylabel)
        ax.set_title(
            rf"${symbol}$ = {e.value:.3f} $\pm$ {e.total:.3f}"
            + r" (at the estimated $T_c$)" * (e.name != "gamma_over_nu")
        )
        ax.grid(alpha=0.3, which="both")
        ax.legend(fontsize=8)
    fig.suptitle(rf"Finite-size scaling near $T_c$ (estimate {tc.T:.5f}, exact {exact.TC:.5f})")
    fig.tight_layout()
    return _save(fig, folder / "exponents.png")


def pick_temperatures(available: Sequence[float], wanted: Sequence[float]) -> list[float]:
    """For each wanted temperature the nearest available one, without repeats, sorted."""
    chosen: list[float] = []
    for w in wanted:
        rest = [t for t in available if t not in chosen]
        if rest:
            chosen.append(min(rest, key=lambda t: abs(t - w)))
    return sorted(chosen)


def _relation_to_tc(t: float) -> str:
    if abs(t - exact.TC) < 5e-4:
        return r"$T_c$"
    return rf"$T_c {'+' if t > exact.TC else '-'} {abs(t - exact.TC):.3f}$"


def plot_correlation_functions(points: Sequence[Point], folder: Path) -> Path:
    """G(r) of the largest lattice at a few temperatures: linear, and |G| on a log scale."""
    L = sizes_of(points)[-1]
    by_t = {p.T: p for p in points if p.L == L}
    wanted = [exact.TC - 0.4, exact.TC, exact.TC + 0.15, exact.TC + 0.6]
    fig, (ax, ax_log) = plt.subplots(1, 2, figsize=(12, 4.8))
    for t in pick_temperatures(sorted(by_t), wanted):
        p = by_t[t]
        r = np.arange(p.correlation.size)
        label = f"T = {t:.3f} = {_relation_to_tc(t)}"
        line = ax.errorbar(
            r, p.correlation, yerr=np.nan_to_num(p.correlation_error), label=label, **_ERRORBAR
        )
        colour = line.lines[0].get_color()
        size = np.abs(p.correlation)
        positive = p.correlation > 0
        ax_log.errorbar(
            r,
            size,
            yerr=np.nan_to_num(p.correlation_error),
            color=colour,
            label=label,
            **(_ERRORBAR | {"marker": "none"}),
        )
        ax_log.plot(r[positive], size[positive], "o", color=colour, markersize=3.5)
        ax_log.plot(
            r[~positive],
            size[~positive],
            "o",
            markerfacecolor="white",
            color=colour,
            markersize=4.5,
        )
    ax_log.plot([], [], "o", color="0.3", markerfacecolor="white", label="G(r) < 0")
    ax.axhline(0.0, color="0.5", linewidth=0.8)
    ax.set_ylabel(r"$G(r) = \langle s_0 s_r \rangle - \langle |m| \rangle^2$")
    ax.set_title(f"Connected spin correlation function, L = {L}")
    ax_log.set_yscale("log")
    ax_log.set_ylabel(r"$|G(r)|$ (open markers: $G(r) < 0$)")
    ax_log.set_title("The same as |G(r)|, logarithmic scale")
    for a in (ax, ax_log):
        a.set_xlabel("distance r (lattice spacings)")
        a.grid(alpha=0.3)
        a.legend(fontsize=8)
    fig.tight_layout()
    return _save(fig, folder / "correlation_function.png")


def plot_snapshots(snapshots: Mapping[float, npt.NDArray[np.int32]], L: int, folder: Path) -> Path:
    """The spin configurations, one panel per temperature (black -1, white +1)."""
    temps = sorted(snapshots)
    fig, axes = plt.subplots(
        1, len(temps), figsize=(4.2 * len(temps), 4.8), squeeze=False, layout="constrained"
    )
    for ax, t in zip(axes[0], temps):
        ax.imshow(snapshots[t], cmap="gray", vmin=-1, vmax=1, interpolation="nearest")
        m = float(np.mean(snapshots[t]))
        ax.set_title(f"T = {t:.3f} ({_relation_to_tc(t)}), m = {m:+.2f}")
        ax.set_xticks([])
        ax.set_yticks([])
    fig.suptitle(
        f"Spin configurations, L = {L} (black -1, white +1); T in J/k_B, exact T_c = {exact.TC:.4f}"
    )
    return _save(fig, folder / "snapshots.png")
