#!/usr/bin/env bash
# One file over several connections, through the real server process and nginx: with each connection held to
# 4 MiB/s the file is fetched in ranges that nginx's log shows, and arrives unchanged; a server that answers
# every connection beyond the first with 503 (limit_conn) still gives the whole file over one connection; a
# server process killed half-way leaves a .part that records the ranges it holds, and a later download
# answered with that path asks nginx only for the ranges missing from it. A 503 with Retry-After is waited
# out, the caption saying so, first before the file's size is known and again half-way.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
PATH=$PATH:/usr/sbin
need nginx getfattr python3 curl xprop
RATED=127.0.0.171
LIMITED=127.0.0.172
BUSY=127.0.0.173
MiB=$((1024 * 1024))

start_world
fake_xdg_open
register_wrapped_server
mkdir -p "$T/www" "$T/out"

# Each request's start (its end less its time), status, bytes sent, range asked and whether it finished.
start_nginx <<CONF
  log_format ranges '\$msec \$request_time \$status \$body_bytes_sent "\$request" "\$http_range" c=\$request_completion';
  access_log $T/nginx-access.log ranges;
  default_type application/octet-stream;
  limit_conn_zone \$binary_remote_addr zone=one:1m;
  server { listen $RATED:80; root $T/www; limit_rate 4m; location = /status { stub_status; } }
  server { listen $LIMITED:80; root $T/www; limit_rate 4m; limit_conn one 1; }
CONF
wait_until 20 "nginx on $RATED" port_open "$RATED"
wait_until 20 "nginx on $LIMITED" port_open "$LIMITED"
start_daemon "$T/relay.log" python3 "$E2E_DIR/relay.py" "$BUSY" "$RATED" "$T/plan"
wait_until 10 "the relay on $BUSY" port_open "$BUSY"

same() { cmp -s "$1" "$2"; }
logged() { wc -l <"$T/nginx-access.log"; }
# The requests for TARGET logged after line FROM.
requests_after() { tail -n +"$(($1 + 1))" "$T/nginx-access.log" | grep -F "\"GET $2 HTTP/1.0\"" || true; }
# nginx logs a request once it has ended, which may be just after the window showed the end.
all_logged() { [ "$(requests_after "$1" "$2" | wc -l)" -ge "$3" ]; }
ranged_count() { requests_after "$1" "$2" | grep -c '"bytes=' || true; }

# The percentage the window's caption shows, when it shows one.
percent_of() { window_name "$1" | sed -nE 's/^([A-Za-z]+ )?([0-9]+)%  .*/\2/p'; }
at_least() { local p; p=$(percent_of "$1"); [ -n "$p" ] && [ "$p" -ge "$2" ]; }

# Closes the finished download's window; the server, with nothing left to do, ends.
close_window()
{
  local pid
  pid=$(server_pid)
  click_close "$1"
  wait_server_gone "$pid"
}

# Asks the server for URL, saved as $T/out/NAME; leaves the window's id in $win.
ask()
{
  timeout 20 "$CLIENT" "$1" "$2" || fail "tarnwick-get failed for $1"
  wait_server >/dev/null
  save_download_as "$T/out/$2"
}

note "each connection held to 4 MiB/s: the file comes in ranges, whole and unchanged"
random_file "$T/www/rated.bin" $((48 * MiB))
from=$(logged)
started=$SECONDS
ask "http://$RATED/rated.bin" rated.bin
wait_window_name "$win" "100%  rated.bin" 120
note "rated.bin: $((SECONDS - started)) s from the call (one connection needs 12 s)"
same "$T/www/rated.bin" "$T/out/rated.bin" || fail "rated.bin differs from the served file"
[ ! -e "$T/out/rated.bin.part" ] || fail "the .part stayed beside the whole file"
wait_until 10 "nginx to log the requests" all_logged "$from" /rated.bin 2
requests_after "$from" /rated.bin
ranged=$(ranged_count "$from" /rated.bin)
[ "$ranged" -ge 2 ] || fail "nginx saw $ranged range requests, not several connections"
# Every range asked for was answered as a part; none was answered whole.
bad=$(requests_after "$from" /rated.bin | grep '"bytes=' | awk '$3 != 206' || true)
[ -z "$bad" ] || fail "a range was not answered with 206: $bad"
close_window "$win"

note "a server that answers a second connection with 503: the file comes over one, whole"
random_file "$T/www/limited.bin" $((16 * MiB))
from=$(logged)
ask "http://$LIMITED/limited.bin" limited.bin
wait_until 120 "the download to end" bash -c "xdotool getwindowname $win | grep -qE '^(100%  limited\.bin|Error .*)\$'"
[ "$(window_name "$win")" = "100%  limited.bin" ] || fail "the download ended as '$(window_name "$win")'"
same "$T/www/limited.bin" "$T/out/limited.bin" || fail "limited.bin differs from the served file"
wait_until 10 "nginx to log the requests" all_logged "$from" /limited.bin 2
requests_after "$from" /limited.bin
refused=$(requests_after "$from" /limited.bin | awk '$3 == 503' | wc -l)
[ "$refused" -ge 1 ] || fail "nginx refused no connection: the test did not try what it means to"
close_window "$win"

note "the server process killed half-way: a later download asks only for the ranges missing"
random_file "$T/www/killed.bin" $((96 * MiB))
size=$(stat -c %s "$T/www/killed.bin")
from=$(logged)
ask "http://$RATED/killed.bin" killed.bin
wait_until 120 "the download to pass 40%" at_least "$win" 40
pid=$(server_pid)
note "killed at '$(window_name "$win")'"
kill -KILL "$pid"
wait_until 10 "the server to be gone" pid_gone "$pid"
wait_until 10 "$BUS_NAME to be released" name_free
[ -e "$T/out/killed.bin.part" ] || fail "no .part after the kill: $(ls "$T/out")"
record=$(getfattr -n user.tarnwick.ranges --only-values "$T/out/killed.bin.part" 2>/dev/null) ||
  fail "the .part records no ranges: $(getfattr -d "$T/out/killed.bin.part" 2>&1)"
note "the .part records $record"
# What the record names is really in the .part, byte for byte.
python3 - "$record" "$T/www/killed.bin" "$T/out/killed.bin.part" <<'PY' || fail "the record names bytes the .part does not hold"
import sys
record, source, part = sys.argv[1:]
with open(source, "rb") as s, open(part, "rb") as p:
    for item in record.split(","):
        first, last = map(int, item.split("-"))
        s.seek(first); p.seek(first)
        if s.read(last - first + 1) != p.read(last - first + 1):
            sys.exit(f"{item} differs")
PY
# nginx logs the connections the kill cut before the next download's begin.
wait_until 20 "nginx to log the cut connections" all_logged "$from" /killed.bin 4
held=$(python3 -c "import sys; print(sum(int(b) - int(a) + 1 for a, b in (r.split('-') for r in sys.argv[1].split(','))))" "$record")
[ "$held" -gt 0 ] && [ "$held" -lt "$size" ] || fail "the record holds $held of $size bytes"

from=$(logged)
timeout 20 "$CLIENT" "http://$RATED/killed.bin" killed.bin || fail "tarnwick-get failed"
wait_server >/dev/null
dialog=$(wait_window '^Save As$')
win=$(wait_window '^Downloading|%')
# The requests made before the path was known are all being answered (nginx's own status request besides):
# those begun from here on are the continuation's.
answering()
{
  local writing
  writing=$(curl -s "http://$RATED/status" | awk '/Writing:/ {print $4}')
  [ "${writing:-0}" -ge "$1" ]
}
wait_until 30 "nginx to answer the four connections" answering 5
answered=$(date +%s.%N)
answer_save_dialog "$dialog" "$T/out/killed.bin"
wait_window_name "$win" "100%  killed.bin" 120
same "$T/www/killed.bin" "$T/out/killed.bin" || fail "killed.bin differs from the served file"
wait_until 10 "nginx to log the continuation" all_logged "$from" /killed.bin 2
requests_after "$from" /killed.bin
requests_after "$from" /killed.bin | python3 -c '
import sys
answered, record, size = float(sys.argv[1]), sys.argv[2], int(sys.argv[3])
held = [tuple(map(int, r.split("-"))) for r in record.split(",")]
asked = []
for line in sys.stdin:
    fields = line.split()
    end, took, status = float(fields[0]), float(fields[1]), fields[2]
    if end - took < answered:
        continue
    rng = line.split("\"")[3]
    if not rng.startswith("bytes="):
        sys.exit("the continuation asked for the whole file: " + line.strip())
    first, _, last = rng[6:].partition("-")
    first, last = int(first), int(last) if last else size - 1
    asked.append((first, last))
    for a, b in held:
        if first <= b and a <= last:
            sys.exit(f"bytes {first}-{last} asked again, but the .part held {a}-{b}")
print("asked again: " + ", ".join(f"{a}-{b}" for a, b in sorted(asked)))
if not asked:
    sys.exit("the continuation asked for nothing")
' "$answered" "$record" "$size" || fail "the continuation asked for bytes the .part held"
close_window "$win"

note "a 503 with Retry-After: 3, before the first answer and half-way: waited out, then the whole file"
random_file "$T/www/busy.mp3" 3000000
printf 'busy 3\ncut 1500000\nbusy 3\npass\n' >"$T/plan"
timeout 20 "$CLIENT" "http://$BUSY/busy.mp3" busy.mp3 || fail "tarnwick-get failed"
wait_server >/dev/null
win=$(wait_window '^(Downloading|Waiting)')
# Every caption from here on, however briefly shown.
xprop -spy -id "$win" _NET_WM_NAME >"$T/captions" 2>&1 &
track $!
save_download_as "$T/out/busy.mp3"
wait_window_name "$win" "100%  busy.mp3" 60
same "$T/www/busy.mp3" "$T/out/busy.mp3" || fail "busy.mp3 differs from the served file"
grep -E '"Waiting [1-9][0-9]?%  ' "$T/captions" || fail "no Waiting caption half-way: $(cat "$T/captions")"
[ "$(cat "$T/plan.used")" -ge 4 ] || fail "the relay answered $(cat "$T/plan.used") requests, not 4"
close_window "$win"

# The run killed on purpose ended with SIGKILL; every other one ended well.
[ "$(server_exits | grep -cvx 0)" = 1 ] && server_exits | grep -qx 137 ||
  fail "a server run ended badly: $(server_exits)"
note "passed"
