#!/usr/bin/env bash
# Downloads over https, across redirects, on other ports and from IPv6 through the real server process, from
# nginx in the TLS test world (lib-tls.sh). The window is read from outside through the accessibility bus
# for its address box, which keeps the caller's URL wherever the download was sent.
#
# What arrives, byte for byte, in one window, with the request nginx logs for it and one save prompt that
# offers the caller's name (never the name at the end of a redirect):
#   1. https from a server whose certificate the system trusts
#   2. http on port 80, sent on to https by nginx's 301
#   3. every redirect code (301, 302, 303, 307, 308), none of them taken for HTML by its text/html body
#   4. a relative Location ("../real/song.mp3") and a scheme-relative one
#   5. ten redirects in a row
#   6. port 8080, whose Host line names it
#   7. [::1] over http:8080 and over https (the certificate names ::1)
#   8. an address with no path, which asks for "/", over http and then, redirected, over https
#   9. %-escapes in path and query, sent as they were given
# What is refused, with its caption in a window that stays, no save prompt and nothing saved:
#  10. a self-signed certificate: "Error The certificate is self-signed, and untrusted"
#  11. a certificate for another name: "Error The host name did not match any of the valid hosts for this
#      certificate"
#  12. a redirect loop, and eleven redirects in a row: "Error Too many redirects"
#  13. another scheme: "Error Only http and https addresses can be downloaded"
#  14. an https address that a 301 or 302 sends on to plain http: "Error The https address redirects to plain
#      http, which is refused", and the plain address is never asked
# And a redirect that cannot be followed (a Location to ftp, an empty Location) is answered as it is: nginx
# marks it text/html, so the HTML question comes, and No ends the download.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
source "$E2E_DIR/lib-tls.sh"
start_a11y_world
fake_xdg_open
register_wrapped_server
tls_world
H=$TLS_HOST
P=$TLS_PLAIN_PORT

# The text of every download window's address box, one a line, as a screen reader reads it.
address_boxes()
{
  E2E_DIR=$E2E_DIR "$PY" - <<'EOF'
import os
import sys

sys.path.insert(0, os.environ["E2E_DIR"])
import a11y  # noqa: E402
from gi.repository import Atspi  # noqa: E402

Atspi.init()
app = a11y.app()
for frame in [] if app is None else a11y.children(app):
    for c in a11y.children(frame):
        if c.get_name() == "Download Address:" and c.get_role() != Atspi.Role.LABEL:
            print(a11y.text_of(c))
EOF
}

# Waits until the only download window's address box shows URL.
expect_address()
{
  local deadline=$((SECONDS + 10)) shown
  until shown=$(address_boxes) && [ "$shown" = "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the address box shows '$shown', not '$1'"
    sleep 0.1
  done
}

# Asks the server for URL under the name NAME and compares what arrives with FILE (under $TLS_WWW). The save
# prompt is answered with PATH when given, else with what it offers, which must be $T/out/NAME: the
# remembered folder and the caller's name. Leaves the window open and echoes its id.
fetch()
{
  local url=$1 name=$2 file=$3 path=${4:-}
  timeout 20 "$CLIENT" "$url" "$name" || fail "tarnwick-get failed for $url"
  wait_server >/dev/null
  save_download_as "$path"
  wait_window_name "$win" "100%  $name" 60
  cmp "$TLS_WWW/$file" "$T/out/$name" || fail "$url did not arrive as $file in $T/out/$name"
  no_window '^(Save As|TarnwickExt)$' || fail "a second prompt opened for $url: $(list_windows)"
  expect_address "$url"
  rm -f "$T/out/$name"
  echo "$win"
}

# Asks the server for URL and waits for the caption CAPTION in a window that stays and shows URL; nothing may
# be asked or saved. Closes the window.
refused()
{
  local url=$1 caption=$2 pid win
  timeout 20 "$CLIENT" "$url" song.mp3 || fail "tarnwick-get failed for $url"
  pid=$(wait_server)
  win=$(wait_window "^Error ")
  wait_window_name "$win" "$caption" 30
  expect_address "$url"
  no_window '^(Save As|TarnwickExt)$' || fail "a prompt opened for $url: $(list_windows)"
  [ -z "$(ls -A "$T/out")" ] || fail "something was saved for $url: $(ls -A "$T/out")"
  window_shown "$win" || fail "the window for $url went"
  click_close "$win"
  wait_server_gone "$pid"
}

# nginx writes a request's line once it has sent the answer, which may be just after the client has read it.
# On a failure the test's end shows the log's last lines.
logged()
{
  wait_until 10 "nginx to log '$*'" tls_logged "$@"
}

# How many requests nginx logged for TARGET on port 443.
requests_for() { grep -cE "^443 GET $1 HTTP/" "$T/nginx-access.log" || true; }

requests_are() { [ "$(requests_for "$1")" = "$2" ]; }

note "1. https, verified through the system's trust store"
win=$(fetch "https://$H/music/track.mp3" track.mp3 music/track.mp3 "$T/out/track.mp3")
pid=$(server_pid)
logged 443 /music/track.mp3 1.0 200 "$H"

note "2. http on port 80 is sent to https"
fetch "http://$H/real/song.mp3" upgraded.mp3 real/song.mp3 >/dev/null
logged 80 /real/song.mp3 1.0 301 "$H"

note "3. every redirect code"
for code in 301 302 303 307 308; do
  fetch "https://$H/code/$code" "moved$code.mp3" real/song.mp3 >/dev/null
  logged 443 "/code/$code" 1.0 "$code" "$H"
done

note "4. relative, scheme-relative"
fetch "https://$H/rel/song.mp3" rel.mp3 real/song.mp3 >/dev/null
logged 443 /rel/song.mp3 1.0 302 "$H"
fetch "https://$H/scheme-relative/song.mp3" schemeless.mp3 real/song.mp3 >/dev/null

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
fetch "http://$H" root.mp3 root.mp3 >/dev/null
logged 80 / 1.0 301 "$H"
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
wait_until 10 "six requests for /loop/a" requests_are /loop/a 6
requests_are /loop/b 5 || fail "/loop/b was asked $(requests_for /loop/b) times, not 5"
hops=$(requests_for '/hop/10')
songs=$(requests_for '/real/song.mp3')
refused "https://$H/hop/0" "Error Too many redirects"
wait_until 10 "the eleventh redirect to be asked for" requests_are /hop/10 $((hops + 1))
[ "$(requests_for '/real/song.mp3')" = "$songs" ] || fail "the file behind the eleventh redirect was asked for"

note "13. another scheme"
requests=$(wc -l <"$T/nginx-access.log")
refused "ftp://$H/real/song.mp3" "Error Only http and https addresses can be downloaded"
[ "$(wc -l <"$T/nginx-access.log")" = "$requests" ] || fail "nginx was asked: $(tail -n 1 "$T/nginx-access.log")"

note "14. https sent on to plain http"
plain_requests() { grep -c "^$P " "$T/nginx-access.log" || true; }
for redirect in "302 /to-plain/song.mp3" "301 /to-plain-301/song.mp3"; do
  read -r code target <<<"$redirect"
  before=$(plain_requests)
  refused "https://$H$target" "Error The https address redirects to plain http, which is refused"
  logged 443 "$target" 1.0 "$code" "$H"
  [ "$(plain_requests)" = "$before" ] || fail "plain http was asked: $(grep "^$P " "$T/nginx-access.log" | tail -n 1)"
done

note "a Location to ftp, an empty Location: the redirect's own text/html answer, the HTML question"
for target in /to-ftp/song.mp3 /empty-location/song.mp3; do
  timeout 20 "$CLIENT" "https://$H$target" song.mp3 || fail "tarnwick-get failed for $target"
  pid=$(wait_server)
  box=$(wait_window '^TarnwickExt$')
  no_window '^Save As$' || fail "the save dialog opened for $target"
  expect_address "https://$H$target"
  press_in "$box" n
  wait_until 10 "the message box and the window to close" no_window '^(TarnwickExt|Downloading|Error)'
  wait_server_gone "$pid"
  requests_are "$target" 1 || fail "$target was asked $(requests_for "$target") times"
  [ -z "$(ls -A "$T/out")" ] || fail "something was saved for $target: $(ls -A "$T/out")"
done

[ ! -e "$T/xdg-open.calls" ] || fail "something was opened: $(cat "$T/xdg-open.calls")"
[ "$(server_exits | sort -u)" = 0 ] || fail "a server run ended badly: $(server_exits)"
note "passed"
