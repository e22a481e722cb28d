#!/usr/bin/env bash
# Downloads over https, across redirects, on other ports and from IPv6 through the real server process, from
# nginx in the TLS test world (tlsworld.sh). Not registered yet: the transfer engine that speaks https and
# follows redirects is still to be wired in.
#
# What arrives, byte for byte, and the request nginx logs for it:
#   1. https from a server whose certificate the system trusts
#   2. http on port 80, sent on to https by nginx's 301
#   3. every redirect code (301, 302, 303, 307, 308), none of them taken for HTML by its text/html body
#   4. a relative Location ("../real/song.mp3"), a scheme-relative one, and one from https to http:8080
#   5. ten redirects in a row
#   6. port 8080, whose Host line names it
#   7. [::1] over http:8080 and over https (the certificate names ::1)
#   8. an address with no path, which asks for "/"
#   9. %-escapes in path and query, sent as they were given
# What is refused, with its caption, no save prompt and nothing saved:
#  10. a self-signed certificate: "Error The certificate is self-signed, and untrusted"
#  11. a certificate for another name: "Error The host name did not match any of the valid hosts for this
#      certificate"
#  12. a redirect loop, and eleven redirects in a row: "Error Too many redirects"
#  13. a Location to ftp, an empty Location: the redirect is an error answer, "Error 302 Moved Temporarily"
#  14. another scheme: "Error Only http and https addresses can be downloaded"
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
source "$E2E_DIR/tlsworld.sh"
start_world
fake_xdg_open
register_wrapped_server
tls_world
H=$TLS_HOST
P=$TLS_PLAIN_PORT

# Asks the server for URL, saves it as $T/out/NAME and compares it with FILE (under $TLS_WWW). Leaves the
# window open and echoes its id.
fetch()
{
  local url=$1 name=$2 file=$3 win
  timeout 20 "$CLIENT" "$url" "$name" || fail "tarnwick-get failed for $url"
  wait_server >/dev/null
  save_download_as "$T/out/$name"
  wait_window_name "$win" "100%  $name" 60
  cmp "$TLS_WWW/$file" "$T/out/$name" || fail "$url did not arrive as $file"
  no_window '^TarnwickExt$' || fail "a message box opened for $url"
  rm -f "$T/out/$name"
  echo "$win"
}

# Asks the server for URL and waits for the caption CAPTION; nothing may be asked or saved. Closes the window.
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

logged()
{
  tls_logged "$@" || fail "nginx did not log '$*'; its last lines: $(tail -n 5 "$T/nginx-access.log")"
}

# How many requests nginx logged for TARGET on port 443.
requests_for() { grep -cE "^443 GET $1 HTTP/" "$T/nginx-access.log" || true; }

note "1. https, verified through the system's trust store"
win=$(fetch "https://$H/music/track.mp3" track.mp3 music/track.mp3)
pid=$(server_pid)
logged 443 /music/track.mp3 1.0 200 "$H"

note "2. http on port 80 is sent to https"
fetch "http://$H/real/song.mp3" song.mp3 real/song.mp3 >/dev/null
logged 80 /real/song.mp3 1.0 301 "$H"

note "3. every redirect code"
for code in 301 302 303 307 308; do
  fetch "https://$H/code/$code" "song$code.mp3" real/song.mp3 >/dev/null
  logged 443 "/code/$code" 1.0 "$code" "$H"
done

note "4. relative, scheme-relative, https to http:$P"
fetch "https://$H/rel/song.mp3" rel.mp3 real/song.mp3 >/dev/null
logged 443 /rel/song.mp3 1.0 302 "$H"
fetch "https://$H/scheme-relative/song.mp3" schemeless.mp3 real/song.mp3 >/dev/null
fetch "https://$H/to-plain/song.mp3" plain.mp3 real/song.mp3 >/dev/null
logged "$P" /real/song.mp3 1.0 200 "$H:$P"

note "5. ten redirects in a row"
fetch "https://$H/hop/1" hops.mp3 real/song.mp3 >/dev/null
logged 443 /hop/10 1.0 302 "$H"

note "6. port $P"
fetch "http://$H:$P/music/track.mp3" port.mp3 music/track.mp3 >/dev/null
logged "$P" /music/track.mp3 1.0 200 "$H:$P"

note "7. [::1] over http:$P and https"
fetch "http://[::1]:$P/real/song.mp3" v6.mp3 real/song.mp3 >/dev/null
logged "$P" /real/song.mp3 1.0 200 "[::1]:$P"
fetch "https://[::1]/real/song.mp3" v6s.mp3 real/song.mp3 >/dev/null
logged 443 /real/song.mp3 1.0 200 "[::1]"

note "8. no path"
fetch "https://$H" root.mp3 root.mp3 >/dev/null
logged 443 / 1.0 200 "$H"

note "9. escapes sent as given"
fetch "https://$H/real/%41.mp3?x=%7e%41" escaped.mp3 real/A.mp3 >/dev/null
logged 443 '/real/%41.mp3?x=%7e%41' 1.0 200 "$H"

if [ "$(windows_named '^100%')" != "$win" ] || [ "$(server_pid)" != "$pid" ]; then
  fail "the downloads did not share a window"
fi
click_close "$win"
wait_server_gone "$pid"

note "10. a self-signed certificate"
refused "https://$TLS_SELF_HOST/real/song.mp3" "Error The certificate is self-signed, and untrusted"

note "11. a certificate for another name"
refused "https://$TLS_OTHER_HOST/real/song.mp3" \
  "Error The host name did not match any of the valid hosts for this certificate"

note "12. a loop, and eleven redirects"
# Ten redirects are followed: the first request and ten more, then the eleventh redirect ends it.
refused "https://$H/loop/a" "Error Too many redirects"
[ "$(requests_for '/loop/a')/$(requests_for '/loop/b')" = 6/5 ] ||
  fail "the loop was asked $(requests_for '/loop/a') and $(requests_for '/loop/b') times, not 6 and 5"
hops=$(requests_for '/hop/10')
songs=$(requests_for '/real/song.mp3')
refused "https://$H/hop/0" "Error Too many redirects"
[ "$(requests_for '/hop/10')" = $((hops + 1)) ] || fail "the eleventh redirect was never asked for"
[ "$(requests_for '/real/song.mp3')" = "$songs" ] || fail "the file behind the eleventh redirect was asked for"

note "13. a Location to ftp, an empty Location"
refused "https://$H/to-ftp/song.mp3" "Error 302 Moved Temporarily"
refused "https://$H/empty-location/song.mp3" "Error 302 Moved Temporarily"

note "14. another scheme"
refused "ftp://$H/real/song.mp3" "Error Only http and https addresses can be downloaded"

[ ! -e "$T/xdg-open.calls" ] || fail "something was opened: $(cat "$T/xdg-open.calls")"
[ "$(server_exits | sort -u)" = 0 ] || fail "a server run ended badly: $(server_exits)"
note "passed"
