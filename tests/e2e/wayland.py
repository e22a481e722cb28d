"""Drives the server's windows through AT-SPI where nothing else reaches them: under a Wayland compositor that
offers no keyboard or pointer to a test.

    wayland.py save NAME        sets the save prompt's "File name:" field to NAME and presses "Save"
    wayland.py title REGEX      waits for a download window whose title (the frame's name) matches; prints it
    wayland.py press BUTTON     presses a button of the server's one dialog or, with none, of its window
    wayland.py dump             prints every window of the server with its controls

Each step waits up to 30 s for what it needs, and exits 1 with a dump when it does not come.
"""
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from a11y import app, children, dump  # noqa: E402

DIALOG_ROLES = (Atspi.Role.DIALOG, Atspi.Role.ALERT, Atspi.Role.FILE_CHOOSER)


def fail(message):
    print("FAIL: %s" % message, file=sys.stderr)
    dump(sys.stderr)
    sys.exit(1)


def until(what, find, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        found = find()
        if found is not None:
            return found
        if time.monotonic() > deadline:
            fail("timed out waiting for %s" % what)
        time.sleep(0.1)


# The file list's rows are not looked into: none of them is wanted, and there may be many.
LISTS = (Atspi.Role.TABLE, Atspi.Role.TREE_TABLE, Atspi.Role.TREE, Atspi.Role.LIST)


def descendants(acc, depth=0):
    for child in children(acc):
        yield child
        if depth < 12 and child.get_role() not in LISTS:
            yield from descendants(child, depth + 1)


def showing(acc):
    return acc.get_state_set().contains(Atspi.StateType.SHOWING)


def windows():
    a = app()
    return [] if a is None else [w for w in children(a) if showing(w)]


def dialog():
    found = [w for w in windows() if w.get_role() in DIALOG_ROLES]
    return found[-1] if found else None


def named(root, role, name):
    for acc in descendants(root):
        if acc.get_role() == role and acc.get_name() == name and showing(acc):
            return acc
    return None


def save(name):
    def prompt():
        d = dialog()
        return d if d is not None and d.get_name() == "Save As" else None

    d = until("the save prompt", prompt)
    field = until('its "File name:" field', lambda: named(d, Atspi.Role.TEXT, "File name:"))
    if not Atspi.EditableText.set_text_contents(field, name):
        fail("the name field refused %r" % name)
    until("the name field to hold %r" % name,
          lambda: True if Atspi.Text.get_text(field, 0, -1) == name else None)
    button = until('its "Save" button', lambda: named(d, Atspi.Role.PUSH_BUTTON, "Save"))
    Atspi.Action.do_action(button, 0)
    until("the save prompt to close", lambda: True if prompt() is None else None)


def title(pattern):
    regex = re.compile(pattern)

    def window():
        for w in windows():
            w.clear_cache()
            if w.get_role() not in DIALOG_ROLES and regex.search(w.get_name()):
                return w.get_name()
        return None

    print(until("a window titled /%s/" % pattern, window))


def press(label):
    def button():
        d = dialog()
        roots = [d] if d is not None else windows()
        for root in roots:
            b = named(root, Atspi.Role.PUSH_BUTTON, label)
            if b is not None:
                return b
        return None

    Atspi.Action.do_action(until("a button %r" % label, button), 0)


def main():
    Atspi.init()
    command, args = sys.argv[1:2], sys.argv[2:]
    if command == ["save"] and len(args) == 1:
        save(args[0])
    elif command == ["title"] and len(args) == 1:
        title(args[0])
    elif command == ["press"] and len(args) == 1:
        press(args[0])
    elif command == ["dump"] and not args:
        dump()
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
