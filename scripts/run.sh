#!/usr/bin/env bash
# The main job: installs what is missing of what it needs (install-deps.sh run, or run-private without a
# display), builds, registers the server with a session bus and downloads the embedded sample from a loopback
# HTTP server on port 80 through the project's client.
#
# With a display and port 80 free on 127.0.0.1, the window shows on that display and the user answers the
# save prompt. Otherwise everything runs in a private world (network namespace, virtual display, private
# bus): the script answers the prompt itself and leaves a screenshot of the finished window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# This script by its absolute path: it runs itself again in the private world, after the cd below.
self=$root/scripts/$(basename "$0")
cd "$root"

# The private world needs network and mount namespaces, as the tests do: a machine that cannot make them is
# told so in one line before anything is installed or built.
check_namespaces() {
  local why
  if ! why=$(scripts/private-net.sh --check 2>&1); then
    echo "run: $why" >&2
    exit 1
  fi
}

# Whether the socket of the Wayland compositor WAYLAND_DISPLAY names (a path, or a name in XDG_RUNTIME_DIR)
# is there.
wayland_socket() {
  [ -n "${WAYLAND_DISPLAY:-}" ] || return 1
  local socket=$WAYLAND_DISPLAY
  [[ $socket = /* ]] || socket=${XDG_RUNTIME_DIR:-/nonexistent}/$socket
  [ -S "$socket" ]
}

# The user's display: a Wayland compositor's socket or an X11 display that opens. Sets $where.
user_display() {
  if wayland_socket; then
    where="the Wayland display $WAYLAND_DISPLAY"
    return 0
  fi
  if [ -n "${DISPLAY:-}" ] && xdpyinfo > /dev/null 2>&1; then
    where="the display $DISPLAY"
    return 0
  fi
  return 1
}

# Whether a display is there at all, before anything is installed: xdpyinfo, which tells whether an X11
# display opens, may not be yet, and then the socket or port it listens on is looked for.
display_is_there() {
  command -v xdpyinfo > /dev/null && { user_display; return; }
  wayland_socket && return 0
  [[ ${DISPLAY:-} =~ ^([^:]*):([0-9]+)(\.[0-9]+)?$ ]] || return 1
  local host=${BASH_REMATCH[1]} number=${BASH_REMATCH[2]}
  if [ -z "$host" ] || [ "$host" = unix ]; then
    [ -e "/tmp/.X11-unix/X$number" ]
  else
    (exec 3<>"/dev/tcp/$host/$((6000 + number))") 2>/dev/null
  fi
}

if [ "${TARNWICK_RUN_STAGE:-}" != world ]; then
  # Without a display, or with port 80 taken, the run goes to the private world: its parts are installed with
  # the rest. Otherwise only what building and showing the window needs; should the display then fail to
  # open, the private world's parts come after the same check.
  if ! display_is_there || (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; then
    check_namespaces
    scripts/install-deps.sh run-private
  else
    scripts/install-deps.sh run
  fi
  mkdir -p build
  scripts/build.sh build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
fi

server="$root/build/run/server/TarnwickExt"
client="$root/build/run/client/tarnwick-get"
# What the run makes (the served copy, logs, the registration, the screenshot) goes to a private temporary
# folder, kept after the run; TARNWICK_RUN_OUT names another one.
if [ -z "${TARNWICK_RUN_OUT:-}" ]; then
  TARNWICK_RUN_OUT=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-run.XXXXXX")
  # Under sudo, the folder is the calling user's, so that the screenshot and logs are readable.
  [ -z "${SUDO_UID:-}" ] || chown "$SUDO_UID:${SUDO_GID:-}" "$TARNWICK_RUN_OUT"
fi
export TARNWICK_RUN_OUT
out=$TARNWICK_RUN_OUT
mkdir -p "$out"

# Prints free, taken (someone listens there) or denied (binding port 80 needs root here).
port80_state() {
  python3 -c '
import errno, socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 80)); print("free")
except OSError as e:
    print("taken" if e.errno == errno.EADDRINUSE else "denied")'
}

serve_sample() { # ADDRESS [SECONDS the body takes]
  mkdir -p "$out/www"
  cp "$root/sample/sample.mp3" "$out/www/sample.mp3"
  if [ -n "${2:-}" ]; then
    setsid python3 "$root/scripts/paced-http.py" "$1" "$out/www" "$2" > "$out/http.log" 2>&1 &
  else
    setsid python3 -m http.server 80 --bind "$1" --directory "$out/www" > "$out/http.log" 2>&1 &
  fi
  echo $! > "$out/http.pid"
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/$1/80") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run: the sample server did not start (see $out/http.log)" >&2; return 1
}

# The sample server, once started, whatever ends the run (also a start that timed out).
stop_sample() { [ ! -s "$out/http.pid" ] || kill "$(cat "$out/http.pid")" 2>/dev/null || true; }

if [ "${TARNWICK_RUN_STAGE:-}" != world ]; then
  why=
  if ! user_display; then
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      why="no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"
    else
      why="no display can be opened (DISPLAY=${DISPLAY:-}, WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-})"
    fi
  else
    case $(port80_state) in
      taken) why="port 80 on 127.0.0.1 is taken" ;;
      denied) why="binding port 80 on 127.0.0.1 needs root here" ;;
    esac
  fi
  if [ -z "$why" ]; then
    echo "run: serving the sample on http://127.0.0.1/sample.mp3 and calling the server on $where"
    trap stop_sample EXIT
    serve_sample 127.0.0.1
    # A session bus of the run's own, the server registered in the run's folder: the user's bus and D-Bus
    # services folder are left alone. The bus hands this display on to the server it starts.
    export XDG_DATA_HOME="$out/data"
    "$server" /RegServer
    dbus-run-session -- bash -c '"$1" http://127.0.0.1/sample.mp3 sample.mp3 || exit
      echo "run: the download window is open; choose where to save the file"
      # The server leaves the bus once its window is closed.
      while [ "$(gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner TarnwickExt.intDownload)" = "(true,)" ]; do sleep 1; done' \
      run "$client"
    echo "run: the window was closed; the run's files are in $out"
    exit 0
  fi
  check_namespaces
  scripts/install-deps.sh run-private
  echo "run: $why: running in a private world (network namespace, virtual display)"
  TARNWICK_RUN_STAGE=world exec scripts/private-net.sh "$self"
fi

# The private world.
addr=127.0.0.2
mkdir -p "$out/home" "$out/data" "$out/config" "$out/saved"
export HOME="$out/home" XDG_DATA_HOME="$out/data" XDG_CONFIG_HOME="$out/config"
export XDG_RUNTIME_DIR="$out/runtime"; mkdir -p -m 700 "$XDG_RUNTIME_DIR"
# The windows go to the virtual X display below, also when the caller's environment names a compositor.
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
pids=()
cleanup() { stop_sample; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The sample's body takes some seconds, as from a slow server, so that the meter ticks while it arrives and
# the finished window shows the average speed and the time left.
serve_sample "$addr" 6
exec 5> "$out/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset > "$out/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$out/display" ] && break; sleep 0.1; done
number=$(head -1 "$out/display")
if ! [[ $number =~ ^[0-9]+$ ]]; then
  echo "run: Xvfb gave no display number within 10 s (see $out/xvfb.log)" >&2
  exit 1
fi
export DISPLAY=":$number"
# A window manager, so that the window has its title bar and frame as on a desktop.
openbox --sm-disable > "$out/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")

"$server" /RegServer
"$client" "http://$addr/sample.mp3" sample.mp3
echo "run: the server was activated on the private bus; answering its save prompt"

visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n1; }
wait_title() { # REGEX SECONDS
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    [ -n "$(visible "$1")" ] && return 0
    sleep 0.2
  done
  return 1
}
wait_title '^Save As$' 20 || { echo "run: no save prompt appeared" >&2; exit 1; }
dialog=$(visible '^Save As$')
xdotool windowfocus "$dialog" 2>/dev/null || true
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 10 -- "$out/saved/sample.mp3"
xdotool key Return
# The name box may still show its completion list: Return again until the prompt has gone.
for _ in $(seq 20); do
  [ -z "$(visible '^Save As$')" ] && break
  sleep 0.5; xdotool key Return
done
wait_title '^100%  sample\.mp3$' 30 || { echo "run: the download did not complete" >&2; exit 1; }
win=$(visible '^100%  sample\.mp3$')
# The window with its frame, once two pictures in a row agree (the last values have been drawn).
shot() { import -frame -window "$win" "$1" 2>/dev/null; }
shot "$out/window.png"
for _ in $(seq 20); do
  sleep 0.3
  shot "$out/window.next.png"
  [ "$(compare -metric AE "$out/window.png" "$out/window.next.png" null: 2>&1)" = 0 ] && break
  mv "$out/window.next.png" "$out/window.png"
done
rm -f "$out/window.next.png"

if cmp -s "$root/sample/sample.mp3" "$out/saved/sample.mp3"; then
  echo "run: downloaded $(stat -c %s "$out/saved/sample.mp3") bytes to $out/saved/sample.mp3, identical to the sample"
else
  echo "run: the saved file differs from the sample" >&2; exit 1
fi
echo "run: screenshot of the finished window: $out/window.png"
xdotool windowclose "$win" 2>/dev/null || true
