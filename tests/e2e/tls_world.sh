#!/usr/bin/env bash
# The TLS test world itself (lib-tls.sh), checked with curl before any download relies on it: the test
# authority is trusted through the system's store, a self-signed certificate and one for another name are
# not, and nginx's redirects, ports and addresses answer as the download tests expect.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
source "$E2E_DIR/lib-tls.sh"
need curl cmp
make_world
tls_world
H=$TLS_HOST
REAL=$TLS_WWW/real/song.mp3
mkdir -p "$T/got"

# Fetches URL with curl (more options after it) into $T/got/body; the exit status is curl's.
get() { curl -sS --max-time 20 -o "$T/got/body" "$@" 2>"$T/got/error"; }

# Fetches URL (following redirects) and compares it with FILE.
same()
{
  local url=$1 file=$2
  shift 2
  get -L --max-redirs 10 "$url" "$@" || fail "curl $url: $(cat "$T/got/error")"
  cmp -s "$T/got/body" "$file" || fail "$url does not give $file"
}

# The status and Location of the first answer to URL, as "STATUS LOCATION".
first_answer()
{
  # curl keeps the CR of an empty value.
  curl -sS --max-time 20 -o /dev/null -w '%{http_code} %header{location}' "$1" | tr -d '\r'
}

expect_answer()
{
  local got
  got=$(first_answer "$1")
  [ "$got" = "$2" ] || fail "$1 answers '$got', not '$2'"
}

# curl fails with CODE and a message matching the pattern for URL (more options after them).
expect_curl_failure()
{
  local url=$1 code=$2 message=$3 status=0
  shift 3
  get "$url" "$@" || status=$?
  [ "$status" = "$code" ] || fail "curl $url ended with $status, not $code: $(cat "$T/got/error")"
  grep -Eq "$message" "$T/got/error" || fail "curl $url says: $(cat "$T/got/error")"
}

note "https with the test authority, through the system's trust store"
same "https://$H/music/track.mp3" "$TLS_WWW/music/track.mp3"
same "https://$H" "$TLS_WWW/root.mp3"
same "https://[::1]/real/song.mp3" "$REAL"
openssl s_client -connect "$TLS_ADDR:443" -servername "$H" -verify_return_error -brief </dev/null \
  >"$T/got/s_client" 2>&1 || fail "openssl does not verify $H: $(cat "$T/got/s_client")"

note "a self-signed certificate and a certificate for another name are refused"
expect_curl_failure "https://$TLS_SELF_HOST/real/song.mp3" 60 'self-signed certificate'
expect_curl_failure "https://$TLS_OTHER_HOST/real/song.mp3" 60 "does not match|no alternative certificate subject name"
same "https://$TLS_SELF_HOST/real/song.mp3" "$REAL" --cacert "$TLS_DIR/self.pem"

note "http on port 80 is sent to https"
expect_answer "http://$H/music/track.mp3?x=%41" "301 https://$H/music/track.mp3?x=%41"
same "http://$H/music/track.mp3" "$TLS_WWW/music/track.mp3"

note "redirects: each code, relative, absolute, scheme-relative, to plain http, to ftp, empty"
for code in 301 302 303 307 308; do
  expect_answer "https://$H/code/$code" "$code /real/song.mp3"
  same "https://$H/code/$code" "$REAL"
done
expect_answer "https://$H/rel/song.mp3" "302 ../real/song.mp3"
same "https://$H/rel/song.mp3" "$REAL"
expect_answer "https://$H/abs/song.mp3" "302 https://$H/real/song.mp3"
expect_answer "https://$H/scheme-relative/song.mp3" "302 //$H/real/song.mp3"
same "https://$H/scheme-relative/song.mp3" "$REAL"
expect_answer "https://$H/to-plain/song.mp3" "302 http://$H:$TLS_PLAIN_PORT/real/song.mp3"
same "https://$H/to-plain/song.mp3" "$REAL"
expect_answer "https://$H/to-ftp/song.mp3" "302 ftp://$H/real/song.mp3"
expect_answer "https://$H/empty-location/song.mp3" "302 "

note "a loop, and ten hops against eleven"
expect_curl_failure "https://$H/loop/a" 47 'Maximum \(10\) redirects followed' -L --max-redirs 10
same "https://$H/hop/1" "$REAL"
expect_curl_failure "https://$H/hop/0" 47 'Maximum \(10\) redirects followed' -L --max-redirs 10

note "another port, and IPv6"
same "http://$H:$TLS_PLAIN_PORT/real/song.mp3" "$REAL"
same "http://[::1]:$TLS_PLAIN_PORT/real/song.mp3" "$REAL"
tls_logged "$TLS_PLAIN_PORT" /real/song.mp3 1.1 200 "[::1]:$TLS_PLAIN_PORT" || fail "nginx logged: $(tail -n 3 "$T/nginx-access.log")"
expect_answer "http://$H:$TLS_PLAIN_PORT/to-https/song.mp3" "302 https://$H/real/song.mp3"

note "escapes reach nginx as they were sent"
same "https://$H/real/%41.mp3?x=%7e%41" "$TLS_WWW/real/A.mp3" --path-as-is
tls_logged 443 '/real/%41.mp3?x=%7e%41' 1.1 200 "$H" ||
  fail "nginx logged: $(tail -n 3 "$T/nginx-access.log")"

note "a pattern file is served and compared as a stream"
size=$((10 * 1024 * 1024 + 7))
tls_big_file "$TLS_WWW/big/pattern.bin" "$size"
get "https://$H/big/pattern.bin" || fail "curl: $(cat "$T/got/error")"
tls_is_pattern "$T/got/body" "$size" || fail "the pattern did not arrive intact"
printf 'x' | dd of="$T/got/body" bs=1 seek=$((size / 2)) conv=notrunc status=none
! tls_is_pattern "$T/got/body" "$size" || fail "a changed byte was not noticed"
! cmp -s <(head -c 4096 "$TLS_WWW/big/pattern.bin") <(tail -c +4097 "$TLS_WWW/big/pattern.bin" | head -c 4096) ||
  fail "two blocks of the pattern are alike"

note "the gated server stands still at each count until its gate opens"
tls_start_gated "$TLS_WWW/big/pattern.bin" "1000000:$T/gate1" "$((size - 1)):$T/gate2"
# -N: what arrived is in the file at once, not in curl's buffer.
curl -sS -N --max-time 60 -o "$T/got/gated" "https://$TLS_BIG_HOST/any" 2>"$T/got/error" &
fetcher=$!
track "$fetcher"
size_is() { [ "$(stat -c %s "$1" 2>/dev/null)" = "$2" ]; }
wait_until 20 "the first count to arrive" size_is "$T/got/gated" 1000000
grep -qx 'holding 1000000' "$T/gated.log" || fail "the gated server says: $(cat "$T/gated.log")"
touch "$T/gate1"
wait_until 20 "the second count to arrive" size_is "$T/got/gated" $((size - 1))
touch "$T/gate2"
wait "$fetcher" || fail "curl from the gated server: $(cat "$T/got/error")"
tls_is_pattern "$T/got/gated" "$size" || fail "the gated file did not arrive intact"
note "passed"
