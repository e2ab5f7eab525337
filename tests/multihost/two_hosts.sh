#!/usr/bin/env bash
# Makes two hosts on this machine, two network namespaces joined by a veth pair, each end
# with an address of its own, and runs a command that starts MPI jobs on them: a job
# started through the hostfile sends every message over the link (TCP), as between two
# machines. The command finds the hosts in the environment:
#   FERROSIM_TWO_HOSTS_LAUNCH    prefix that runs mpirun on the first host
#   FERROSIM_TWO_HOSTS_HOSTFILE  hostfile of the two addresses, 2 slots each
#   FERROSIM_TWO_HOSTS_AGENT     remote shell for mpirun's plm_rsh_agent (netns_rsh.sh)
#   FERROSIM_NETNS_HOSTS         map of addresses to namespaces, read by that shell
#
#   bash tests/multihost/two_hosts.sh PYTHON -m pytest tests/multihost/test_two_hosts.py
#
# Needs root (and iproute2); elsewhere it prints why the command is skipped and exits 0.
# The namespaces are named and addressed after this script's process id, so that two runs
# at once cannot collide, and removed on exit, also when the command fails or the run is
# interrupted.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -gt 0 ] || { echo "usage: two_hosts.sh COMMAND [ARGS...]" >&2; exit 2; }

skip() {
    echo "SKIPPED (no two hosts): $*"
    exit 0
}

[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
command -v ip >/dev/null 2>&1 || skip "the ip command (iproute2) is not installed"

PREFIX=ferrosim2h
ID=$$
NS_A="$PREFIX-$ID-a"
NS_B="$PREFIX-$ID-b"
# Interface names have at most 15 characters; process ids at most 7 digits.
LINK_A="f2h${ID}a"
LINK_B="f2h${ID}b"
# One /30 per process id (ids below 2^22): 10.x.y.(4k+1) and 10.x.y.(4k+2).
ADDR_A="10.$(( (ID >> 14) & 255 )).$(( (ID >> 6) & 255 )).$(( ((ID & 63) << 2) + 1 ))"
ADDR_B="10.$(( (ID >> 14) & 255 )).$(( (ID >> 6) & 255 )).$(( ((ID & 63) << 2) + 2 ))"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/ferrosim-two-hosts.XXXXXX")"

remove_namespace() {
    local ns="$1" pids
    # Processes left in it (a job that hung) would keep the namespace alive unnamed.
    pids="$(ip netns pids "$ns" 2>/dev/null || true)"
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
}

cleanup() {
    remove_namespace "$NS_A"
    remove_namespace "$NS_B"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Namespaces of earlier runs that were killed before their own clean-up.
for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }' | grep "^$PREFIX-[0-9]*-[ab]$" || true); do
    owner="${ns#"$PREFIX"-}"
    owner="${owner%-?}"
    kill -0 "$owner" 2>/dev/null || remove_namespace "$ns"
done

if ! errors="$(ip netns add "$NS_A" 2>&1 && ip netns add "$NS_B" 2>&1)"; then
    skip "network namespaces cannot be made here ($errors)"
fi
if ! errors="$(ip link add "$LINK_A" type veth peer name "$LINK_B" 2>&1)"; then
    skip "a veth pair cannot be made here ($errors)"
fi
ip link set "$LINK_A" netns "$NS_A"
ip link set "$LINK_B" netns "$NS_B"
ip -n "$NS_A" addr add "$ADDR_A/30" dev "$LINK_A"
ip -n "$NS_B" addr add "$ADDR_B/30" dev "$LINK_B"
for ns in "$NS_A" "$NS_B"; do
    ip -n "$ns" link set lo up
done
ip -n "$NS_A" link set "$LINK_A" up
ip -n "$NS_B" link set "$LINK_B" up

printf '%s %s\n%s %s\n' "$ADDR_A" "$NS_A" "$ADDR_B" "$NS_B" > "$WORK/namespaces"
printf '%s slots=2\n%s slots=2\n' "$ADDR_A" "$ADDR_B" > "$WORK/hostfile"

echo "two hosts: $ADDR_A ($NS_A) and $ADDR_B ($NS_B)"
export FERROSIM_NETNS_HOSTS="$WORK/namespaces"
export FERROSIM_TWO_HOSTS_LAUNCH="ip netns exec $NS_A"
export FERROSIM_TWO_HOSTS_HOSTFILE="$WORK/hostfile"
export FERROSIM_TWO_HOSTS_AGENT="$HERE/netns_rsh.sh"
# Not exec: the trap must run after the command.
"$@"
