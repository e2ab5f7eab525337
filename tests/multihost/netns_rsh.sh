#!/bin/sh
# Remote shell for Open MPI's launcher (plm_rsh_agent) on the hosts of two_hosts.sh:
#   netns_rsh.sh HOST COMMAND...
# runs COMMAND, a shell command line as ssh would run it, inside the network namespace of
# HOST. The map of hosts to namespaces is the file named by FERROSIM_NETNS_HOSTS, one
# "address namespace" pair per line; the launcher passes its environment on to this script.
host="$1"
shift
namespace=$(awk -v host="$host" '$1 == host { print $2 }' "${FERROSIM_NETNS_HOSTS:?}")
if [ -z "$namespace" ]; then
    echo "netns_rsh.sh: no namespace for host $host in $FERROSIM_NETNS_HOSTS" >&2
    exit 255
fi
exec ip netns exec "$namespace" sh -c "$*"
