"""The demonstration program: sweeps of the 2-D Ising model around T_c and their analysis.

Every MPI process runs the same program. For each lattice size and each run length of a
replica set, one collective sweep call simulates every temperature of that size once per
replica set (the temperature list repeated, so that every run has its own seed); process 0
gathers the records of all processes, writes them to records.json at once, and then
analyses them: pooled moments, finite-size scaling, tables and figures. A last sweep call
with one run per temperature saves spin configurations for the snapshot figure.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import traceback
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .options import (
    LENGTH_DIVISORS,
    UINT32,
    check_only,
    equilibration_attempts,
    parse_arguments,
    run_lengths,
    temperature_text,
    temperatures_for,
)

RECORDS_FILE = "records.json"


def say(rank: int, *parts: object) -> None:
    if rank == 0:
        print(*parts, flush=True)


def gather_records(
    comm: Any, local: Sequence[Mapping[str, Any]], temps: Sequence[float]
) -> list[dict[str, Any]] | None:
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


def run_sweeps(comm: Any, args: argparse.Namespace, scratch: str) -> list[dict[str, Any]]:
    """Every run of the demonstration; the records on process 0, an empty list elsewhere."""
    import _ferrosim

    rank = comm.Get_rank()
    wolff = args.algorithm == "wolff"
    records: list[dict[str, Any]] = []
    seed_offset = 0
    for L in args.sizes:
        temps_L = temperatures_for(L, args.temps, args.near_tc)
        equ = equilibration_attempts(L, args.equ_steps, args.algorithm) if not wolff else 0
        lengths = run_lengths(L, args.steps, args.algorithm)
        say(
            rank,
            f"L = {L}: {len(temps_L)} temperatures x {args.replicas} replica sets of "
            f"{'/'.join(map(str, lengths))} {'clusters' if wolff else 'sweeps'}"
            + ("" if wolff else f" after {equ // (L * L)} sweeps")
            + f", on {comm.Get_size()} process(es)",
        )
        started = time.perf_counter()
        # Run number g of a call is replica set g // len(temps_L) at temperature g mod len.
        temps = [t for _ in range(args.replicas) for t in temps_L]
        for length_index, steps in enumerate(lengths):
            seed_base = (args.seed + seed_offset) % UINT32
            seed_offset += len(temps)
            local = _ferrosim.run_parallel_metropolis(
                temps, L, steps, equ, steps, seed_base, scratch, wolff, False
            )
            gathered = gather_records(comm, local, temps)
            for g, record in enumerate(gathered or []):
                records.append(
                    record
                    | {
                        "replica_set": g // len(temps_L),
                        "length_index": length_index,
                        "steps": steps,
                        "seed": (seed_base + g) % UINT32,
                    }
                )
        say(rank, f"L = {L}: done in {time.perf_counter() - started:.1f} s")
    return records


def snapshot_file(folder: Path, L: int, t: float, step: int) -> Path:
    return folder / f"L_{L}" / f"T_{temperature_text(t)}" / f"step_{step}.npy"


def run_snapshots(comm: Any, args: argparse.Namespace, folder: Path) -> dict[float, Any] | None:
    """Saves configurations at the snapshot temperatures; process 0 loads the last ones."""
    import numpy as np

    import _ferrosim

    L = args.snapshot_size
    runs_before = sum(len(temperatures_for(s, args.temps, args.near_tc)) for s in args.sizes)
    seed_base = (args.seed + runs_before * args.replicas * len(LENGTH_DIVISORS)) % UINT32
    equ = args.equ_steps * L * L if args.algorithm == "metropolis" else 0
    say(
        comm.Get_rank(),
        f"snapshots: L = {L} at T = {', '.join(map(temperature_text, args.snapshot_temps))}",
    )
    _ferrosim.run_parallel_metropolis(
        args.snapshot_temps,
        L,
        args.snapshot_steps,
        equ,
        args.snapshot_interval,
        seed_base,
        str(folder),
        args.algorithm == "wolff",
        True,
    )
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


def parameters_of(args: argparse.Namespace, processes: int) -> dict[str, Any]:
    return {
        "profile": "precise" if args.precise else "quick" if args.quick else "default",
        "algorithm": args.algorithm,
        "sizes": args.sizes,
        "temps": args.temps,
        "near_tc": args.near_tc,
        "temperatures": {str(L): temperatures_for(L, args.temps, args.near_tc) for L in args.sizes},
        "replica_sets": args.replicas,
        "steps": args.steps,
        "run_lengths": {str(L): run_lengths(L, args.steps, args.algorithm) for L in args.sizes},
        "steps_unit": "clusters" if args.algorithm == "wolff" else "sweeps",
        "equ_sweeps": args.equ_steps if args.algorithm == "metropolis" else None,
        "seed": args.seed,
        "processes": processes,
        "omp_num_threads": os.environ.get("OMP_NUM_THREADS"),
        "snapshots": None
        if args.no_snapshots
        else {
            "size": args.snapshot_size,
            "temps": args.snapshot_temps,
            "steps": args.snapshot_steps,
            "interval": args.snapshot_interval,
        },
    }


def write_records(
    path: Path, parameters: Mapping[str, Any], records: Sequence[Mapping[str, Any]]
) -> None:
    document = {"parameters": dict(parameters), "records": list(records)}
    text = json.dumps(document, indent=1)
    path.write_text(text + "\n")


def simulate(args: argparse.Namespace, comm: Any) -> tuple[dict[str, Any], list[Any]] | None:
    """Runs every sweep; on process 0 writes records.json and returns its content."""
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
    if rank != 0:
        return None
    parameters = parameters_of(args, comm.Get_size())
    parameters["simulation_seconds"] = round(time.perf_counter() - started, 2)
    write_records(out / RECORDS_FILE, parameters, records)
    return parameters, records


def run(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    if args.reanalyse:
        document = json.loads((args.output / RECORDS_FILE).read_text())
        from .report import analyse_and_report

        parameters = document["parameters"]
        return analyse_and_report(
            parameters,
            document["records"],
            None,
            args.output,
            started,
            float(parameters["simulation_seconds"]),
            figures=not args.no_figures,
        )

    from mpi4py import MPI  # initialises MPI (thread level "multiple") before the sweeps

    comm = MPI.COMM_WORLD
    try:
        simulated = simulate(args, comm)
        snapshots = (
            None if args.no_snapshots else run_snapshots(comm, args, args.output / "snapshots")
        )
        if simulated is None:
            return 0
        from .report import analyse_and_report

        parameters, records = simulated
        return analyse_and_report(
            parameters, records, snapshots, args.output, started, figures=not args.no_figures
        )
    except Exception:
        if comm.Get_size() == 1:
            raise
        # Other processes may wait in a collective call for this one: end the whole job.
        traceback.print_exc()
        sys.stderr.flush()
        comm.Abort(1)
        return 1


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    if "--check-options" in arguments:
        return check_only([a for a in arguments if a != "--check-options"])
    args = parse_arguments(arguments)
    if args.threads is not None:
        os.environ["OMP_NUM_THREADS"] = str(args.threads)  # read when the module loads
    return run(args)
