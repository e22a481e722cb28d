#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only the loopback interface up: every test peer
# listens on 127.0.0.N:80 there and nothing reaches beyond this machine.
set -euo pipefail
if [ "${TARNWICK_IN_PRIVATE_NET:-}" = 1 ]; then
  exec "$@"
fi
export TARNWICK_IN_PRIVATE_NET=1
if [ "$(id -u)" = 0 ]; then
  exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' private-net "$@"
else
  exec unshare -rn -- bash -c 'ip link set lo up && exec "$@"' private-net "$@"
fi
