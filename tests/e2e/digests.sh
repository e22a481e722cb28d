#!/usr/bin/env bash
# A file's digest checked through the real server process against nginx: Repr-Digest and Digest sent with
# add_header, right and wrong, and a #sha256= fragment, right and wrong. A right one completes the file
# ("100%  NAME"), a wrong one is fetched twice (nginx's log) and ends in "Error The file does not match its
# sha-256" with nothing left in the folder; the fragment never reaches the server. A verified window says so
# to a screen reader (read through AT-SPI).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
PATH=$PATH:/usr/sbin
need nginx
need sha256sum openssl
NGINX=127.0.0.161
SIZE=3000000

start_a11y_world
fake_xdg_open
register_wrapped_server
mkdir -p "$T/www"
random_file "$T/www/track.mp3" "$SIZE"
hex=$(sha256sum "$T/www/track.mp3" | cut -d' ' -f1)
b64=$(openssl dgst -sha256 -binary "$T/www/track.mp3" | base64 -w0)
# Another file's digest.
wrong=$(head -c 32 /dev/zero | base64 -w0)
wronghex=$(printf '%064d' 0)

start_nginx <<EOF
  access_log $T/nginx-access.log;
  default_type application/octet-stream;
  server {
    listen $NGINX:80;
    root $T/www;
    location /repr-right/ { alias $T/www/; add_header Repr-Digest "sha-256=:$b64:"; }
    location /repr-wrong/ { alias $T/www/; add_header Repr-Digest "sha-256=:$wrong:"; }
    location /digest-right/ { alias $T/www/; add_header Digest "MD5=kAFQmDzST7DWlj99KOF/cg==, SHA-256=$b64"; }
    location /digest-wrong/ { alias $T/www/; add_header Digest "SHA-256=$wrong"; }
  }
EOF
wait_until 20 "nginx on $NGINX" port_open "$NGINX"

# The answers nginx logged for a path.
requests() { grep -c "\"GET $1 HTTP/1.0\" 200" "$T/nginx-access.log" || true; }

# Fetches URL as NAME and waits for the caption; leaves the window in $win.
fetch()
{
  local url=$1 name=$2 caption=$3
  timeout 20 "$CLIENT" "$url" "$name" || fail "tarnwick-get failed for $url"
  wait_server >/dev/null
  save_download_as "$T/out/$name"
  wait_window_name "$win" "$caption" 60
}

for item in "/repr-right/track.mp3 repr.mp3" "/digest-right/track.mp3 digest.mp3" \
  "/track.mp3#sha256=$hex fragment.mp3"; do
  read -r target name <<<"$item"
  note "right: $target"
  fetch "http://$NGINX$target" "$name" "100%  $name"
  cmp "$T/www/track.mp3" "$T/out/$name" || fail "$name differs from the served file"
  timeout 30 "$PY" "$E2E_DIR/a11y.py" verified "sha-256 verified" || fail "the window does not say it verified $name"
  pid=$(server_pid)
  click_close "$win"
  wait_server_gone "$pid"
  rm -f "$T/out/$name"
done
[ "$(requests /repr-right/track.mp3)" = 1 ] || fail "the right Repr-Digest was fetched more than once"
# The fragment stays with the client.
grep -q '"GET /track.mp3 HTTP/1.0" 200' "$T/nginx-access.log" || fail "nginx logged no plain request"
! grep -q 'sha256=' "$T/nginx-access.log" || fail "the fragment reached nginx"

for item in "/repr-wrong/track.mp3 /repr-wrong/track.mp3 repr-wrong.mp3" \
  "/digest-wrong/track.mp3 /digest-wrong/track.mp3 digest-wrong.mp3" \
  "/track.mp3#sha256=$wronghex /track.mp3 fragment-wrong.mp3"; do
  read -r target path name <<<"$item"
  note "wrong: $target"
  before=$(requests "$path")
  fetch "http://$NGINX$target" "$name" "Error The file does not match its sha-256"
  [ "$(requests "$path")" = $((before + 2)) ] || fail "$target was not fetched exactly twice"
  [ -z "$(ls -A "$T/out")" ] || fail "something was left for $target: $(ls -A "$T/out")"
  pid=$(server_pid)
  click_close "$win"
  wait_server_gone "$pid"
done
grep -q 'does not match its sha-256; it is fetched again' "$T/server.log" ||
  fail "the server did not say that it fetched again"
[ "$(server_exits | sort -u)" = 0 ] || fail "a server run ended badly: $(server_exits)"
note "passed"
