#!/usr/bin/env bash
# Runs a command inside a fresh network namespace that holds only the loopback interface, with
# multicast switched on and 239.0.0.0/8 routed to it, so that nothing the command sends (DDS
# discovery multicast included) can leave the machine, and ephemeral ports kept clear of the DDS
# ports. The namespace is removed afterwards.
#
#   scripts/netns.sh <command> [args...]
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "netns.sh: creating a network namespace needs root" >&2
  exit 1
fi

ns="halvora-$$-$RANDOM"
ip netns add "$ns"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip link set lo multicast on
ip netns exec "$ns" ip route add 239.0.0.0/8 dev lo
# Ephemeral ports below every DDS port (domain d listens from 7400 + 250 d on): otherwise a socket
# of one test, bound to any free port, can take the discovery port of another test's domain, and
# that participant fails to start.
ip netns exec "$ns" sysctl -q -w net.ipv4.ip_local_port_range="1024 7399"
ip netns exec "$ns" "$@"
