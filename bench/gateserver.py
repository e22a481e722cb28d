"""A one-connection-at-a-time HTTP/1.0 file server for the benchmark, sending with sendfile(2).

GET /open/NAME       sends the header and the whole file at once.
GET /hold/N/NAME     sends the header and the first N bytes of the body, prints "holding N" and waits for a
                     line on standard input before sending the rest: the benchmark decides when the body
                     flows (after the save prompt has been answered, or with N bytes held while it is open).
Prints "sent NAME BYTES" or "failed NAME REASON" after each response. Serves until it is stopped.
"""
import os
import socket
import sys


def send_range(conn, fd, offset, count):
    while count > 0:
        n = os.sendfile(conn.fileno(), fd, offset, min(count, 1 << 30))
        if n == 0:
            raise OSError("peer stopped reading")
        offset += n
        count -= n
    return offset


def serve_one(conn, root):
    request = b""
    while b"\r\n\r\n" not in request:
        part = conn.recv(65536)
        if not part:
            return
        request += part
    target = request.split(b"\r\n", 1)[0].split(b" ")[1].decode()
    parts = target.strip("/").split("/")
    hold = None
    if parts[0] == "hold":
        hold, name = int(parts[1]), parts[2]
    else:
        name = parts[1]
    path = os.path.join(root, os.path.basename(name))
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        conn.sendall(b"HTTP/1.0 200 OK\r\nServer: bench\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\n\r\n" % size)
        offset = 0
        try:
            if hold is not None:
                offset = send_range(conn, fd, 0, min(hold, size))
                print("holding", offset, flush=True)
                if not sys.stdin.readline():
                    return
            send_range(conn, fd, offset, size - offset)
            print("sent", name, size, flush=True)
        except OSError as e:
            print("failed", name, e.strerror or str(e), flush=True)
    finally:
        os.close(fd)


def main():
    address, root = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 80))
    listener.listen(8)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        with conn:
            serve_one(conn, root)


if __name__ == "__main__":
    main()
