#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own: only the loopback interface is up, so every
# test peer listens on 127.0.0.N:80 and nothing reaches beyond this machine; a test may mount a small
# file system (a full disk, a read-only folder) without touching the host.
set -euo pipefail
if [ "${TARNWICK_IN_PRIVATE_NET:-}" = 1 ]; then
  exec "$@"
fi
export TARNWICK_IN_PRIVATE_NET=1
inner='ip link set lo up && mount --make-rprivate / 2>/dev/null; exec "$@"'
if [ "$(id -u)" = 0 ]; then
  exec unshare -n -m -- bash -c "$inner" private-net "$@"
else
  exec unshare -rn -m -- bash -c "$inner" private-net "$@"
fi
