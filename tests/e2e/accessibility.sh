#!/usr/bin/env bash
# What a screen reader gets from the real server's window, read from outside through the accessibility bus:
# each caption labels its value, the values are named by the numbers they show and their changes are
# announced, and the bar agrees with the title, while a transfer stands still and once it has finished.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
ADDR=127.0.0.57
SIZE=200000
HELD=$((SIZE / 2))
start_a11y_world
register_wrapped_server

start_peer "$ADDR" --header "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: $SIZE\r\n\r\n" \
  --body "$SIZE" --hold "$T/release"

note "a download held at $HELD of $SIZE bytes"
timeout 20 "$CLIENT" "http://$ADDR/song.mp3" song.mp3 || fail "tarnwick-get failed"
pid=$(wait_server)
save_download_as "$T/out/song.mp3"

note "the window through the accessibility bus, during the transfer and after it"
timeout 90 "$PY" "$E2E_DIR/a11y.py" download "$SIZE" "$HELD" "$T/release" || fail "what a screen reader gets is wrong"
wait_window_name "$win" "100%  song.mp3"
[ "$(head -c "$SIZE" /dev/zero | tr '\0' x | cmp - "$T/out/song.mp3" && echo same)" = same ] ||
  fail "the saved file differs from the served one"
click_close "$win"
wait_server_gone "$pid" 5
[ "$(server_exits)" = 0 ] || fail "the server ended with $(server_exits)"
note "passed"
