"""The wall time a campaign's calls will take, for the forecast and for --time-limit.

Before any call has run, the plan's cost model (microseconds of one core per run, plan.py)
divided among the processes gives the forecast; once calls have run, the seconds per unit
of cost they took (this run's calls, or else the journaled calls of earlier runs) replace
it.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field

#: Wall seconds per model microsecond on one process: the default campaign's model cost is
#: 371 s and it took 435 s on one core (docs/demo.md, "Balance").
MODEL_SECONDS_PER_COST = 1.17e-6
#: Share of several processes' time the work fills: 0.70 to 0.81 measured on 4 to 15.
MODEL_EFFICIENCY = 0.75


def duration_text(seconds: float) -> str:
    """'about 40 s', 'about 4 min 10 s', 'about 3 h 05 min'."""
    seconds = max(0.0, seconds)
    if seconds < 60:
        return f"about {max(1, round(seconds))} s"
    if seconds < 3600:
        whole = round(seconds)
        return f"about {whole // 60} min {whole % 60:02d} s"
    minutes = round(seconds / 60)
    return f"about {minutes // 60} h {minutes % 60:02d} min"


@dataclass
class Clock:
    """The wall clock of this run and the measured speed of the calls."""

    limit: float | None
    processes: int = 1
    started: float = field(default_factory=time.monotonic)
    run_seconds: float = 0.0
    run_cost: float = 0.0
    journal_seconds: float = 0.0
    journal_cost: float = 0.0
    #: Seconds of every call of the campaign, journaled ones included.
    call_seconds: list[float] = field(default_factory=list)

    @property
    def sweep_seconds(self) -> float:
        """The seconds of all the campaign's calls: an exactly rounded sum, so that a resumed
        run and a rerun, which meet the same calls in another order, give the same figure."""
        return math.fsum(self.call_seconds)

    def count_call(self, seconds: float) -> None:
        """A call of the campaign that took ``seconds``, made by this run or an earlier one."""
        self.call_seconds.append(seconds)

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def measured(self) -> bool:
        return self.run_cost > 0.0 or self.journal_cost > 0.0

    def seconds_per_cost(self) -> float:
        """This run's measured speed, else the journaled calls', else the cost model's."""
        if self.run_cost > 0.0:
            return self.run_seconds / self.run_cost
        if self.journal_cost > 0.0:
            return self.journal_seconds / self.journal_cost
        efficiency = 1.0 if self.processes == 1 else MODEL_EFFICIENCY
        return MODEL_SECONDS_PER_COST / (self.processes * efficiency)

    def forecast(self, cost: float) -> float:
        return cost * self.seconds_per_cost()

    def basis(self) -> str:
        if self.run_cost > 0.0:
            return "at the speed of this run's calls"
        if self.journal_cost > 0.0:
            return "at the speed of the journaled calls"
        return "by the cost model"

    def left(self) -> float:
        """Seconds left before the limit (infinite without one)."""
        return float("inf") if self.limit is None else self.limit - self.elapsed()

    def fits(self, cost: float) -> bool:
        """Whether a call of this model cost may start: it must end before the limit at the
        measured speed (with nothing measured yet, the first call only needs time left)."""
        if self.limit is None:
            return True
        if not self.measured():
            return self.elapsed() < self.limit
        return self.elapsed() + self.forecast(cost) <= self.limit

    def learn(self, cost: float, seconds: float) -> None:
        self.run_seconds += seconds
        self.run_cost += cost
        self.count_call(seconds)

    def learn_journaled(self, cost: float, seconds: float) -> None:
        """A call an earlier run made: its seconds count for the campaign and, until this
        run has measured its own, for the speed."""
        if seconds > 0.0:
            self.journal_seconds += seconds
            self.journal_cost += cost
        self.count_call(seconds)
