#!/usr/bin/env bash
# Runs a command inside a fresh network namespace that holds only the loopback interface, with
# multicast switched on and 239.0.0.0/8 routed to it, so that nothing the command sends (DDS
# discovery multicast included) can leave the machine. The namespace is removed afterwards.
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
ip netns exec "$ns" "$@"
