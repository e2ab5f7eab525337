"""The campaign's two kinds of collective sweep call, made through the module's typed
signature with every argument by keyword, each with its checkpoint folder."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from .journal import RESTART, JournalError
from .plan import Call
from .signals import signals_raise_in_sweep

if TYPE_CHECKING:
    from _ferrosim import _TemperatureRecord

#: What the sweep's snapshot_interval gets in a call that saves no configuration: any
#: positive value, which the module checks but does not use there.
UNUSED_SNAPSHOT_INTERVAL = 1


@dataclass(frozen=True)
class Checkpoints:
    """Where a call keeps its checkpoints, and the wall time between two states."""

    folder: Path
    seconds: float


@contextmanager
def in_sweep(checkpoints: Checkpoints) -> Iterator[None]:
    """A signal raises inside (the module then stops the sweep on every process, after its
    running temperatures have written their states).

    The module refuses, on every process before any work, a checkpoint folder made by a
    sweep of other settings: the call's folder then holds another campaign's work, which
    --restart clears. The campaign checks every other argument itself, so that is the one
    ValueError a call gives."""
    try:
        with signals_raise_in_sweep():
            yield
    except ValueError as error:
        raise JournalError(
            f"the checkpoint folder {checkpoints.folder} was left by another campaign "
            f"({error}): {RESTART}"
        ) from None


def averaged_sweep(call: Call, scratch: str, checkpoints: Checkpoints) -> list[_TemperatureRecord]:
    """One call of the plan: this process's block of its records. The averaged runs save no
    configuration; the sweep's lattice folders go to ``scratch``."""
    import _ferrosim

    with in_sweep(checkpoints):
        return _ferrosim.run_parallel_metropolis(
            temps=call.temps,
            L=call.L,
            # Checked by the module but not used: each run makes its own steps.
            N_steps=max(call.steps),
            equ_N=call.equ_attempts,
            snapshot_interval=UNUSED_SNAPSHOT_INTERVAL,
            seed_base=call.seed_base,
            output_dir=scratch,
            use_wolff=call.algorithm == "wolff",
            save_all_configs=False,
            wolff_equ_sweeps=call.wolff_equ_sweeps,
            checkpoint_dir=checkpoints.folder,
            checkpoint_seconds=checkpoints.seconds,
            N_steps_per_temperature=call.steps,
        )


def snapshot_sweep(
    temps: list[float],
    L: int,
    steps: int,
    equ_attempts: int,
    interval: int,
    seed_base: int,
    folder: str,
    algorithm: str,
    wolff_equ_sweeps: int | None,
    checkpoints: Checkpoints,
) -> None:
    """The snapshot call: one run per temperature, saving a configuration every
    ``interval`` steps under ``folder``."""
    import _ferrosim

    with in_sweep(checkpoints):
        _ferrosim.run_parallel_metropolis(
            temps=temps,
            L=L,
            N_steps=steps,
            equ_N=equ_attempts,
            snapshot_interval=interval,
            seed_base=seed_base,
            output_dir=folder,
            use_wolff=algorithm == "wolff",
            save_all_configs=True,
            wolff_equ_sweeps=wolff_equ_sweeps,
            checkpoint_dir=checkpoints.folder,
            checkpoint_seconds=checkpoints.seconds,
        )
