"""Type information for the _ferrosim extension module."""

import os
from collections.abc import Iterable, Sequence
from typing import Literal, SupportsFloat, SupportsIndex, TypedDict

# Where the module wants an int it takes int, bool and any object with __index__ (NumPy's
# integers among them), and refuses a float; the signatures in the docstrings say int.
_Int = SupportsIndex
_Float = SupportsFloat | SupportsIndex

class _TemperatureRecord(TypedDict):
    """One result dict of run_parallel_metropolis or Ising2D.results() (a plain dict at run
    time)."""

    T: float
    L: int
    mean_mag: float
    mean_ene: float
    binder: float
    susceptibility: float
    specific_heat: float
    correlation_length: float
    correlation_function: list[float]

class _RunMoments(TypedDict):
    """The raw means of Ising2D.moments() (a plain dict at run time)."""

    mean_abs_m: float
    mean_m2: float
    mean_m4: float
    mean_E: float
    mean_E2: float
    mean_E4: float
    N_steps: int

class SweepInterrupted(RuntimeError):
    """run_parallel_metropolis stopped: this process or another was interrupted."""

class Ising2D:
    """An L x L periodic Ising lattice with its own random stream."""

    def __init__(self, L: _Int, seed: _Int = 12345) -> None: ...
    def initialize_spins(self) -> None: ...
    def compute_neighbors(self) -> None: ...
    def compute_energy(self) -> float: ...
    def magnetization(self) -> float: ...
    def do_step_metropolis(
        self, T: _Float, N_steps: _Int, equ_N: _Int, snapshot_interval: _Int, /
    ) -> None: ...
    def do_step_wolff(
        self,
        T: _Float,
        N_steps: _Int,
        snapshot_interval: _Int,
        /,
        *,
        wolff_equ_sweeps: _Float | None = None,
    ) -> None: ...
    def get_configuration(self) -> list[int]: ...
    def results(self) -> _TemperatureRecord: ...
    def moments(self) -> _RunMoments: ...
    def save_state(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    @staticmethod
    def load_state(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Ising2D: ...

def run_parallel_metropolis(
    temps: Iterable[_Float],
    L: _Int,
    N_steps: _Int,
    equ_N: _Int,
    snapshot_interval: _Int,
    seed_base: _Int,
    output_dir: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    use_wolff: bool | None,
    save_all_configs: bool | None,
    *,
    wolff_equ_sweeps: _Float | None = None,
    schedule: Literal["queue", "static"] = "queue",
    checkpoint_dir: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    checkpoint_seconds: _Float = 60.0,
    N_steps_per_temperature: Sequence[_Int] | None = None,
) -> list[_TemperatureRecord]: ...
