#!/usr/bin/env bash
# Many clients at once, and malformed calls, against the real server: every call gets an answer and a
# window of its own, calls that come while a save dialog waits or a transfer runs leave it alone, the server
# keeps serving, and it still ends by itself once its windows are closed and its clients have gone.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
STALL=127.0.0.54   # accepts and never answers
HOLD=127.0.0.55    # sends a header, then nothing: the save dialog stays open
TRICKLE=127.0.0.56 # sends a header, then a trickle of data for ever: the transfer keeps running
SYSTEM_PYTHON=/usr/bin/python3
$SYSTEM_PYTHON -c 'import dbus' 2>/dev/null || need python3-dbus

# Windows here wait for peers that never answer for longer than a connection may stay silent by default.
export TARNWICK_STALL_SECONDS=3600
start_world
register_wrapped_server
start_peer "$STALL"
start_peer "$HOLD" --header 'HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\nabc'
start_peer "$TRICKLE" --header 'HTTP/1.0 200 OK\r\nContent-Length: 100000000\r\n\r\n' --trickle 4096

# N getFile calls for URL (200 unless given): 10 clients at once, N/10 calls each. Every answer goes to
# $T/storm.out.
storm()
{
  local url=$1 per=$((${2:-200} / 10)) i pids=()
  for i in $(seq 10); do
    (for j in $(seq "$per"); do get_file "$url" "c$i-$j.mp3" 2>&1 || true; done) >"$T/storm-$i.out" &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat "$T"/storm-*.out >"$T/storm.out"
}

count() { grep -c -- "$1" "$T/storm.out" || true; }
test_count() { [ "$(count_windows)" = "$1" ]; }
test_requests() { [ "$(grep -c '^GET ' "$T/peer-$STALL.requests")" -ge "$1" ]; }
file_grew() { [ "$(stat -c %s "$1")" -gt "$2" ]; }

download_windows() { windows_named '^(Downloading|Error )|%'; }
count_windows() { download_windows | wc -l; }

# Closes every download window: the list is taken once, since reading the names of hundreds of windows
# takes a while.
close_all_windows()
{
  local win
  for win in $(download_windows); do click_close "$win" 2>/dev/null || true; done
  wait_until 120 "every download window to close" no_window '^(Downloading|Error )|%'
}

# Closes every download window shown (they may lie on top of each other); true once every server has ended.
close_windows_until_all_ended()
{
  local win
  for win in $(windows_named '^(Downloading|Error )|%'); do
    click_close "$win" 2>/dev/null || true
  done
  all_servers_ended
}

# What keeps the test world going, for a failure message.
world_state()
{
  echo "$(grep -c "Successfully activated service '$BUS_NAME'" "$T/bus.log") activations," \
    "$(server_exits | wc -l) server runs ended; name owner: $(server_pid); running:" \
    "$(ps -o pid=,etime= -C "$(basename "$SERVER")" | tr -s ' \n' ' '); windows: $(list_windows | tr '\n' ';')"
}

note "a client that holds its object; the window waits for a peer that never answers"
$SYSTEM_PYTHON "$E2E_DIR/client.py" "http://$STALL/first.mp3" first.mp3 --hold >"$T/holder.out" 2>&1 &
holder=$!
track "$holder"
pid=$(wait_server)
wait_window '^Downloading\.\.\.$' >/dev/null
wait_until 10 "the holder's call to return" grep -q '^ok$' "$T/holder.out"

note "200 calls from 10 clients while the window waits: a window for each"
storm "http://$STALL/storm.mp3"
[ "$(count '^()$')" = 200 ] || fail "not every call returned normally: $(sort "$T/storm.out" | uniq -c)"
[ "$(server_pid)" = "$pid" ] || fail "the server did not survive the calls"
wait_until 60 "201 download windows" test_count 201
wait_until 20 "201 connections to the silent peer" test_requests 201

note "malformed calls get an error or a normal answer, and change nothing"
for args in "int32:1 int32:2" "string:http://$STALL/a.mp3" "string:a string:b string:c" "" "string:a int32:2"; do
  rc=0
  # shellcheck disable=SC2086 # the words are the arguments
  timeout 30 dbus-send --session --print-reply --dest="$BUS_NAME" "$OBJECT_PATH" "$INTERFACE.getFile" \
    $args >"$T/bad.out" 2>&1 || rc=$?
  [ "$rc" != 0 ] && grep -q '^Error org.freedesktop.DBus.Error' "$T/bad.out" ||
    fail "getFile($args) answered: $(cat "$T/bad.out")"
done
for call in "empty|" "long|@$T/long-url" "crlf|http://$STALL/x.mp3"$'\r\nX-Injected: 1'; do
  printf 'http://%s/%s' "$STALL" "$(head -c 1048576 /dev/zero | tr '\0' a)" >"$T/long-url"
  url=${call#*|}
  $SYSTEM_PYTHON "$E2E_DIR/client.py" "$url" "${call%%|*}.mp3" >"$T/call.out" 2>&1 || fail "client.py failed"
  grep -q -e '^ok$' -e '^error ' "$T/call.out" || fail "getFile (${call%%|*} URL) got no answer: $(cat "$T/call.out")"
done
! grep -q X-Injected "$T/peer-$STALL.requests" || fail "a URL with a line break added a header line"
[ "$(server_pid)" = "$pid" ] || fail "the server did not survive the malformed calls"

note "calls while a save dialog is open take nothing from it"
close_all_windows
[ "$(get_file "http://$HOLD/held.mp3" held.mp3)" = "()" ] || fail "getFile failed"
dialog=$(wait_window '^Save As$')
storm "http://$STALL/storm.mp3" 20
[ "$(count '^()$')" = 20 ] || fail "not every call returned normally: $(sort "$T/storm.out" | uniq -c)"
window_shown "$dialog" || fail "the save dialog went away"
answer_save_dialog "$dialog" "$T/out/held.mp3"
wait_window '^0%  held\.mp3$' >/dev/null
# Until the file is whole it has its .part name; the writer puts the held bytes there off the window's thread.
held_written() { [ "$(cat "$T/out/held.mp3.part" 2>/dev/null)" = abc ]; }
wait_until 10 "the held bytes to be written" held_written

note "calls while a transfer runs leave it running"
close_all_windows
[ "$(get_file "http://$TRICKLE/run.mp3" run.mp3)" = "()" ] || fail "getFile failed"
answer_save_dialog "$(wait_window '^Save As$')" "$T/out/run.mp3"
win=$(wait_window '^[0-9]+%  run\.mp3$')
wait_until 10 "the transfer to write data" test -s "$T/out/run.mp3.part"
storm "http://$STALL/storm.mp3" 20
[ "$(count '^()$')" = 20 ] || fail "not every call returned normally: $(sort "$T/storm.out" | uniq -c)"
size=$(stat -c %s "$T/out/run.mp3.part")
wait_until 10 "the transfer to go on after the calls" file_grew "$T/out/run.mp3.part" "$size"
window_shown "$win" || fail "the running transfer's window went away"
[ "$(server_pid)" = "$pid" ] || fail "the server did not survive the calls"

note "a normal call still works"
close_all_windows
[ "$(get_file "http://$STALL/final.mp3" final.mp3)" = "()" ] || fail "the final getFile failed"
win=$(wait_window '^Downloading\.\.\.$')
wait_until 10 "the final request" grep -q 'GET /final.mp3 ' "$T/peer-$STALL.requests"

note "with the window closed and the clients gone, the server ends by itself"
click_close "$win"
wait_until 10 "the window to close" window_hidden "$win"
name_owned || fail "the server ended while a client still held its object"
kill "$holder"
wait_server_gone "$pid" 5
[ "$(server_exits)" = 0 ] || fail "the server ended with: $(server_exits)"

note "200 calls with no client that stays: the server ends and starts again between them, no call is lost"
storm "http://$STALL/storm.mp3"
[ "$(count '^()$')" = 200 ] || fail "not every call returned normally: $(sort "$T/storm.out" | uniq -c)"
# A server that took its name back for a late call may have lost it to one that the bus started meanwhile:
# each has a window of its own, all to be closed. A server that the bus started while the ending one took
# its name back may get the name once that one has ended, with no call left for it: it ends after its 10 s
# wait for a first call, counted from a start that a loaded machine and the sanitizers make slow.
deadline=$((SECONDS + 180))
until close_windows_until_all_ended; do
  [ "$SECONDS" -lt "$deadline" ] || fail "timed out after 180s waiting for every server to end: $(world_state)"
  sleep 0.1
done
# A server that is ending gives up the name first; when a call that reached it just before keeps it, it
# takes the name back, and a server that the bus started meanwhile finds it taken and exits 1.
taken=$(cat "$T/server.log" 2>/dev/null | grep -c 'is already owned on this session bus' || true)
[ "$(server_exits | grep -c '^1$' || true)" = "$taken" ] && ! server_exits | grep -qv '^[01]$' &&
  ! grep -qv 'is already owned on this session bus' "$T/server.log" 2>/dev/null ||
  fail "a server run ended badly: $(server_exits | sort | uniq -c) $(cat "$T/server.log" 2>/dev/null)"
note "passed"
