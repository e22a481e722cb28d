"""A stand-in for the desktop's notification server and dock: owns org.freedesktop.Notifications on the
session bus, and appends to LOG one JSON line for each Notify and CloseNotification it gets and for each
launcher entry Update any client sends; the first line, {"event": "ready", ...}, says it is listening.

    notifyserver.py LOG COMMANDS [--capabilities actions,body]

COMMANDS is a FIFO (made when missing) that takes one command a line:
    invoke ID ACTION [TOKEN]   ActivationToken(ID, TOKEN) when given, ActionInvoked(ID, ACTION), then the
                               closing a server sends after an action, NotificationClosed(ID, 2)
    close ID [REASON]          NotificationClosed(ID, REASON), 2 (dismissed) unless given
"""
import argparse
import json
import os
import stat

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("commands")
    parser.add_argument("--capabilities", default="actions,body")
    args = parser.parse_args()
    capabilities = [c for c in args.capabilities.split(",") if c]
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    state = {"next_id": 1, "connection": None, "pending": b""}

    def log(entry):
        with open(args.log, "a") as out:
            out.write(json.dumps(entry) + "\n")

    def emit(name, signature, values):
        state["connection"].emit_signal(None, PATH, NAME, name, GLib.Variant(signature, values))

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("notifyserver", "tarnwick-tests", "1", "1.2")))
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
            nid = replaces or state["next_id"]
            state["next_id"] = max(state["next_id"], nid + 1)
            log({"call": "Notify", "id": nid, "sender": sender, "app_name": app, "replaces_id": replaces,
                 "app_icon": icon, "summary": summary, "body": body, "actions": actions, "hints": hints,
                 "expire_timeout": timeout})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = parameters.unpack()
            log({"call": "CloseNotification", "id": nid, "sender": sender})
            invocation.return_value(None)
            emit("NotificationClosed", "(uu)", (nid, 3))

    def on_update(connection, sender, path, interface, signal, parameters):
        properties = parameters.get_child_value(1)
        values, types = {}, {}
        for i in range(properties.n_children()):
            entry = properties.get_child_value(i)
            key = entry.get_child_value(0).get_string()
            value = entry.get_child_value(1).get_variant()
            values[key], types[key] = value.unpack(), value.get_type_string()
        log({"signal": "Update", "sender": sender, "path": path,
             "app_uri": parameters.get_child_value(0).get_string(), "properties": values, "types": types})

    def run(line):
        words = line.split()
        if len(words) >= 3 and words[0] == "invoke":
            nid = int(words[1])
            if len(words) > 3:
                emit("ActivationToken", "(us)", (nid, words[3]))
            emit("ActionInvoked", "(us)", (nid, words[2]))
            emit("NotificationClosed", "(uu)", (nid, 2))
        elif len(words) >= 2 and words[0] == "close":
            emit("NotificationClosed", "(uu)", (int(words[1]), int(words[2]) if len(words) > 2 else 2))
        elif words:
            log({"error": "unknown command", "line": line})

    def on_commands(fd, condition):
        state["pending"] += os.read(fd, 4096)
        *lines, state["pending"] = state["pending"].split(b"\n")
        for line in lines:
            run(line.decode())
        return True

    def on_bus(connection, name):
        state["connection"] = connection
        connection.register_object(PATH, info, on_call, None, None)
        connection.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                                    Gio.DBusSignalFlags.NONE, on_update)

    def on_name(connection, name):
        log({"event": "ready", "unique_name": connection.get_unique_name()})

    def on_lost(connection, name):
        log({"event": "name lost"})
        loop.quit()

    if not (os.path.exists(args.commands) and stat.S_ISFIFO(os.stat(args.commands).st_mode)):
        os.mkfifo(args.commands)
    # Held open for writing too, so that a writer that comes and goes never leaves it at end of file.
    fd = os.open(args.commands, os.O_RDWR | os.O_NONBLOCK)
    GLib.io_add_watch(fd, GLib.PRIORITY_DEFAULT, GLib.IO_IN, on_commands)
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    loop = GLib.MainLoop()
    loop.run()


if __name__ == "__main__":
    main()
