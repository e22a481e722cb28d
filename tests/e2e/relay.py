#!/usr/bin/env python3
"""A TCP relay that cuts or stalls the stream on purpose: relay.py LISTEN_ADDR TARGET_ADDR PLAN_FILE.

Each connection takes the next line of PLAN_FILE (read anew each time; a rewritten file starts from its first line):
"pass" forwards everything, "cut N" forwards the first N bytes of the answer and closes, "reset N" does the same
with a reset, "stall N" forwards N bytes and then nothing while keeping the connection, "refuse" closes at once,
"busy N" answers 503 with Retry-After: N itself.
Lines used so far are counted in PLAN_FILE.used. Port 80 on both sides."""
import os
import socket
import struct
import sys
import threading

listen_addr, target_addr, plan_file = sys.argv[1:4]
lock = threading.Lock()
used = 0
stamp = None


def next_plan():
    global used, stamp
    with lock:
        try:
            with open(plan_file) as f:
                now = os.fstat(f.fileno())
                lines = [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            now, lines = None, []
        if now is not None and (now.st_mtime_ns, now.st_ino) != stamp:
            stamp, used = (now.st_mtime_ns, now.st_ino), 0
        plan = lines[used] if used < len(lines) else ["pass"]
        used += 1
        with open(plan_file + ".used", "w") as f:
            f.write(f"{used}\n")
        return plan[0], int(plan[1]) if len(plan) > 1 else -1


def serve(client):
    mode, limit = next_plan()
    if mode == "refuse":
        client.close()
        return
    if mode == "busy":
        # The request is read whole first, as a server would before answering.
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                data = client.recv(65536)
                if not data:
                    break
                request += data
            client.sendall(b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: %d\r\n"
                           b"Content-Length: 0\r\n\r\n" % limit)
        except OSError:
            pass
        client.close()
        return
    try:
        upstream = socket.create_connection((target_addr, 80))
    except OSError:
        client.close()
        return

    # The request (a GET, no body) goes up whole before the answer is relayed: no second thread holds the
    # client's socket, so closing it really ends the connection.
    request = b""
    try:
        while b"\r\n\r\n" not in request:
            data = client.recv(65536)
            if not data:
                break
            request += data
        upstream.sendall(request)
    except OSError:
        pass
    sent = 0
    try:
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            if mode != "pass" and sent + len(data) >= limit:
                client.sendall(data[: limit - sent])
                sent = limit
                break
            client.sendall(data)
            sent += len(data)
        if mode == "stall":
            threading.Event().wait(3600)
        if mode == "reset":
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    upstream.close()
    client.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((listen_addr, 80))
server.listen(16)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
