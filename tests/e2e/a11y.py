"""Reads the download window from outside the server process through AT-SPI, as a screen reader does.

    a11y.py dump
        prints every window of the server with its controls: role, name, text, value and relations.
    a11y.py download SIZE HELD RELEASE
        for a transfer of SIZE bytes that the peer holds at HELD bytes until the file RELEASE exists: checks
        what a screen reader gets while it stands still, creates RELEASE, then checks the finished window and
        that the values' changes were announced.
    a11y.py verified TEXT
        checks that the finished download window's description is TEXT ("sha-256 verified"), as a screen
        reader reads it, and that the progress bar's says the same.

Each caption must be the label of its value (label-for / labelled-by), each value must be named by what it
shows, and the bar's value must agree with the percentage in the title. Exits 1 with a dump on a mismatch.
"""
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP = "TarnwickExt"
CAPTIONS = ("Filesize:", "Downloaded:", "Average Speed:", "Estimated Time left:")
SPEED = re.compile(r"^\d+ K?b/s$")
TIME_LEFT = re.compile(r"^\d\d:\d\d:\d\d$")
PERCENT = re.compile(r"^(\d+)%  ")


def children(acc):
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None:
            yield child


def app():
    desktop = Atspi.get_desktop(0)
    for a in children(desktop):
        if a.get_name() == APP:
            a.clear_cache()
            return a
    return None


def download_window():
    a = app()
    for f in [] if a is None else children(a):
        if f.get_name().startswith("Downloading") or PERCENT.match(f.get_name()):
            return f
    return None


def text_of(acc):
    if "Text" not in acc.get_interfaces():
        return None
    return Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc))


def value_of(acc):
    if "Value" not in acc.get_interfaces():
        return None
    return (Atspi.Value.get_current_value(acc), Atspi.Value.get_maximum_value(acc))


def relations(acc):
    out = []
    for r in acc.get_relation_set() or []:
        targets = [r.get_target(i) for i in range(r.get_n_targets())]
        out.append((r.get_relation_type(), targets))
    return out


def describe(acc):
    parts = [acc.get_role_name(), repr(acc.get_name())]
    text = text_of(acc)
    if text is not None:
        parts.append("text=%r" % text)
    value = value_of(acc)
    if value is not None:
        parts.append("value=%g max=%g" % value)
    for kind, targets in relations(acc):
        parts.append("%s->%s" % (kind.value_nick, ",".join(repr(t.get_name()) for t in targets)))
    return " ".join(parts)


def dump(out=sys.stdout):
    a = app()
    if a is None:
        names = [d.get_name() for d in children(Atspi.get_desktop(0))]
        print("(no application named %s on the accessibility bus, only %r)" % (APP, names), file=out)
        return
    for f in children(a):
        print("%s" % describe(f), file=out)
        for c in children(f):
            print("  %s" % describe(c), file=out)


def fail(message):
    print("FAIL: %s" % message, file=sys.stderr)
    dump(sys.stderr)
    sys.exit(1)


def same(a, b):
    return a.get_index_in_parent() == b.get_index_in_parent()


class Window:
    """The window's controls as a screen reader finds them: each value through its caption's relation."""

    def __init__(self, frame):
        self.frame = frame
        controls = list(children(frame))
        self.values = {}
        for caption in CAPTIONS:
            label = next((c for c in controls if c.get_name() == caption and c.get_role() == Atspi.Role.LABEL), None)
            if label is None:
                fail("no caption %r" % caption)
            targets = [t for kind, ts in relations(label) if kind == Atspi.RelationType.LABEL_FOR for t in ts]
            if len(targets) != 1:
                fail("caption %r labels %d controls" % (caption, len(targets)))
            value = targets[0]
            back = [t for kind, ts in relations(value) if kind == Atspi.RelationType.LABELLED_BY for t in ts]
            if len(back) != 1 or not same(back[0], label):
                fail("the value of %r is not labelled by it" % caption)
            self.values[caption] = value
        self.bar = next((c for c in controls if c.get_role() == Atspi.Role.PROGRESS_BAR), None)
        if self.bar is None:
            fail("no progress bar")

    def name(self, caption):
        return self.values[caption].get_name()

    def state(self):
        self.frame.clear_cache()
        return {
            "title": self.frame.get_name(),
            "size": self.name("Filesize:"),
            "down": self.name("Downloaded:"),
            "speed": self.name("Average Speed:"),
            "left": self.name("Estimated Time left:"),
            "bar": value_of(self.bar),
        }


def bar_matches_title(state):
    m = PERCENT.match(state["title"])
    if m is None or state["bar"] is None:
        return False
    current, maximum = state["bar"]
    shown = 100 if maximum == 0 else int(current * 100 // maximum)
    return shown == int(m.group(1))


def wait_for(window, seconds, what, test):
    deadline = time.monotonic() + seconds
    while True:
        state = window.state()
        if test(state):
            return state
        if time.monotonic() > deadline:
            fail("timed out waiting for %s; last seen %r" % (what, state))
        time.sleep(0.1)


def check_download(size, held, release):
    deadline = time.monotonic() + 20
    frame = download_window()
    while frame is None:
        if time.monotonic() > deadline:
            fail("no download window on the accessibility bus")
        time.sleep(0.1)
        frame = download_window()
    window = Window(frame)

    def during(s):
        return (s["size"] == str(size) and s["down"] == str(held) and SPEED.match(s["speed"])
                and TIME_LEFT.match(s["left"]) and bar_matches_title(s) and s["bar"][0] < s["bar"][1])

    state = wait_for(window, 20, "the values while the transfer stands at %d bytes" % held, during)
    print("during: %r" % state)
    dump()

    # The values' changes must reach a screen reader as events, not only when it asks. The toolkit learns of
    # a new listener through the registry some time later: the transfer goes on once the meter's tick has
    # been heard, and then the final count must be announced too.
    announced = {caption: [] for caption in CAPTIONS}

    def on_event(event):
        for caption, value in window.values.items():
            if event.source.get_role() == Atspi.Role.LABEL and same(event.source, value):
                text = event.any_data if isinstance(event.any_data, str) else event.source.get_name()
                announced[caption].append(text)

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:property-change:accessible-name")

    def listen(seconds, what, done):
        loop = GLib.MainLoop()
        deadline = time.monotonic() + seconds

        def poll():
            if done() or time.monotonic() > deadline:
                loop.quit()
                return False
            return True

        GLib.timeout_add(50, poll)
        loop.run()
        if not done():
            fail("%s was not announced; announced: %r" % (what, announced))

    listen(20, "the meter's tick", lambda: announced["Average Speed:"] and announced["Estimated Time left:"])
    open(release, "w").close()
    listen(30, "the final count", lambda: str(size) in announced["Downloaded:"])

    def after(s):
        return (s["title"].startswith("100%  ") and s["size"] == str(size) and s["down"] == str(size)
                and SPEED.match(s["speed"]) and TIME_LEFT.match(s["left"]) and bar_matches_title(s)
                and s["bar"][0] == s["bar"][1])

    state = wait_for(window, 20, "the finished window", after)
    print("after: %r" % state)
    print("announced: %r" % announced)
    dump()


def check_verified(text):
    deadline = time.monotonic() + 10
    while True:
        frame = download_window()
        if frame is not None and frame.get_name().startswith("100%"):
            bars = [c for c in children(frame) if c.get_role() == Atspi.Role.PROGRESS_BAR]
            got = (frame.get_description(), [b.get_description() for b in bars])
            if got == (text, [text]):
                return
        if time.monotonic() > deadline:
            fail("the finished window's and the bar's descriptions are not %r: %r" % (
                text, got if frame is not None else None))
        time.sleep(0.1)


def main():
    Atspi.init()
    if sys.argv[1:2] == ["dump"]:
        dump()
    elif sys.argv[1:2] == ["download"] and len(sys.argv) == 5:
        check_download(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1:2] == ["verified"] and len(sys.argv) == 3:
        check_verified(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
