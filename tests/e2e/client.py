"""A getFile client on python3-dbus for what the command-line clients cannot do.

client.py URL NAME [URL NAME ...] [--hold]: calls getFile for each pair in turn on one connection and
prints "ok" or "error NAME MESSAGE" for each. A URL of the form @FILE is read from FILE (a URL longer than a
command line may carry). With --hold the client then stays on the bus, and so keeps holding its object,
until it is ended.
"""
import signal
import sys

import dbus


def main():
    args = [a for a in sys.argv[1:] if a != "--hold"]
    bus = dbus.SessionBus()
    for url, name in zip(args[0::2], args[1::2]):
        if url.startswith("@"):
            with open(url[1:], encoding="utf-8") as f:
                url = f.read()
        try:
            obj = bus.get_object("TarnwickExt.intDownload", "/TarnwickExt/intDownload")
            obj.getFile(url, name, dbus_interface="TarnwickExt._intDownload", timeout=30)
            print("ok", flush=True)
        except dbus.DBusException as e:
            print("error", e.get_dbus_name(), e.get_dbus_message(), flush=True)
    if "--hold" in sys.argv[1:]:
        signal.pause()


if __name__ == "__main__":
    main()
