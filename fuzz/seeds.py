#!/usr/bin/env python3
"""Writes the seed corpus of the reception fuzzer into fuzz/corpus/ (see reception_fuzzer.cpp for the format):
the script, then one response a connection."""
import pathlib
import struct

SIZES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
         20, 31, 32, 33, 48, 63, 64, 100, 127, 128, 255, 512, 1024, 4096, 16384, -1]


def data(n=-1):  # the peer sends n bytes (-1: all that is left), handed over as a chunk of their own
    return bytes([SIZES.index(n)])


def more(n=-1):  # the peer sends n bytes that arrive together with what it sends next
    return bytes([6 << 5 | SIZES.index(n)])


CLOSE, ERROR, STALL, TICK = bytes([1 << 5]), bytes([2 << 5]), bytes([2 << 5 | 1]), bytes([4 << 5])
STOP, GOTO, OPEN = bytes([3 << 5]), bytes([3 << 5 | 1]), bytes([3 << 5 | 2])


def answer(k):  # save dialog: 0 path, 1 cancel, 2 empty, 3 blanks, 4 missing folder, 5 existing file;
    return bytes([5 << 5 | k])  # question: k & 1 is yes; message: any k closes it


def new_download(k=0):  # 0 plain, 1 a port, 2 no path, 3 https, 4 unreadable, 5 not http
    return bytes([7 << 5 | k])


def response(size_line=b"Content-Length: %d\r\n", body=b"", extra=b"", length=None):
    if length is None:
        length = len(body)
    line = size_line % length if b"%d" in size_line else size_line
    return b"HTTP/1.0 200 OK\r\nServer: test\r\n" + extra + line + b"Content-Type: audio/mpeg\r\n\r\n" + body


def redirect(location, status=b"302 Found", extra=b""):
    head = b"HTTP/1.1 " + status + b"\r\n" + extra
    return head + (b"Location: " + location + b"\r\n" if location is not None else b"") + b"\r\n"


LENGTHS = [0, 1, 7, 40, 100, 257, 1000, 20000]
HONEST, LATE_START, LONGER_FILE, WHOLE, RANGE_NOT_SATISFIABLE, BUSY, NO_SIZE, PART_UNSAID = range(8)
ETAG, WEAK_ETAG, LAST_MODIFIED, NO_VALIDATOR = range(4)


AS_ITS_KIND, BUSY_429, OTHER_VERSION, PAST_THE_END = range(4)  # how a ranged server answers "bytes=A-B"


def served(kind, version=0, length=1000, shows=ETAG, ranges=None, lie=AS_ITS_KIND):
    """An answer the scripted server makes from the request; with ranges it offers them (a sixth byte)."""
    tpl = bytes([0xFF, kind, version, LENGTHS.index(length), shows])
    return tpl if ranges is None else tpl + bytes([int(ranges) | lie << 1])


def to(n):  # the peer's next sends, closes and errors go to connection n (0 the first, then the extra ones)
    return bytes([4 << 5 | 16 | n])


RANGED = served(HONEST, length=20000, ranges=True)  # a file fetched over several connections


REFUSED, HANGS = b"\xfe\x01", b"\xfe\x00"  # connections that never get through
FIRST = served(HONEST)  # the whole file, 1000 bytes, with a strong ETag
BODY = bytes(range(256)) * 2
MOVED = b"<html><body>Moved</body></html>"

SEEDS = {
    "plain": (data() + answer(0), [response(body=BODY[:100])]),
    "split-header": (data(7) + data(7) + data(7) + data(16) + data(64) + data(8) + answer(0) + data(),
                     [response(body=BODY)]),
    "html": (data() + answer(1), [b"HTTP/1.0 200 OK\r\ncontent-type: TEXT/HTML; charset=x\r\n\r\n<html></html>"]),
    "no-size-line": (data(), [b"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n" + BODY[:50]]),
    "length-zero": (data() + answer(0), [response(body=b"")]),
    "more-than-announced": (data(100) + data(16) + answer(0) + data(16) + data(),
                            [response(body=BODY[:60], length=20)]),
    "cancel": (data(100) + data(20) + TICK + answer(1), [response(body=BODY)]),
    "blank-name": (data(100) + data(16) + answer(3) + STOP + answer(0), [response(body=BODY[:80])]),
    # The transfer ends with the prompt still open: the buttons cannot be reached, and a new download
    # needs a window of its own.
    "peer-closes-in-dialog": (data(100) + data(32) + CLOSE + STOP + TICK + new_download(0) + data() + answer(0),
                              [response(body=BODY[:300]), response(body=BODY[:10])]),
    "peer-closes-in-dialog-then-answer": (data(100) + data(32) + CLOSE + TICK + answer(0) + GOTO,
                                          [response(body=BODY[:57])]),
    "error-in-dialog-then-answer": (data(100) + data(16) + ERROR + TICK + answer(0) + OPEN,
                                    [response(body=BODY)]),
    "answer-after-held-chunks": (data(100) + data(16) + more(16) + more(32) + data(64) + TICK + more(8)
                                 + answer(0) + data(), [response(body=BODY)]),
    "error-half-way": (data(100) + answer(0) + data(64) + TICK + ERROR + data(), [response(body=BODY)]),
    "stop-half-way": (data(100) + answer(0) + data(32) + STOP + data(), [response(body=BODY)]),
    "missing-folder": (data() + answer(4), [response(body=BODY[:40])]),
    # The first response is 99 bytes: the window's transfer has ended when the second download comes.
    "existing-file-then-again": (data(64) + data(32) + data(3) + answer(5) + new_download(0) + data(64) + data()
                                 + answer(0),
                                 [response(body=BODY[:20]), response(body=BODY[:90])]),
    "no-blank-after-colon": (data(64) + TICK + data(64) + TICK + answer(0) + GOTO,
                             [response(size_line=b"Content-Length:%d\r\n", body=BODY[:100], length=987)]),
    "not-found": (data(), [b"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
                           + b"not found"]),
    # The first connection closes before it answers; the second download's connection has the file.
    "closed-before-answer-then-open": (CLOSE + OPEN + new_download(0) + data() + answer(0) + GOTO,
                                       [b"", response(body=BODY[:30])]),
    "header-never-ends": (data(16384) + data(16384) + data(), [b"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n" +
                          b"X-Pad: " + b"p" * 33000]),
    # A moved page (HTML, with a body the new connection never sees), then a header split across chunks that
    # sends the download to another host and port over TLS, then the file.
    "redirect-then-file": (data() + data(20) + data(20) + data() + data(100) + TICK + answer(0) + data() + GOTO,
                           [redirect(b"/moved/song.mp3", b"301 Moved Permanently",
                                     b"Content-Type: text/html\r\nContent-Length: %d\r\n" % len(MOVED)) + MOVED,
                            redirect(b"https://mirror.example:8443/files/song.mp3", b"307 Temporary Redirect"),
                            response(body=BODY)]),
    # Eleven answers that send the download round: the 11th ends it; the window then takes a new download.
    "redirect-loop": (data() * 11 + new_download(1) + data() + answer(0),
                      [redirect(b"/loop?n=%d" % n if n % 2 else b"http://loop.example/again") for n in range(11)]
                      + [response(body=BODY[:64])]),
    # Nothing to follow: no Location, then one that names no http address, then a blank one; each is the
    # error its status is, in the window that stays.
    "redirect-without-location": (data() + new_download(0) + data() + new_download(0) + data(),
                                  [redirect(None, extra=b"Content-Length: 0\r\n"),
                                   redirect(b"ftp://files.example/song.mp3", b"303 See Other"),
                                   redirect(b"  ", b"308 Permanent Redirect")]),
    # A close, then an error, queued behind a redirect's header: the download closes that connection as it
    # connects anew, and neither reaches it.
    "redirect-with-close-queued": (more() + CLOSE + data() + answer(0) + new_download(0) + more() + ERROR + data()
                                   + answer(0),
                                   [redirect(b"../other/song.mp3") + b"rest of the moved page",
                                    response(body=BODY[:48]),
                                    redirect(b"next.mp3", b"303 See Other"),
                                    response(body=BODY[:16])]),
    # The addresses: https and a port reach their connection; one that cannot be read and one that is not
    # http stay in their window with the reason, and the window takes the next download.
    "addresses": (data() + answer(0) + new_download(3) + data() + answer(0) + new_download(4) + new_download(5)
                  + new_download(2) + data() + answer(1),
                  [response(body=BODY[:10]), response(body=BODY[:20]), response(body=BODY[:30])]),
    # Tries again after a drop: each connection takes the next answer.
    "close-then-part": (data(100) + answer(0) + data(255) + CLOSE + data(), [FIRST, served(HONEST)]),
    "error-in-prompt-then-part": (data(100) + ERROR + data(128) + TICK + answer(0) + data() + GOTO,
                                  [FIRST, served(HONEST)]),
    "stall-then-part": (data(100) + answer(0) + data(64) + STALL + data(255) + STALL + data() + OPEN,
                        [FIRST, served(HONEST), served(HONEST)]),
    "stall-in-header": (data(8) + STALL, [FIRST]),
    "close-in-header": (data(16) + CLOSE + answer(0), [FIRST]),
    "weak-etag-whole-again": (data(100) + answer(0) + CLOSE + data(), [served(HONEST, shows=WEAK_ETAG),
                                                                       served(HONEST, shows=WEAK_ETAG)]),
    "last-modified-part": (data(100) + answer(5) + CLOSE + data(), [served(HONEST, shows=LAST_MODIFIED),
                                                                    served(HONEST, shows=LAST_MODIFIED)]),
    "no-validator-whole-again": (data(100) + answer(0) + ERROR + data(), [served(HONEST, shows=NO_VALIDATOR),
                                                                          served(WHOLE, shows=NO_VALIDATOR)]),
    # The file changed between the tries: the new one starts over, from its first byte.
    "changed-file-starts-over": (data(100) + answer(0) + CLOSE + data(127) + CLOSE + data(),
                                 [served(HONEST, 0, 257), served(HONEST, 1, 1000), served(HONEST, 1, 1000)]),
    "late-start-then-plain": (data(100) + answer(0) + CLOSE + data() + data(), [FIRST, served(LATE_START),
                                                                               served(HONEST)]),
    "longer-file-then-plain": (data(100) + answer(0) + CLOSE + data() + data(), [FIRST, served(LONGER_FILE),
                                                                                served(WHOLE)]),
    "part-unsaid-twice": (data(100) + answer(0) + CLOSE + data() + data() + data(), [FIRST, served(PART_UNSAID),
                                                                                    served(PART_UNSAID),
                                                                                    served(HONEST)]),
    # A part where the whole was asked for (no validator to continue with): asked for once more, then the
    # whole file; and a part twice, which ends the download with its .part.
    "part-to-plain-try-then-whole": (data(100) + answer(0) + CLOSE + data() + data(),
                                     [served(HONEST, shows=NO_VALIDATOR), served(LATE_START, shows=NO_VALIDATOR),
                                      served(WHOLE, shows=NO_VALIDATOR)]),
    "part-to-plain-try-twice": (data(100) + answer(0) + CLOSE + data() + data() + GOTO,
                                [served(HONEST, shows=NO_VALIDATOR), served(LATE_START, shows=NO_VALIDATOR),
                                 served(LATE_START, shows=NO_VALIDATOR)]),
    # Ten redirects, a part to the plain request, asked for once more and answered by an 11th redirect: twelve
    # connections, then "Too many redirects".
    "redirects-part-redirect": (data() * 12,
                                [redirect(b"/hop%d.mp3" % n) for n in range(10)]
                                + [b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-99/100\r\n"
                                   b"Content-Length: 90\r\n\r\n" + BODY[10:100], redirect(b"/last.mp3")]),
    "range-not-satisfiable": (data(100) + answer(0) + CLOSE + data() * 3, [FIRST,
                                                                               served(RANGE_NOT_SATISFIABLE),
                                                                               served(NO_SIZE), served(HONEST)]),
    "refused-and-hung-tries": (data(100) + answer(0) + CLOSE + data(), [FIRST, REFUSED, HANGS, served(HONEST)]),
    # Five tries in a row without progress: the error stays, with its .part, and a new download in the same
    # window continues that .part.
    "busy-until-failed-then-left-part": (data(100) + answer(0) + data(255) + CLOSE + data() * 5 + TICK + GOTO
                                         + new_download(0) + data(100) + answer(0) + data() + GOTO,
                                         [FIRST] + [served(BUSY)] * 5 + [FIRST, served(HONEST)]),
    "busy-in-prompt-then-answer": (data(100) + CLOSE + data() * 5 + answer(0) + GOTO,
                                   [FIRST] + [served(BUSY)] * 5),
    # Several connections: the first answer offers ranges, three extra connections fetch parts of the file.
    "segments-honest": (data(255) + answer(0) + data() + to(1) + data() + to(2) + data() + to(3) + data()
                        + to(0) + data() + data() + data() + to(1) + data() + to(2) + data() + to(3) + data()
                        + to(0) + data() + data(),
                        [RANGED] * 16),
    # Extra connections answered 429, with another version's part, with a part past the range, and refused:
    # none of them fails the download, the first connection fetches their ranges.
    "segments-liars": (data(255) + answer(0) + to(1) + data() + to(2) + data() + to(3) + data() + to(0)
                       + data() + data() + data() + data() + data(),
                       [RANGED, served(HONEST, length=20000, ranges=True, lie=BUSY_429),
                        served(HONEST, length=20000, ranges=True, lie=OTHER_VERSION),
                        served(HONEST, length=20000, ranges=True, lie=PAST_THE_END)] + [RANGED] * 16),
    # Extra connections dropped half-way and reset, the file changed on the server, the user stops: the
    # .part keeps its recorded ranges and a new download asks for the ones missing.
    "segments-stopped-then-continued": (data(255) + answer(0) + to(1) + data(1024) + CLOSE + to(2)
                                        + data(4096) + ERROR + to(3) + data(512) + to(0) + data(1024) + STOP
                                        + new_download(0) + data(255) + answer(0) + data() + to(1) + data()
                                        + to(2) + data() + to(3) + data() + to(0) + data() + data() + data(),
                                        [RANGED, RANGED, RANGED, served(WHOLE, version=1, length=20000,
                                                                        ranges=True)] + [RANGED] * 16),
    # A ranged first answer with Last-Modified, the prompt answered only once every byte is in.
    "segments-prompt-last": (data() + to(1) + data() + to(2) + data() + to(3) + data() + to(0) + data()
                             + data() + answer(0),
                             [served(HONEST, length=20000, shows=LAST_MODIFIED, ranges=True)] * 16),
}

out = pathlib.Path(__file__).resolve().parent / "corpus"
out.mkdir(exist_ok=True)
# Inputs the fuzzer found and that were committed as they are: not seeds, kept.
FOUND = {"close-while-finishing", "redirect-unreadable-length"}
for old in out.iterdir():
    if old.name not in SEEDS and old.name not in FOUND:
        old.unlink()
for name, (script, responses) in SEEDS.items():
    (out / name).write_bytes(struct.pack("<H", len(script)) + script
                             + b"".join(struct.pack("<H", len(r)) + r for r in responses))
