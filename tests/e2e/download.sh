#!/usr/bin/env bash
# Whole downloads through the real server, its save dialog answered from outside: the file arrives
# unchanged, the folder is remembered and offered next time, and "Open" hands the file to the desktop.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
ADDR=127.0.0.51

start_world
fake_xdg_open
register_wrapped_server
mkdir -p "$T/www" "$T/out/music"
random_file "$T/www/song.mp3" 3000000
random_file "$T/www/other.mp3" 1500000
start_python_http "$ADDR" "$T/www"

note "first download: the path is typed into the save dialog"
timeout 20 "$CLIENT" "http://$ADDR/song.mp3" song.mp3 || fail "tarnwick-get failed"
pid=$(wait_server)
save_download_as "$T/out/music/got.mp3"
wait_window_name "$win" "100%  got.mp3"
cmp "$T/www/song.mp3" "$T/out/music/got.mp3" || fail "the saved file differs from the served one"
grep -q '"GET /song.mp3 HTTP/1.0" 200' "$T/http-$ADDR.log" || fail "http.server saw no GET /song.mp3"
[ "$(cat "$XDG_CONFIG_HOME/Tarnwick.conf")" = $'[Settings]\nLastSaveDir='"$T/out/music/" ] ||
  fail "the settings hold: $(cat "$XDG_CONFIG_HOME/Tarnwick.conf")"
click_close "$win"
wait_server_gone "$pid" 5
[ "$(server_exits)" = 0 ] || fail "the server ended with $(server_exits)"

note "second download: the dialog offers the remembered folder and the suggested name"
timeout 20 "$CLIENT" "http://$ADDR/other.mp3" second.mp3 || fail "tarnwick-get failed"
pid=$(wait_server)
save_download_as
wait_window_name "$win" "100%  second.mp3"
cmp "$T/www/other.mp3" "$T/out/music/second.mp3" || fail "the second file is not where it was offered"

note "Open asks the desktop to open the file and closes the window"
[ ! -e "$T/xdg-open.calls" ] || fail "xdg-open was called before Open: $(cat "$T/xdg-open.calls")"
click_open "$win"
wait_until 10 "xdg-open to be called" test -s "$T/xdg-open.calls"
[ "$(cat "$T/xdg-open.calls")" = "file://$T/out/music/second.mp3" ] ||
  fail "xdg-open was asked: $(cat "$T/xdg-open.calls")"
wait_until 10 "the window to close" window_hidden "$win"
wait_server_gone "$pid" 5
[ "$(server_exits)" = $'0\n0' ] || fail "the server runs ended with $(server_exits)"
note "passed"
