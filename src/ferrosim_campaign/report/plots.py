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
import matplotlib.ticker  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from ..analysis import exact, exact_torus  # noqa: E402
from ..analysis.collapse import X_RANGE, collapse_quality, collapse_settings, scaled_curve  # noqa: E402
from ..analysis.exponents import Exponent  # noqa: E402
from ..analysis.pooling import Point, curve, sizes_of  # noqa: E402
from ..analysis.result import Analysis  # noqa: E402
from ..analysis.tc_fit import NoTc, TcEstimate  # noqa: E402
from ..shared.paths import figure_file  # noqa: E402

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


def _errorbar_style(**changes: Any) -> dict[str, Any]:
    """The error-bar style with some of its keywords changed or added."""
    return {**_ERRORBAR, **changes}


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


def _tc_band(ax: Axes, tc: TcEstimate | NoTc | None) -> None:
    if not isinstance(tc, TcEstimate):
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


def _finite(t: Any, v: Any, e: Any) -> tuple[Any, Any, Any]:
    keep = np.isfinite(v)
    return t[keep], v[keep], np.nan_to_num(e[keep])


def _exact_finite_curves(ax: Axes, points: Sequence[Point], key: str, colours: Any) -> None:
    """The exact <E>/N or C/N of each finite torus, on a fine grid."""
    index = 0 if key == "energy_per_site_mean" else 1
    for L in sizes_of(points):
        t, _, _ = curve(points, L, key)
        fine = np.linspace(t.min(), t.max(), 400)
        values = [exact_torus.energy_and_specific_heat(L, float(x))[index] for x in fine]
        ax.plot(fine, values, color=colours[L], linewidth=0.8, alpha=0.9)
    ax.plot([], [], color="0.3", linewidth=0.8, label="exact, finite L x L torus")


def _draw_observable(
    ax: Axes,
    points: Sequence[Point],
    key: str,
    label: str,
    title: str,
    tc: TcEstimate | NoTc | None,
    legend: bool,
) -> None:
    sizes = sizes_of(points)
    colours = _colours(sizes)
    temps_all = np.array([p.T for p in points])
    fine = np.linspace(temps_all.min(), temps_all.max(), 600)
    exact_finite = key in ("energy_per_site_mean", "specific_heat_per_site")
    for L in sizes:
        t, v, e = _finite(*curve(points, L, key))
        style = _errorbar_style(linestyle="none") if exact_finite else _ERRORBAR
        ax.errorbar(t, v, yerr=e, color=colours[L], label=f"L = {L}", **style)
    if exact_finite:
        _exact_finite_curves(ax, points, key, colours)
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
            fine, exact.energy_per_site(fine), "k--", linewidth=1.0, label="exact, infinite lattice"
        )
    if key == "susceptibility_per_site":
        ax.set_yscale("log")
    if key == "xi_over_L":
        # Below T_c the second-moment length of a finite lattice grows without bound and
        # means nothing; the scale is kept for the region where xi/L crosses. Points where
        # the length is undefined are left out (the summary lists them).
        finite = [p.value[key] for p in points if math.isfinite(p.value[key])]
        ax.set_ylim(0.0, min(2.0, 1.05 * max(finite)))
        dropped = len(points) - len(finite)
        if dropped:
            ax.plot([], [], " ", label=f"{dropped} point(s) with undefined xi left out")
    if key in ("binder", "xi_over_L"):
        _tc_band(ax, tc)
        _zoom(ax, points, key, tc, colours)
    _mark_tc(ax)
    ax.set_xlabel(T_LABEL)
    ax.set_ylabel(label)
    ax.set_title(title)
    ax.grid(alpha=0.3, which="both" if key == "susceptibility_per_site" else "major")
    if legend:
        corner: dict[str, Any] = {
            "energy_per_site_mean": "lower right",
            "xi_over_L": "lower left",
            "susceptibility_per_site": "upper left",
        }
        ax.legend(fontsize=7.5, loc=corner.get(key, "upper right"))


def _zoom(
    ax: Axes,
    points: Sequence[Point],
    key: str,
    tc: TcEstimate | NoTc | None,
    colours: Mapping[int, tuple[float, float, float, float]],
) -> None:
    """An inset around T_c where the curves cross."""
    sizes = sizes_of(points)
    half = 2.0 / sizes[-1]
    centre = tc.T if isinstance(tc, TcEstimate) else exact.TC
    lo, hi = centre - half, centre + half
    # U falls from 2/3 to 0, leaving the lower left free; xi/L falls from large values to
    # 0, leaving the upper right free.
    box = (0.05, 0.07, 0.29, 0.5) if key == "binder" else (0.56, 0.5, 0.4, 0.45)
    inset = ax.inset_axes(box)
    values: list[float] = []
    for L in sizes:
        t, v, e = curve(points, L, key)
        keep = (t >= lo) & (t <= hi) & np.isfinite(v)
        if keep.sum() == 0:
            continue
        inset.errorbar(
            t[keep],
            v[keep],
            yerr=np.nan_to_num(e[keep]),
            color=colours[L],
            **_errorbar_style(markersize=2.0, capsize=1.8),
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


def plot_observables(analysis: Analysis, folder: Path) -> list[Path]:
    """One PNG per observable, and observables.png with all of them and one legend."""
    points, tc = analysis.points, analysis.tc
    written = []
    for key, stem, label, title in OBSERVABLES:
        fig, ax = plt.subplots(figsize=(6.4, 4.6))
        _draw_observable(ax, points, key, label, title, tc, legend=True)
        fig.tight_layout()
        written.append(_save(fig, figure_file(folder, stem)))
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
    written.append(_save(fig, figure_file(folder, "observables")))
    return written


def plot_crossings(analysis: Analysis, folder: Path) -> Path:
    """The crossing temperatures against 1/L with the extrapolation to 1/L = 0."""
    tc = analysis.tc
    fig, ax = plt.subplots(figsize=(6.8, 4.8))
    styles = {
        "binder": ("o", "tab:blue", "Binder cumulant U"),
        "xi_over_L": ("s", "tab:green", r"$\xi/L$"),
    }
    crossings = analysis.search.found
    x_max = max([1.0 / c.L_small for c in crossings] or [0.125]) * 1.1
    x = np.linspace(0.0, x_max, 200)
    for key, (marker, colour, name) in styles.items():
        chosen = [c for c in crossings if c.key == key]
        if not chosen:
            continue
        ax.errorbar(
            [1.0 / c.L_small for c in chosen],
            [c.T for c in chosen],
            yerr=[c.error for c in chosen],
            color=colour,
            label=f"crossings of {name}, L and next size",
            **_errorbar_style(
                marker=marker,
                linestyle="none",
                markersize=4 if key == "binder" else 7,
                markerfacecolor=colour if key == "binder" else "none",
            ),
        )
        if isinstance(tc, TcEstimate) and key in tc.amplitudes:
            t_q, e_q = tc.per_quantity[key]
            ax.plot(
                x,
                t_q + tc.amplitudes[key] * x**tc.w,
                color=colour,
                linewidth=1,
                alpha=0.8,
                label=rf"fit of {name}, $T_c + a L^{{-{tc.w:g}}}$: {t_q:.5f} $\pm$ {e_q:.5f}",
            )
    if isinstance(tc, TcEstimate):
        ax.errorbar(
            [0.0],
            [tc.T],
            yerr=[tc.total],
            color="tab:red",
            label=rf"combined $T_c$ = {tc.T:.5f} $\pm$ {tc.total:.5f} (total)",
            **_errorbar_style(marker="D", markersize=5),
        )
        ax.set_title(
            "Crossings extrapolated to the infinite lattice\n"
            rf"correlated $\chi^2$ = {tc.chi2:.1f} for {tc.dof} dof, p = {tc.p_value:.2f}",
            fontsize=10,
        )
    else:
        ax.set_title(
            "Crossings: no reliable T_c\n" + (tc.reason if tc is not None else ""), fontsize=8
        )
    ax.axhline(
        exact.TC, color="0.45", linestyle="--", linewidth=1, label=rf"exact $T_c$ = {exact.TC:.5f}"
    )
    ax.set_xlabel(r"$1/L$ ($L$ the smaller size of the pair)")
    ax.set_ylabel(r"crossing temperature ($J/k_B$)")
    ax.set_xlim(left=-0.005)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7.5)
    fig.tight_layout()
    return _save(fig, figure_file(folder, "crossings"))


def plot_collapse(analysis: Analysis, folder: Path) -> Path:
    """U and chi L^(-gamma/nu) against (T - T_c) L^(1/nu), with the fitted T_c and exponents
    (the exact ones when the run has none), and the collapse quality S of each."""
    points = analysis.points
    settings = collapse_settings(analysis)
    sizes = sizes_of(points)
    colours = _colours(sizes)
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.9))
    panels = (
        (left, "binder", 0.0, r"$U$"),
        (right, "susceptibility_per_site", settings.gamma_over_nu, r"$\chi\, L^{-\gamma/\nu}$"),
    )
    for ax, key, y_exponent, label in panels:
        for L in sizes:
            x, y, dy = scaled_curve(points, L, key, settings, y_exponent)
            keep = np.abs(x) <= 6
            ax.errorbar(
                x[keep], y[keep], yerr=dy[keep], color=colours[L], label=f"L = {L}", **_ERRORBAR
            )
        quality = collapse_quality(points, key, settings, y_exponent)
        larger = [p for p in points if p.L > sizes[0]]
        quality_larger = collapse_quality(larger, key, settings, y_exponent)
        ax.axvline(0.0, color="0.45", linestyle="--", linewidth=1, label=r"$T = T_c$")
        ax.axvspan(
            -X_RANGE, X_RANGE, color="0.9", zorder=0, label=f"|x| <= {X_RANGE:g}: S measured"
        )
        ax.set_title(
            f"collapse quality S = {quality:.2f}, without L = {sizes[0]}: {quality_larger:.2f} "
            "(1 is perfect)",
            fontsize=10,
        )
        ax.set_xlabel(r"$x = (T - T_c)\, L^{1/\nu}$ ($J/k_B$)")
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(
        f"Data collapse with the {settings.source} values: "
        rf"$T_c$ = {settings.tc:.5f}, $1/\nu$ = {settings.one_over_nu:.4f}, "
        rf"$\gamma/\nu$ = {settings.gamma_over_nu:.4f}"
    )
    fig.tight_layout()
    return _save(fig, figure_file(folder, "collapse"))


_EXPONENT_LABELS = {
    "gamma_over_nu": (r"$\chi$ at $U = U^*$", r"\gamma/\nu", 1.0),
    "one_over_nu": (r"$|dU/dT|$ at $U = U^*$", r"1/\nu", 1.0),
    "beta_over_nu": (r"$\langle|m|\rangle$ at $U = U^*$", r"\beta/\nu", -1.0),
}


def _exact_slope_line(e: Exponent, L: Any, y: Any, err: Any, sign: float) -> Any:
    """A L^(sign exact) with A from the weighted mean of ln y - sign exact ln L."""
    w = (y / np.where(err > 0, err, 1.0)) ** 2
    log_a = np.sum(w * (np.log(y) - sign * e.exact * np.log(L))) / np.sum(w)
    return lambda grid: np.exp(log_a) * grid ** (sign * e.exact)


def plot_exponents(analysis: Analysis, folder: Path) -> Path | None:
    """The per-size quantities behind each exponent divided by L to the exact exponent,
    so that the exact slope is a horizontal line and every deviation shows: the points,
    the fitted form, the line of the exact slope, and the residuals of the fit below."""
    exponents = analysis.exponents.exponents if analysis.exponents else []
    if not exponents:
        return None
    fig, axes = plt.subplots(
        2,
        len(exponents),
        figsize=(5.4 * len(exponents), 6.4),
        squeeze=False,
        gridspec_kw={"height_ratios": (3, 1.2)},
        sharex="col",
    )
    for column, e in enumerate(exponents):
        ax, below = axes[0][column], axes[1][column]
        ylabel, symbol, sign = _EXPONENT_LABELS[e.name]
        L = np.array(sorted(e.per_size), dtype=np.float64)
        y = np.array([e.per_size[int(s)] for s in L])
        err = np.nan_to_num(np.array([e.per_size_error[int(s)] for s in L]))
        grid = np.geomspace(L[0] * 0.85, L[-1] * 1.15, 100)

        def reduced(size: Any, values: Any) -> Any:
            return values * size ** (-sign * e.exact)

        ax.errorbar(
            L,
            reduced(L, y),
            yerr=reduced(L, err),
            color="tab:blue",
            label="measured",
            **_errorbar_style(markersize=4, linestyle="none"),
        )
        fitted = e.note.split("; ")[-1]
        ax.plot(
            grid,
            reduced(grid, e.model(grid)),
            color="tab:red",
            linewidth=1.2,
            label=f"fit: {fitted}, p = {e.value:.4f}",
        )
        ax.plot(
            grid,
            reduced(grid, _exact_slope_line(e, L, y, err, sign)(grid)),
            "k--",
            linewidth=0.9,
            label=rf"exact ${symbol}$ = {e.exact:g}",
        )
        ax.set_xscale("log", base=2)
        ax.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        power = "" if sign > 0 else "+"
        ax.set_ylabel(rf"{ylabel} $\times L^{{{'-' if sign > 0 else power}{e.exact:g}}}$")
        ax.set_title(rf"${symbol}$ = {e.value:.4f} $\pm$ {e.total:.4f} (total)", fontsize=10)
        ax.grid(alpha=0.3, which="both")
        ax.legend(fontsize=7.5)
        residual = (y - e.model(L)) / np.where(err > 0, err, np.nan)
        below.axhline(0.0, color="0.5", linewidth=0.8)
        below.plot(L, residual, "o", color="tab:red", markersize=4)
        below.set_ylabel("(data - fit) / error", fontsize=8)
        below.set_xlabel("lattice side L")
        below.grid(alpha=0.3)
        limit = (
            max(2.0, float(np.nanmax(np.abs(residual))) * 1.2)
            if np.any(np.isfinite(residual))
            else 2.0
        )
        below.set_ylim(-limit, limit)
    fig.suptitle(
        "Finite-size scaling at fixed Binder cumulant U* = 0.61069 (no T_c needed), "
        "divided by L to the exact exponent"
    )
    fig.tight_layout()
    return _save(fig, figure_file(folder, "exponents"))


def _temperature_near_tc(analysis: Analysis) -> float:
    return analysis.tc.T if isinstance(analysis.tc, TcEstimate) else exact.TC


def label_log_axis(axis: Any) -> None:
    """Plain numbers at the decades, and at 2 and 5 times them: labelled minor ticks at
    every integer multiple crowd into each other towards the next decade. One format for
    both kinds of tick, so that 1 and 2 do not read "1.0" and "2"."""
    plain = matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}")
    axis.set_major_locator(matplotlib.ticker.LogLocator(base=10.0, subs=(1.0,)))
    axis.set_major_formatter(plain)
    axis.set_minor_locator(matplotlib.ticker.LogLocator(base=10.0, subs=(2.0, 5.0)))
    axis.set_minor_formatter(plain)


def plot_autocorrelation(
    analysis: Analysis, parameters: Mapping[str, Any], folder: Path
) -> Path | None:
    """The integrated autocorrelation times of |m| and E at the point nearest T_c, per L."""
    target = _temperature_near_tc(analysis)
    rows = [
        min((q for q in analysis.points if q.L == size), key=lambda q: abs(q.T - target))
        for size in sizes_of(analysis.points)
    ]
    if not rows or not any(math.isfinite(p.tau.get("abs_m", math.nan)) for p in rows):
        return None
    fig, ax = plt.subplots(figsize=(6.4, 4.6))
    L = np.array([p.L for p in rows], dtype=np.float64)
    for name, label, colour in (("abs_m", r"$|m|$", "tab:blue"), ("E", r"$E$", "tab:orange")):
        ax.errorbar(
            L,
            [p.tau[name] for p in rows],
            yerr=[p.tau_error[name] for p in rows],
            color=colour,
            label=rf"$\tau_{{\mathrm{{int}}}}$ of {label}",
            **_errorbar_style(markersize=4),
        )
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    label_log_axis(ax.yaxis)
    ax.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.set_xlabel("lattice side L")
    ax.set_ylabel(f"integrated autocorrelation time ({parameters.get('steps_unit', 'steps')})")
    ax.set_title(
        rf"Autocorrelation at the point nearest $T_c$ = {target:.4f} "
        f"({parameters.get('algorithm', '')})\nfrom the spread of run means over replica sets",
        fontsize=10,
    )
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8)
    fig.tight_layout()
    return _save(fig, figure_file(folder, "autocorrelation"))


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


def plot_correlation_functions(analysis: Analysis, folder: Path) -> Path:
    """G(r) of the largest lattice at a few temperatures (linear), and G(r) at T_c of every
    size on log-log scales with the r^(-1/4) of the infinite lattice."""
    points = analysis.points
    L = sizes_of(points)[-1]
    by_t = {p.T: p for p in points if p.L == L}
    wanted = [exact.TC - 0.4, exact.TC, exact.TC + 0.15, exact.TC + 0.6]
    fig, (ax, ax_log) = plt.subplots(1, 2, figsize=(12, 4.8))
    for t in pick_temperatures(sorted(by_t), wanted):
        p = by_t[t]
        r = np.arange(p.correlation.size)
        ax.errorbar(
            r,
            p.correlation,
            yerr=np.nan_to_num(p.correlation_error),
            label=f"T = {t:.3f} = {_relation_to_tc(t)}",
            **_ERRORBAR,
        )
    ax.axhline(0.0, color="0.5", linewidth=0.8)
    ax.set_ylabel(r"$G(r) = \langle s_0 s_r \rangle - \langle |m| \rangle^2$")
    ax.set_title(f"Connected spin correlation function, L = {L}")

    target = _temperature_near_tc(analysis)
    sizes = sizes_of(points)
    colours = _colours(sizes)
    anchor = None
    for size in sizes:
        p = min((q for q in points if q.L == size), key=lambda q: abs(q.T - target))
        if p.products is None or p.products_error is None:
            continue
        r = np.arange(p.products.size)
        shown = r >= 1
        ax_log.errorbar(
            r[shown],
            p.products[shown],
            yerr=np.nan_to_num(p.products_error[shown]),
            color=colours[size],
            label=f"L = {size}, T = {p.T:.4f}",
            **_errorbar_style(markersize=2.2),
        )
        if size == sizes[-1]:
            anchor = float(p.products[1])
    if anchor is not None:
        r_line = np.geomspace(1, L / 2, 50)
        ax_log.plot(r_line, anchor * r_line**-0.25, "k--", linewidth=1, label=r"$\propto r^{-1/4}$")
    ax_log.set_xscale("log")
    ax_log.set_yscale("log")
    ax_log.set_ylabel(r"$\langle s_0 s_r \rangle$ (full, not connected)")
    ax_log.set_title(
        rf"Spin correlation at the point nearest $T_c$ = {target:.4f}, log-log:"
        "\n" + r"$r^{-1/4}$ for $r \ll L$, flattened by the periodic images near $r = L/2$",
        fontsize=10,
    )
    for a in (ax, ax_log):
        a.set_xlabel("distance r (lattice spacings)")
        a.grid(alpha=0.3, which="both")
        a.legend(fontsize=7.5)
    fig.tight_layout()
    return _save(fig, figure_file(folder, "correlation_function"))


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
    return _save(fig, figure_file(folder, "snapshots"))
