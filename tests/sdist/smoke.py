"""A smoke run of an installed _ferrosim, as `mpirun -n 2 python -m mpi4py smoke.py` (through
mpi4py, so that a failed check on one process ends the job instead of leaving the other
waiting): a lattice, a run, and a sweep shared by the two processes with snapshots written. Process 0 prints what the runs gave, one
line each, so that two installs can be compared line for line."""

import shutil
import sysconfig
import tempfile
from pathlib import Path

from mpi4py import MPI  # initialises MPI; the module never does

import _ferrosim

comm = MPI.COMM_WORLD
assert comm.size == 2, "run under mpirun -n 2"

# The module and its stub package come from this interpreter's environment.
site = Path(sysconfig.get_paths()["platlib"])
assert Path(_ferrosim.__file__).parent == site, _ferrosim.__file__
assert (site / "_ferrosim-stubs" / "__init__.pyi").is_file()

L = 8
model = _ferrosim.Ising2D(L, seed=5)
assert model.compute_energy() == -2.0 * L * L  # a new lattice has all spins up
model.initialize_spins()
model.do_step_wolff(2.269, 50, 1)
spins = model.get_configuration()
bonds = sum(
    spins[y * L + x] * (spins[y * L + (x + 1) % L] + spins[((y + 1) % L) * L + x])
    for y in range(L)
    for x in range(L)
)
assert set(spins) <= {-1, 1} and model.compute_energy() == -bonds
lattice_line = f"lattice {model.compute_energy()!r} {model.magnetization()!r}"

# Three temperatures on two processes: process 0 takes the first two, process 1 the last.
temps = [1.8, 2.269, 3.0]
mine = temps[:2] if comm.rank == 0 else temps[2:]
scratch = tempfile.mkdtemp(prefix="ferrosim_smoke_")  # one of its own on each process
records = _ferrosim.run_parallel_metropolis(
    temps,
    L=L,
    N_steps=40,
    equ_N=1000,
    snapshot_interval=10,
    seed_base=11,
    output_dir=scratch,
    use_wolff=False,
    save_all_configs=True,
)
assert [r["T"] for r in records] == mine
# Whichever process ran a temperature wrote its files: together they hold each once.
written = [p.relative_to(scratch).as_posix() for p in Path(scratch).rglob("step_*.npy")]
written = sorted(name for part in comm.allgather(written) for name in part)
expected = [f"L_{L}/T_{t:.3f}/step_{s}.npy" for t in temps for s in (0, 10, 20, 30)]
assert written == sorted(expected), written
shutil.rmtree(scratch)

blocks = comm.gather(records, root=0)
if comm.rank == 0:
    print(lattice_line)
    for r in (r for block in blocks for r in block):
        # The correlation function goes through FFTW and may differ in its last bits.
        numbers = " ".join(repr(v) for k, v in r.items() if k != "correlation_function")
        print(f"record {numbers} {len(r['correlation_function'])}")
