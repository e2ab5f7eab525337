"""Parallel scaling of one run_parallel_metropolis call.

Times a sweep of 32 equal-cost temperatures (32 copies of T = 2.269 on 64 x 64 lattices)
for Metropolis and for Wolff runs on three layouts: 1 process x 1 thread, 1 process x P
OpenMP threads, and P MPI processes x 1 thread, where P is the number of cores (at most 8).
Each layout is its own mpirun job; inside it the call alone is timed, between two barriers,
so that the launcher's start-up does not count.

    python bench/scaling.py                  # P from the machine
    python bench/scaling.py --processes 4    # or given
    python bench/scaling.py --repeat 5       # best of 5 per row (default 3)

Efficiency is T(1 x 1) / (P x T(layout)); "of ideal" divides it by what the block split
allows (32 temperatures over P workers: ceil(32 / P) of them on the busiest one).

A control row runs P independent single-process sweeps at the same time, each with the
busiest worker's share of temperatures and no MPI between them: the best the machine can do
with P cores busy. When the P x 1 layout matches it, any shortfall from the ideal is the
machine's (shared cores, other load, clock frequency with many cores busy), not the sweep's.

Two hosts (as root, where network namespaces can be made): 4 processes x 1 thread over two
hosts made by tests/multihost/two_hosts.sh (two network namespaces joined by TCP, half of
the processes on each, every message over the link), once with each progress counter: the
one-sided window, through Open MPI's osc ucx, and the counter's messages, which is what the
distribution's default one-sided settings give over TCP (osc rdma cannot make the window).
Efficiency as above, against the same 1 x 1 time. Both hosts share this machine's CPUs, so
with fewer than 4 CPUs the rows run 2 processes, one a host; with only one CPU they
oversubscribe it, and say so, since their efficiency then tells of the shared CPU, not the
link.

    python bench/scaling.py --only-two-hosts  # the 1 x 1 rows and the two-host rows alone

Spread temperatures inside one process: 16 temperatures from T = 1.8 to 3.0 on 128 x 128
lattices, whose costs differ (Wolff clusters cover most of the lattice below T_c and a few
spins above it), on 1 thread and on 4 threads of one process, each pinned with taskset to
CPUs of their own (the first four of the process's CPUs, or --cpus). Efficiency is
T(1 thread) / (4 x T(4 threads)); the target is 0.9 on a quiet machine.

    python bench/scaling.py --only-spread     # these rows alone
    python bench/scaling.py --only-spread --cpus 4-7

The queue (the default schedule) against the fixed blocks (schedule="static"): the fixed
cost of one call on 4 processes x 1 thread of one host, with the window counter and with
the message counter (osc sm alone, which cannot make the window), timed over 300 calls of
one tiny temperature per process; and the 16 spread Wolff temperatures above on 4
processes x 1 thread and 2 x 2, the job pinned to four CPUs, against one process x 1 thread
on them.

    python bench/scaling.py --only-queue      # these rows alone
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

TEMPERATURES = 32
L = 64
T = 2.269
SETTINGS = {
    # Metropolis: measurement sweeps, and 100 sweeps of equilibration (in single attempts).
    "metropolis": dict(N_steps=1000, equ_N=100 * L * L, use_wolff=False),
    # Wolff: measurement clusters (equilibration is the run's own 200 clusters).
    "wolff": dict(N_steps=1200, equ_N=0, use_wolff=True),
}


SPREAD_L = 128
SPREAD_TEMPERATURES = [1.8 + 0.08 * i for i in range(16)]
SPREAD_THREADS = 4
SPREAD_SETTINGS = {
    "metropolis": dict(N_steps=400, equ_N=20 * SPREAD_L * SPREAD_L, use_wolff=False),
    # Equilibrated as docs/api.md advises at L = 128: without it the runs below T_c are
    # still ordering while they measure, and their cost varies from seed to seed.
    "wolff": dict(N_steps=1000, equ_N=0, use_wolff=True, wolff_equ_sweeps=30),
}


def worker(algorithm, temperatures, spread=False, schedule="queue"):
    from mpi4py import MPI

    import _ferrosim

    comm = MPI.COMM_WORLD
    out = tempfile.mkdtemp(prefix="ferrosim-bench-") if comm.rank == 0 else None
    out = comm.bcast(out)
    args = dict(
        snapshot_interval=1,
        seed_base=1,
        output_dir=out,
        save_all_configs=False,
        L=SPREAD_L if spread else L,
        schedule=schedule,
        **(SPREAD_SETTINGS if spread else SETTINGS)[algorithm],
    )
    temps = SPREAD_TEMPERATURES if spread else [T] * temperatures
    # Start the OpenMP thread pool outside the timed call.
    _ferrosim.run_parallel_metropolis([T] * len(temps), **dict(args, N_steps=1, equ_N=0))
    comm.Barrier()
    start = MPI.Wtime()
    records = _ferrosim.run_parallel_metropolis(temps, **args)
    elapsed = MPI.Wtime() - start
    slowest = comm.reduce(elapsed, op=MPI.MAX)
    counts = comm.gather(len(records))
    if comm.rank == 0:
        shutil.rmtree(out, ignore_errors=True)
        print("RESULT " + json.dumps({"seconds": slowest, "blocks": counts}), flush=True)


def fixed_cost_worker(schedule, calls):
    """Times `calls` sweeps of one tiny temperature per process (L = 4, no step), each
    between two barriers: what a call costs beyond its work. Prints the median and the 90th
    percentile of the slowest process's time per call."""
    from mpi4py import MPI

    import _ferrosim

    comm = MPI.COMM_WORLD
    out = tempfile.mkdtemp(prefix="ferrosim-bench-") if comm.rank == 0 else None
    out = comm.bcast(out)
    temps = [2.0] * comm.size
    args = dict(
        L=4,
        N_steps=0,
        equ_N=0,
        snapshot_interval=1,
        seed_base=1,
        output_dir=out,
        use_wolff=False,
        save_all_configs=False,
        schedule=schedule,
    )
    # The first call makes the window or channel and the thread pool.
    _ferrosim.run_parallel_metropolis(temps, **args)
    seconds = []
    for _ in range(calls):
        comm.Barrier()
        start = MPI.Wtime()
        _ferrosim.run_parallel_metropolis(temps, **args)
        seconds.append(comm.reduce(MPI.Wtime() - start, op=MPI.MAX))
    if comm.rank == 0:
        shutil.rmtree(out, ignore_errors=True)
        seconds.sort()
        result = {"median": seconds[len(seconds) // 2], "p90": seconds[len(seconds) * 9 // 10]}
        print("RESULT " + json.dumps(result), flush=True)


def parse_result(command, stdout, stderr):
    for line in stdout.splitlines():
        if "RESULT " in line:
            return json.loads(line.split("RESULT ", 1)[1])
    raise RuntimeError(f"no result from {' '.join(command)}:\n{stdout}\n{stderr}")


def run_layout(algorithm, processes, threads, launch=("mpirun",), mpirun_options=()):
    env = dict(
        os.environ,
        OMP_NUM_THREADS=str(threads),
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
    )
    # --bind-to none: mpirun would otherwise pin a single process, and its threads, to one core.
    command = [
        *launch,
        "--oversubscribe",
        "--bind-to",
        "none",
        "-n",
        str(processes),
        *mpirun_options,
        "-x",
        f"OMP_NUM_THREADS={threads}",
        sys.executable,
        os.path.abspath(__file__),
        "--worker",
        algorithm,
    ]
    proc = subprocess.run(command, env=env, capture_output=True, text=True, timeout=1800)
    return parse_result(command, proc.stdout, proc.stderr)["seconds"]


QUEUE_PROCESSES = 4
FIXED_COST_CALLS = 300
# The progress counter's two roads on one host: the window, and the messages that Open MPI
# takes when its one-sided components cannot make the window (osc sm alone).
ONE_HOST_COUNTERS = {"window": {}, "messages": {"OMPI_MCA_osc": "sm"}}


def run_job(worker_args, processes, threads, env=(), prefix=()):
    environment = dict(
        os.environ,
        OMP_NUM_THREADS=str(threads),
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        **dict(env),
    )
    command = [*prefix, "mpirun", "--oversubscribe", "--bind-to", "none", "-n", str(processes)]
    command += ["-x", f"OMP_NUM_THREADS={threads}"]
    for name in dict(env):
        command += ["-x", name]
    command += [sys.executable, os.path.abspath(__file__), *worker_args]
    proc = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=1800)
    return parse_result(command, proc.stdout, proc.stderr)


def print_queue_rows(options):
    """The per-call fixed cost of each schedule on one host with each counter, and the
    spread Wolff temperatures on 4 x 1 and 2 x 2 with each schedule."""
    P = QUEUE_PROCESSES
    print(f"fixed cost per call: {P} processes x 1 thread, one temperature each, L = 4, no step;")
    print(f"  the slowest process's time between two barriers, of {FIXED_COST_CALLS} calls")
    print(f"{'counter':<10} {'schedule':<9} {'median':>9} {'90th pct':>9}")
    for counter, env in ONE_HOST_COUNTERS.items():
        for schedule in ("queue", "static"):
            best = {"median": math.inf, "p90": math.inf}
            for _ in range(options.repeat):
                worker_args = ["--fixed-cost", "--schedule", schedule]
                result = run_job(worker_args, P, 1, env=env.items())
                best = {k: min(best[k], result[k]) for k in best}
            print(
                f"{counter:<10} {schedule:<9} {best['median'] * 1e3:7.2f}ms "
                f"{best['p90'] * 1e3:7.2f}ms",
                flush=True,
            )
    print()
    cpus = (parse_cpus(options.cpus) if options.cpus else sorted(os.sched_getaffinity(0)))[:P]
    if len(cpus) < P:
        print(f"spread Wolff temperatures on processes: skipped, fewer than {P} CPUs")
        return
    pin = ["taskset", "-c", ",".join(map(str, cpus))]
    low, high = SPREAD_TEMPERATURES[0], SPREAD_TEMPERATURES[-1]
    print(
        f"spread Wolff temperatures: {len(SPREAD_TEMPERATURES)} from T = {low:.1f} to "
        f"{high:.1f}, L = {SPREAD_L}, in list order; the job on CPUs {','.join(map(str, cpus))}"
    )
    print(f"  of ideal = T(1 x 1) / ({P} x T(layout)), best of {options.repeat}")
    spread = ["--worker", "wolff", "--spread"]
    rows = [("1 process x 1 thread", 1, 1, "static")]
    for processes, threads in ((P, 1), (P // 2, 2)):
        for schedule in ("queue", "static"):
            label = f"{processes} processes x {threads} thread" + ("s" if threads > 1 else "")
            rows.append((label, processes, threads, schedule))
    best = [math.inf] * len(rows)
    # Rounds over all rows, so that a change of the machine's load hits every row alike.
    for _ in range(options.repeat):
        for i, (_, processes, threads, schedule) in enumerate(rows):
            worker_args = spread + ["--schedule", schedule]
            seconds = run_job(worker_args, processes, threads, prefix=pin)["seconds"]
            best[i] = min(best[i], seconds)
    # The machine's own slowdown with P of these CPUs busy: P independent one-process runs
    # of the whole list at once, one per CPU, against the same run alone.
    together = math.inf
    for _ in range(options.repeat):
        together = min(together, run_spread_together("wolff", cpus))
    machine = best[0] / together
    print(f"{rows[0][0]:<24} {rows[0][3]:<9} {best[0]:9.2f}s")
    print(
        f"{P} such runs at once, one per CPU: {together:.2f}s each at most; the machine's "
        f"own efficiency with {P} CPUs busy {machine:.1%}"
    )
    print(f"{'layout':<24} {'schedule':<9} {'wall time':>10} {'of ideal':>9} {'of machine':>11}")
    for (label, _, _, schedule), seconds in zip(rows[1:], best[1:]):
        of_ideal = best[0] / (P * seconds)
        print(
            f"{label:<24} {schedule:<9} {seconds:9.2f}s {of_ideal:8.1%} {of_ideal / machine:10.1%}",
            flush=True,
        )
    print()


def run_spread_together(algorithm, cpus):
    """The slowest of one-thread runs of the spread list started together, one per CPU."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    commands = [
        ["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__)]
        + ["--worker", algorithm, "--spread"]
        for cpu in cpus
    ]
    jobs = [
        subprocess.Popen(c, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for c in commands
    ]
    seconds = []
    for command, job in zip(commands, jobs):
        stdout, stderr = job.communicate(timeout=1800)
        seconds.append(parse_result(command, stdout, stderr)["seconds"])
    return max(seconds)


def run_control(algorithm, processes, temperatures):
    """The slowest of `processes` independent one-thread sweeps started together."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    command = [
        sys.executable,
        os.path.abspath(__file__),
        "--worker",
        algorithm,
        "--temperatures",
        str(temperatures),
    ]
    jobs = [
        subprocess.Popen(
            command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        for _ in range(processes)
    ]
    seconds = []
    for job in jobs:
        stdout, stderr = job.communicate(timeout=1800)
        seconds.append(parse_result(command, stdout, stderr)["seconds"])
    return max(seconds)


def run_spread(algorithm, threads, cpus):
    """One process of `threads` threads on the spread temperatures, pinned to `cpus`."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable]
    command += [os.path.abspath(__file__), "--worker", algorithm, "--spread"]
    proc = subprocess.run(command, env=env, capture_output=True, text=True, timeout=1800)
    return parse_result(command, proc.stdout, proc.stderr)["seconds"]


def parse_cpus(text):
    """The CPUs of a list as taskset -c takes it: 4-7 or 0,2,4-5."""
    cpus = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return cpus


def print_spread_rows(options):
    cpus = parse_cpus(options.cpus) if options.cpus else sorted(os.sched_getaffinity(0))
    cpus = cpus[:SPREAD_THREADS]
    if len(cpus) < SPREAD_THREADS:
        print(f"spread temperatures: skipped, fewer than {SPREAD_THREADS} CPUs")
        return
    low, high = SPREAD_TEMPERATURES[0], SPREAD_TEMPERATURES[-1]
    print(
        f"spread temperatures: {len(SPREAD_TEMPERATURES)} from T = {low:.1f} to {high:.1f}, "
        f"L = {SPREAD_L}; one process pinned to CPUs {','.join(map(str, cpus))}"
    )
    print(f"{'run':<11} {'layout':<38} {'wall time':>10} {'speed-up':>9} {'efficiency':>11}")
    for algorithm in SPREAD_SETTINGS:
        best = [math.inf, math.inf]
        for _ in range(options.repeat):
            best[0] = min(best[0], run_spread(algorithm, 1, cpus[:1]))
            best[1] = min(best[1], run_spread(algorithm, SPREAD_THREADS, cpus))
        speedup = best[0] / best[1]
        print(f"{algorithm:<11} {'1 process x 1 thread':<38} {best[0]:9.2f}s {1.0:9.2f}")
        print(
            f"{algorithm:<11} {f'1 process x {SPREAD_THREADS} threads':<38} {best[1]:9.2f}s "
            f"{speedup:9.2f} {speedup / SPREAD_THREADS:10.1%}",
            flush=True,
        )
    print()


TWO_HOSTS = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "multihost", "two_hosts.sh"
)
TWO_HOST_PROCESSES = 4


def two_host_processes(cpus):
    """As many processes as CPUs, up to TWO_HOST_PROCESSES, the same number on each host."""
    return max(2, min(TWO_HOST_PROCESSES, cpus - cpus % 2))


# mpirun options that choose each progress counter on the two hosts.
COUNTERS = {"window": ["--mca", "osc", "ucx"], "messages": []}


def two_host_label(P, counter):
    return f"2 hosts x {P // 2} proc{'s' if P > 2 else ''}, {counter} counter"


def two_host_rows(bases, repeat, P):
    """Runs inside two_hosts.sh, which names the hosts in the environment; prints one row
    per algorithm and counter, and the messages counter's efficiency against the window's."""
    launch = os.environ["FERROSIM_TWO_HOSTS_LAUNCH"].split() + ["mpirun"]
    hosts = [
        "--hostfile",
        os.environ["FERROSIM_TWO_HOSTS_HOSTFILE"],
        "--map-by",
        "node",
        "--mca",
        "plm_rsh_agent",
        os.environ["FERROSIM_TWO_HOSTS_AGENT"],
        "--mca",
        "btl",
        "tcp,self",
    ]
    ideal = TEMPERATURES / (P * math.ceil(TEMPERATURES / P))
    # The same processes on one host (shared memory, window counter) tell what the link costs.
    layouts = {f"1 host x {P} procs, window counter": ((), ())}
    for counter, options in COUNTERS.items():
        layouts[two_host_label(P, counter)] = (launch, hosts + options)
    for algorithm in SETTINGS:
        best = {label: math.inf for label in layouts}
        for _ in range(repeat):
            for label, (prefix, options) in layouts.items():
                seconds = run_layout(algorithm, P, 1, prefix or ("mpirun",), options)
                best[label] = min(best[label], seconds)
        efficiency = {}
        for label, seconds in best.items():
            speedup = bases[algorithm] / seconds
            efficiency[label] = speedup / P
            print(
                f"{algorithm:<11} {label:<38} {seconds:9.2f}s {speedup:9.2f} "
                f"{efficiency[label]:10.1%} {efficiency[label] / ideal:8.1%}",
                flush=True,
            )
        efficiency = {counter: efficiency[two_host_label(P, counter)] for counter in COUNTERS}
        relative = efficiency["messages"] / efficiency["window"] - 1
        print(
            f"{'':<11} messages counter's efficiency against the window's: {relative:+.1%}"
            f" (best of {repeat})",
            flush=True,
        )


def print_two_host_rows(bases, repeat):
    """The two-host rows, in a run of two_hosts.sh (which prints why when it cannot make the
    hosts)."""
    cpus = len(os.sched_getaffinity(0))
    P = two_host_processes(cpus)
    command = [
        "bash",
        TWO_HOSTS,
        sys.executable,
        os.path.abspath(__file__),
        "--two-host-rows",
        json.dumps(bases),
        "--repeat",
        str(repeat),
        "--processes",
        str(P),
    ]
    print(
        f"two hosts: {P} processes x 1 thread over TCP (--mca btl tcp,self), {P // 2} a host,"
        f" on {cpus} CPU{'s' if cpus > 1 else ''}",
        flush=True,
    )
    if P > cpus:
        print(
            f"OVERSUBSCRIBED: {P} processes on {cpus} CPU{'s' if cpus > 1 else ''}; the"
            " efficiency of these rows is that of processes sharing a CPU, not the link's",
            flush=True,
        )
    subprocess.run(command, check=True, timeout=3600)


def describe_machine():
    cores = set()
    model = "unknown CPU"
    try:
        physical = core = None
        for line in open("/proc/cpuinfo"):
            key, _, value = line.partition(":")
            key, value = key.strip(), value.strip()
            if key == "model name":
                model = value
            elif key == "physical id":
                physical = value
            elif key == "core id":
                core = value
            elif not key and physical is not None:
                cores.add((physical, core))
    except OSError:
        pass
    logical = len(os.sched_getaffinity(0))
    return model, logical, len(cores) or None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=int, help="P (default: cores, at most 8)")
    parser.add_argument("--worker", choices=sorted(SETTINGS), help=argparse.SUPPRESS)
    parser.add_argument(
        "--repeat",
        type=int,
        default=3,
        help="runs per row; the best is shown, as other load only slows down",
    )
    parser.add_argument("--temperatures", type=int, default=TEMPERATURES, help=argparse.SUPPRESS)
    parser.add_argument(
        "--only-two-hosts", action="store_true", help="only the 1 x 1 rows and the two-host rows"
    )
    parser.add_argument("--two-host-rows", help=argparse.SUPPRESS)
    parser.add_argument("--only-spread", action="store_true", help="only the spread rows")
    parser.add_argument(
        "--cpus", help="CPUs for the spread rows and the queue's, as taskset -c takes them"
    )
    parser.add_argument("--spread", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument(
        "--only-queue",
        action="store_true",
        help="only the fixed cost per call and the spread Wolff rows of each schedule",
    )
    parser.add_argument("--schedule", default="queue", help=argparse.SUPPRESS)
    parser.add_argument("--fixed-cost", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.fixed_cost:
        fixed_cost_worker(options.schedule, FIXED_COST_CALLS)
        return
    if options.worker:
        worker(options.worker, options.temperatures, options.spread, options.schedule)
        return
    if options.two_host_rows:
        two_host_rows(json.loads(options.two_host_rows), options.repeat, options.processes)
        return

    model, logical, physical = describe_machine()
    P = options.processes or min(logical, 8)
    print(
        f"machine: {model}; {logical} logical CPUs"
        + (f", {physical} physical cores" if physical else "")
    )
    if options.only_spread:
        print(f"load average before: {os.getloadavg()[0]:.1f}")
        print_spread_rows(options)
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        return
    if options.only_queue:
        print(f"load average before: {os.getloadavg()[0]:.1f}")
        print_queue_rows(options)
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        return
    print(f"sweep: {TEMPERATURES} x T = {T}, L = {L}; P = {P}")
    busiest = math.ceil(TEMPERATURES / P)
    ideal = TEMPERATURES / (P * busiest)
    print(f"block split: at most {busiest} temperatures per worker; ideal efficiency {ideal:.1%}")
    print()
    print(f"load average before: {os.getloadavg()[0]:.1f}")
    print()
    print(
        f"{'run':<11} {'layout':<38} {'wall time':>10} {'speed-up':>9} {'efficiency':>11}"
        f" {'of ideal':>9}"
    )
    s = "es" if P > 1 else ""
    t = "s" if P > 1 else ""
    bases = {}
    for algorithm, settings in SETTINGS.items():
        rows = [("1 process x 1 thread", lambda: run_layout(algorithm, 1, 1))]
        if not options.only_two_hosts:
            rows += [
                (f"1 process x {P} thread{t}", lambda: run_layout(algorithm, 1, P)),
                (f"{P} process{s} x 1 thread", lambda: run_layout(algorithm, P, 1)),
                (
                    f"control: {P} independent x {busiest} temps",
                    lambda: run_control(algorithm, P, busiest),
                ),
            ]
        # Rounds over all rows, so that a change of the machine's load hits every row alike.
        best = [math.inf] * len(rows)
        for _ in range(options.repeat):
            for i, (_, run) in enumerate(rows):
                best[i] = min(best[i], run())
        base = best[0]
        bases[algorithm] = base
        print(f"{algorithm:<11} {rows[0][0]:<38} {base:9.2f}s {1.0:9.2f}")
        for (label, _), seconds in zip(rows[1:], best[1:]):
            speedup = base / seconds
            efficiency = speedup / P
            print(
                f"{algorithm:<11} {label:<38} {seconds:9.2f}s {speedup:9.2f} "
                f"{efficiency:10.1%} {efficiency / ideal:8.1%}",
                flush=True,
            )
        print(
            f"{'':<11} ({settings['N_steps']} measurement steps per temperature, "
            f"best of {options.repeat})"
        )
    print()
    print_spread_rows(options)
    print_queue_rows(options)
    print_two_host_rows(bases, options.repeat)
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
