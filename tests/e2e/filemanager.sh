#!/usr/bin/env bash
# Goto after a download through the real server: it asks the desktop's file manager on the session bus to
# show the saved file, the bus starting one that is not running; it opens the folder instead when there is
# none, and when the file manager fails, even after the window has gone.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
ADDR=127.0.0.91
FM=org.freedesktop.FileManager1
PY=/usr/bin/python3 # the system's, with its GObject bindings

"$PY" -c 'import gi; gi.require_version("Gio", "2.0")' 2>/dev/null ||
  fail "python3-gi is not installed (scripts/install-deps.sh installs it)"

start_world
fake_xdg_open
register_wrapped_server
mkdir -p "$T/www" "$T/out/My Music"
random_file "$T/www/song.mp3" 300000
start_python_http "$ADDR" "$T/www"
FOLDER_URI="file://${T// /%20}/out/My%20Music/"

# Downloads the song, saves it as NAME in "My Music" and presses Goto; leaves the server's pid in $pid.
download_and_goto()
{
  timeout 20 "$CLIENT" "http://$ADDR/song.mp3" song.mp3 || fail "tarnwick-get failed"
  pid=$(wait_server)
  save_download_as "$T/out/My Music/$1"
  wait_window_name "$win" "100%  $1"
  cmp "$T/www/song.mp3" "$T/out/My Music/$1" || fail "the saved file differs from the served one"
  click_goto "$win"
  wait_until 10 "the window to close" window_hidden "$win"
}

fm_service() # the activation file of the stand-in, with its arguments
{
  printf '[D-BUS Service]\nName=%s\nExec=%s %s %s\n' "$FM" "$PY" "$E2E_DIR/filemanager.py" "$*" \
    >"$XDG_DATA_HOME/dbus-1/services/$FM.service"
  # The bus notices a changed activation file by itself, but not always before the next call: a stand-in
  # started from the file before would answer at once. Reloading makes it read the file now.
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig >/dev/null
}
fm_pid() { dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID "string:$FM" 2>/dev/null | awk '/uint32/ {print $2}'; }

note "no file manager on the bus: Goto opens the folder"
download_and_goto first.mp3
wait_until 10 "xdg-open to be called" test -s "$T/xdg-open.calls"
[ "$(cat "$T/xdg-open.calls")" = "$FOLDER_URI" ] || fail "xdg-open was asked: $(cat "$T/xdg-open.calls")"
wait_server_gone "$pid" 5

note "a file manager that the bus starts: Goto asks it to show the file, and opens nothing itself"
rm -f "$T/xdg-open.calls"
fm_service "$T/fm.calls"
download_and_goto second.mp3
wait_until 20 "the file manager to be asked" test -s "$T/fm.calls"
[ "$(cat "$T/fm.calls")" = "[[\"file://${T// /%20}/out/My%20Music/second.mp3\"], \"\"]" ] || fail "the file manager was asked: $(cat "$T/fm.calls")"
wait_server_gone "$pid" 5
[ ! -e "$T/xdg-open.calls" ] || fail "xdg-open was called as well: $(cat "$T/xdg-open.calls")"
standin=$(fm_pid)
kill "$standin"
wait_until 10 "the stand-in to leave the bus" test -z "$(fm_pid)"

note "a file manager that fails once the window has gone: the folder opens all the same"
rm -f "$T/fm.calls"
fm_service "$T/fm.calls" --fail-when "$T/fm.release"
download_and_goto third.mp3
wait_until 20 "the file manager to be asked" test -s "$T/fm.calls"
# The window has gone and the answer is still to come: the process waits for it.
name_owned || fail "the server ended before the file manager answered"
[ ! -e "$T/xdg-open.calls" ] || fail "xdg-open was called before the answer: $(cat "$T/xdg-open.calls")"
touch "$T/fm.release"
wait_until 10 "xdg-open to be called" test -s "$T/xdg-open.calls"
[ "$(cat "$T/xdg-open.calls")" = "$FOLDER_URI" ] || fail "xdg-open was asked: $(cat "$T/xdg-open.calls")"
wait_server_gone "$pid" 5
kill "$(fm_pid)" 2>/dev/null || true
[ "$(server_exits)" = $'0\n0\n0' ] || fail "the server runs ended with $(server_exits)"
note "passed"
