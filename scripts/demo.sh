#!/usr/bin/env bash
# The main job: the ferrosim demonstration. Installs and builds what is missing first, then
# sweeps the 2-D Ising model around its critical temperature on 2 MPI processes (Wolff
# updates, L = 8, 16, 32, several replicas per point) and leaves the table, the full results
# and the figures in demo_output/ at the top of the repository.
#
#   bash scripts/demo.sh                        # the demonstration, a minute or two
#   bash scripts/demo.sh --quick -o /tmp/quick  # options go to examples/demo.py (--help)
#   DEMO_PROCESSES=4 OMP_NUM_THREADS=2 bash scripts/demo.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"

# mpirun refuses to start as root unless told that this is intended.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export MPLBACKEND=Agg
# One OpenMP thread per process unless asked otherwise: 2 processes keep 2 cores busy.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-1}"
# --bind-to none lets the OpenMP threads of a process spread over several cores.
exec mpirun --oversubscribe --bind-to none -n "${DEMO_PROCESSES:-2}" \
    "$ROOT/.venv/bin/python" "$ROOT/examples/demo.py" --output "$ROOT/demo_output" "$@"
