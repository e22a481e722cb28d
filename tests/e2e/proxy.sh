#!/usr/bin/env bash
# Downloads through tinyproxy, the proxy named in the environment that the bus gives the server it starts
# (dbus-update-activation-environment), to nginx in the TLS test world (lib-tls.sh):
#   1. plain http: the proxy is asked for the absolute URL, and the file arrives byte for byte
#   2. https: a CONNECT tunnel, and TLS with the origin checked through the system's trust store
#   3. no_proxy naming the host's domain: straight to nginx, the proxy is not asked
#   4. a proxy that wants a password: given in the proxy URL (percent-encoded), for http and https
#   5. the same proxy without the password, or with a wrong one, and a proxy that is down: the window's
#      caption names the proxy, nothing is asked or saved
#   6. Debian's SOCKS 5 server (danted): plain http of several megabytes, which the window's thread reads
#      (the descriptor Qt's SOCKS engine reports is not the connection), and https
# Each step sets the bus's activation environment while no server runs, so that the next call starts one
# with it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
source "$E2E_DIR/lib-tls.sh"
need tinyproxy danted dbus-update-activation-environment cmp
start_world
register_wrapped_server
tls_world
H=$TLS_HOST
OPEN=127.0.0.151
LOCKED=127.0.0.152
DOWN=127.0.0.153
SOCKS=127.0.0.154
PORT=8888

# tinyproxy on ADDR:8888, writing its log to $T/tinyproxy-ADDR.log; more configuration lines after ADDR.
start_tinyproxy()
{
  local addr=$1 conf=$T/tinyproxy-$1.conf
  shift
  {
    printf '%s\n' "User root" "Group root" "Port $PORT" "Listen $addr" "Timeout 60" "MaxClients 20" \
      "LogFile \"$T/tinyproxy-$addr.log\"" "LogLevel Info" "PidFile \"$T/tinyproxy-$addr.pid\"" \
      "Allow 127.0.0.0/8" "ConnectPort 443" "DisableViaHeader Yes" "$@"
  } >"$conf"
  start_daemon "$T/tinyproxy-$addr.out.log" tinyproxy -d -c "$conf"
  wait_until 20 "tinyproxy on $addr" tls_port_open "$addr" "$PORT"
}

# The bus's activation environment, for the next server it starts.
proxy_environment()
{
  name_free || fail "a server is still running: it would keep its old environment"
  dbus-update-activation-environment "$@"
}

# The request lines tinyproxy on ADDR logged, one a line; and how many of them hold TEXT.
proxy_requests() { sed -n 's/.*]: Request (file descriptor [0-9]*): //p' "$T/tinyproxy-$1.log"; }
proxied() { proxy_requests "$1" | grep -cF -- "$2" || true; }

# Asks the server for URL, saves it as $T/out/NAME, compares it with FILE (under $TLS_WWW) and closes the
# window; the server then ends.
fetch()
{
  local url=$1 name=$2 file=$3 pid
  timeout 20 "$CLIENT" "$url" "$name" || fail "tarnwick-get failed for $url"
  pid=$(wait_server)
  save_download_as "$T/out/$name"
  wait_window_name "$win" "100%  $name" 60
  cmp "$TLS_WWW/$file" "$T/out/$name" || fail "$url did not arrive as $file"
  rm -f "$T/out/$name"
  click_close "$win"
  wait_server_gone "$pid"
}

# Asks the server for URL and waits for the caption CAPTION; nothing may be asked or saved.
refused()
{
  local url=$1 caption=$2 pid win
  timeout 20 "$CLIENT" "$url" song.mp3 || fail "tarnwick-get failed for $url"
  pid=$(wait_server)
  win=$(wait_window "^Error ")
  wait_window_name "$win" "$caption" 30
  no_window '^(Save As|TarnwickExt)$' || fail "a prompt opened for $url: $(list_windows)"
  [ -z "$(ls -A "$T/out")" ] || fail "something was saved for $url: $(ls -A "$T/out")"
  click_close "$win"
  wait_server_gone "$pid"
}

start_tinyproxy "$OPEN"
start_tinyproxy "$LOCKED" "BasicAuth tarn wick"

note "1. plain http through the proxy"
proxy_environment "http_proxy=http://$OPEN:$PORT" "https_proxy=http://$OPEN:$PORT" "no_proxy="
fetch "http://$H:$TLS_PLAIN_PORT/real/song.mp3" plain.mp3 real/song.mp3
[ "$(proxied "$OPEN" "GET http://$H:$TLS_PLAIN_PORT/real/song.mp3 HTTP/1.0")" = 1 ] ||
  fail "the proxy was not asked for the absolute URL: $(tail -n 5 "$T/tinyproxy-$OPEN.log")"
tls_logged "$TLS_PLAIN_PORT" /real/song.mp3 1.0 200 "$H:$TLS_PLAIN_PORT" ||
  fail "nginx logged: $(tail -n 3 "$T/nginx-access.log")"

note "2. https through a tunnel"
fetch "https://$H/music/track.mp3" track.mp3 music/track.mp3
[ "$(proxied "$OPEN" "CONNECT $H:443 HTTP/1.1")" = 1 ] ||
  fail "no tunnel through the proxy: $(tail -n 5 "$T/tinyproxy-$OPEN.log")"
tls_logged 443 /music/track.mp3 1.0 200 "$H" || fail "nginx logged: $(tail -n 3 "$T/nginx-access.log")"

note "3. no_proxy: straight to the host"
proxy_environment "no_proxy=example.com,.tarnwick.test"
before=$(proxy_requests "$OPEN" | wc -l)
fetch "https://$H/real/song.mp3" direct.mp3 real/song.mp3
fetch "http://$H:$TLS_PLAIN_PORT/real/A.mp3" directplain.mp3 real/A.mp3
[ "$(proxy_requests "$OPEN" | wc -l)" = "$before" ] || fail "the proxy was asked: $(proxy_requests "$OPEN" | tail -n 2)"

note "4. a proxy with a password"
proxy_environment "http_proxy=http://tarn:w%69ck@$LOCKED:$PORT" "https_proxy=http://tarn:w%69ck@$LOCKED:$PORT" \
  "no_proxy="
fetch "http://$H:$TLS_PLAIN_PORT/real/song.mp3" locked.mp3 real/song.mp3
fetch "https://$H/real/song.mp3" lockeds.mp3 real/song.mp3
[ "$(proxied "$LOCKED" "CONNECT $H:443")" = 1 ] || fail "no tunnel: $(tail -n 5 "$T/tinyproxy-$LOCKED.log")"

note "5. refusals name the proxy"
proxy_environment "http_proxy=http://$LOCKED:$PORT" "https_proxy=http://$LOCKED:$PORT"
refused "http://$H:$TLS_PLAIN_PORT/real/song.mp3" \
  "Error The proxy $LOCKED:$PORT refused the connection: 407 Proxy Authentication Required"
refused "https://$H/real/song.mp3" \
  "Error The proxy $LOCKED:$PORT refused the connection: 407 Proxy Authentication Required"
# tinyproxy answers a wrong password with 401.
proxy_environment "https_proxy=http://tarn:wrong@$LOCKED:$PORT"
refused "https://$H/real/song.mp3" "Error The proxy $LOCKED:$PORT refused the connection: 401 Unauthorized"
proxy_environment "https_proxy=http://$DOWN:$PORT" "http_proxy=$DOWN:$PORT"
refused "https://$H/real/song.mp3" "Error The proxy $DOWN:$PORT cannot be reached: Connection refused"
refused "http://$H:$TLS_PLAIN_PORT/real/song.mp3" "Error The proxy $DOWN:$PORT cannot be reached: Connection refused"
note "6. through a SOCKS 5 proxy"
cat >"$T/danted.conf" <<EOF
logoutput: $T/danted.log
internal: $SOCKS port = 1080
external: lo
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }
EOF
start_daemon "$T/danted.out.log" danted -f "$T/danted.conf" -p "$T/danted.pid"
wait_until 20 "danted on $SOCKS" tls_port_open "$SOCKS" 1080
random_file "$TLS_WWW/real/socks.mp3" 6000000
proxy_environment "http_proxy=socks5h://$SOCKS:1080" "https_proxy=socks5://$SOCKS:1080" "no_proxy="
fetch "http://$H:$TLS_PLAIN_PORT/real/socks.mp3" socks.mp3 real/socks.mp3
fetch "https://$H/music/track.mp3" socks-tls.mp3 music/track.mp3
tls_logged "$TLS_PLAIN_PORT" /real/socks.mp3 1.0 200 "$H:$TLS_PLAIN_PORT" ||
  fail "nginx logged: $(tail -n 3 "$T/nginx-access.log")"
[ "$(grep -c 'pass.*connect' "$T/danted.log" || true)" -ge 2 ] ||
  fail "danted did not pass both connections: $(tail -n 5 "$T/danted.log")"
note "passed"
