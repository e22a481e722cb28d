# Shared by the end-to-end scripts: a private test world with a virtual display, a session bus of its own,
# temporary home and XDG folders, and helpers that drive the real server's windows from outside.
#
# A script starts with:   source "$(dirname "$0")/lib.sh"; e2e_begin "$@"
# and gets SERVER, CLIENT, SOURCE_DIR and the temporary folder T.
set -euo pipefail

E2E_PIDS=()
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUS_NAME=TarnwickExt.intDownload
OBJECT_PATH=/TarnwickExt/intDownload
INTERFACE=TarnwickExt._intDownload

note() { echo "== $(date +%T.%N | cut -c1-12) $*"; }

fail()
{
  echo "FAIL: $*" >&2
  exit 1
}

# Re-runs the script as the first process of a PID namespace of its own, so that everything it starts
# (the bus, the activated server, Xvfb, web servers) dies with it even when the test is killed from outside.
e2e_begin()
{
  # Loopback only, in a network namespace of our own (scripts/private-net.sh does nothing when inside one).
  if [ "${TARNWICK_IN_PRIVATE_NET:-}" != 1 ]; then
    exec "${3:-$E2E_DIR/../..}/scripts/private-net.sh" bash "$0" "$@"
  fi
  if [ "${E2E_IN_PIDNS:-}" != 1 ]; then
    export E2E_IN_PIDNS=1
    exec unshare --pid --kill-child --mount-proc --propagation unchanged -- bash "$0" "$@"
  fi
  [ $# -ge 2 ] || fail "usage: $0 SERVER CLIENT [SOURCE_DIR]"
  SERVER=$(readlink -f "$1")
  CLIENT=$(readlink -f "$2")
  SOURCE_DIR=${3:-$(cd "$E2E_DIR/../.." && pwd)}
  [ -x "$SERVER" ] || fail "no server executable at $1"
  [ -x "$CLIENT" ] || fail "no client executable at $2"
  need Xvfb xdotool xwininfo dbus-daemon dbus-send gdbus python3 setsid
  T=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-e2e.XXXXXX")
  trap e2e_end EXIT
}

# Fails the test when a program it needs is missing: the test command installs them all.
need()
{
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "FAIL: $tool is not installed (scripts/install-deps.sh installs it)"
      exit 1
    }
  done
}

# Remembers a background process for the cleanup.
track() { E2E_PIDS+=("$1"); }

e2e_end()
{
  local code=$?
  set +e
  local i server
  # The server that the bus started is not ours to wait for; end it before its display and bus go.
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    server=$(server_pid)
    [ -z "$server" ] || kill "$server" 2>/dev/null
  fi
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${E2E_PIDS[i]}" 2>/dev/null
  done
  local deadline=$((SECONDS + 5))
  for i in "${E2E_PIDS[@]}"; do
    while ! pid_gone "$i" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    pid_gone "$i" || kill -9 "$i" 2>/dev/null
  done
  wait 2>/dev/null
  if [ "$code" != 0 ]; then
    echo "---- logs of the test world ($T) ----" >&2
    for f in "$T"/*.log; do
      [ -s "$f" ] && { echo "-- $f" >&2; tail -n 40 "$f" >&2; }
    done
  fi
  rm -rf "$T"
  exit "$code"
}

# Polls COMMAND every 0.1 s until it succeeds, failing the test after SECONDS.
wait_until()
{
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

# Home, XDG folders and a folder for fake programs first on PATH. They must be exported before the bus
# starts: a server that the bus activates gets the bus daemon's environment, not the caller's.
make_world()
{
  mkdir -p "$T"/{home,data,config,cache,bin,out} "$T/run"
  chmod 700 "$T/run"
  export HOME=$T/home XDG_DATA_HOME=$T/data XDG_CONFIG_HOME=$T/config XDG_CACHE_HOME=$T/cache
  export XDG_RUNTIME_DIR=$T/run PATH=$T/bin:$PATH
  # Only the system's own data folder: a server installed under /usr/local must not answer the test's bus.
  export XDG_DATA_DIRS=/usr/share
  # The windows go to the virtual X display, also from a desktop where a Wayland compositor is named.
  export QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=1
  unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER QT_LOGGING_RULES WAYLAND_DISPLAY
  # The test hosts are reached directly unless a test names a proxy itself.
  unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
}

# Xvfb on a display number it picks itself; -noreset keeps it from resetting when its last client leaves.
start_display()
{
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$T/display" >"$T/xvfb.log" 2>&1 &
  track $!
  wait_until 20 "Xvfb to print its display" grep -qs '^[0-9]' "$T/display"
  export DISPLAY=:$(head -n1 "$T/display")
}

# A session bus of our own, with the standard session configuration or the one given. Its log tells each
# activation of the server.
start_bus()
{
  local config=--session
  [ -z "${1:-}" ] || config=--config-file=$1
  dbus-daemon "$config" --nofork --nopidfile --print-address=3 3>"$T/bus-address" >>"$T/bus.log" 2>&1 &
  track $!
  wait_until 20 "the bus daemon to print its address" grep -qs '^unix:' "$T/bus-address"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$T/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
}

# Display, world and bus, in the order activation needs.
start_world()
{
  make_world
  start_display
  start_bus
}

# Starts a command in a session of its own (some servers signal their whole process group).
start_daemon()
{
  local log=$1
  shift
  setsid "$@" >"$log" 2>&1 </dev/null &
  track $!
}

# python3 -m http.server on 127.0.0.N:80 serving FOLDER; waits until it answers.
start_python_http()
{
  local addr=$1 folder=$2
  start_daemon "$T/http-$addr.log" python3 -m http.server 80 --bind "$addr" --directory "$folder"
  wait_until 20 "http.server on $addr" port_open "$addr"
}

port_open() { (exec 3<>"/dev/tcp/$1/80") 2>/dev/null; }

# --- the bus ---

bus_call()
{
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "org.freedesktop.DBus.$@"
}

name_owned() { bus_call NameHasOwner "string:$BUS_NAME" 2>/dev/null | grep -q 'boolean true'; }
name_free() { ! name_owned; }

# The process id of the name's owner.
server_pid() { bus_call GetConnectionUnixProcessID "string:$BUS_NAME" 2>/dev/null | awk '/uint32/ {print $2}'; }

pid_gone() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" = Z ]; }

# Waits for the server to own the name; echoes its pid.
wait_server()
{
  wait_until "${1:-20}" "the server to own $BUS_NAME" name_owned
  local pid
  pid=$(server_pid)
  [ -n "$pid" ] || fail "no pid for the owner of $BUS_NAME"
  echo "$pid"
}

# Waits for a server process to end by itself.
wait_server_gone()
{
  local pid=$1 seconds=${2:-10}
  wait_until "$seconds" "server $pid to end by itself" pid_gone "$pid"
  wait_until 5 "$BUS_NAME to be released" name_free
  # The wrapper records the exit status just after the process has gone.
  if [ -x "$T/bin/tarnwick-server" ]; then
    wait_until 5 "the wrapper to record how the server ended" all_servers_ended
  fi
}

# getFile through gdbus, bounded in time.
get_file() { timeout 30 gdbus call --session --dest "$BUS_NAME" --object-path "$OBJECT_PATH" --method "$INTERFACE.getFile" "$@"; }

# --- windows ---

# Ids of the visible windows whose name matches the regular expression. The name is matched here, not by
# xdotool's search, which misses a name that is set only as _NET_WM_NAME (a message box without a title).
windows_named()
{
  local id
  for id in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do
    if [[ "$(window_name "$id")" =~ $1 ]]; then echo "$id"; fi
  done
}

has_window() { [ -n "$(windows_named "$1")" ]; }
no_window() { [ -z "$(windows_named "$1")" ]; }

# Waits for a visible window whose name matches; echoes its id.
wait_window()
{
  local re=$1 seconds=${2:-20}
  wait_until "$seconds" "a window named /$re/" has_window "$re"
  windows_named "$re" | tail -n1
}

window_name() { xdotool getwindowname "$1" 2>/dev/null; }

name_is() { [ "$(window_name "$1")" = "$2" ]; }

# Waits until the window's name is exactly TEXT.
wait_window_name()
{
  local id=$1 text=$2 seconds=${3:-30}
  wait_until "$seconds" "window $id to be named '$text' (is '$(window_name "$id")')" name_is "$id" "$text"
}

# The visible windows of the display, one "id name" a line.
list_windows()
{
  local id
  for id in $(windows_named '.*'); do
    echo "$id $(window_name "$id")"
  done
}

# Clicks at X,Y inside a window (its own coordinates).
click_at()
{
  # Download windows lie over each other, each a title bar lower than the one before: the one clicked comes
  # to the top first.
  xdotool windowraise "$1" 2>/dev/null || true
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

# The download window's buttons, at their fixed places (centres of Goto, Open, Close).
click_goto() { click_at "$1" 90 146; }
click_open() { click_at "$1" 182 146; }
click_close() { click_at "$1" 274 146; }

# Types a path (or nothing) into the save dialog's file name field, which has the focus, and accepts it;
# waits until the dialog has gone. Typing opens a completion popup that may take a first Return. On a slow
# machine a repeated Return can be on its way when the first one has answered the dialog already: the
# answered dialog takes no further answer from it.
answer_save_dialog()
{
  local id=$1 path=${2:-} deadline=$((SECONDS + 15)) next=$((SECONDS + 2))
  xdotool windowfocus "$id" 2>/dev/null || true
  if [ -n "$path" ]; then
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 5 -- "$path"
  fi
  xdotool key Return
  while window_shown "$id"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the save dialog did not take '$path'"
    if [ "$SECONDS" -ge "$next" ]; then
      xdotool key Return
      next=$((SECONDS + 2))
    fi
    sleep 0.1
  done
}

# A new download's save prompt and its window: waits for both and answers the prompt with PATH (none: the
# name the prompt offers). The window's id is left in $win.
save_download_as()
{
  local dialog
  dialog=$(wait_window '^Save As$')
  win=$(wait_window '^Downloading|%')
  answer_save_dialog "$dialog" "${1:-}"
}

window_shown() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
window_hidden() { ! window_shown "$1"; }

# Presses a key in a window (a message box: n for No, y for Yes).
press_in()
{
  xdotool windowfocus "$1" 2>/dev/null || true
  xdotool key "$2"
}

# A fake xdg-open first on PATH: it appends its arguments, one line per call, to $T/xdg-open.calls.
fake_xdg_open()
{
  cat >"$T/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$T/xdg-open.calls"
EOF
  chmod +x "$T/bin/xdg-open"
}

# The request the server sends for http://HOST/TARGET..., byte for byte.
expected_request()
{
  printf 'GET %s HTTP/1.0\r\nConnection: Keep -Alive\r\nUser-Agent: Tarnwick [en] (Win98; U)\r\nHost: %s\r\n' "$2" "$1"
  printf 'Accept: */*\r\nAccept-Encoding: identity\r\nAccept-Language: en\r\nAccept-Charset: iso-8859-1,*,utf-8\r\n\r\n'
}

# The scripted TCP peer (peer.py) on 127.0.0.N:80; the requests it gets go to $T/peer-N.requests.
start_peer()
{
  local addr=$1
  shift
  start_daemon "$T/peer-$addr.log" python3 "$E2E_DIR/peer.py" "$addr" --log "$T/peer-$addr.requests" "$@"
  wait_until 20 "the peer on $addr" port_open "$addr"
}

# Registers the server behind a small wrapper, so that the test sees its stderr and how each run ended.
register_wrapped_server()
{
  mkdir -p "$XDG_DATA_HOME/dbus-1/services"
  # The run is recorded by a process of its own, which outlives the wrapper should the bus end the wrapper
  # first (the server, a child, lives on then).
  cat >"$T/bin/tarnwick-server" <<EOF
#!/bin/sh
("$SERVER" "\$@" 2>>"$T/server.log"; s=\$?; echo \$s >>"$T/server.exits"; exit \$s) &
wait \$!
EOF
  chmod +x "$T/bin/tarnwick-server"
  printf '[D-BUS Service]\nName=%s\nExec=%s\n' "$BUS_NAME" "$T/bin/tarnwick-server" \
    >"$XDG_DATA_HOME/dbus-1/services/$BUS_NAME.service"
}

# How the wrapped server's runs ended, one exit status a line.
server_exits() { cat "$T/server.exits" 2>/dev/null || true; }

# Every server that the bus started has ended and its run is recorded: no wrapper is left. (Counting the
# bus's activations does not do: when an ending server takes its name back while the bus starts a new one,
# the bus can give up the start before the wrapper ever runs.)
all_servers_ended()
{
  ! pgrep -f "$T/bin/tarnwick-server" >/dev/null
}

# A file of SIZE bytes of random data.
random_file() { head -c "$2" /dev/urandom >"$1"; }

# A test world whose server can be read through accessibility (AT-SPI): Xvfb, a private bus, and the
# accessibility bus started by it and switched on before any server starts. Sets PY, the system's Python,
# which carries the GObject bindings that reach the toolkit's accessibility bridge.
start_a11y_world()
{
  PY=/usr/bin/python3
  [ -x /usr/libexec/at-spi-bus-launcher ] ||
    fail "at-spi2-core is not installed (scripts/install-deps.sh installs it)"
  "$PY" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
    fail "python3-gi or gir1.2-atspi-2.0 is not installed (scripts/install-deps.sh installs them)"
  make_world
  # A server that the bus starts takes the bus daemon's environment: it must talk to the accessibility bus
  # whether or not it thinks an assistive technology runs.
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  unset NO_AT_BRIDGE
  start_display
  start_bus
  wait_until 20 "the accessibility bus" a11y_address
  gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.freedesktop.DBus.Properties.Set \
    org.a11y.Status IsEnabled '<true>' >/dev/null
}
a11y_address() { gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress >/dev/null 2>&1; }

# A private nginx: its pid, logs and temporary files in $T, one worker, run as root. Standard input is what
# goes into its http block beside them (access_log, types, the servers); it is started and runs until the test
# ends.
start_nginx()
{
  mkdir -p "$T/nginx/temp"
  {
    cat <<CONF
daemon off;
user root;
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx-error.log;
events { worker_connections 64; }
http {
  client_body_temp_path $T/nginx/temp/body;
  proxy_temp_path $T/nginx/temp/proxy;
  fastcgi_temp_path $T/nginx/temp/fastcgi;
CONF
    cat
    echo "}"
  } >"$T/nginx/nginx.conf"
  start_daemon "$T/nginx.log" nginx -p "$T/nginx/" -c "$T/nginx/nginx.conf" -e "$T/nginx-error.log"
}
