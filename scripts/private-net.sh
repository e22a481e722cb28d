#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own: only the loopback interface is up, so every
# test peer listens on 127.0.0.N:80 and nothing reaches beyond this machine; a test may mount a small
# file system (a full disk, a read-only folder, a package laid over /usr) without touching the host.
#
#   private-net.sh COMMAND [ARGS...]   runs COMMAND there
#   private-net.sh --check             only says whether this machine can make them (before anything is
#                                      installed or built: it needs nothing but unshare)
set -euo pipefail
if [ "${TARNWICK_IN_PRIVATE_NET:-}" = 1 ]; then
  [ "${1:-}" = --check ] && exit 0
  exec "$@"
fi
export TARNWICK_IN_PRIVATE_NET=1
# Root makes the namespaces with CAP_SYS_ADMIN; anyone else in a user namespace of their own. A container
# started with the defaults allows neither.
unshare_options=(-n -m --propagation unchanged)
[ "$(id -u)" = 0 ] || unshare_options=(-r "${unshare_options[@]}")

# Tries the namespaces once with a command that does nothing, so that a machine that cannot make them is
# told so in one line, with the way out, instead of by whatever the command makes of a half-made world.
check_namespaces()
{
  local why
  if why=$(unshare "${unshare_options[@]}" -- true 2>&1); then
    return 0
  fi
  why=$(printf '%s' "$why" | tail -n1)
  why=${why#unshare: }
  why=${why#unshare failed: }
  echo "cannot make a private network namespace (unshare ${unshare_options[*]:0:${#unshare_options[@]}-2} failed:" \
    "${why:-no reason given}): run as root with CAP_SYS_ADMIN (a container: --privileged), or enable" \
    "unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1)"
  return 1
}
if [ "${1:-}" = --check ]; then
  check_namespaces >&2
  exit
fi
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...] | --check" >&2; exit 2; }
if ! why=$(check_namespaces); then
  echo "private-net: $why" >&2
  exit 1
fi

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
exec unshare "${unshare_options[@]}" -- bash -c "$inner" private-net "$@"
