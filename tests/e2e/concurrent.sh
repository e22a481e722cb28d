#!/usr/bin/env bash
# Several downloads at once through the real server, each in a window of its own: two clients at once, a
# call while a save prompt is open (the prompts answered in either order), one client calling twice in a
# row, and 20 downloads from 5 clients against a paced server. Every file arrives unchanged, and the server
# ends once every window is closed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
PACED=127.0.0.130 # sends each file in 40 pieces over a few seconds
SYSTEM_PYTHON=/usr/bin/python3
$SYSTEM_PYTHON -c 'import dbus' 2>/dev/null || need python3-dbus

start_world
register_wrapped_server
mkdir -p "$T/www" "$T/out"
for i in $(seq 20); do random_file "$T/www/f$i.bin" $((300000 + i * 7919)); done
start_daemon "$T/paced.log" python3 "$SOURCE_DIR/scripts/paced-http.py" "$PACED" "$T/www" 3
wait_until 20 "the paced server on $PACED" port_open "$PACED"

# The dialogs open in the remembered folder with the suggested name, so that Return saves there.
printf '[Settings]\nLastSaveDir=%s/\n' "$T/out" >"$XDG_CONFIG_HOME/Tarnwick.conf"

url() { echo "http://$PACED/$1"; }
dialogs() { windows_named '^Save As$'; }
dialog_count() { dialogs | wc -l; }
dialogs_shown() { [ "$(dialog_count)" = "$1" ]; }
# The save dialog that is shown now and was not in the list given.
new_dialog() { comm -13 <(sort <<<"$1") <(dialogs | sort) | sed -n 1p; }
has_new_dialog() { [ -n "$(new_dialog "$1")" ]; }
wait_new_dialog()
{
  wait_until 20 "a new save dialog" has_new_dialog "$1"
  new_dialog "$1"
}
done_window() { wait_window "^100%  $1\$" 30 >/dev/null; }
check_file() { cmp "$T/www/$1" "$T/out/$2" || fail "$2 differs from the served $1"; }
close_all()
{
  local win deadline=$((SECONDS + 180))
  while win=$(windows_named '^(Downloading|Error )|%' | sed -n 1p) && [ -n "$win" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the download windows did not close: $(list_windows | tr '\n' ';')"
    click_close "$win" 2>/dev/null || true
    wait_until 10 "window $win to close" window_hidden "$win"
  done
}

note "two downloads at once from two clients"
timeout 20 "$CLIENT" "$(url f1.bin)" a.bin &
c1=$!
timeout 20 "$CLIENT" "$(url f2.bin)" b.bin &
c2=$!
wait "$c1" && wait "$c2" || fail "a tarnwick-get failed"
pid=$(wait_server)
wait_until 20 "two save dialogs" dialogs_shown 2
for d in $(dialogs); do answer_save_dialog "$d"; done
done_window a.bin
done_window b.bin
# Which file came as which name depends on the order of the calls; both are whole.
{ cmp -s "$T/www/f1.bin" "$T/out/a.bin" && cmp -s "$T/www/f2.bin" "$T/out/b.bin"; } ||
  { cmp -s "$T/www/f2.bin" "$T/out/a.bin" && cmp -s "$T/www/f1.bin" "$T/out/b.bin"; } ||
  fail "the two files differ from the served ones"
close_all
wait_server_gone "$pid" 10

for order in first-then-second second-then-first; do
  note "a call while a save prompt is open; the prompts answered $order"
  rm -f "$T/out"/*
  [ "$(get_file "$(url f3.bin)" first.bin)" = "()" ] || fail "getFile failed"
  pid=$(wait_server)
  first=$(wait_new_dialog "")
  [ "$(get_file "$(url f4.bin)" second.bin)" = "()" ] || fail "getFile while a prompt is open failed"
  second=$(wait_new_dialog "$first")
  window_shown "$first" || fail "the first save dialog went away"
  if [ "$order" = first-then-second ]; then
    answer_save_dialog "$first" "$T/out/first.bin"
    done_window first.bin
    window_shown "$second" || fail "the second save dialog went away"
    answer_save_dialog "$second" "$T/out/second.bin"
  else
    answer_save_dialog "$second" "$T/out/second.bin"
    # The second transfer goes on at once, while the first prompt still waits.
    done_window second.bin
    window_shown "$first" || fail "the first save dialog went away"
    answer_save_dialog "$first" "$T/out/first.bin"
  fi
  done_window first.bin
  done_window second.bin
  check_file f3.bin first.bin
  check_file f4.bin second.bin
  close_all
  wait_server_gone "$pid" 10
done

note "one client calling twice in a row"
rm -f "$T/out"/*
$SYSTEM_PYTHON "$E2E_DIR/client.py" "$(url f5.bin)" twice1.bin "$(url f6.bin)" twice2.bin >"$T/twice.out" 2>&1 ||
  fail "client.py failed: $(cat "$T/twice.out")"
[ "$(cat "$T/twice.out")" = $'ok\nok' ] || fail "the calls answered: $(cat "$T/twice.out")"
pid=$(wait_server)
wait_until 20 "two save dialogs" dialogs_shown 2
for d in $(dialogs); do answer_save_dialog "$d"; done
done_window twice1.bin
done_window twice2.bin
check_file f5.bin twice1.bin
check_file f6.bin twice2.bin
close_all
wait_server_gone "$pid" 10

note "20 downloads at once from 5 clients"
rm -f "$T/out"/*
pids=()
for c in $(seq 5); do
  args=()
  for k in $(seq 4); do
    i=$(((c - 1) * 4 + k))
    args+=("$(url "f$i.bin")" "n$i.bin")
  done
  $SYSTEM_PYTHON "$E2E_DIR/client.py" "${args[@]}" >"$T/client-$c.out" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a client failed"; done
[ "$(cat "$T"/client-*.out | grep -c '^ok$')" = 20 ] || fail "not every call returned: $(cat "$T"/client-*.out)"
pid=$(wait_server)
wait_until 30 "20 save dialogs" dialogs_shown 20
# Each has its window, whose caption counts what arrives while its prompt is open.
[ "$(windows_named '^(Downloading\.\.\.|[0-9]+%  )$' | wc -l)" = 20 ] ||
  fail "not 20 download windows: $(list_windows | tr '\n' ';')"
for d in $(dialogs); do answer_save_dialog "$d"; done
for i in $(seq 20); do done_window "n$i.bin"; done
for i in $(seq 20); do check_file "f$i.bin" "n$i.bin"; done
[ "$(server_pid)" = "$pid" ] || fail "the downloads did not all run in one server"
close_all
# Twenty windows, their writers and (in the sanitizer build) the leak check at exit take a while on a busy
# machine; a server that never ends still fails here.
wait_server_gone "$pid" 30
[ "$(server_exits | sort -u)" = 0 ] || fail "a server run ended with: $(server_exits)"
note "passed"
