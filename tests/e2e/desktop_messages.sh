#!/usr/bin/env bash
# The desktop's messages from the real server process: a notification when a download ends while its window is
# not the active one (another program's window is), whose actions open the file, show it in the file manager
# or bring the window back, and which goes when the window is closed or takes another call (whose download
# its actions never touch); none while the window is active; a download that goes on as usual where no
# notification server runs; and the taskbar's progress while two downloads run at once, hidden again when
# both have ended.
#
# Whether the window is active is read as the toolkit itself sees it, through the accessibility bus: it
# learns that it lost the focus a moment after the display has moved it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
NOTIFY_LOG=$T/notify.json
NOTIFY_FIFO=$T/notify.fifo
FM=org.freedesktop.FileManager1
SLOW_ADDR=127.0.0.100

PATH=$PATH:/usr/sbin
start_a11y_world
need xmessage nginx
fake_xdg_open
register_wrapped_server
mkdir -p "$T/out" "$T/slow"
printf '[D-BUS Service]\nName=%s\nExec=%s %s %s\n' "$FM" "$PY" "$E2E_DIR/filemanager.py" "$T/fm.calls" \
  >"$XDG_DATA_HOME/dbus-1/services/$FM.service"

# --- what the desktop saw ---

# The Notify calls so far, one a line: id, then the fields as JSON (the hints' keys sorted).
notify_calls()
{
  "$PY" - "$NOTIFY_LOG" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("call") == "Notify":
        fields = [e["app_name"], e["replaces_id"], e["app_icon"], e["summary"], e["body"], e["actions"],
                  e["hints"], e["expire_timeout"]]
        print(e["id"], json.dumps(fields, sort_keys=True))
EOF
}
notify_count() { notify_calls | wc -l; }
notify_count_is() { [ "$(notify_count)" = "$1" ]; }
closed_notification() { grep -q "\"call\": \"CloseNotification\", \"id\": $1," "$NOTIFY_LOG"; }

# The launcher entry updates from line FIRST of the log on, one a line as JSON.
updates_from()
{
  "$PY" - "$NOTIFY_LOG" "$1" <<'EOF'
import json, sys
for n, line in enumerate(open(sys.argv[1]), 1):
    e = json.loads(line)
    if n >= int(sys.argv[2]) and e.get("signal") == "Update":
        print(json.dumps([e["path"], e["app_uri"], e["properties"], e["types"]], sort_keys=True))
EOF
}

# Whether the server's frame named TITLE is the active window, as the toolkit sees it: active, inactive or
# missing.
frame_state()
{
  E2E_DIR=$E2E_DIR "$PY" - "$1" <<'EOF'
import os, sys
sys.path.insert(0, os.environ["E2E_DIR"])
import a11y  # noqa: E402
from gi.repository import Atspi  # noqa: E402
Atspi.init()
app = a11y.app()
for frame in [] if app is None else a11y.children(app):
    if frame.get_name() == sys.argv[1]:
        print("active" if frame.get_state_set().contains(Atspi.StateType.ACTIVE) else "inactive")
        break
else:
    print("missing")
EOF
}
frame_is() { [ "$(frame_state "$1")" = "$2" ]; }

# --- the other program, and the download's window ---

xmessage -title Other "Another program" >"$T/xmessage.log" 2>&1 &
track $!
OTHER=$(wait_window '^Other$')

# The window TITLE gives the focus to the other program, and knows it.
look_away()
{
  xdotool windowfocus --sync "$OTHER"
  wait_until 10 "'$1' to know it is not active" frame_is "$1" inactive
}

# A peer on ADDR that announces LENGTH bytes and sends BODY, the first half at once, the rest once $T/gate-ADDR
# exists.
start_held_peer()
{
  local addr=$1 length=$2 body=$3
  start_peer "$addr" --header "HTTP/1.0 200 OK\\r\\nContent-Length: $length\\r\\n\\r\\n" --body "$body" \
    --hold "$T/gate-$addr"
}

# Answers the save prompt with $T/out/NAME; leaves the download's window in $win. A window that a download
# before has left keeps that one's title until the first count is shown, so the window is found by the title
# that names the new file.
save_as()
{
  answer_save_dialog "$(wait_window '^Save As$')" "$T/out/$1"
  win=$(wait_window "%  ${1//./\\.}\$")
}

# Asks for the file of the peer on ADDR as NAME, saves it in $T/out and waits until its first half has come,
# with TITLE in the window's title; leaves the window in $win and the server's pid in $pid.
begin_download()
{
  local addr=$1 name=$2 title=$3
  timeout 20 "$CLIENT" "http://$addr/$name" "$name" || fail "tarnwick-get failed"
  pid=$(wait_server)
  save_as "$name"
  wait_window_name "$win" "$title"
}

start_notify_server()
{
  start_daemon "$T/notifyserver.log" "$PY" "$E2E_DIR/notifyserver.py" "$NOTIFY_LOG" "$NOTIFY_FIFO"
  wait_until 20 "the notification server" grep -qs '"event": "ready"' "$NOTIFY_LOG"
}

start_notify_server

note "completed out of sight: one notification, whose Open opens the file and closes the window"
start_held_peer 127.0.0.95 200000 200000
begin_download 127.0.0.95 a.mp3 "50%  a.mp3"
look_away "50%  a.mp3"
touch "$T/gate-127.0.0.95"
wait_window_name "$win" "100%  a.mp3"
wait_until 10 "a Notify" notify_count_is 1
read -r id fields <<<"$(notify_calls)"
[ "$fields" = '["TarnwickExt", 0, "TarnwickExt.intDownload", "Download complete", "a.mp3", ["default", "Show", "open", "Open", "show-in-folder", "Show in folder"], {"category": "transfer.complete", "desktop-entry": "TarnwickExt.intDownload"}, -1]' ] ||
  fail "the notification was: $fields"
[ ! -e "$T/xdg-open.calls" ] || fail "something was opened before the action: $(cat "$T/xdg-open.calls")"
echo "invoke $id open" >"$NOTIFY_FIFO"
wait_until 10 "xdg-open to be called" test -s "$T/xdg-open.calls"
[ "$(cat "$T/xdg-open.calls")" = "file://$T/out/a.mp3" ] || fail "xdg-open was asked: $(cat "$T/xdg-open.calls")"
wait_until 10 "the window to close" window_hidden "$win"
wait_server_gone "$pid"
[ "$(stat -c %s "$T/out/a.mp3")" = 200000 ] || fail "a.mp3 was not saved whole"

note "completed out of sight: Show in folder asks the file manager"
start_held_peer 127.0.0.96 200000 200000
begin_download 127.0.0.96 b.mp3 "50%  b.mp3"
look_away "50%  b.mp3"
touch "$T/gate-127.0.0.96"
wait_window_name "$win" "100%  b.mp3"
wait_until 10 "a second Notify" notify_count_is 2
read -r id fields <<<"$(notify_calls | tail -n1)"
[[ "$fields" == '["TarnwickExt", 0, "TarnwickExt.intDownload", "Download complete", "b.mp3", '* ]] ||
  fail "the notification was: $fields"
echo "invoke $id show-in-folder" >"$NOTIFY_FIFO"
wait_until 20 "the file manager to be asked" test -s "$T/fm.calls"
[ "$(cat "$T/fm.calls")" = "[[\"file://$T/out/b.mp3\"], \"\"]" ] || fail "the file manager was asked: $(cat "$T/fm.calls")"
wait_until 10 "the window to close" window_hidden "$win"
wait_server_gone "$pid"
[ "$(wc -l <"$T/xdg-open.calls")" = 1 ] || fail "xdg-open was called again: $(cat "$T/xdg-open.calls")"

note "completed in the active window: no notification"
start_held_peer 127.0.0.157 200000 200000
begin_download 127.0.0.157 c.mp3 "50%  c.mp3"
xdotool windowfocus --sync "$win"
wait_until 10 "the window to be active" frame_is "50%  c.mp3" active
touch "$T/gate-127.0.0.157"
wait_window_name "$win" "100%  c.mp3"
# The window stays; the next download comes to it, and its notification is the next in the log.

note "failed out of sight: the reason is told, and Show brings the window back"
start_held_peer 127.0.0.98 100001 200000
begin_download 127.0.0.98 f.mp3 "99%  f.mp3"
look_away "99%  f.mp3"
touch "$T/gate-127.0.0.98"
wait_window_name "$win" "Error Invalid property value"
wait_until 10 "a Notify for the failure" notify_count_is 3
read -r id fields <<<"$(notify_calls | tail -n1)"
[ "$fields" = '["TarnwickExt", 0, "TarnwickExt.intDownload", "Download failed", "f.mp3\nInvalid property value", ["default", "Show"], {"category": "transfer.error", "desktop-entry": "TarnwickExt.intDownload"}, -1]' ] ||
  fail "the notification was: $fields"
frame_is "Error Invalid property value" inactive || fail "the window became active by itself"
echo "invoke $id default" >"$NOTIFY_FIFO"
wait_until 10 "the window to be active" frame_is "Error Invalid property value" active
window_shown "$win" || fail "the window is not shown"

note "closing the window withdraws its notification"
start_held_peer 127.0.0.99 200000 200000
begin_download 127.0.0.99 g.mp3 "50%  g.mp3"
look_away "50%  g.mp3"
touch "$T/gate-127.0.0.99"
wait_window_name "$win" "100%  g.mp3"
wait_until 10 "a Notify" notify_count_is 4
read -r id fields <<<"$(notify_calls | tail -n1)"
[[ "$fields" == *'"Download complete", "g.mp3", '* ]] || fail "the notification was: $fields"
closed_notification "$id" && fail "notification $id was closed before its window"
click_close "$win"
wait_until 10 "CloseNotification for $id" closed_notification "$id"
wait_server_gone "$pid"

note "a window that took another call: its old notification does nothing, the new download runs on"
start_held_peer 127.0.0.102 200000 200000
begin_download 127.0.0.102 i.mp3 "50%  i.mp3"
look_away "50%  i.mp3"
touch "$T/gate-127.0.0.102"
wait_window_name "$win" "100%  i.mp3"
wait_until 10 "a Notify for i.mp3" notify_count_is 5
read -r old fields <<<"$(notify_calls | tail -n1)"
[[ "$fields" == *'"Download complete", "i.mp3", '* ]] || fail "the notification was: $fields"
reused=$win
start_held_peer 127.0.0.103 200000 200000
timeout 20 "$CLIENT" "http://127.0.0.103/j.mp3" j.mp3 || fail "tarnwick-get failed"
save_as j.mp3
[ "$win" = "$reused" ] || fail "the call did not come to the window of i.mp3"
wait_window_name "$win" "50%  j.mp3"
wait_until 10 "CloseNotification for $old" closed_notification "$old"
# Another window's notification, whose Show comes after the old actions and is seen when it has run.
start_held_peer 127.0.0.104 200000 200000
begin_download 127.0.0.104 k.mp3 "50%  k.mp3"
other_win=$win
look_away "50%  k.mp3"
touch "$T/gate-127.0.0.104"
wait_window_name "$other_win" "100%  k.mp3"
wait_until 10 "a Notify for k.mp3" notify_count_is 6
read -r sentinel fields <<<"$(notify_calls | tail -n1)"
[[ "$fields" == *'"Download complete", "k.mp3", '* ]] || fail "the notification was: $fields"
opened=$(wc -l <"$T/xdg-open.calls")
echo "invoke $old open" >"$NOTIFY_FIFO"
echo "invoke $old show-in-folder" >"$NOTIFY_FIFO"
echo "invoke $old default" >"$NOTIFY_FIFO"
echo "invoke $sentinel default" >"$NOTIFY_FIFO"
wait_until 10 "the window of k.mp3 to be active" frame_is "100%  k.mp3" active
note "notification $old (i.mp3) closed when its window took j.mp3; its Open, Show in folder and Show sent, then $sentinel's Show ran"
window_shown "$reused" || fail "the old notification closed the window of j.mp3"
[ "$(window_name "$reused")" = "50%  j.mp3" ] || fail "j.mp3's window reads '$(window_name "$reused")'"
[ "$(wc -l <"$T/xdg-open.calls")" = "$opened" ] || fail "something was opened: $(cat "$T/xdg-open.calls")"
[ "$(wc -l <"$T/fm.calls")" = 1 ] || fail "the file manager was asked again: $(cat "$T/fm.calls")"
touch "$T/gate-127.0.0.103"
wait_window_name "$reused" "100%  j.mp3"
[ "$(stat -c %s "$T/out/j.mp3")" = 200000 ] || fail "j.mp3 was not saved whole"
click_close "$reused"
click_close "$other_win"
wait_server_gone "$pid"

note "two downloads at once: the taskbar shows both, at most about once a second, and nothing once both end"
cat >"$T/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 1;
pid $T/nginx.pid;
error_log $T/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $T/nginx-temp/body;
  proxy_temp_path $T/nginx-temp/proxy;
  fastcgi_temp_path $T/nginx-temp/fastcgi;
  default_type application/octet-stream;
  server {
    listen $SLOW_ADDR:80;
    root $T/slow;
    limit_rate 150k;
  }
}
EOF
mkdir -p "$T/nginx-temp"
random_file "$T/slow/one.mp3" 1800000
random_file "$T/slow/two.mp3" 1800000
start_daemon "$T/nginx.log" nginx -p "$T/" -c "$T/nginx.conf" -e "$T/nginx-error.log"
wait_until 20 "nginx on $SLOW_ADDR" port_open "$SLOW_ADDR"
first=$(($(wc -l <"$NOTIFY_LOG") + 1))
began=$SECONDS
timeout 20 "$CLIENT" "http://$SLOW_ADDR/one.mp3" one.mp3 || fail "tarnwick-get failed"
pid=$(wait_server)
save_as one.mp3
one=$win
timeout 20 "$CLIENT" "http://$SLOW_ADDR/two.mp3" two.mp3 || fail "tarnwick-get failed"
save_as two.mp3
two=$win
[ "$one" != "$two" ] || fail "the second download did not get a window of its own"
wait_window_name "$one" "100%  one.mp3" 60
wait_window_name "$two" "100%  two.mp3" 60
hidden='["/TarnwickExt/LauncherEntry", "application://TarnwickExt.intDownload.desktop", {"count-visible": false, "progress-visible": false}, {"count-visible": "b", "progress-visible": "b"}]'
last_is_hidden() { [ "$(updates_from "$first" | tail -n1)" = "$hidden" ]; }
wait_until 10 "the last update to hide the progress" last_is_hidden
elapsed=$((SECONDS - began))
{ cmp "$T/slow/one.mp3" "$T/out/one.mp3" && cmp "$T/slow/two.mp3" "$T/out/two.mp3"; } || fail "a file arrived changed"
updates_from "$first" >"$T/updates.log"
"$PY" - "$T/updates.log" <<'EOF' || fail "no update showed both downloads under way: $(head -c 3000 "$T/updates.log")"
import json, sys
for line in open(sys.argv[1]):
    path, uri, p, types = json.loads(line)
    if (path == "/TarnwickExt/LauncherEntry" and uri == "application://TarnwickExt.intDownload.desktop"
            and p.get("count") == 2 and types.get("count") == "x" and p.get("count-visible") is True
            and p.get("progress-visible") is True and 0 < p.get("progress", 0) < 1):
        sys.exit(0)
sys.exit(1)
EOF
# About one a second, plus the first at once and the last that hides: a flood would be many times more.
updates=$(wc -l <"$T/updates.log")
[ "$updates" -le $((elapsed + 3)) ] || fail "$updates updates in ${elapsed}s: $(cat "$T/updates.log")"
click_close "$one"
click_close "$two"
wait_server_gone "$pid"

note "no notification server on the bus: the download ends as usual, and so does the server"
kill "$(bus_call GetConnectionUnixProcessID string:org.freedesktop.Notifications | awk '/uint32/ {print $2}')"
no_notify_server() { ! bus_call NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'; }
wait_until 10 "the notification server to leave the bus" no_notify_server
start_held_peer 127.0.0.101 200000 200000
begin_download 127.0.0.101 h.mp3 "50%  h.mp3"
look_away "50%  h.mp3"
touch "$T/gate-127.0.0.101"
wait_window_name "$win" "100%  h.mp3"
[ "$(stat -c %s "$T/out/h.mp3")" = 200000 ] || fail "h.mp3 was not saved whole"
click_close "$win"
wait_server_gone "$pid"

[ "$(server_exits | sort -u)" = 0 ] || fail "a server run ended badly: $(server_exits)"
note "passed"
