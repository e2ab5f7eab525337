"""The analysis of a campaign's records as one value: what the summary, the results file
and the figures report."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from .exponents import ExponentSearch, estimate_exponents
from .fss import CrossingSearch, search_crossings
from .pooling import Point, TransientCheck, pool_records, transient_checks
from .tc_fit import NoTc, TcEstimate, estimate_tc
from .validation import ExactCheck, check_against_exact, exact_values


@dataclass
class Analysis:
    """Everything the summary and the results file report."""

    points: list[Point]
    checks: list[TransientCheck]
    search: CrossingSearch
    tc: TcEstimate | NoTc
    exponents: ExponentSearch | None
    exact_checks: list[ExactCheck]
    exact: dict[tuple[int, float], tuple[float, float]]  # (L, T) -> exact <E>/N, C/N

    @property
    def sets(self) -> int:
        return self.points[0].replica_sets


#: The alternative analysis whose points are extrapolated in 1/n instead of averaged over
#: the run lengths: its shift counts where a start-up transient is left in the runs.
TRANSIENT_ALTERNATIVE = "run lengths extrapolated to 1/n = 0"


def _fss(
    points: Sequence[Point], n_samples: int, extra: Mapping[str, Analysis] | None = None
) -> tuple[CrossingSearch, TcEstimate | NoTc, ExponentSearch | None]:
    """Crossings, T_c and exponents, with the T_c and exponents of ``extra`` judged as
    alternatives."""
    others = extra or {}
    search = search_crossings(points, n_samples)
    tc = estimate_tc(search.found, n_samples, {k: a.tc for k, a in others.items()})
    # Without usable crossings the curves themselves are in doubt: no exponents either.
    exponents = (
        None
        if isinstance(tc, NoTc)
        else estimate_exponents(points, n_samples, {k: a.exponents for k, a in others.items()})
    )
    return search, tc, exponents


def analyse(records: Sequence[Mapping[str, Any]], extrapolate: bool = False) -> Analysis:
    """Pooled points, transient checks, crossings, T_c, exponents and the exact check.

    The points average the run lengths, and the same chain on points extrapolated in 1/n
    is an alternative in the systematic errors; with ``extrapolate`` the points are the
    extrapolated ones and there is no such alternative."""
    points = pool_records(records, extrapolate)
    n_samples = points[0].replica_sets
    extra = {} if extrapolate else {TRANSIENT_ALTERNATIVE: analyse(records, extrapolate=True)}
    search, tc, exponents = _fss(points, n_samples, extra)
    exact_points = exact_values(points)
    return Analysis(
        points,
        transient_checks(points),
        search,
        tc,
        exponents,
        check_against_exact(points, exact_points),
        exact_points,
    )
