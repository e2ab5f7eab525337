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


def analyse(records: Sequence[Mapping[str, Any]]) -> Analysis:
    """Pooled points, transient checks, crossings, T_c, exponents and the exact check."""
    points = pool_records(records)
    n_samples = points[0].replica_sets
    search = search_crossings(points, n_samples)
    tc = estimate_tc(search.found, n_samples)
    # Without usable crossings the curves themselves are in doubt: no exponents either.
    exponents = None if isinstance(tc, NoTc) else estimate_exponents(points, n_samples)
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
