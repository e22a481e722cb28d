"""A stand-in for the desktop's file manager: owns org.freedesktop.FileManager1 on the session bus and
appends each ShowItems call it gets to LOG, as one JSON line [uris, startup id].

    filemanager.py LOG [--fail-when FILE]

With --fail-when it answers each call with an error, once FILE exists: until then the caller waits.
"""
import argparse
import json
import os

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--fail-when", default="")
    args = parser.parse_args()
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        with open(args.log, "a") as log:
            log.write(json.dumps(parameters.unpack()) + "\n")
        if not args.fail_when:
            invocation.return_value(None)
            return

        def fail_once_released():
            if not os.path.exists(args.fail_when):
                return True
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "cannot show the items")
            return False

        GLib.timeout_add(50, fail_once_released)

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/FileManager1", info, on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus,
                     None, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
