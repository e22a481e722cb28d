#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own: only the loopback interface is up, so every
# test peer listens on 127.0.0.N:80 and nothing reaches beyond this machine; a test may mount a small
# file system (a full disk, a read-only folder) without touching the host.
set -euo pipefail
if [ "${TARNWICK_IN_PRIVATE_NET:-}" = 1 ]; then
  exec "$@"
fi
export TARNWICK_IN_PRIVATE_NET=1
# unshare's own "make / private" fails where / is not a mount point (a chroot, some containers), so the
# propagation is left alone here and changed inside. There, when / cannot be made private, every mount
# point in sight is: the tests mount under the temporary folder, a mount point of its own in such places.
inner='
ip link set lo up
if ! mount --make-rprivate / 2>/dev/null; then
  findmnt -rn -o TARGET | while read -r m; do
    printf -v m "%b" "$m"
    mount --make-private "$m" 2>/dev/null || true
  done
fi
exec "$@"'
if [ "$(id -u)" = 0 ]; then
  exec unshare -n -m --propagation unchanged -- bash -c "$inner" private-net "$@"
else
  exec unshare -rn -m --propagation unchanged -- bash -c "$inner" private-net "$@"
fi
