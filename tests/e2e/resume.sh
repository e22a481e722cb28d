#!/usr/bin/env bash
# Downloads that survive drops, through the real server process and real web servers behind a relay that cuts
# the stream: nginx (Range, ETag) continues the file; a file replaced on nginx between two tries arrives as the
# new file whole; python's http.server (no Range) starts over; with no server at all after the drop the window
# ends in an error that says how far it got, keeping the .part, and a later download answered with the same
# path (from a refreshed URL) continues that .part. The chosen name holds only whole files.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
PATH=$PATH:/usr/sbin
need nginx sha256sum
NGINX=127.0.0.141
PYHTTP=127.0.0.142
RELAY=127.0.0.143
PYRELAY=127.0.0.144
SIZE=3000000

start_world
fake_xdg_open
register_wrapped_server
mkdir -p "$T/www/music"
random_file "$T/www/music/a.mp3" "$SIZE"

start_nginx <<CONF
  access_log $T/nginx-access.log;
  types { audio/mpeg mp3; }
  default_type application/octet-stream;
  server {
    listen $NGINX:80;
    root $T/www;
    # Slow, so that the prompt is answered before this answer has overtaken what a left .part holds.
    location /fresh/ { alias $T/www/music/; limit_rate 300k; }
  }
CONF
wait_until 20 "nginx on $NGINX" port_open "$NGINX"
start_python_http "$PYHTTP" "$T/www"
start_daemon "$T/relay.log" python3 "$E2E_DIR/relay.py" "$RELAY" "$NGINX" "$T/plan"
start_daemon "$T/pyrelay.log" python3 "$E2E_DIR/relay.py" "$PYRELAY" "$PYHTTP" "$T/pyplan"
wait_until 10 "the relays" port_open "$RELAY"
wait_until 10 "the relays" port_open "$PYRELAY"

same() { [ "$(sha256sum <"$1")" = "$(sha256sum <"$2")" ]; }

# Fetches URL as $T/out/NAME through the prompt and waits for the window's title to match TITLE.
fetch()
{
  local url=$1 name=$2 title=$3 seconds=$4
  timeout 20 "$CLIENT" "$url" "$name" || fail "tarnwick-get failed for $url"
  wait_server >/dev/null
  save_download_as "$T/out/$name"
  wait_window "$title" "$seconds" >/dev/null
}

note "nginx, cut twice and reset once: continued with Range until whole"
printf 'cut 700000\nreset 1500000\ncut 500000\npass\n' >"$T/plan"
fetch "http://$RELAY/music/a.mp3" a.mp3 '^100%  a\.mp3$' 60
same "$T/www/music/a.mp3" "$T/out/a.mp3" || fail "a.mp3 differs from the served file"
# nginx logs a request once it has finished sending, which may be just after the window showed the end.
parts_logged() { [ "$(grep -c '" 206 ' "$T/nginx-access.log")" -ge "$1" ]; }
wait_until 10 "nginx to log the parts" parts_logged 2
[ ! -e "$T/out/a.mp3.part" ] || fail "the .part stayed beside the whole file"
click_close "$(wait_window '^100%  a\.mp3$')"

note "the file replaced on nginx between two tries: the new file whole, never a mix"
cp "$T/www/music/a.mp3" "$T/old.mp3"
printf 'stall 900000\n' >"$T/plan.new" && mv "$T/plan.new" "$T/plan"
cp "$T/old.mp3" "$T/www/music/b.mp3"
timeout 20 "$CLIENT" "http://$RELAY/music/b.mp3" b.mp3 || fail "tarnwick-get failed"
wait_server >/dev/null
save_download_as "$T/out/b.mp3"
# While the first connection stalls, the file changes; the stall limit ends that try.
random_file "$T/new.mp3" 2500000
cp "$T/new.mp3" "$T/www/music/b.mp3.tmp" && touch -d '2026-12-01 10:00' "$T/www/music/b.mp3.tmp"
mv "$T/www/music/b.mp3.tmp" "$T/www/music/b.mp3"
wait_window '^100%  b\.mp3$' 90 >/dev/null
same "$T/new.mp3" "$T/out/b.mp3" || fail "b.mp3 is not the new file whole"
click_close "$(wait_window '^100%  b\.mp3$')"

note "python's http.server ignores Range: started over, whole"
printf 'cut 1000000\npass\n' >"$T/pyplan"
fetch "http://$PYRELAY/music/a.mp3" py.mp3 '^100%  py\.mp3$' 60
same "$T/www/music/a.mp3" "$T/out/py.mp3" || fail "py.mp3 differs from the served file"
py_asked_twice() { [ "$(grep -c '"GET /music/a.mp3 HTTP/1.0" 200' "$T/http-$PYHTTP.log")" -ge 2 ]; }
wait_until 10 "http.server to log two requests" py_asked_twice
click_close "$(wait_window '^100%  py\.mp3$')"

note "no server after the drop: the tries run out, the error says how far, the .part stays"
printf 'cut 1200000\nrefuse\nrefuse\nrefuse\nrefuse\nrefuse\nrefuse\n' >"$T/plan.new" && mv "$T/plan.new" "$T/plan"
fetch "http://$RELAY/music/a.mp3" c.mp3 '^Error The connection closed after [0-9]+ of 3000000 bytes$' 60
win=$(wait_window '^Error ')
got=$(window_name "$win" | sed -E 's/.* after ([0-9]+) of .*/\1/')
[ -e "$T/out/c.mp3.part" ] && [ ! -e "$T/out/c.mp3" ] || fail "the .part is not what the failure left: $(ls "$T/out")"
[ "$(stat -c %s "$T/out/c.mp3.part")" = "$got" ] || fail "the .part does not hold the $got bytes received"
cmp -n "$got" "$T/www/music/a.mp3" "$T/out/c.mp3.part" || fail "the .part is not the file's start"
click_close "$win"

note "a refreshed URL answered with the same path continues the .part"
if getfattr -n user.tarnwick.validator "$T/out/c.mp3.part" >/dev/null 2>&1; then
  before=$(grep -c '" 206 ' "$T/nginx-access.log")
  printf 'pass\n' >"$T/plan.new" && mv "$T/plan.new" "$T/plan"
  fetch "http://$NGINX/fresh/a.mp3" c.mp3 '^100%  c\.mp3$' 60
  same "$T/www/music/a.mp3" "$T/out/c.mp3" || fail "c.mp3 differs from the served file"
  wait_until 10 "nginx to log the continuing part" parts_logged $((before + 1))
  getfattr -n user.xdg.origin.url --only-values "$T/out/c.mp3" | grep -q '/fresh/a.mp3' ||
    fail "the finished file does not carry its origin"
else
  note "this file system keeps no user attributes: the .part cannot carry its validator (not checked here)"
fi
[ "$(server_exits | sort -u)" = 0 ] || fail "a server run ended badly: $(server_exits)"
note "passed"
