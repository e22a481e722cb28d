#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own: only the loopback interface is up, so every
# test peer listens on 127.0.0.N:80 and nothing reaches beyond this machine; a test may mount a small
# file system (a full disk, a read-only folder, a package laid over /usr) without touching the host.
set -euo pipefail
if [ "${TARNWICK_IN_PRIVATE_NET:-}" = 1 ]; then
  exec "$@"
fi
export TARNWICK_IN_PRIVATE_NET=1
# unshare's own "make / private" fails where / is not a mount point (a chroot, some containers), so the
# propagation is left alone here and changed inside. Where / cannot be made private, every mount point in
# sight is, and the whole tree is bound onto a folder and entered as the new /, which is a mount point that
# can be private: no mount made below it reaches the host. The folder is /mnt, which every Debian system has,
# so that nothing is left behind.
inner='
ip link set lo up
if ! mount --make-rprivate / 2>/dev/null; then
  findmnt -rn -o TARGET | while read -r m; do
    printf -v m "%b" "$m"
    mount --make-private "$m" 2>/dev/null || true
  done
  mount --rbind / /mnt
  mount --make-rprivate /mnt
  exec chroot /mnt /bin/bash -c '\''cd "$0" && exec "$@"'\'' "$PWD" "$@"
fi
exec "$@"'
if [ "$(id -u)" = 0 ]; then
  exec unshare -n -m --propagation unchanged -- bash -c "$inner" private-net "$@"
else
  exec unshare -rn -m --propagation unchanged -- bash -c "$inner" private-net "$@"
fi
