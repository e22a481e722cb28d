#!/usr/bin/env bash
# Downloads from real web servers (nginx, Python's http.server) through the real server process: a few-MB
# MP3 and a 100 MB file arrive unchanged, nginx's HTML directory listing is refused without saving (also when
# http.server's 301 for a folder without its slash leads there), and nginx's 404 for a missing file ends in an
# error caption with nothing saved.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
PATH=$PATH:/usr/sbin
need nginx
NGINX=127.0.0.52
PYHTTP=127.0.0.53
MP3_SIZE=4000000
BIG_SIZE=$((100 * 1024 * 1024))

start_world
fake_xdg_open
register_wrapped_server
mkdir -p "$T/www/music"
random_file "$T/www/music/track.mp3" "$MP3_SIZE"
random_file "$T/www/big.bin" "$BIG_SIZE"
echo "no such file" >"$T/www/404.txt"

start_nginx <<EOF
  access_log $T/nginx-access.log;
  types { audio/mpeg mp3; text/html html; text/plain txt; }
  default_type application/octet-stream;
  server {
    listen $NGINX:80;
    root $T/www;
    autoindex on;
    error_page 404 /404.txt;
  }
EOF
wait_until 20 "nginx on $NGINX" port_open "$NGINX"
start_python_http "$PYHTTP" "$T/www"

# Asks the server for http://ADDR/TARGET, saves it as $T/out/NAME and compares it with the served file.
# Leaves the window open and echoes its id.
fetch()
{
  local addr=$1 target=$2 name=$3 seconds=$4 dialog win
  timeout 20 "$CLIENT" "http://$addr$target" "$name" || fail "tarnwick-get failed for $target"
  wait_server >/dev/null
  save_download_as "$T/out/$name"
  wait_window_name "$win" "100%  $name" "$seconds"
  cmp "$T/www$target" "$T/out/$name" || fail "$name from $addr differs from the served file"
  rm -f "$T/out/$name"
  echo "$win"
}

note "nginx answers the request the server sends"
exec 3<>"/dev/tcp/$NGINX/80"
expected_request "$NGINX" /music/track.mp3 >&3
IFS= read -r status <&3
header=$(while IFS= read -r line && [ "$line" != $'\r' ]; do echo "$line"; done <&3)
exec 3<&-
[ "$status" = $'HTTP/1.1 200 OK\r' ] || fail "nginx answers: $status"
grep -qx $'Content-Length: '"$MP3_SIZE"$'\r' <<<"$header" || fail "nginx's header: $header"

note "nginx: the MP3, then the 100 MB file in the same window"
win=$(fetch "$NGINX" /music/track.mp3 track.mp3 60)
pid=$(server_pid)
win2=$(fetch "$NGINX" /big.bin big.bin 240)
[ "$win2" = "$win" ] && [ "$(server_pid)" = "$pid" ] || fail "the second download did not reuse the window"
click_close "$win"
wait_server_gone "$pid"

note "nginx's directory listing is HTML: the user is asked, says No, nothing is saved"
timeout 20 "$CLIENT" "http://$NGINX/music/" listing.mp3 || fail "tarnwick-get failed"
pid=$(wait_server)
box=$(wait_window '^TarnwickExt$')
no_window '^Save As$' || fail "the save dialog opened for an HTML response"
grep -q '"GET /music/ HTTP/1.0" 200' "$T/nginx-access.log" || fail "nginx logged no listing request"
press_in "$box" n
wait_until 10 "the message box and the window to close" no_window '^(TarnwickExt|Downloading)'
wait_server_gone "$pid"
[ -z "$(ls -A "$T/out")" ] || fail "something was saved: $(ls -A "$T/out")"
[ ! -e "$T/xdg-open.calls" ] || fail "No still opened the URL: $(cat "$T/xdg-open.calls")"

note "an error answer: nginx's plain-text 404"
timeout 20 "$CLIENT" "http://$NGINX/music/missing.mp3" song.mp3 || fail "tarnwick-get failed"
pid=$(wait_server)
win=$(wait_window "^Error 404 Not Found\$")
no_window '^Save As$' || fail "the save dialog opened for the 404"
[ -z "$(ls -A "$T/out")" ] || fail "something was saved for the 404: $(ls -A "$T/out")"
click_close "$win"
wait_server_gone "$pid"
grep -q '"GET /music/missing.mp3 HTTP/1.0" 404' "$T/nginx-access.log" || fail "nginx logged no 404"

note "http.server's 301 for a folder without its slash is followed to the listing, which is HTML"
timeout 20 "$CLIENT" "http://$PYHTTP/music" listing.mp3 || fail "tarnwick-get failed"
pid=$(wait_server)
box=$(wait_window '^TarnwickExt$')
no_window '^Save As$' || fail "the save dialog opened for the listing"
press_in "$box" n
wait_until 10 "the message box and the window to close" no_window '^(TarnwickExt|Downloading)'
wait_server_gone "$pid"
grep -q '"GET /music HTTP/1.0" 301' "$T/http-$PYHTTP.log" || fail "http.server logged no 301"
grep -q '"GET /music/ HTTP/1.0" 200' "$T/http-$PYHTTP.log" || fail "the redirect was not followed to /music/"
[ -z "$(ls -A "$T/out")" ] || fail "something was saved: $(ls -A "$T/out")"

note "http.server: the MP3 and the 100 MB file"
for item in "/music/track.mp3 track.mp3 60" "/big.bin big.bin 240"; do
  read -r target name seconds <<<"$item"
  win=$(fetch "$PYHTTP" "$target" "$name" "$seconds")
  pid=$(server_pid)
  click_close "$win"
  wait_server_gone "$pid"
done
[ "$(server_exits | sort -u)" = 0 ] || fail "a server run ended badly: $(server_exits)"
note "passed"
