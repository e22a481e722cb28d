#!/usr/bin/env bash
# A file of 4.3 GiB over https through the real server process: the percentage is right while the transfer
# stands still past 2 GiB and again past 4 GiB, and the saved file is the served one byte for byte. Not
# registered yet: the transfer engine with 64-bit sizes and https is still to be wired in.
#
# The file is a pseudo-random pattern (tls_pattern), so that a lost, doubled or misplaced block shows; it is
# compared as a stream against the pattern made again, never held in memory. It needs twice its size on
# the disk of the temporary folder (the test skips with 77 otherwise) and goes with that folder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
source "$E2E_DIR/tlsworld.sh"
SIZE=4617089843       # 4.3 GiB
PAST_2GIB=2684354560  # 2.5 GiB: 58.14 %
PAST_4GIB=4509715660  # 4.2 GiB: 97.67 %

start_world
register_wrapped_server
tls_world
note "making the $SIZE-byte pattern file"
tls_big_file "$TLS_WWW/big/big.bin" "$SIZE"
tls_start_gated "$TLS_WWW/big/big.bin" "$PAST_2GIB:$T/past-2gib" "$PAST_4GIB:$T/past-4gib"

note "the download stands at 2.5 GiB, then at 4.2 GiB"
timeout 20 "$CLIENT" "https://$TLS_BIG_HOST/big.bin" big.bin || fail "tarnwick-get failed"
pid=$(wait_server)
save_download_as "$T/out/big.bin"
wait_window_name "$win" "58%  big.bin" 600
touch "$T/past-2gib"
wait_window_name "$win" "98%  big.bin" 600
touch "$T/past-4gib"

note "the whole file"
wait_window_name "$win" "100%  big.bin" 600
grep -qx "sent $SIZE" "$T/gated.log" || fail "the server says: $(cat "$T/gated.log")"
tls_is_pattern "$T/out/big.bin" "$SIZE" || fail "the saved file is not the served one"
rm -f "$T/out/big.bin" "$TLS_WWW/big/big.bin"
click_close "$win"
wait_server_gone "$pid"
[ "$(server_exits)" = 0 ] || fail "the server ended with $(server_exits)"
note "passed"
