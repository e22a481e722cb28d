#!/usr/bin/env bash
# The server process as clients meet it: its switches, its registration with the session bus, activation by
# a real client call, the window it shows, and the rule that it ends by itself once nothing holds it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
ADDR=127.0.0.50

note "switches and arguments"
out=$("$SERVER" --version)
[ "$out" = $'TarnwickExt 1.00\nCompanyName: None\nProductName: TarnwickExt\nInternalName: TarnwickExt\nOriginalFilename: TarnwickExt' ] ||
  fail "version record: $out"
rc=0
"$SERVER" /NoSuchSwitch >"$T/out.txt" 2>"$T/err.txt" || rc=$?
[ "$rc" = 2 ] || fail "an unknown switch exits $rc, not 2"
grep -q '^usage: TarnwickExt' "$T/err.txt" || fail "an unknown switch prints no usage: $(cat "$T/err.txt")"
for args in "" "http://$ADDR/a.mp3" "http://$ADDR/a.mp3 a.mp3 extra"; do
  rc=0
  # shellcheck disable=SC2086 # the words are the arguments
  timeout 10 "$CLIENT" $args 2>"$T/err.txt" || rc=$?
  [ "$rc" = 2 ] || fail "tarnwick-get with arguments '$args' exits $rc, not 2"
  grep -q '^usage: tarnwick-get URL NAME' "$T/err.txt" || fail "tarnwick-get '$args' prints no usage"
done

note "registration into a folder that cannot be made"
touch "$T/plain-file"
rc=0
XDG_DATA_HOME=$T/plain-file/data "$SERVER" /RegServer >"$T/out.txt" 2>"$T/err.txt" || rc=$?
[ "$rc" != 0 ] || fail "/RegServer below a regular file succeeds"
grep -q "registration failed.*$T/plain-file/data" "$T/err.txt" || fail "unclear message: $(cat "$T/err.txt")"
[ ! -s "$T/out.txt" ] || fail "a failed /RegServer prints on stdout: $(cat "$T/out.txt")"

start_world
SERVICE_FILE=$XDG_DATA_HOME/dbus-1/services/$BUS_NAME.service
XML_FILE=$XDG_DATA_HOME/dbus-1/interfaces/$INTERFACE.xml

note "started with no call, the server shows nothing and ends by itself after about 10 s"
started=$(date +%s%N)
"$SERVER" >"$T/idle-server.log" 2>&1 &
idle=$!
track "$idle"
wait_until 20 "the idle server to own $BUS_NAME" name_owned
rc=0
timeout 20 "$SERVER" 2>"$T/err.txt" || rc=$?
[ "$rc" = 1 ] || fail "a second server exits $rc while the name is owned, not 1"
grep -q 'already owned' "$T/err.txt" || fail "the second server does not say why: $(cat "$T/err.txt")"
no_window 'Downloading' || fail "the idle server shows a window"
wait_until 20 "the idle server to end" pid_gone "$idle"
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
rc=0
wait "$idle" || rc=$?
[ "$rc" = 0 ] || fail "the idle server exits $rc"
[ "$elapsed_ms" -ge 9000 ] && [ "$elapsed_ms" -le 18000 ] || fail "the idle server ended after ${elapsed_ms} ms"
name_free || fail "the name is still owned after the idle server ended"

note "/RegServer writes the activation file and the interface description"
out=$("$SERVER" /RegServer)
[ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "/RegServer prints more than one line: $out"
grep -qx "Name=$BUS_NAME" "$SERVICE_FILE" || fail "no Name= line in $SERVICE_FILE"
exec_path=$(sed -n 's/^Exec=//p' "$SERVICE_FILE")
[ "$exec_path" = "$SERVER" ] || fail "Exec=$exec_path is not the server's absolute path $SERVER"
grep -q "<interface name=\"$INTERFACE\">" "$XML_FILE" || fail "$XML_FILE does not describe $INTERFACE"
grep -q '<method name="getFile">' "$XML_FILE" || fail "$XML_FILE has no getFile"

note "a client call makes the bus start the server, which shows the window and connects"
start_peer "$ADDR"
timeout 20 "$CLIENT" "http://$ADDR/dir/song.mp3" song.mp3 || fail "tarnwick-get failed"
# The peer never answers, so the client's return did not wait for the download.
pid=$(wait_server)
[ "$(readlink "/proc/$pid/exe")" = "$SERVER" ] || fail "the bus started $(readlink "/proc/$pid/exe")"
win=$(wait_window '^Downloading\.\.\.$')
wait_until 10 "the request to reach the peer" test -s "$T/peer-$ADDR.requests"
expected_request "$ADDR" /dir/song.mp3 >"$T/expected.request"
cmp "$T/expected.request" "$T/peer-$ADDR.requests" || fail "the request differs: $(cat -A "$T/peer-$ADDR.requests")"
gdbus introspect --session --dest "$BUS_NAME" --object-path "$OBJECT_PATH" >"$T/introspect.txt"
grep -A2 'getFile(' "$T/introspect.txt" | tr -s ' \n' ' ' | grep -q 'getFile(in s file, in s name);' ||
  fail "getFile is not (s file, s name) on the bus: $(cat "$T/introspect.txt")"

note "the client has gone; the window keeps the process until it is closed"
name_owned || fail "the server ended while its window was open"
click_close "$win"
wait_until 10 "the window to close" no_window '^Downloading'
wait_server_gone "$pid" 5

note "a second activation through gdbus; a call while that download waits gets a window of its own"
[ "$(get_file "http://$ADDR/one.mp3" one.mp3)" = "()" ] || fail "gdbus getFile failed"
pid2=$(wait_server)
[ "$pid2" != "$pid" ] || fail "the first server still runs"
win=$(wait_window '^Downloading\.\.\.$')
wait_until 10 "the second request to reach the peer" grep -q 'GET /one.mp3 ' "$T/peer-$ADDR.requests"
timeout 20 dbus-send --session --print-reply --dest="$BUS_NAME" "$OBJECT_PATH" "$INTERFACE.getFile" \
  "string:http://$ADDR/two.mp3" string:two.mp3 >/dev/null || fail "dbus-send getFile failed"
wait_until 10 "the third request to reach the peer" grep -q 'GET /two.mp3 ' "$T/peer-$ADDR.requests"
[ "$(windows_named '^Downloading\.\.\.$' | wc -l)" = 2 ] || fail "not two windows: $(list_windows | tr '\n' ';')"
window_shown "$win" || fail "the first window went away"
[ "$(server_pid)" = "$pid2" ] || fail "the call did not reach the running server"
for w in $(windows_named '^Downloading'); do click_close "$w"; done
wait_until 10 "the windows to close" no_window '^Downloading'
wait_server_gone "$pid2" 5

note "arguments that are not UTF-8 reach the server with U+FFFD for each bad byte"
timeout 20 "$CLIENT" "http://$ADDR/caf"$'\xe9'".mp3" $'\xff'.mp3 || fail "tarnwick-get failed on bytes that are not UTF-8"
pid=$(wait_server)
win=$(wait_window '^Downloading\.\.\.$')
wait_until 10 "the request with U+FFFD to reach the peer" grep -q "GET /caf"$'\xef\xbf\xbd'".mp3 " "$T/peer-$ADDR.requests"
click_close "$win"
wait_until 10 "the window to close" no_window '^Downloading'
wait_server_gone "$pid" 5

note "a caller that leaves without waiting for its reply holds nothing"
send_and_leave()
{
  dbus-send --session --type=method_call --dest="$BUS_NAME" "$OBJECT_PATH" "$INTERFACE.getFile" \
    "string:http://$ADDR/$1" "string:$1" || fail "dbus-send failed"
}
# A server held by a client that stays gets the call of one that leaves at once; then the first one leaves.
# (A call that needs the bus to start the server first is dropped by the bus once its caller has gone.)
/usr/bin/python3 -c 'import dbus' 2>/dev/null || need python3-dbus
/usr/bin/python3 "$E2E_DIR/client.py" "http://$ADDR/held.mp3" held.mp3 --hold >"$T/holder.out" 2>&1 &
holder=$!
track "$holder"
pid=$(wait_server)
wait_until 10 "the holder's call to return" grep -q '^ok$' "$T/holder.out"
click_close "$(wait_window '^Downloading\.\.\.$')"
wait_until 10 "the window to close" no_window '^Downloading'
send_and_leave quick.mp3
win=$(wait_window '^Downloading\.\.\.$')
[ "$(server_pid)" = "$pid" ] || fail "the call did not reach the running server"
kill "$holder"
click_close "$win"
wait_server_gone "$pid" 5

note "registered from a folder whose name holds quotes, a backslash, a dollar, a blank and a line break"
odd="$T/it's \"odd\" \\d \$HOME \`x\` %s;#"$'\n'"end"
mkdir -p "$odd"
cp "$SERVER" "$odd/TarnwickExt"
"$odd/TarnwickExt" /RegServer >/dev/null
timeout 20 "$CLIENT" "http://$ADDR/odd.mp3" odd.mp3 ||
  fail "the bus did not start the server from its activation file: $(cat "$SERVICE_FILE"; tail -n 3 "$T/bus.log")"
pid=$(wait_server)
[ "$(readlink "/proc/$pid/exe")" = "$odd/TarnwickExt" ] || fail "the bus started $(readlink "/proc/$pid/exe")"
click_close "$(wait_window '^Downloading\.\.\.$')"
wait_until 10 "the window to close" no_window '^Downloading'
wait_server_gone "$pid" 5

note "-unregserver removes both files; calls then fail with ServiceUnknown"
"$SERVER" -unregserver >/dev/null
[ ! -e "$SERVICE_FILE" ] && [ ! -e "$XML_FILE" ] || fail "-unregserver left a file behind"
rc=0
timeout 20 "$CLIENT" "http://$ADDR/a.mp3" a.mp3 2>"$T/err.txt" || rc=$?
[ "$rc" = 1 ] || fail "tarnwick-get exits $rc after unregistration, not 1"
grep -q "^tarnwick-get: .*$BUS_NAME was not provided by any .service files" "$T/err.txt" ||
  fail "tarnwick-get does not pass on the bus's message: $(cat "$T/err.txt")"
rc=0
get_file "http://$ADDR/a.mp3" a.mp3 2>"$T/err.txt" || rc=$?
[ "$rc" != 0 ] && grep -q 'org.freedesktop.DBus.Error.ServiceUnknown' "$T/err.txt" ||
  fail "gdbus after unregistration: $rc $(cat "$T/err.txt")"
name_free || fail "a server was started after unregistration"
note "passed"
