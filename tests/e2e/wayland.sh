#!/usr/bin/env bash
# The real server under a Wayland compositor (headless weston), where the toolkit draws the title bar itself:
# the bus starts the server on that display, the save prompt starts in the user's download folder and takes
# a name, the download arrives and the window's last title is the finished one; the HTML question and its
# answer work there too. The compositor gives a test no keyboard or pointer: the windows are driven through
# the accessibility bus. A screenshot of the finished window is left in $TARNWICK_SCREENSHOT_DIR when set.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
need weston weston-screenshooter
ADDR=127.0.0.90
SOCKET=tarnwick-e2e
# The toolkit's accessibility bridge is only reachable with the system's own Python and its GObject bindings.
PY=/usr/bin/python3

[ -x /usr/libexec/at-spi-bus-launcher ] ||
  fail "at-spi2-core is not installed (scripts/install-deps.sh installs it)"
"$PY" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  fail "python3-gi or gir1.2-atspi-2.0 is not installed (scripts/install-deps.sh installs them)"
[ -n "$(find /usr/lib -path '*/qt6/plugins/platforms/libqwayland-generic.so' -print -quit)" ] ||
  fail "qt6-wayland is not installed (scripts/install-deps.sh installs it)"
ui() { timeout 60 "$PY" "$E2E_DIR/wayland.py" "$@"; }

make_world
# Only the compositor: no X display to fall back to. The server that the bus starts takes this environment.
unset DISPLAY NO_AT_BRIDGE
export QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=$SOCKET QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# Plain shared-memory buffers, as the widgets draw: the GPU client integration would only load a software
# EGL driver, whose start-up allocations outlive its unloading at exit.
export QT_WAYLAND_CLIENT_BUFFER_INTEGRATION=none
mkdir -p "$HOME/Incoming" "$T/shots"
printf 'XDG_DOWNLOAD_DIR="$HOME/Incoming"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"

start_daemon "$T/weston.log" weston --backend=headless-backend.so --socket="$SOCKET" --idle-time=0 \
  --no-config --use-pixman --debug
wait_until 20 "weston's socket" test -S "$XDG_RUNTIME_DIR/$SOCKET"
start_bus
register_wrapped_server
fake_xdg_open

# The accessibility bus is started by the session bus and switched on before the server starts.
a11y_address() { gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress 2>/dev/null; }
wait_until 20 "the accessibility bus" a11y_address
gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.freedesktop.DBus.Properties.Set \
  org.a11y.Status IsEnabled '<true>' >/dev/null

mkdir -p "$T/www"
random_file "$T/www/song.mp3" 400000
printf '<html><body>a page</body></html>\n' >"$T/www/page.html"
# The body takes a few seconds, so that the meter has ticked when the window shows its finished state.
start_daemon "$T/http.log" python3 "$SOURCE_DIR/scripts/paced-http.py" "$ADDR" "$T/www" 3
wait_until 20 "the paced server on $ADDR" port_open "$ADDR"

note "a download on the compositor: the prompt starts in the download folder and takes a bare name"
timeout 20 "$CLIENT" "http://$ADDR/song.mp3" song.mp3 || fail "tarnwick-get failed"
pid=$(wait_server)
ui save wayland.mp3
ui title '^100%  wayland\.mp3$' >/dev/null
cmp "$T/www/song.mp3" "$HOME/Incoming/wayland.mp3" || fail "the file is not in the download folder as served"
[ "$(cat "$XDG_CONFIG_HOME/Tarnwick.conf")" = $'[Settings]\nLastSaveDir='"$HOME/Incoming/" ] ||
  fail "the settings hold: $(cat "$XDG_CONFIG_HOME/Tarnwick.conf")"

# The compositor's picture of the finished window, once two in a row agree (the last title has been drawn).
shot()
{
  rm -f "$T"/shots/*.png
  (cd "$T/shots" && timeout 20 weston-screenshooter) >>"$T/screenshooter.log" 2>&1 || return 1
  mv "$T"/shots/wayland-screenshot-*.png "$1"
}
shot "$T/window.png" || fail "weston-screenshooter failed"
for _ in $(seq 20); do
  shot "$T/window.next.png" || fail "weston-screenshooter failed"
  cmp -s "$T/window.png" "$T/window.next.png" && break
  mv "$T/window.next.png" "$T/window.png"
done
if [ -n "${TARNWICK_SCREENSHOT_DIR:-}" ]; then
  cp "$T/window.png" "$TARNWICK_SCREENSHOT_DIR/wayland-window.png"
fi

note "Open hands the file to the desktop and closes the window"
ui press Open
wait_until 10 "xdg-open to be called" test -s "$T/xdg-open.calls"
[ "$(cat "$T/xdg-open.calls")" = "file://$HOME/Incoming/wayland.mp3" ] ||
  fail "xdg-open was asked: $(cat "$T/xdg-open.calls")"
wait_server_gone "$pid" 10

note "an HTML answer: the question comes up on the compositor, and Yes opens the URL"
rm -f "$T/xdg-open.calls"
timeout 20 "$CLIENT" "http://$ADDR/page.html" page.html || fail "tarnwick-get failed"
pid=$(wait_server)
ui press Yes
wait_until 10 "xdg-open to be called" test -s "$T/xdg-open.calls"
[ "$(cat "$T/xdg-open.calls")" = "http://$ADDR/page.html" ] || fail "xdg-open was asked: $(cat "$T/xdg-open.calls")"
wait_server_gone "$pid" 10
[ "$(server_exits)" = $'0\n0' ] || fail "the server runs ended with $(server_exits)"
note "passed"
