#!/usr/bin/env bash
# A file of 4.3 GiB over https from nginx through the real server process. The transfer stands still past
# 2 GiB and again past 4 GiB, and each time the window, read from outside through the accessibility bus,
# shows the right size, count, bar, speed, time left and title; the saved file is the served one byte for
# byte.
#
# nginx answers and encrypts; behind it, as the upstream of a proxy that passes every byte on at once, the
# gated file server (gatedfile.py) stops at the two counts until the test lets it go on. The file is a
# pseudo-random pattern (tls_pattern), so that a lost, doubled or misplaced block shows; it is compared as a
# stream against the pattern made again, never held in memory. It needs twice its size and 1 GiB to spare,
# 9.6 GiB, free on the disk of the temporary folder (TMPDIR), and skips (77) with a line saying so otherwise.
# It takes minutes: CTest labels it "slow".
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
source "$E2E_DIR/lib-tls.sh"
SIZE=4617089843      # 4.3 GiB
PAST_2GIB=2684354560 # 2.5 GiB: 58.14 %, the bar at 5813 of 10000
PAST_4GIB=4509715660 # 4.2 GiB: 97.67 %, the bar at 9767 of 10000
UPSTREAM_PORT=8080
# The room on the disk first, before a world is built that would only be taken down again.
tls_need_room "$(dirname "$T")" "$SIZE"
start_a11y_world
register_wrapped_server
tls_world
note "making the $SIZE-byte pattern file"
tls_big_file "$TLS_WWW/big/big.bin" "$SIZE"

# https://big.tarnwick.test/ on nginx (the authority's certificate names the host), proxied to the gated
# server on plain http. Without buffering nginx sends on what the upstream sent and nothing more, so the
# download stands at exactly the gated count.
start_big_nginx()
{
  local d=$T/big-nginx
  mkdir -p "$d/temp"
  cat >"$d/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 1;
pid $d/nginx.pid;
error_log $T/big-nginx-error.log;
events { worker_connections 16; }
http {
  access_log $T/big-nginx-access.log;
  client_body_temp_path $d/temp/body;
  proxy_temp_path $d/temp/proxy;
  fastcgi_temp_path $d/temp/fastcgi;
  uwsgi_temp_path $d/temp/uwsgi;
  scgi_temp_path $d/temp/scgi;
  server_tokens off;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen $TLS_BIG_ADDR:443 ssl;
    server_name $TLS_BIG_HOST;
    ssl_certificate $TLS_DIR/files.pem;
    ssl_certificate_key $TLS_DIR/files.key;
    location / {
      proxy_pass http://$TLS_BIG_ADDR:$UPSTREAM_PORT;
      proxy_buffering off;
      # The upstream stands still for as long as the test looks at the window.
      proxy_read_timeout 600s;
      send_timeout 600s;
    }
  }
}
EOF
  start_daemon "$T/big-nginx.log" nginx -p "$d/" -c "$d/nginx.conf" -e "$T/big-nginx-error.log"
  wait_until 20 "nginx on $TLS_BIG_ADDR" tls_port_open "$TLS_BIG_ADDR" 443
}

start_daemon "$T/gated.log" python3 "$E2E_DIR/gatedfile.py" "$TLS_BIG_ADDR" "$UPSTREAM_PORT" \
  "$TLS_WWW/big/big.bin" --hold "$PAST_2GIB:$T/past-2gib" --hold "$PAST_4GIB:$T/past-4gib"
wait_until 20 "the gated server" tls_port_open "$TLS_BIG_ADDR" "$UPSTREAM_PORT"
start_big_nginx

# The download window as a screen reader finds it, one line: title, size, count, speed, time left and the
# bar's value/maximum, separated by tabs.
window_values()
{
  E2E_DIR=$E2E_DIR "$PY" - 2>/dev/null <<'EOF'
import os
import sys

sys.path.insert(0, os.environ["E2E_DIR"])
import a11y  # noqa: E402
from gi.repository import Atspi  # noqa: E402

Atspi.init()
frame = a11y.download_window()
if frame is not None:
    s = a11y.Window(frame).state()
    bar = "%d/%d" % s["bar"] if s["bar"] else "none"
    print("\t".join((s["title"], s["size"], s["down"], s["speed"], s["left"], bar)))
EOF
}

# Waits until the window shows TITLE, the count DOWN, the bar at BAR of 10000, and a speed and time left.
expect_values()
{
  local title=$1 down=$2 bar=$3 tab=$'\t' deadline=$((SECONDS + 30)) shown
  until shown=$(window_values) &&
    [[ "$shown" =~ ^"$title$tab$SIZE$tab$down$tab"[0-9]+\ K?b/s"$tab"[0-9]{2,}:[0-5][0-9]:[0-5][0-9]"$tab$bar/10000"$ ]]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the window shows '$shown', not '$title', $down bytes, the bar at $bar"
    sleep 0.1
  done
  note "$shown"
}

note "the download stands at 2.5 GiB, then at 4.2 GiB"
timeout 20 "$CLIENT" "https://$TLS_BIG_HOST/big.bin" big.bin || fail "tarnwick-get failed"
pid=$(wait_server)
save_download_as "$T/out/big.bin"
wait_window_name "$win" "58%  big.bin" 600
expect_values "58%  big.bin" "$PAST_2GIB" 5813
wait_until 10 "the gated server to hold at $PAST_2GIB" grep -qx "holding $PAST_2GIB" "$T/gated.log"
touch "$T/past-2gib"
wait_window_name "$win" "98%  big.bin" 600
expect_values "98%  big.bin" "$PAST_4GIB" 9767
touch "$T/past-4gib"

note "the whole file"
wait_window_name "$win" "100%  big.bin" 600
expect_values "100%  big.bin" "$SIZE" 10000
# Both servers tell of the answer once they have sent it, which may be just after the client has read it.
wait_until 10 "the gated server to have sent $SIZE bytes" grep -qx "sent $SIZE" "$T/gated.log"
wait_until 10 "nginx to log the whole answer" grep -q "\"GET /big.bin HTTP/1.0\" 200 $SIZE " "$T/big-nginx-access.log"
tls_is_pattern "$T/out/big.bin" "$SIZE" || fail "the saved file is not the served one"
rm -f "$T/out/big.bin" "$TLS_WWW/big/big.bin"
click_close "$win"
wait_server_gone "$pid"
[ "$(server_exits)" = 0 ] || fail "the server ended with $(server_exits)"
note "passed"
