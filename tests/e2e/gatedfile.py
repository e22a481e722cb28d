"""One file over https (or plain http) for the end-to-end tests, standing still at given counts.

    gatedfile.py ADDR PORT FILE [--cert PEM --key KEY] [--hold N:GATE]...

Every GET is answered "200 OK" with the file's length and then the file. At each --hold (in the order given)
the body stops after N bytes until the file GATE exists, so that a test sees the transfer stand at a known
count for as long as it needs. Prints "listening" once it accepts, each request line, "holding N" at each
stop, and "sent BYTES" or "failed REASON" after each response.
"""
import argparse
import os
import socket
import ssl
import time

CHUNK = 1 << 20


def send_until(conn, f, offset, end):
    while offset < end:
        data = f.read(min(CHUNK, end - offset))
        if not data:
            raise OSError("the file ended early")
        conn.sendall(data)
        offset += len(data)
    return offset


def serve_one(conn, args, holds):
    request = b""
    while b"\r\n\r\n" not in request:
        part = conn.recv(65536)
        if not part:
            return
        request += part
    print(request.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)
    size = os.path.getsize(args.file)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                 b"Content-Length: %d\r\n\r\n" % size)
    offset = 0
    try:
        with open(args.file, "rb") as f:
            for count, gate in holds:
                offset = send_until(conn, f, offset, min(count, size))
                print("holding", offset, flush=True)
                while not os.path.exists(gate):
                    time.sleep(0.05)
            send_until(conn, f, offset, size)
        print("sent", size, flush=True)
    except OSError as e:
        print("failed", e.strerror or str(e), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("addr")
    parser.add_argument("port", type=int)
    parser.add_argument("file")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--hold", action="append", default=[])
    args = parser.parse_args()
    holds = [(int(n), gate) for n, gate in (h.split(":", 1) for h in args.hold)]
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    family = socket.AF_INET6 if ":" in args.addr else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.addr, args.port))
    listener.listen(8)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            if context:
                conn = context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError) as e:
            # A probe that only knocks, or a client that refuses the certificate.
            print("no handshake:", e, flush=True)
            conn.close()
            continue
        with conn:
            try:
                serve_one(conn, args, holds)
            except OSError as e:
                print("failed", e.strerror or str(e), flush=True)


if __name__ == "__main__":
    main()
