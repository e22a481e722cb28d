"""An HTTP server on ADDRESS:80 for one folder that sends each file's body in small pieces over SECONDS, the
way a slow link does, so that a transfer stays in view long enough to watch it.

    paced-http.py ADDRESS FOLDER SECONDS
"""
import functools
import http.server
import os
import sys
import time

PIECES = 40


class PacedHandler(http.server.SimpleHTTPRequestHandler):
    seconds = 0.0

    def copyfile(self, source, outputfile):
        size = os.fstat(source.fileno()).st_size
        piece = max(1, -(-size // PIECES))
        while True:
            data = source.read(piece)
            if not data:
                break
            outputfile.write(data)
            outputfile.flush()
            time.sleep(self.seconds / PIECES)


def main():
    address, folder, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    PacedHandler.seconds = seconds
    handler = functools.partial(PacedHandler, directory=folder)
    with http.server.ThreadingHTTPServer((address, 80), handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
