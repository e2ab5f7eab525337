# Sourced by scripts/test.sh and .ci/run: test stages that run beside the one in the
# foreground, since most of their time is spent waiting (for child processes, for a batch
# system's scheduler), not computing.
#
#   start_beside NAME LOG COMMAND...   starts it; its output goes to LOG
#   finish_beside NAME                 waits for it, shows LOG, returns its exit status
#   stop_beside                        ends the stages not yet finished (for an EXIT trap)
#
# Each runs in a process group of its own, with SIGINT and SIGQUIT at their defaults: bash
# would have a plain background command ignore both, and tests send SIGINT to the
# processes they start and expect it to be felt.

declare -A BESIDE_PID=() BESIDE_LOG=()

start_beside() {  # name log command...
    local name=$1 log=$2
    shift 2
    set -m
    "$@" </dev/null >"$log" 2>&1 &
    BESIDE_PID[$name]=$!
    set +m
    BESIDE_LOG[$name]=$log
}

finish_beside() {  # name
    local name=$1 status=0
    wait "${BESIDE_PID[$name]}" || status=$?
    unset "BESIDE_PID[$name]"
    cat "${BESIDE_LOG[$name]}"
    return "$status"
}

# The process groups of a stage and of everything it started in its session: timeout(1)
# moves itself and its command into a group of their own. A process that made a session of
# its own is a daemon, stopped by whoever started it (the batch system's by its cleanup).
process_groups_under() {  # pid
    ps -e -o pid=,ppid=,pgid=,sid= | awk -v top="$1" '
        { parent[$1] = $2; group[$1] = $3; session[$1] = $4 }
        END {
            for (pid in parent) {
                if (session[pid] != session[top]) continue
                for (p = pid; p != "" && p != 1 && p != 0; p = parent[p]) {
                    if (p == top) { print group[pid]; break }
                }
            }
        }' | sort -u
}

stop_beside() {
    local name pid groups group
    for name in "${!BESIDE_PID[@]}"; do
        pid="${BESIDE_PID[$name]}"
        groups="$(process_groups_under "$pid")"
        for group in $groups; do
            kill -TERM -- "-$group" 2>/dev/null || true
        done
        wait "$pid" 2>/dev/null || true
    done
}
