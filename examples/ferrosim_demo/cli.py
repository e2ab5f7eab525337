"""The demonstration program: a temperature sweep of the 2-D Ising model around T_c.

Every MPI process runs the same program. For each lattice size one collective sweep call
simulates every temperature several times (the list of temperatures repeated once per
replica, so that each replica has its own seed); process 0 gathers the records of all
processes, averages the replicas and writes the table, the full results and the figures.
A second sweep call with one replica per temperature saves spin configurations for the
snapshot figure.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import math
import os
import shutil
import sys
import tempfile
import time
import traceback
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from mpi4py import MPI  # initialises MPI (thread level "multiple") before the sweeps

import numpy as np

from . import exact
from .analysis import Crossing, average_replicas, estimate_tc
from .output import write_csv, write_json

UINT32 = 1 << 32


def default_temperatures() -> list[float]:
    """Coarse steps away from T_c, fine ones where the Binder cumulants cross."""
    coarse_low = [1.5 + 0.1 * i for i in range(6)]  # 1.5 .. 2.0
    fine = [2.1 + 0.025 * i for i in range(16)]  # 2.1 .. 2.475
    coarse_high = [2.5 + 0.1 * i for i in range(11)]  # 2.5 .. 3.5
    return [round(t, 4) for t in coarse_low + fine + coarse_high]


#: Defaults of the demonstration, and of the small fast run selected by --quick.
PROFILES: dict[str, dict[str, Any]] = {
    "demo": {
        "sizes": [8, 16, 32],
        "temps": default_temperatures(),
        "replicas": 12,
        "steps": 20000,
        "snapshot_size": 64,
        "snapshot_steps": 1000,
        "snapshot_interval": 250,
    },
    "quick": {
        "sizes": [8, 16],
        "temps": [round(1.8 + 0.1 * i, 4) for i in range(11)],  # 1.8 .. 2.8
        "replicas": 4,
        "steps": 1000,
        "snapshot_size": 16,
        "snapshot_steps": 100,
        "snapshot_interval": 50,
    },
}

SNAPSHOT_TEMPS = [1.8, round(exact.TC, 3), 3.0]


def _profile_default(name: str) -> str:
    def text(value: Any) -> str:
        if isinstance(value, list) and len(value) > 6:
            return f"{len(value)} values from {min(value)} to {max(value)}"
        return " ".join(map(str, value)) if isinstance(value, list) else str(value)

    return f"default {text(PROFILES['demo'][name])}; with --quick {text(PROFILES['quick'][name])}"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="demo.py",
        description=(
            "Sweep the 2-D Ising model around its critical temperature with _ferrosim, "
            "average independent replicas, estimate T_c from the crossing of the Binder "
            "cumulants of the two largest lattices, and write a table, the full results and "
            "figures into one folder. Run it under mpirun to share the work between "
            "processes (mpirun -n 2 python examples/demo.py); each process also runs OpenMP "
            "threads (OMP_NUM_THREADS or --threads). Without options it runs the full "
            "demonstration."
        ),
        epilog=(
            "Output folder: results.csv (one row per L and T: every observable and its "
            "standard error over the replicas), results.json (parameters, averages with "
            "correlation functions, T_c estimate, every replica record), summary.txt (the T_c "
            "estimate), PNG figures (magnetization, energy, specific_heat, susceptibility, "
            "binder, correlation_length, observables, correlation_function, snapshots) and "
            "snapshots/L_<L>/T_<T>/step_<i>.npy (saved configurations, NumPy int32 L x L)."
        ),
    )
    add = parser.add_argument
    add("--sizes", "-L", type=int, nargs="+", metavar="L",
        help=f"lattice sides ({_profile_default('sizes')})")
    add("--temps", "-T", type=float, nargs="+", metavar="T",
        help=f"temperatures, finer near T_c ({_profile_default('temps')})")
    add("--replicas", "-r", type=int, metavar="R",
        help=f"independent runs per size and temperature ({_profile_default('replicas')})")
    add("--steps", "-n", type=int, metavar="N",
        help="measurement steps per run: Wolff clusters, or Metropolis sweeps "
             f"({_profile_default('steps')})")
    add("--equ-steps", type=int, default=1000, metavar="N",
        help="equilibration sweeps of a Metropolis run; Wolff runs equilibrate by "
             "themselves (default 1000)")
    add("--algorithm", "-a", choices=("wolff", "metropolis"), default="wolff",
        help="update algorithm (default wolff)")
    add("--seed", "-s", type=int, default=2026,
        help="base seed: run number g of the whole demonstration, counted over all sizes, "
             "replicas and temperatures, gets seed + g modulo 2^32 (default 2026)")
    add("--output", "-o", type=Path, default=Path("demo_output"), metavar="DIR",
        help="output folder, created if missing (default demo_output)")
    add("--snapshot-size", type=int, metavar="L",
        help=f"lattice side of the snapshot runs ({_profile_default('snapshot_size')})")
    add("--snapshot-temps", type=float, nargs="+", metavar="T", default=SNAPSHOT_TEMPS,
        help="temperatures of the snapshot runs, one run each; their three-decimal texts "
             f"must differ (default {' '.join(map(str, SNAPSHOT_TEMPS))})")
    add("--snapshot-steps", type=int, metavar="N",
        help=f"measurement steps of a snapshot run ({_profile_default('snapshot_steps')})")
    add("--snapshot-interval", type=int, metavar="N",
        help="measurement steps between saved configurations "
             f"({_profile_default('snapshot_interval')})")
    add("--no-snapshots", action="store_true", help="skip the snapshot runs and their figure")
    add("--threads", type=int, metavar="N",
        help="OpenMP threads per process (sets OMP_NUM_THREADS; default: as the environment)")
    add("--quick", action="store_true",
        help="a small fast run, for tests: the smaller defaults named above")
    return parser


def parse_arguments(argv: Sequence[str] | None, rank: int) -> argparse.Namespace:
    """Parses and checks the options; only process 0 prints help and error messages."""
    parser = build_parser()
    sink = io.StringIO()
    quiet = rank != 0
    with contextlib.redirect_stdout(sink) if quiet else contextlib.nullcontext():
        with contextlib.redirect_stderr(sink) if quiet else contextlib.nullcontext():
            args = parser.parse_args(argv)
            profile = PROFILES["quick" if args.quick else "demo"]
            for name, value in profile.items():
                if getattr(args, name) is None:
                    setattr(args, name, value)
            problems = check_arguments(args)
            if problems:
                parser.error("; ".join(problems))
    return args


def temperature_text(t: float) -> str:
    """The three-decimal text of a temperature directory, as the sweep writes it."""
    return f"{t:.3f}"


def check_arguments(args: argparse.Namespace) -> list[str]:
    problems = []
    if any(L < 2 for L in args.sizes) or len(set(args.sizes)) != len(args.sizes):
        problems.append("--sizes must be distinct and at least 2")
    if any(not (math.isfinite(t) and t > 0) for t in args.temps):
        problems.append("--temps must be positive")
    for name in ("replicas", "steps", "snapshot_steps", "snapshot_interval", "snapshot_size"):
        if getattr(args, name) < 1:
            problems.append(f"--{name.replace('_', '-')} must be at least 1")
    if args.snapshot_size < 2:
        problems.append("--snapshot-size must be at least 2")
    if args.equ_steps < 0:
        problems.append("--equ-steps must not be negative")
    if args.threads is not None and args.threads < 1:
        problems.append("--threads must be at least 1")
    if any(not (math.isfinite(t) and t > 0) for t in args.snapshot_temps):
        problems.append("--snapshot-temps must be positive")
    texts = [temperature_text(t) for t in args.snapshot_temps]
    if len(set(texts)) != len(texts):
        problems.append("--snapshot-temps must differ in their first three decimals")
    return problems


def say(comm: MPI.Intracomm, *parts: object) -> None:
    if comm.Get_rank() == 0:
        print(*parts, flush=True)


def gather_records(comm: MPI.Intracomm, local: Sequence[Mapping[str, Any]],
                   temps: Sequence[float]) -> list[dict[str, Any]] | None:
    """The records of all processes on process 0, in the order of ``temps``; None elsewhere.

    The sweep gives each process a contiguous block of the list in rank order, so joining
    the gathered lists in rank order restores the order of ``temps``.
    """
    parts = comm.gather([dict(record) for record in local], root=0)
    if parts is None:
        return None
    records: list[dict[str, Any]] = [record for part in parts for record in part]
    if len(records) != len(temps) or any(r["T"] != t for r, t in zip(records, temps)):
        raise RuntimeError("the gathered records do not match the temperatures of the sweep")
    return records


def run_sweeps(comm: MPI.Intracomm, args: argparse.Namespace, scratch: str
               ) -> list[dict[str, Any]] | None:
    import _ferrosim

    runs_per_size = len(args.temps) * args.replicas
    # Replica r of temperature i is run number r * len(temps) + i of its sweep call.
    temps = [t for _ in range(args.replicas) for t in args.temps]
    replica = [r for r in range(args.replicas) for _ in args.temps]
    records: list[dict[str, Any]] = []
    for j, L in enumerate(args.sizes):
        seed_base = (args.seed + j * runs_per_size) % UINT32
        say(comm, f"L = {L}: {len(args.temps)} temperatures x {args.replicas} replicas "
                  f"= {runs_per_size} runs on {comm.Get_size()} process(es)")
        started = time.perf_counter()
        local = _ferrosim.run_parallel_metropolis(
            temps, L, args.steps, args.equ_steps, args.steps, seed_base, scratch,
            args.algorithm == "wolff", False)
        gathered = gather_records(comm, local, temps)
        say(comm, f"L = {L}: done in {time.perf_counter() - started:.1f} s")
        if gathered is not None:
            for g, record in enumerate(gathered):
                records.append(record | {"replica": replica[g], "seed": (seed_base + g) % UINT32})
    return records if comm.Get_rank() == 0 else None


def snapshot_file(folder: Path, L: int, t: float, step: int) -> Path:
    return folder / f"L_{L}" / f"T_{temperature_text(t)}" / f"step_{step}.npy"


def run_snapshots(comm: MPI.Intracomm, args: argparse.Namespace, folder: Path
                  ) -> dict[float, np.ndarray] | None:
    """Saves configurations at the snapshot temperatures; process 0 loads the last ones."""
    import _ferrosim

    L = args.snapshot_size
    seed_base = (args.seed + len(args.sizes) * len(args.temps) * args.replicas) % UINT32
    say(comm, f"snapshots: L = {L} at T = {', '.join(map(temperature_text, args.snapshot_temps))}")
    _ferrosim.run_parallel_metropolis(
        args.snapshot_temps, L, args.snapshot_steps, args.equ_steps, args.snapshot_interval,
        seed_base, str(folder), args.algorithm == "wolff", True)
    comm.Barrier()  # every process has written its files
    if comm.Get_rank() != 0:
        return None
    last = (args.snapshot_steps - 1) // args.snapshot_interval * args.snapshot_interval
    snapshots = {}
    for t in args.snapshot_temps:
        spins = np.load(snapshot_file(folder, L, t, last))
        if spins.dtype != np.int32 or spins.shape != (L, L):
            raise RuntimeError(f"unexpected snapshot at T = {t}: {spins.dtype}, {spins.shape}")
        snapshots[t] = spins
    return snapshots


def describe_crossing(crossing: Crossing | None) -> str:
    if crossing is None:
        return "T_c estimate: the Binder cumulants of the two largest sizes do not cross"
    deviation = crossing.T - exact.TC
    sigmas = abs(deviation) / crossing.error if crossing.error > 0 else math.inf
    return (f"T_c from the Binder crossing of L = {crossing.L_small} and {crossing.L_large}: "
            f"{crossing.T:.4f} +- {crossing.error:.4f} "
            f"(exact {exact.TC:.5f}; difference {deviation:+.4f}, "
            f"{100 * deviation / exact.TC:+.2f} %, {sigmas:.1f} standard errors; the error is "
            f"statistical only, and crossings of finite lattices approach T_c as L grows)")


def run(args: argparse.Namespace, comm: MPI.Intracomm) -> int:
    rank = comm.Get_rank()
    started = time.perf_counter()
    out: Path = args.output
    scratch = ""
    if rank == 0:
        out.mkdir(parents=True, exist_ok=True)
        # The sweep always creates out_dir/L_<L>; the averaged runs save no configuration,
        # so their (empty) lattice directories go to a scratch folder.
        scratch = tempfile.mkdtemp(prefix="ferrosim-demo-")
    scratch = comm.bcast(scratch, root=0)
    try:
        records = run_sweeps(comm, args, scratch)
    finally:
        comm.Barrier()
        if rank == 0:
            shutil.rmtree(scratch, ignore_errors=True)
    snapshots = None if args.no_snapshots else run_snapshots(comm, args, out / "snapshots")
    if rank != 0 or records is None:
        return 0

    from . import plots  # matplotlib only on process 0

    points = average_replicas(records)
    crossing = estimate_tc(points)
    elapsed_runs = time.perf_counter() - started
    parameters = {
        "sizes": args.sizes,
        "temps": args.temps,
        "replicas": args.replicas,
        "steps": args.steps,
        "equ_steps": args.equ_steps,
        "algorithm": args.algorithm,
        "seed": args.seed,
        "processes": comm.Get_size(),
        "omp_num_threads": os.environ.get("OMP_NUM_THREADS"),
        "snapshots": None if args.no_snapshots else {
            "size": args.snapshot_size, "temps": args.snapshot_temps,
            "steps": args.snapshot_steps, "interval": args.snapshot_interval},
        "simulation_seconds": round(elapsed_runs, 2),
    }
    write_csv(points, out / "results.csv")
    write_json(out / "results.json", parameters, points, records, crossing, exact.TC)
    figures = plots.plot_observables(points, crossing, out)
    figures.append(plots.plot_correlation_functions(points, out))
    if snapshots is not None:
        figures.append(plots.plot_snapshots(snapshots, args.snapshot_size, out))
    summary = describe_crossing(crossing)
    (out / "summary.txt").write_text(summary + "\n")
    print(summary)
    print(f"wrote {out / 'results.csv'}, {out / 'results.json'}, {out / 'summary.txt'} and "
          f"{len(figures)} figures ({', '.join(f.name for f in figures)})"
          + ("" if snapshots is None else f"; configurations under {out / 'snapshots'}"))
    print(f"total time {time.perf_counter() - started:.1f} s")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    comm = MPI.COMM_WORLD
    args = parse_arguments(argv, comm.Get_rank())
    if args.threads is not None:
        os.environ["OMP_NUM_THREADS"] = str(args.threads)  # read when the module loads
    try:
        return run(args, comm)
    except Exception:
        if comm.Get_size() == 1:
            raise
        # Other processes may wait in a collective call for this one: end the whole job.
        traceback.print_exc()
        sys.stderr.flush()
        comm.Abort(1)
        return 1

