#!/usr/bin/env bash
# Brings up a batch system on this machine, a one-node Slurm on localhost (munged,
# slurmctld and slurmd from Debian's munge and slurm-wlm), and runs a command that submits
# jobs to it. The command finds the cluster in the environment:
#   SLURM_CONF             the cluster's slurm.conf, read by srun, sbatch, squeue, ...
#   FERROSIM_SLURM_CPUS    the CPUs of its one node
#   FERROSIM_SLURM_LOGS    the folder of the daemons' logs
#
#   bash tests/batch/one_node_slurm.sh PYTHON -m pytest tests/batch/test_slurm_jobs.py
#
# Needs root (the daemons run as root and start the jobs as root); without root, without the
# packages or when the daemons do not come up it prints why the command is skipped and exits
# 0. Key, configuration, state and logs live in a temporary folder of their own, with ports
# that no other program listens on, so that it works beside a system Slurm or another run of
# this script. On exit, also when the command fails or the run is interrupted, the jobs are
# cancelled, the daemons it started are stopped by their process ids and the folder removed.
set -euo pipefail

[ "$#" -gt 0 ] || { echo "usage: one_node_slurm.sh COMMAND [ARGS...]" >&2; exit 2; }

skip() {
    echo "SKIPPED (no Slurm): $*"
    exit 0
}

[ "$(id -u)" -eq 0 ] || skip "the Slurm daemons of these tests run as root"
for tool in munged slurmctld slurmd sbatch srun squeue sinfo scancel ss; do
    PATH="$PATH:/usr/sbin:/sbin" command -v "$tool" >/dev/null 2>&1 \
        || skip "$tool is not installed (Debian packages munge, slurm-wlm, iproute2)"
done
MUNGED="$(PATH="$PATH:/usr/sbin" command -v munged)"
SLURMCTLD="$(PATH="$PATH:/usr/sbin" command -v slurmctld)"
SLURMD="$(PATH="$PATH:/usr/sbin" command -v slurmd)"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/ferrosim-slurm.XXXXXX")"
chmod 700 "$WORK"
mkdir -m 700 "$WORK/munge" "$WORK/state" "$WORK/spool" "$WORK/log"
daemon_pids=()

# Prints the last lines of every daemon log, for a start that failed.
show_logs() {
    local log
    for log in "$WORK"/log/*; do
        [ -s "$log" ] || continue
        echo "--- ${log##*/}"
        tail -n 8 "$log"
    done
}

cleanup() {
    local pid i
    # Jobs first, so that no slurmstepd outlives slurmd; then the daemons, newest first.
    if [ -f "$WORK/slurm.conf" ] && [ "${#daemon_pids[@]}" -eq 3 ]; then
        SLURM_CONF="$WORK/slurm.conf" scancel --full --quiet --user=root 2>/dev/null || true
        for ((i = 0; i < 40; i++)); do
            [ -z "$(SLURM_CONF="$WORK/slurm.conf" squeue -h -o %i 2>/dev/null)" ] && break
            sleep 0.5
        done
    fi
    for ((i = ${#daemon_pids[@]} - 1; i >= 0; i--)); do
        pid="${daemon_pids[$i]}"
        kill -TERM "$pid" 2>/dev/null || continue
        for _ in $(seq 40); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.25
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Ports from a range picked after this script's process id, the first ones nobody listens on.
listening="$(ss -Htln 2>/dev/null | awk '{ print $4 }' | sed 's/.*://')"
free_port() {  # first candidate
    local port=$1
    while grep -qx "$port" <<<"$listening"; do port=$((port + 1)); done
    echo "$port"
}
CTLD_PORT="$(free_port $((20000 + ($$ % 10000) * 2)))"
listening+=$'\n'"$CTLD_PORT"
SLURMD_PORT="$(free_port $((CTLD_PORT + 1)))"

# Every process of the job on one node with all the CPUs this script may use.
CPUS="$(nproc)"

# The daemons run in sessions of their own, so that a signal to the process groups of the
# command (Ctrl-C, the end of a test stage) does not stop them before the cleanup has
# cancelled the jobs: jobs whose slurmd has gone would run on with nobody to end them.
# setsid keeps the process id, which the cleanup stops them by.
head -c 1024 /dev/urandom >"$WORK/munge/munge.key"
chmod 400 "$WORK/munge/munge.key"
SOCKET="$WORK/munge/munge.socket"
# --force: the folder lies under /tmp, which other users may write to.
setsid "$MUNGED" --foreground --force --socket="$SOCKET" --key-file="$WORK/munge/munge.key" \
    --pid-file="$WORK/munged.pid" --seed-file="$WORK/munge/munged.seed" \
    --log-file="$WORK/log/munged.log" >"$WORK/log/munged.out" 2>&1 &
daemon_pids+=($!)
for _ in $(seq 80); do
    [ -S "$SOCKET" ] && break
    kill -0 "${daemon_pids[0]}" 2>/dev/null || break
    sleep 0.25
done
[ -S "$SOCKET" ] || { show_logs; skip "munged did not start"; }

# No accounting, no cgroups: process tracking by the processes' parents (linuxproc), so that
# it runs inside a container as well as on a machine of its own.
cat >"$WORK/slurm.conf" <<EOF
ClusterName=ferrosim-test
SlurmctldHost=localhost
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$SOCKET
StateSaveLocation=$WORK/state
SlurmdSpoolDir=$WORK/spool
SlurmctldPidFile=$WORK/slurmctld.pid
SlurmdPidFile=$WORK/slurmd.pid
SlurmctldLogFile=$WORK/log/slurmctld.log
SlurmdLogFile=$WORK/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
KillWait=10
OverTimeLimit=0
InactiveLimit=0
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$CPUS State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$WORK/slurm.conf"

setsid "$SLURMCTLD" -D -f "$SLURM_CONF" >"$WORK/log/slurmctld.out" 2>&1 &
daemon_pids+=($!)
setsid "$SLURMD" -D -N localhost -f "$SLURM_CONF" >"$WORK/log/slurmd.out" 2>&1 &
daemon_pids+=($!)

node_state=
for _ in $(seq 120); do
    node_state="$(sinfo -h -n localhost -o %t 2>/dev/null || true)"
    [ "$node_state" = idle ] && break
    for pid in "${daemon_pids[@]}"; do
        kill -0 "$pid" 2>/dev/null || break 2
    done
    sleep 0.5
done
if [ "$node_state" != idle ]; then
    show_logs
    skip "the one-node Slurm did not come up (node state: ${node_state:-none})"
fi

echo "one-node Slurm: $(sinfo -V), $CPUS CPUs, slurmctld on port $CTLD_PORT"
export FERROSIM_SLURM_CPUS="$CPUS" FERROSIM_SLURM_LOGS="$WORK/log"
# Not exec: the trap must run after the command.
"$@"
