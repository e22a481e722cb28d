"""A TCP peer on ADDR:80 for the end-to-end tests.

Every connection is accepted and held open until the client goes; each request that arrives (up to its blank
line) is appended to the log. By default the peer never answers. With --header it answers every request
with those bytes (escapes such as \\r\\n are decoded), and with --trickle N it then sends N bytes every
50 ms, so that a transfer stays under way for as long as the test needs. With --body N it sends N bytes
after the header instead; --hold FILE sends the first half of them, then the rest once FILE exists, so that
the test sees the transfer stand still at a known count for as long as it needs.
"""
import argparse
import os
import socket
import threading
import time

lock = threading.Lock()


def serve(conn, args, header):
    with conn:
        request = b""
        try:
            while b"\r\n\r\n" not in request:
                data = conn.recv(65536)
                if not data:
                    break
                request += data
            with lock, open(args.log, "ab") as log:
                log.write(request)
            if header:
                conn.sendall(header)
            if args.body:
                first = args.body // 2 if args.hold else args.body
                conn.sendall(b"x" * first)
                while args.hold and not os.path.exists(args.hold):
                    time.sleep(0.05)
                conn.sendall(b"x" * (args.body - first))
            while args.trickle:
                conn.sendall(b"x" * args.trickle)
                time.sleep(0.05)
            while conn.recv(65536):
                pass
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("addr")
    parser.add_argument("--log", default="/dev/null")
    parser.add_argument("--header", default="")
    parser.add_argument("--trickle", type=int, default=0)
    parser.add_argument("--body", type=int, default=0)
    parser.add_argument("--hold", default="")
    args = parser.parse_args()
    header = args.header.encode("latin-1").decode("unicode_escape").encode("latin-1")
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.addr, 80))
    server.listen(256)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args, header), daemon=True).start()


if __name__ == "__main__":
    main()
