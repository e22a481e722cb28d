"""Benchmark of the download server against curl; run through bench/run.sh, which builds what it needs and
enters a private network namespace first.

Everything runs on this machine: a virtual display, a private session bus, a loopback file server on
127.0.0.100:80 and files made in a temporary folder that is removed at the end. The https part adds nginx on
127.0.0.105:443 under a test authority that only this process's private mount namespace trusts; the throttled
and slow parts another nginx on 127.0.0.106:80 that sends at most 4 MiB/s on each connection.
"""
import argparse
import ctypes
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
ADDRESS = "127.0.0.100"
# The big file is 1 GiB; --big makes it smaller, only to check quickly that every part runs.
BIG = 1024 * MiB
BIG_LABEL = "1 GiB"
SIZES = [("10 MiB", 10 * MiB), ("200 MiB", 200 * MiB), (BIG_LABEL, BIG)]
REAL_SIZES = [("200 MiB", 200 * MiB), (BIG_LABEL, BIG)]
REAL_DELAYS = [0.5, 5.0]  # seconds the save prompt stays open while the peer sends
HOLD_BYTES = 100 * MiB
FOUR_SIZE = BIG
# The peer serves one connection at a time: four downloads at once get a copy of it each, on addresses of their own.
FOUR_ADDRESSES = ["127.0.0.%d" % (101 + k) for k in range(4)]
FOUR_RSS_BOUND = 96e6  # bytes: the server's peak RSS with four downloads in its windows
HTTPS_ADDRESS = "127.0.0.105"
HTTPS_HOST = "bench.tarnwick.test"  # named in the private hosts file and in nginx's certificate
HTTPS_SIZE = BIG
HTTPS_DELAY = 0.5  # seconds the save prompt stays open, as in the real case
DIALOG_TITLE = "Save As"
WINDOW_TITLE = "Downloading..."
BARE_TITLE = "bench bare window"
TIMEOUT = 120.0
RESP_DELAY = 5.0  # the held copy: the prompt is answered after this long while the whole file arrives
PING_INTERVAL_MS = 50  # how often the stand-in window manager pings each window
TITLE_READ_INTERVAL = 0.1  # seconds between two rounds of the screen reader's title reads
THROTTLED_ADDRESS = "127.0.0.106"
THROTTLED_DELAY = 0.5  # seconds the save prompt stays open, as in the real case
THROTTLED_RATE = 4 * MiB  # nginx's limit_rate, per connection
# Four https downloads at once while the window thread is sampled: half the big file each, the prompts answered
# this long after each was mapped, while the bytes arrive and are held.
RESP_HTTPS_SIZE = BIG // 2
RESP_HTTPS_DELAY = 3.0


def set_big(mib_count):
    global BIG, BIG_LABEL, SIZES, REAL_SIZES, FOUR_SIZE, HTTPS_SIZE, RESP_HTTPS_SIZE
    BIG = mib_count * MiB
    BIG_LABEL = "1 GiB" if mib_count == 1024 else "%d MiB" % mib_count
    SIZES = [("10 MiB", 10 * MiB), ("200 MiB", 200 * MiB), (BIG_LABEL, BIG)]
    REAL_SIZES = [("200 MiB", 200 * MiB), (BIG_LABEL, BIG)]
    FOUR_SIZE = HTTPS_SIZE = BIG
    RESP_HTTPS_SIZE = BIG // 2


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Lines:
    """Collects the output lines of a helper process in a thread, each with the time it was read."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait(self, pred, start=0, timeout=TIMEOUT):
        """The first line from index start on for which pred gives a value, and its index."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    found = pred(self.lines[i])
                    if found is not None:
                        return found, i + 1
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no awaited line; last lines: %r" % self.lines[-5:])
                self.cond.wait(left)


def map_of(title_start):
    """Matcher for xwatch's 'map TIME WINDOW TITLE' lines."""
    def pred(line):
        parts = line.split(" ", 3)
        if parts[0] == "map" and len(parts) == 4 and parts[3].startswith(title_start):
            return float(parts[1]), parts[2]
        return None
    return pred


def unmap_of(window):
    def pred(line):
        parts = line.split(" ")
        if parts[0] == "unmap" and parts[2] == window:
            return float(parts[1])
        return None
    return pred


class DoneWatch:
    """Tells when a download's file is whole in a folder. The server writes the body into NAME.part and
    renames it to NAME once it is whole (inotify IN_MOVED_TO of NAME); a build from before that wrote NAME
    itself and closed it when done (IN_CLOSE_WRITE of NAME). Either event counts once NAME has its whole size,
    so that the same script times both builds; a .part is never taken for the output."""
    IN_CLOSE_WRITE = 0x08
    IN_MOVED_TO = 0x80

    def __init__(self, folder):
        self.folder = folder
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(),
                                                 self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def drain(self):
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass

    def wait(self, name, size, timeout=TIMEOUT):
        return self.wait_all({name: size}, timeout)[name]

    def wait_all(self, sizes, timeout=TIMEOUT):
        """The time each of the files (a dict of names and whole sizes) was first whole, once all of them are."""
        done = {}
        deadline = time.monotonic() + timeout
        while len(done) < len(sizes):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("%s not whole" % ", ".join(n for n in sizes if n not in done))
            if not select.select([self.fd], [], [], left)[0]:
                continue
            t = time.monotonic()
            data = os.read(self.fd, 65536)
            pos = 0
            while pos < len(data):
                _wd, _mask, _cookie, length = struct.unpack_from("iIII", data, pos)
                got = data[pos + 16:pos + 16 + length].rstrip(b"\0").decode()
                pos += 16 + length
                if got in sizes and got not in done and self.size(got) == sizes[got]:
                    done[got] = t
        return done

    def size(self, name):
        try:
            return os.stat(os.path.join(self.folder, name)).st_size
        except FileNotFoundError:
            return -1


class NginxLog:
    """nginx's access log as the https peer's account of each response: one line per request, written when the
    response has ended, with what was sent and over which TLS protocol and cipher."""
    FORMAT = "$status $body_bytes_sent $request_completion $ssl_protocol $ssl_cipher $server_protocol"

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def mark(self):
        return len(self.lines())

    def done(self, mark, timeout=20.0):
        """The first response logged after mark, as a dict."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if len(lines) > mark:
                status, sent, completion, protocol, cipher, http = lines[mark].split(" ")
                return dict(status=int(status), sent=int(sent), complete=completion == "OK", protocol=protocol,
                            cipher=cipher, http=http)
            if time.monotonic() > deadline:
                raise TimeoutError("nginx logged no response")
            time.sleep(0.02)

    def all(self, mark):
        """Every response logged after mark, as dicts."""
        answers = []
        for line in self.lines()[mark:]:
            status, sent, completion, protocol, cipher, http = line.split(" ")
            answers.append(dict(status=int(status), sent=int(sent), complete=completion == "OK", protocol=protocol,
                                cipher=cipher, http=http))
        return answers


class RangeLog:
    """The throttled nginx's access log: one line per response, with the Range the request asked for."""
    FORMAT = "$status $body_bytes_sent $request_completion $http_range"

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def mark(self):
        return len(self.lines())

    def since(self, mark, sent_at_least, timeout=10.0):
        """The responses logged after mark, as dicts, once their bytes sent add up to sent_at_least (nginx
        logs a response when it has ended, which may be a moment after the client has its last byte)."""
        deadline = time.monotonic() + timeout
        while True:
            found = []
            for line in self.lines()[mark:]:
                status, sent, completion, asked = line.split(" ", 3)
                found.append(dict(status=int(status), sent=int(sent), complete=completion == "OK",
                                  range=asked if asked != "-" else None))
            if sum(r["sent"] for r in found) >= sent_at_least or time.monotonic() > deadline:
                return found
            time.sleep(0.05)


def cpu_seconds(pid):
    """On-CPU time of every thread of a process, in seconds (user and system together)."""
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except FileNotFoundError:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid, timeout=20.0):
    deadline = time.monotonic() + timeout
    while alive(pid):
        if time.monotonic() > deadline:
            raise TimeoutError("process %d did not end" % pid)
        time.sleep(0.01)


def p99(values):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * 99 // 100) - 1)]


class Responsiveness:
    """What a user and a window manager feel of the server's window thread over one server run:
    - the lateness of a 10 ms timer on that thread, the server's own account (it keeps one when
      TARNWICK_BENCH_TIMER_LOG names a file in its environment; a build without that hook keeps none);
    - how long a screen reader's read of a window's title takes: the accessible Name of each of the server's
      windows, read in turn over AT-SPI, each read a round trip through the window thread;
    - _NET_WM_PING round trips, from a second xwatch that pings every window as a window manager does.
    start() before the server is called; finish(t0, t1) once the run is over, before the server is stopped,
    gives what fell in that span."""
    ATSPI_ROOT = "/org/a11y/atspi/accessible/root"
    ACCESSIBLE = "org.a11y.atspi.Accessible"
    PROPERTIES = "org.freedesktop.DBus.Properties"

    def __init__(self, bench, tag):
        self.bench = bench
        # In memory (tmpfs), not beside the outputs: on the disk the downloads fill, the server's once-a-second
        # append to the log would be held up by the kernel's throttling of dirty pages, and the hook would
        # measure itself.
        self.timer_log = os.path.join(bench.shm, "timer-%s.log" % tag)

    def start(self):
        # The bus starts the server with its activation environment: the log's name goes there.
        self.bench.set_activation_env(TARNWICK_BENCH_TIMER_LOG=self.timer_log)
        self.pinger = Lines(self.bench.spawn([os.path.join(self.bench.args.tools, "xwatch"), "--ping",
                                              str(PING_INTERVAL_MS)], stdout=subprocess.PIPE, text=True))
        self.pinger.wait(lambda l: l == "ready" or None)
        self.reads = []
        self.read_errors = 0
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=self._read_titles, daemon=True)
        self.reader.start()

    def _get(self, a11y, bus_name, path, prop):
        return a11y.call_blocking(bus_name, path, self.PROPERTIES, "Get", "ss", [self.ACCESSIBLE, prop], timeout=10)

    def _children(self, a11y, bus_name, path):
        return [(str(b), str(p)) for b, p in
                a11y.call_blocking(bus_name, path, self.ACCESSIBLE, "GetChildren", "", [], timeout=10)]

    def _windows(self, a11y):
        """The server's top-level windows on the accessibility bus, as (bus name, path)."""
        import dbus
        for bus_name, path in self._children(a11y, "org.a11y.atspi.Registry", self.ATSPI_ROOT):
            try:
                if str(self._get(a11y, bus_name, path, "Name")) == "TarnwickExt":
                    return self._children(a11y, bus_name, path)
            except dbus.DBusException:
                continue  # an application that has gone
        return []

    def _read_titles(self):
        import dbus
        a11y = dbus.bus.BusConnection(self.bench.a11y_address)
        windows, listed = [], 0.0
        while not self.stopping.wait(TITLE_READ_INTERVAL):
            try:
                if not windows or time.monotonic() - listed > 0.5:
                    windows, listed = self._windows(a11y), time.monotonic()
            except dbus.DBusException:
                windows = []
                continue
            for bus_name, path in windows:
                t0 = time.monotonic()
                try:
                    self._get(a11y, bus_name, path, "Name")
                except dbus.DBusException:
                    # A window that has gone: the list is made again.
                    self.read_errors += 1
                    windows = []
                    break
                self.reads.append((t0, time.monotonic() - t0))

    def _timer_firings(self, until):
        """(time, lateness ms) of every firing the server has written, once it has written past until; None when
        the server keeps no such log."""
        deadline = time.monotonic() + 3.0
        while True:
            firings, covered = [], False
            try:
                with open(self.timer_log) as f:
                    for line in f:
                        parts = line.split()
                        if parts[0] == "=":
                            covered = covered or float(parts[1]) >= until
                        elif len(parts) == 2:
                            firings.append((float(parts[0]), float(parts[1])))
            except FileNotFoundError:
                firings = None
            if covered or time.monotonic() > deadline:
                return firings
            time.sleep(0.1)

    def finish(self, t0, t1):
        """The figures of the span [t0, t1]: timer latenesses (ms, or None), title reads (s), ping round trips
        (s) and the ages of pings never answered before their window went (s)."""
        self.stopping.set()
        self.reader.join()
        firings = self._timer_firings(t1)
        self.pinger.proc.terminate()
        self.pinger.proc.wait()
        pings, lost = [], []
        for line in list(self.pinger.lines):
            parts = line.split(" ")
            if parts[0] in ("ping", "pinglost") and len(parts) == 4:
                t, waited = float(parts[1]), float(parts[3])
                if t0 <= t - waited <= t1:
                    (pings if parts[0] == "ping" else lost).append(waited)
        # Each firing's lateness as far as it falls in the span: a thread held up across an end counts for the
        # part inside.
        timer = None if firings is None else [
            max(0.0, 1000 * (min(t, t1) - max(t - late / 1000, t0))) for t, late in firings
            if t >= t0 and t - late / 1000 <= t1]
        return dict(timer=timer, reads=[d for t, d in self.reads if t0 <= t <= t1], read_errors=self.read_errors,
                    pings=pings, lost=lost, span=t1 - t0)


class Bench:
    def __init__(self, args):
        self.args = args
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="tarnwick-bench-", dir=args.tmpdir)
        self.shm = tempfile.mkdtemp(prefix="tarnwick-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        for sub in ("www", "out", "home", "data", "config", "run"):
            os.makedirs(os.path.join(self.tmp, sub), mode=0o700)
        # In memory, as a desktop's /run/user/UID is.
        self.runtime = os.path.join(self.shm, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.www = os.path.join(self.tmp, "www")
        self.out = os.path.join(self.tmp, "out")
        self.server_exe = os.path.join(args.build, "server", "TarnwickExt")
        self.client_exe = os.path.join(args.build, "client", "tarnwick-get")
        self.nginx = None
        self.throttled = None
        self.binds = []
        self.a11y_address = None

    # --- the private world -------------------------------------------------------------------------------

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, **kw)
        self.procs.append(p)
        return p

    def start_world(self):
        # TARNWICK_CONNECTIONS is the bench's to set: without it the server opens as many as it does by default.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "XDG_", "QT_", "DISPLAY", "TARNWICK_CONNECTIONS"))
               and not k.lower().endswith("_proxy")}
        env.update(HOME=os.path.join(self.tmp, "home"), XDG_DATA_HOME=os.path.join(self.tmp, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.tmp, "config"), XDG_RUNTIME_DIR=self.runtime,
                   QT_QPA_PLATFORM="xcb", QT_LOGGING_RULES="qt.qpa.*=false", NO_AT_BRIDGE="1")
        self.env = env

        rfd, wfd = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
                   pass_fds=[wfd], stderr=subprocess.DEVNULL)
        self.xvfb = self.procs[-1]
        os.close(wfd)
        with os.fdopen(rfd) as f:
            env["DISPLAY"] = ":" + f.readline().strip()

        # The bus starts the server with its own environment: it gets the display and folders above.
        self.buslog = open(os.path.join(self.tmp, "bus.log"), "w")
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=self.buslog, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        import dbus
        self.bus = dbus.bus.BusConnection(env["DBUS_SESSION_BUS_ADDRESS"])

        subprocess.run([self.server_exe, "/RegServer"], env=env, check=True, stdout=subprocess.DEVNULL)
        # The save prompt then opens on the output folder with the file name filled in: Return answers it.
        with open(os.path.join(self.tmp, "config", "Tarnwick.conf"), "w") as f:
            f.write("[Settings]\nLastSaveDir=%s/\n" % self.out)

        self.xwatch = Lines(self.spawn([os.path.join(self.args.tools, "xwatch")], stdout=subprocess.PIPE, text=True))
        self.xwatch.wait(lambda l: l == "ready" or None)
        self.gate = self.start_peer(ADDRESS)
        self.four_peers = []
        self.four_warmed = False
        self.done = DoneWatch(self.out)

    def start_peer(self, address):
        peer = Lines(self.spawn([sys.executable, os.path.join(os.path.dirname(__file__), "gateserver.py"), address,
                                 self.www], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        peer.wait(lambda l: l == "listening" or None)
        return peer

    def make_file(self, size):
        """The bench's file of this size, made if no part has made it yet."""
        path = os.path.join(self.www, "f%d.bin" % size)
        if not os.path.exists(path):
            block = os.urandom(MiB)
            with open(path, "wb") as f:
                for _ in range(size // MiB):
                    f.write(block)

    def make_files(self):
        block = os.urandom(MiB)
        for label, size in SIZES:
            with open(os.path.join(self.www, "f%d.bin" % size), "wb") as f:
                for _ in range(size // MiB):
                    f.write(block)
        with open(os.path.join(self.www, "small.bin"), "wb") as f:
            f.write(block[:4096])

    def stop_world(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        # The binds would go with the namespace; undone here so that the folder under them can be removed.
        for target in reversed(self.binds):
            subprocess.run(["umount", target], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.shm, ignore_errors=True)

    # --- the https peer ----------------------------------------------------------------------------------

    def start_tls(self):
        """A test authority trusted only in this mount namespace, the bench's host name in a private hosts file,
        and nginx serving the bench's files over TLS on HTTPS_ADDRESS:443. Made once, on first use."""
        if self.nginx:
            return
        propagation = subprocess.run(["findmnt", "-n", "-o", "PROPAGATION", "/"], capture_output=True,
                                     text=True).stdout.strip()
        if os.environ.get("TARNWICK_IN_PRIVATE_NET") != "1" or propagation != "private":
            raise RuntimeError("the https part binds over /etc: it runs only in the private namespaces of "
                               "scripts/private-net.sh (bench/run.sh)")
        d = os.path.join(self.tmp, "tls")
        os.makedirs(os.path.join(d, "temp"), mode=0o700)
        with open(os.path.join(d, "openssl.log"), "w") as errors:
            def openssl(*argv):
                subprocess.run(["openssl", *argv], check=True, stdout=errors, stderr=errors)
            ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
            openssl("req", "-x509", *ec, "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2",
                    "-subj", "/CN=Tarnwick Bench Authority", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
            openssl("req", "-new", *ec, "-keyout", d + "/host.key", "-out", d + "/host.csr",
                    "-subj", "/CN=" + HTTPS_HOST)
            with open(d + "/host.ext", "w") as f:
                f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n" % HTTPS_HOST)
            openssl("x509", "-req", "-in", d + "/host.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", d + "/host.ext", "-out", d + "/host.pem")
            # The system's store with the authority added: as a hashed file (what Qt's OpenSSL backend looks
            # up) and at the end of the bundle (what curl reads). rehash complains of the bundle: not an error.
            certs = d + "/certs"
            subprocess.run(["cp", "-a", "/etc/ssl/certs", certs], check=True)
            shutil.copy(d + "/ca.pem", certs + "/tarnwick-bench-authority.pem")
            with open(d + "/ca.pem") as src, open(certs + "/ca-certificates.crt", "a") as bundle:
                bundle.write(src.read())
            subprocess.run(["openssl", "rehash", certs], stdout=errors, stderr=errors)
        with open(d + "/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n%s %s\n"
                    % (HTTPS_ADDRESS, HTTPS_HOST))
        for source, target in ((certs, "/etc/ssl/certs"), (d + "/hosts", "/etc/hosts")):
            subprocess.run(["mount", "--bind", source, target], check=True)
            self.binds.append(target)

        with open(d + "/nginx.conf", "w") as f:
            f.write(NGINX_CONF % dict(dir=d, www=self.www, address=HTTPS_ADDRESS, host=HTTPS_HOST,
                                      format=NginxLog.FORMAT))
        nginx = ["/usr/sbin/nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"]
        test = subprocess.run(nginx + ["-t"], capture_output=True, text=True)
        if test.returncode != 0:
            raise RuntimeError("nginx refuses its configuration: " + test.stderr)
        self.nginx_proc = self.spawn(nginx, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((HTTPS_ADDRESS, 443), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.nginx_proc.poll() is not None:
                    raise RuntimeError("nginx did not listen on %s:443" % HTTPS_ADDRESS)
                time.sleep(0.05)
        self.nginx = NginxLog(d + "/access.log")

    def nginx_cpu(self):
        """On-CPU time of nginx's master and its worker (the one that encrypts and sends)."""
        pid = self.nginx_proc.pid
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return cpu_seconds(pid) + sum(cpu_seconds(int(c)) for c in f.read().split())

    # --- the throttled peer ------------------------------------------------------------------------------

    def start_throttled(self, size):
        """nginx on THROTTLED_ADDRESS:80 serving the bench's files at most THROTTLED_RATE per connection (per
        request), with the ETag and Accept-Ranges it sends by default; its log names each request's Range.
        Made once, on first use; the file of this size is made if the other parts have not made it."""
        self.make_file(size)
        if self.throttled:
            return
        d = os.path.join(self.tmp, "throttled")
        os.makedirs(os.path.join(d, "temp"), mode=0o700)
        with open(d + "/nginx.conf", "w") as f:
            f.write(THROTTLED_CONF % dict(dir=d, www=self.www, address=THROTTLED_ADDRESS, format=RangeLog.FORMAT,
                                          rate=THROTTLED_RATE // MiB))
        nginx = ["/usr/sbin/nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"]
        test = subprocess.run(nginx + ["-t"], capture_output=True, text=True)
        if test.returncode != 0:
            raise RuntimeError("nginx refuses its configuration: " + test.stderr)
        proc = self.spawn(nginx, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((THROTTLED_ADDRESS, 80), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError("nginx did not listen on %s:80" % THROTTLED_ADDRESS)
                time.sleep(0.05)
        self.throttled = RangeLog(d + "/access.log")

    def throttled_run(self, tool, size):
        """One download of the throttled file by the server (prompt answered after THROTTLED_DELAY), curl or
        aria2c; its figures and nginx's account of the requests it made."""
        url = "http://%s/f%d.bin" % (THROTTLED_ADDRESS, size)
        mark = self.throttled.mark()
        # Four times what one connection needs, and a minute more.
        timeout = 4 * size / THROTTLED_RATE + 60
        if tool == "server":
            result = self.server_run(size, answer_after=THROTTLED_DELAY, url=url, timeout=timeout)
        else:
            dest = os.path.join(self.out, "%s%d.bin" % (tool, size))
            if tool == "curl":
                argv = ["curl", "-s", "-S", "--fail", "--noproxy", "*", "-o", dest, url]
            else:
                self.remove_outputs(os.path.basename(dest) + ".aria2")
                argv = ["aria2c", "--no-conf", "-q", "-x4", "-s4", "-k1M", "--file-allocation=none",
                        "--allow-overwrite=true", "--auto-file-renaming=false", "--all-proxy=", "--no-proxy=*",
                        "-d", self.out, "-o", os.path.basename(dest), url]
            result = self.whole_process_run(tool, argv, dest, size, gate=False)
        result["requests"] = self.throttled.since(mark, size)
        return result

    def set_activation_env(self, **values):
        """Adds to the environment the bus gives the servers it starts from now on."""
        self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "UpdateActivationEnvironment", "a{ss}", [values])

    def start_a11y(self):
        """The accessibility bus, started by the session bus and switched on, and the toolkit told to use it:
        servers started from now on can be read as a screen reader reads them (and pay for it). Once on, it
        stays on: it comes last."""
        if self.a11y_address:
            return
        import dbus
        self.a11y_address = str(self.bus.call_blocking("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                       "GetAddress", "", [], timeout=30))
        self.bus.call_blocking("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set", "ssv",
                               ["org.a11y.Status", "IsEnabled", dbus.Boolean(True)])
        self.set_activation_env(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")

    def release_gate(self):
        self.gate.proc.stdin.write("go\n")
        self.gate.proc.stdin.flush()

    def server_pid(self):
        return int(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetConnectionUnixProcessID", "s", ["TarnwickExt.intDownload"]))

    def server_running(self):
        return bool(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "NameHasOwner", "s", ["TarnwickExt.intDownload"]))

    def answer(self, window, key, check=True):
        subprocess.run(["xdotool", "windowfocus", window, "key", key], env=self.env, check=check,
                       stderr=None if check else subprocess.DEVNULL)

    def remove_outputs(self, *names):
        """Removes files a run writes, and the .part a server that did not finish may have left of them."""
        for name in names:
            for path in (os.path.join(self.out, name), os.path.join(self.out, name + ".part")):
                if os.path.exists(path):
                    os.unlink(path)

    def warm_source(self, size):
        """Reads the peer's file into the page cache. A file left alone for a minute is paged out on this kind
        of machine (proactive reclaim), and the peer then reads it from the disk while the run is timed."""
        # A small buffer, read into again and again: curl's and the bare loop's peak RSS (ru_maxrss) include
        # what this process had mapped when it forked them.
        buf = bytearray(MiB)
        with open(os.path.join(self.www, "f%d.bin" % size), "rb", buffering=0) as f:
            while f.readinto(buf):
                pass

    # --- one download through the real server ------------------------------------------------------------

    def server_run(self, size, hold=0, profile=None, answer_after=None, https=False, probe=None, url=None,
                   timeout=TIMEOUT):
        """A fresh server started by the bus fetches a file; returns the figures of the run. With answer_after,
        the peer sends the whole file from the start and the prompt is answered that many seconds after it
        was mapped; otherwise the body flows only once the prompt has been answered. With https, the peer is
        nginx over TLS (answer_after needed), and the saved file is compared with the source whatever its size.
        With probe (a Responsiveness), the window thread is sampled from the prompt's showing to the end. With
        url (answer_after needed), the file comes from that address instead of the bench's own peers."""
        name = "got%d.bin" % size
        dest = os.path.join(self.out, name)
        self.remove_outputs(name)
        if self.server_running():
            raise RuntimeError("a server is still running")
        os.sync()  # each run starts with no dirty pages of the one before
        self.warm_source(size)
        peer = self.nginx if https else self.gate
        xmark, gmark = self.xwatch.mark(), peer.mark()
        self.done.drain()
        if url:
            pass
        elif https:
            url = "https://%s/f%d.bin" % (HTTPS_HOST, size)
        else:
            url = "http://%s/%s/f%d.bin" % (ADDRESS, "open" if answer_after is not None else "hold/%d" % hold, size)
        if probe:
            probe.start()
        client = self.spawn([self.client_exe, url, name])
        (t_shown, _), xmark = self.xwatch.wait(map_of(WINDOW_TITLE), xmark)
        (t_prompt, dialog), xmark = self.xwatch.wait(map_of(DIALOG_TITLE), xmark)
        pid = self.server_pid()
        result = {"pid": pid}
        perf = None
        if profile:
            perf = subprocess.Popen(["perf", "record", "-F", "1999", "-g", "-o", profile, "-p", str(pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        if hold:
            result["rss_at_prompt"] = status_kib(pid, "VmRSS")
            self.gate.wait(lambda l: l.startswith("holding") or None, gmark)
            # The peer has handed everything to the network; held data are in once the size stops growing.
            last, stable_since = -1, time.monotonic()
            while time.monotonic() - stable_since < 0.5:
                rss = status_kib(pid, "VmRSS")
                if rss != last:
                    last, stable_since = rss, time.monotonic()
                time.sleep(0.02)
            result["rss_holding"] = last
            result["hwm_holding"] = status_kib(pid, "VmHWM")
        if answer_after is not None:
            time.sleep(max(0.0, t_prompt + answer_after - time.monotonic()))
            result["rss_at_answer"] = status_kib(pid, "VmHWM")
        x0 = cpu_seconds(self.xvfb.pid)
        n0 = self.nginx_cpu() if https else 0.0
        self.answer(dialog, "Return")
        t_answer, xmark = self.xwatch.wait(unmap_of(dialog), xmark)
        cpu0 = cpu_seconds(pid)
        if answer_after is None:
            self.release_gate()
        t_done = self.done.wait(name, size, timeout)
        cpu1 = cpu_seconds(pid)
        result["hwm_kib"] = status_kib(pid, "VmHWM")
        x1 = cpu_seconds(self.xvfb.pid)
        n1 = self.nginx_cpu() if https else 0.0
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        got = os.path.getsize(dest)
        if got != size:
            raise RuntimeError("server wrote %d of %d bytes" % (got, size))
        if https:
            result["tls"] = self.https_sent("server", gmark, size)
        elif not url:
            self.gate.wait(lambda l: l.startswith(("sent", "failed")) or None, gmark)
        client.wait()
        if probe:
            result["resp"] = probe.finish(t_prompt, t_done)
        os.kill(pid, signal.SIGTERM)
        wait_gone(pid)
        if https or url or size <= 200 * MiB:
            subprocess.run(["cmp", "-s", dest, os.path.join(self.www, "f%d.bin" % size)], check=True)
        os.unlink(dest)
        # The process was started for this run: cpu1 is its whole life, the body held while the prompt was open
        # included.
        result.update(wall=t_done - t_answer, cpu=cpu1 - cpu0, life_cpu=cpu1, xcpu=x1 - x0, ncpu=n1 - n0,
                      shown=t_shown)
        return result

    def https_sent(self, tool, mark, size):
        """nginx's account of the responses: the whole file sent, with status 200, or over several connections
        (a first 200 cut where the ranges begin, then 206s) at least the file's size; returns the TLS figures."""
        sent = self.nginx.done(mark)
        if sent["status"] == 200 and sent["sent"] == size and sent["complete"]:
            return "%s %s" % (sent["protocol"], sent["cipher"])
        deadline = time.monotonic() + 20.0
        while True:
            answers = self.nginx.all(mark)
            total = sum(a["sent"] for a in answers)
            if all(a["status"] in (200, 206) for a in answers) and total >= size:
                return "%s %s, %d responses" % (sent["protocol"], sent["cipher"], len(answers))
            if time.monotonic() > deadline:
                raise RuntimeError("nginx answered %s with %s, %d of %d bytes sent" %
                                   (tool, sorted({a["status"] for a in answers}), total, size))
            time.sleep(0.05)

    def whole_process_run(self, what, argv, dest, size, https=False, gate=True):
        """Times one whole process that fetches the file to dest, from its start to its end. From nginx over
        https, or from a peer other than the gate (gate False), the file is also compared with the source."""
        if os.path.exists(dest):
            os.unlink(dest)
        gmark = self.nginx.mark() if https else self.gate.mark()
        os.sync()
        self.warm_source(size)
        n0 = self.nginx_cpu() if https else 0.0
        t0 = time.monotonic()
        p = subprocess.Popen(argv, env=self.env)
        _, status, usage = os.wait4(p.pid, 0)
        t1 = time.monotonic()
        n1 = self.nginx_cpu() if https else 0.0
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0 or os.path.getsize(dest) != size:
            raise RuntimeError("%s failed (%d)" % (what, p.returncode))
        cpu = usage.ru_utime + usage.ru_stime
        result = {"wall": t1 - t0, "cpu": cpu, "life_cpu": cpu, "hwm_kib": usage.ru_maxrss, "xcpu": 0.0,
                  "ncpu": n1 - n0}
        if https:
            result["tls"] = self.https_sent(what, gmark, size)
        elif gate:
            self.gate.wait(lambda l: l.startswith(("sent", "failed")) or None, gmark)
        if https or not gate:
            subprocess.run(["cmp", "-s", dest, os.path.join(self.www, "f%d.bin" % size)], check=True)
        os.unlink(dest)
        return result

    def curl_run(self, size):
        dest = os.path.join(self.out, "curl%d.bin" % size)
        argv = ["curl", "-s", "--noproxy", "*", "-o", dest, "http://%s/open/f%d.bin" % (ADDRESS, size)]
        return self.whole_process_run("curl", argv, dest, size)

    def https_curl_run(self, size):
        """curl from nginx over https, verifying the certificate against the same system store as the server."""
        dest = os.path.join(self.out, "curl%d.bin" % size)
        argv = ["curl", "-s", "-S", "--fail", "--noproxy", "*", "-o", dest, "https://%s/f%d.bin" % (HTTPS_HOST, size)]
        return self.whole_process_run("curl", argv, dest, size, https=True)

    def durable_run(self, size):
        """The server's durable end on its own: the real case's file written as the writer writes it (write-back
        started every 8 MiB), then fdatasync, the rename and an fsync of the folder, as it does before it says
        "100%". Returns the seconds of the writing and of that end."""
        libc = ctypes.CDLL(None, use_errno=True)
        libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
        self.warm_source(size)
        os.sync()
        part = os.path.join(self.out, "durable.bin.part")
        block = bytearray(MiB)
        t0 = time.monotonic()
        with open(os.path.join(self.www, "f%d.bin" % size), "rb", buffering=0) as src:
            fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            done = started = 0
            while True:
                n = src.readinto(block)
                if not n:
                    break
                os.write(fd, memoryview(block)[:n])
                done += n
                if done - started >= 8 * MiB:
                    libc.sync_file_range(fd, started, done - started, 2)  # SYNC_FILE_RANGE_WRITE
                    started = done
            t1 = time.monotonic()
            os.fdatasync(fd)
            os.close(fd)
        os.rename(part, os.path.join(self.out, "durable.bin"))
        folder = os.open(self.out, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(folder)
        os.close(folder)
        t2 = time.monotonic()
        self.remove_outputs("durable.bin")
        return dict(write=t1 - t0, end=t2 - t1)

    def bare_run(self, size):
        """The bare C loop: recv 64 KiB, write it; whole process, like curl."""
        dest = os.path.join(self.out, "bare%d.bin" % size)
        argv = [os.path.join(self.args.tools, "bare-loop"), ADDRESS, "/open/f%d.bin" % size, dest]
        return self.whole_process_run("bare loop", argv, dest, size)

    # --- four downloads at once --------------------------------------------------------------------------

    def four_prepare(self, size=None, https=False):
        """Fresh output names, no server running, nothing dirty and the peer's file in the page cache; returns
        the outputs' names and the peers' output marks (nginx's log mark over https)."""
        size = size or FOUR_SIZE
        if not https and not self.four_peers:
            self.four_peers = [self.start_peer(address) for address in FOUR_ADDRESSES]
        names = ["four%d.bin" % k for k in range(len(FOUR_ADDRESSES))]
        self.remove_outputs(*names)
        if self.server_running():
            raise RuntimeError("a server is still running")
        os.sync()
        self.warm_source(size)
        if https:
            return names, self.nginx.mark()
        return names, [peer.mark() for peer in self.four_peers]

    def four_check(self, tool, names, marks, run, size=None, https=False):
        """Every output whole (one of them, a different one each run, compared with the source), every peer
        done (over https, nginx's log accounts for all four files); the outputs are removed. Returns nginx's
        TLS figures over https."""
        size = size or FOUR_SIZE
        for name in names:
            got = os.path.getsize(os.path.join(self.out, name))
            if got != size:
                raise RuntimeError("%s wrote %d of %d bytes into %s" % (tool, got, size, name))
        tls = None
        if https:
            tls = self.https_sent_all(tool, marks, len(names) * size)
        else:
            for peer, mark in zip(self.four_peers, marks):
                peer.wait(lambda l: l.startswith(("sent", "failed")) or None, mark)
        subprocess.run(["cmp", "-s", os.path.join(self.out, names[run % len(names)]),
                        os.path.join(self.www, "f%d.bin" % size)], check=True)
        for name in names:
            os.unlink(os.path.join(self.out, name))
        return tls

    def https_sent_all(self, tool, mark, total):
        """nginx's account of several downloads at once: responses of status 200 or 206 whose bytes add up to at
        least total; returns the protocols and ciphers negotiated and the number of responses."""
        deadline = time.monotonic() + 20.0
        while True:
            answers = self.nginx.all(mark)
            sent = sum(a["sent"] for a in answers)
            if all(a["status"] in (200, 206) for a in answers) and sent >= total:
                return "%s, %d responses" % (", ".join(sorted({"%s %s" % (a["protocol"], a["cipher"])
                                                                for a in answers})), len(answers))
            if time.monotonic() > deadline:
                raise RuntimeError("nginx answered %s with %s, %d of %d bytes sent" %
                                   (tool, sorted({a["status"] for a in answers}), sent, total))
            time.sleep(0.05)

    def answer_prompts(self, count, xmark, delay=0.0, poll=None):
        """Presses Return in each of count save prompts delay seconds after it was mapped (at once by default),
        focusing it by its window id first. A prompt that is mapped takes the focus itself, so a Return can
        still land in another open prompt (which then saves under its own name): a prompt still open a second
        after its Return gets another. poll, if given, is called every few milliseconds meanwhile. Returns the
        xwatch mark and how many Returns were repeated."""
        due = {}  # open prompt -> when it gets its next Return
        pressed = set()

        def event(line):
            parts = line.split(" ", 3)
            if parts[0] == "map" and len(parts) == 4 and parts[3].startswith(DIALOG_TITLE):
                return "map", parts[2], float(parts[1])
            if parts[0] == "unmap" and parts[2] in due:
                return "unmap", parts[2], float(parts[1])
            return None

        answered = repeated = 0
        deadline = time.monotonic() + TIMEOUT + delay
        while answered < count:
            now = time.monotonic()
            if now > deadline:
                raise TimeoutError("%d of %d save prompts answered" % (answered, count))
            wait = min([1.0] + [t - now for t in due.values()] + ([0.005] if poll else []))
            try:
                (kind, prompt, t), xmark = self.xwatch.wait(event, xmark, timeout=max(0.0, wait))
                if kind == "map":
                    due[prompt] = t + delay
                else:
                    del due[prompt]
                    answered += 1
            except TimeoutError:
                pass
            now = time.monotonic()
            for prompt, t in list(due.items()):
                if now >= t:
                    # It may be gone already, answered by a Return meant for another one: then nothing is focused.
                    self.answer(prompt, "Return", check=False)
                    repeated += prompt in pressed
                    pressed.add(prompt)
                    due[prompt] = now + 1.0
            if poll:
                poll()
        return xmark, repeated

    def four_server_run(self, run, probe=None, profile=None, gated=False, https=False):
        """A fresh server started by the bus gets four calls at once, each for the big file from its own peer
        under its own name; timed from the first call to the last output being whole. With probe (a
        Responsiveness), the window thread is sampled from the last prompt's answer to the end; with profile,
        the server is recorded by perf from the prompts' answers to the end.
        With gated, each peer holds its body until that download's prompt has been answered (its .part has
        appeared: the answer puts it in place), and the run is timed from the first body's release.
        With https, the four fetch half the big file each from nginx over TLS, their prompts answered
        RESP_HTTPS_DELAY after each was mapped, while the bytes arrive and are held; the probe samples from the
        first window's mapping to the end."""
        size = RESP_HTTPS_SIZE if https else FOUR_SIZE
        names, marks = self.four_prepare(size, https)
        if https:
            urls = ["https://%s/f%d.bin" % (HTTPS_HOST, size)] * len(names)
        else:
            urls = ["http://%s/%s/f%d.bin" % (address, "hold/0" if gated else "open", size)
                    for address in FOUR_ADDRESSES]
        if probe:
            probe.start()
        xmark = xmark0 = self.xwatch.mark()
        self.done.drain()
        x0 = cpu_seconds(self.xvfb.pid)
        t0 = time.monotonic()
        clients = [self.spawn([self.client_exe, url, name]) for url, name in zip(urls, names)]

        released = {}  # name -> when its peer was told to send the body
        start = {}

        def release_answered():
            for k, name in enumerate(names):
                if name in released:
                    continue
                # The answer links the held (here empty) file into place as NAME.part; a build from before the
                # .part files opens NAME.
                path = os.path.join(self.out, name)
                if os.path.exists(path + ".part") or os.path.exists(path):
                    if not released:
                        start["pid"] = self.server_pid()
                        start["cpu"] = cpu_seconds(start["pid"])
                        start["xcpu"] = cpu_seconds(self.xvfb.pid)
                    released[name] = time.monotonic()
                    self.four_peers[k].proc.stdin.write("go\n")
                    self.four_peers[k].proc.stdin.flush()

        xmark, repeated = self.answer_prompts(len(names), xmark, delay=RESP_HTTPS_DELAY if https else 0.0,
                                              poll=release_answered if gated else None)
        t_answered = time.monotonic()
        if gated:
            while len(released) < len(names):
                if time.monotonic() > t_answered + 10:
                    raise TimeoutError("no .part after the answer for %s" %
                                       ", ".join(n for n in names if n not in released))
                time.sleep(0.005)
                release_answered()
        pid = self.server_pid()
        perf = None
        if profile:
            perf = subprocess.Popen(["perf", "record", "-F", "1999", "-g", "-o", profile, "-p", str(pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t_done = max(self.done.wait_all({name: size for name in names}).values())
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        # The process was started by the first call: all of its CPU time falls in the span.
        cpu = cpu_seconds(pid)
        hwm = status_kib(pid, "VmHWM")
        x1 = cpu_seconds(self.xvfb.pid)
        for client in clients:
            client.wait()
        resp = None
        if probe:
            if https:
                (t_shown, _), _ = self.xwatch.wait(map_of(WINDOW_TITLE), xmark0)
                resp = probe.finish(t_shown, t_done)
            else:
                resp = probe.finish(t_answered, t_done)
        os.kill(pid, signal.SIGTERM)
        wait_gone(pid)
        tls = self.four_check("server", names, marks, run, size, https)
        if repeated:
            log("bench: %d Returns repeated: a save prompt was still open a second after its Return" % repeated)
        result = {"wall": t_done - t0, "cpu": cpu, "hwm_kib": hwm, "xcpu": x1 - x0, "resp": resp, "tls": tls}
        if gated:
            first, last = min(released.values()), max(released.values())
            result.update(wall=t_done - first, cpu=cpu - start["cpu"], xcpu=x1 - start["xcpu"],
                          releases=last - first, from_last=t_done - last, life_cpu=cpu)
        return result

    def four_curl_run(self, run, bare=False, gated=False):
        """Four curls (or bare loops) started together, into the same four files; timed until the last of them
        ends. With gated, the peers hold the bodies until all four have their headers, then send them together,
        and the run is timed from that release (CPU and peak RSS are still the whole processes')."""
        names, marks = self.four_prepare()
        path = "/%s/f%d.bin" % ("hold/0" if gated else "open", FOUR_SIZE)
        if bare:
            argvs = [[os.path.join(self.args.tools, "bare-loop"), address, path, os.path.join(self.out, name)]
                     for address, name in zip(FOUR_ADDRESSES, names)]
        else:
            argvs = [["curl", "-s", "--noproxy", "*", "-o", os.path.join(self.out, name),
                      "http://%s%s" % (address, path)] for address, name in zip(FOUR_ADDRESSES, names)]
        t0 = time.monotonic()
        procs = [subprocess.Popen(argv, env=self.env) for argv in argvs]
        if gated:
            for peer, mark in zip(self.four_peers, marks):
                peer.wait(lambda l: l.startswith("holding") or None, mark)
            t0 = time.monotonic()
            for peer in self.four_peers:
                peer.proc.stdin.write("go\n")
                peer.proc.stdin.flush()
        cpu = hwm = 0
        for p in procs:
            # Waited for in turn: the last of these returns when the last curl ends.
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            cpu += usage.ru_utime + usage.ru_stime
            hwm += usage.ru_maxrss
        t1 = time.monotonic()
        tool = "bare loop" if bare else "curl"
        if any(p.returncode != 0 for p in procs):
            raise RuntimeError("%s failed (%s)" % (tool, ", ".join(str(p.returncode) for p in procs)))
        self.four_check(tool, names, marks, run)
        return {"wall": t1 - t0, "cpu": cpu, "hwm_kib": hwm, "xcpu": 0.0, "releases": 0.0, "from_last": t1 - t0,
                "life_cpu": cpu}

    # --- start-up ----------------------------------------------------------------------------------------

    def dismiss_prompt(self, xmark):
        """Cancels the save prompt of a download of the small file; the window is unloaded by that."""
        (_, dialog), xmark = self.xwatch.wait(map_of(DIALOG_TITLE), xmark)
        self.answer(dialog, "Escape")
        return xmark

    def start_cold(self, from_bus=False):
        """From the client's start to the window being mapped; with from_bus, from the call of a client that is
        already on the bus (what the server itself takes: the bus starting it, its start, the window)."""
        if self.server_running():
            raise RuntimeError("a server is still running")
        xmark = self.xwatch.mark()
        url = "http://%s/open/small.bin" % ADDRESS
        if from_bus:
            client = self.spawn([sys.executable, "-c", CALLER, url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
            if client.stdout.readline().strip() != "ready":
                raise RuntimeError("the calling client did not start")
            t0 = time.monotonic()
            client.stdin.write("go\n")
            client.stdin.flush()
        else:
            t0 = time.monotonic()
            client = self.spawn([self.client_exe, url, "small.bin"])
        (t_shown, window), xmark = self.xwatch.wait(map_of(WINDOW_TITLE), xmark)
        pid = self.server_pid()
        self.dismiss_prompt(xmark)
        self.xwatch.wait(unmap_of(window), xmark)
        client.wait()
        wait_gone(pid)  # no client holds an object and no window is loaded: the server ends
        return t_shown - t0

    def start_warm(self, runs):
        # A client that stays on the bus keeps the server running while its window is closed.
        holder = self.spawn([sys.executable, "-c", HOLDER, "http://%s/open/small.bin" % ADDRESS],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        xmark = self.xwatch.mark()
        (_, window), xmark = self.xwatch.wait(map_of(WINDOW_TITLE), xmark)
        pid = self.server_pid()
        xmark = self.dismiss_prompt(xmark)
        _, xmark = self.xwatch.wait(unmap_of(window), xmark)
        times = []
        for _ in range(runs):
            t0 = time.monotonic()
            client = self.spawn([self.client_exe, "http://%s/open/small.bin" % ADDRESS, "small.bin"])
            (t_shown, window), xmark = self.xwatch.wait(map_of(WINDOW_TITLE), xmark)
            times.append(t_shown - t0)
            xmark = self.dismiss_prompt(xmark)
            _, xmark = self.xwatch.wait(unmap_of(window), xmark)
            client.wait()
            if self.server_pid() != pid:
                raise RuntimeError("the server was restarted")
        holder.stdin.close()
        holder.wait()
        wait_gone(pid)
        return times

    def start_bare(self, *switches):
        xmark = self.xwatch.mark()
        t0 = time.monotonic()
        p = self.spawn([os.path.join(self.args.tools, "bare-window"), *switches])
        (t_shown, _), _ = self.xwatch.wait(map_of(BARE_TITLE), xmark)
        p.terminate()
        p.wait()
        return t_shown - t0


HOLDER = """
import dbus, sys
bus = dbus.SessionBus()
bus.get_object('TarnwickExt.intDownload', '/TarnwickExt/intDownload').getFile(
    sys.argv[1], 'small.bin', dbus_interface='TarnwickExt._intDownload')
sys.stdin.read()
"""


CALLER = """
import dbus, sys
bus = dbus.SessionBus()
print('ready', flush=True)
sys.stdin.readline()
bus.call_blocking('TarnwickExt.intDownload', '/TarnwickExt/intDownload', 'TarnwickExt._intDownload', 'getFile',
                  'ss', [sys.argv[1], 'small.bin'])
"""


# nginx-light has no kernel TLS, so sendfile is no use under TLS: the file is read into output_buffers and
# encrypted in records of ssl_buffer_size, 16 KiB being TLS's largest. It sends from the first moment, as the
# real-case peer does.
NGINX_CONF = """
daemon off;
user root;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 16; }
http {
  log_format bench '%(format)s';
  access_log %(dir)s/access.log bench;
  client_body_temp_path %(dir)s/temp/body;
  proxy_temp_path %(dir)s/temp/proxy;
  fastcgi_temp_path %(dir)s/temp/fastcgi;
  uwsgi_temp_path %(dir)s/temp/uwsgi;
  scgi_temp_path %(dir)s/temp/scgi;
  default_type application/octet-stream;
  server_tokens off;
  sendfile off;
  output_buffers 2 1m;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_buffer_size 16k;
  server {
    listen %(address)s:443 ssl;
    server_name %(host)s;
    ssl_certificate %(dir)s/host.pem;
    ssl_certificate_key %(dir)s/host.key;
    root %(www)s;
  }
}
"""

# A plain http peer that holds each connection (each request: HTTP/1.0 has one per connection) to a rate, as
# file hosts and mirrors do; ranges, ETag and Accept-Ranges as nginx sends them for a static file.
THROTTLED_CONF = """
daemon off;
user root;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 64; }
http {
  log_format ranges '%(format)s';
  access_log %(dir)s/access.log ranges;
  client_body_temp_path %(dir)s/temp/body;
  proxy_temp_path %(dir)s/temp/proxy;
  fastcgi_temp_path %(dir)s/temp/fastcgi;
  uwsgi_temp_path %(dir)s/temp/uwsgi;
  scgi_temp_path %(dir)s/temp/scgi;
  default_type application/octet-stream;
  server_tokens off;
  sendfile on;
  server {
    listen %(address)s:80;
    root %(www)s;
    limit_rate %(rate)dm;
  }
}
"""


def mib(kib):
    return kib / 1024.0


def spread_ms(values):
    return "%5.1f / %5.1f / %5.1f" % tuple(1000 * v for v in (min(values), statistics.median(values), max(values)))


def spread(values):
    return "%.2f / %.2f / %.2f" % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the product's build folder")
    parser.add_argument("--tools", required=True, help="the build folder of bench/'s own tools")
    parser.add_argument("--tmpdir", default="/var/tmp", help="where the temporary folder of files is made")
    parser.add_argument("--pairs", type=int, default=3, help="server/curl pairs per size")
    parser.add_argument("--big-pairs", type=int, default=3, help="pairs for the 1 GiB file")
    parser.add_argument("--starts", type=int, default=11, help="runs of each start-up measurement")
    parser.add_argument("--real-pairs", type=int, default=3,
                        help="server/curl/bare-loop runs per size and prompt time in the real case")
    parser.add_argument("--real-sizes", help="only these sizes in the real case, e.g. '1 GiB'")
    parser.add_argument("--real-delays", help="other times the prompt stays open in the real case, e.g. 0.5,5")
    parser.add_argument("--https-pairs", type=int, default=3, help="server/curl pairs of the real case over https")
    parser.add_argument("--four-pairs", type=int, default=3,
                        help="server/curl/bare-loop runs of four 1 GiB downloads at once (four and fourgated)")
    parser.add_argument("--resp-runs", type=int, default=3,
                        help="runs of each situation in which the window thread's responsiveness is sampled")
    parser.add_argument("--throttled-pairs", type=int, default=1,
                        help="runs of each tool from the throttled nginx (throttled and slow parts)")
    parser.add_argument("--throttled-mib", type=int, default=256,
                        help="MiB of the throttled file (256); smaller only to check quickly that the parts run")
    parser.add_argument("--digest-pairs", type=int, default=3,
                        help="runs of the real case with and without a #sha256= fragment, curl and sha256sum")
    parser.add_argument("--parts", default="real,digest,https,throttled,four,fourgated,gated,hold,start,slow,resp",
                        help="which parts to run, of real, digest, https, throttled, four, fourgated, gated, hold, "
                             "start, slow, resp (comma-separated)")
    parser.add_argument("--big", type=int, default=1024,
                        help="MiB of the big file (1 GiB); smaller only to check quickly that every part runs")
    parser.add_argument("--product", default="", help="what is measured (a commit), printed at the top")
    parser.add_argument("--profile", help="record a perf profile of one extra 1 GiB server run into this file")
    parser.add_argument("--profile-real", help="the same for a 1 GiB run of the real case (prompt open 0.5 s)")
    parser.add_argument("--profile-real-delay", type=float, default=0.5,
                        help="how long the prompt stays open in the --profile-real run (seconds, default 0.5)")
    parser.add_argument("--profile-four", help="the same for one run of four 1 GiB at once (from the prompts' answers)")
    parser.add_argument("--profile-https", help="the same for a 1 GiB run of the real case over https")
    args = parser.parse_args()
    set_big(args.big)
    if args.product:
        print("Product measured: %s (build %s)" % (args.product, args.build))

    bench = Bench(args)
    try:
        bench.start_world()
        log("bench: making files in", bench.tmp)
        bench.make_files()
        run_all(bench, args)
    finally:
        bench.stop_world()


def real_part(bench, args):
    """The server sends from the start; the prompt is answered after a while. Returns {(label, delay): rows}."""
    rows = {}
    sizes = [(l, s) for l, s in REAL_SIZES if not args.real_sizes or l in args.real_sizes.split(",")]
    delays = [float(d) for d in args.real_delays.split(",")] if args.real_delays else REAL_DELAYS
    for label, size in sizes:
        for delay in delays:
            rows[(label, delay)] = []
            for i in range(args.real_pairs):
                log("bench: real case %s, prompt open %.1f s, run %d/%d" % (label, delay, i + 1, args.real_pairs))
                rows[(label, delay)].append((bench.server_run(size, answer_after=delay), bench.curl_run(size),
                                             bench.bare_run(size)))
    # One run a size: the cost of the durable end is the disk's, not the server's.
    durable = {label: bench.durable_run(size) for label, size in sizes}
    return rows, durable


def print_real(real):
    rows, durable = real
    print()
    print("Real case: the peer sends from the start, the save prompt is answered after the time shown; "
          "server timed from the answer to the file being whole, curl and the bare loop (C, recv 64 KiB -> write) "
          "as whole processes; life CPU: the server's from its start (the bytes held while the prompt was open "
          "included) over curl's")
    print("%-8s %-6s %-7s %4s %8s %9s %7s %13s %10s" % ("size", "prompt", "tool", "run", "wall s", "MiB/s", "CPU s",
                                                       "peak RSS MiB", "Xvfb CPU s"))
    for (label, delay), runs in rows.items():
        size = dict(REAL_SIZES)[label]
        for i, triple in enumerate(runs):
            for tool, r in zip(("server", "curl", "bare"), triple):
                print("%-8s %-6s %-7s %4d %8.3f %9.1f %7.3f %13.1f %10.3f" % (
                    label, "%.1fs" % delay, tool, i + 1, r["wall"], size / MiB / r["wall"], r["cpu"],
                    mib(r["hwm_kib"]), r["xcpu"]))
    print()
    print("Real case summary (medians; ratios per run as min / median / max)")
    print("%-8s %-6s %-7s %8s %9s %7s %13s   %-20s %-20s %-20s %-20s" % (
        "size", "prompt", "tool", "wall s", "MiB/s", "CPU s", "peak RSS MiB", "tput vs curl", "tput vs bare",
        "CPU vs curl", "life CPU vs curl"))
    summary = {}
    for (label, delay), runs in rows.items():
        size = dict(REAL_SIZES)[label]
        vs_curl = [c["wall"] / s["wall"] for s, c, _ in runs]
        vs_bare = [b["wall"] / s["wall"] for s, _, b in runs]
        cpu = [s["cpu"] / c["cpu"] if c["cpu"] > 0 else float("inf") for s, c, _ in runs]
        life = [s["life_cpu"] / c["cpu"] if c["cpu"] > 0 else float("inf") for s, c, _ in runs]
        summary[(label, delay)] = dict(vs_curl=statistics.median(vs_curl), vs_bare=statistics.median(vs_bare),
                                       cpu=statistics.median(cpu), life_cpu=statistics.median(life),
                                       rss_max=max(mib(s["hwm_kib"]) for s, _, _ in runs))
        for k, tool in enumerate(("server", "curl", "bare")):
            tr = [t[k] for t in runs]
            print("%-8s %-6s %-7s %8.3f %9.1f %7.3f %13.1f   %-20s %-20s %-20s %-20s" % (
                label, "%.1fs" % delay, tool, statistics.median(r["wall"] for r in tr),
                statistics.median(size / MiB / r["wall"] for r in tr), statistics.median(r["cpu"] for r in tr),
                statistics.median(mib(r["hwm_kib"]) for r in tr),
                spread(vs_curl) if k == 0 else "", spread(vs_bare) if k == 0 else "", spread(cpu) if k == 0 else "",
                spread(life) if k == 0 else ""))
    print()
    print("Durable end, included in the server's figures above: before \"100%\" the writer waits for fdatasync, "
          "renames and syncs the folder (write-back started every 8 MiB as it writes). The same steps alone on "
          "this disk, one run a size; curl and the bare loop do not sync, so their figures carry no such cost:")
    print("%-8s %10s %25s %15s" % ("size", "writing s", "fdatasync+rename+fsync s", "of the writing"))
    for label, d in durable.items():
        print("%-8s %10.3f %25.3f %14.1f%%" % (label, d["write"], d["end"], 100 * d["end"] / d["write"]))
    return summary


DIGEST_DELAY = 0.5  # seconds the save prompt stays open, as in the real case


def sha256sum_run(bench, size):
    """sha256sum on the peer's file, in the page cache as the server's .part is when it reads it back: returns
    the digest and the figures of the whole process."""
    bench.warm_source(size)
    t0 = time.monotonic()
    p = subprocess.Popen(["sha256sum", os.path.join(bench.www, "f%d.bin" % size)], stdout=subprocess.PIPE)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    t1 = time.monotonic()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("sha256sum failed")
    return out.split()[0].decode(), {"wall": t1 - t0, "cpu": usage.ru_utime + usage.ru_stime}


def digest_part(bench, args):
    """The real case (the big file, prompt open 0.5 s) with and without a #sha256= fragment, beside curl and
    sha256sum on the same file. Returns [(plain, digest, curl, sha256sum)]."""
    digest, _ = sha256sum_run(bench, BIG)
    checked = "http://%s/open/f%d.bin#sha256=%s" % (ADDRESS, BIG, digest)
    rows = []
    for i in range(args.digest_pairs):
        log("bench: digest, run %d/%d" % (i + 1, args.digest_pairs))
        plain = bench.server_run(BIG, answer_after=DIGEST_DELAY)
        curl = bench.curl_run(BIG)
        # The bus may not have seen the last server's end yet.
        deadline = time.monotonic() + 10.0
        while bench.server_running() and time.monotonic() < deadline:
            time.sleep(0.05)
        with_digest = bench.server_run(BIG, answer_after=DIGEST_DELAY, url=checked)
        rows.append((plain, with_digest, curl, sha256sum_run(bench, BIG)[1]))
    return rows


def print_digest(rows):
    print()
    print("Digest: the real case (%s, prompt answered after %.1f s) without and with a #sha256= fragment, the "
          "server timed from the answer to the file being whole (its .part read back and hashed before the rename "
          "in the second), curl and sha256sum (on the file in the page cache) as whole processes" % (
              BIG_LABEL, DIGEST_DELAY))
    print("%-16s %4s %8s %9s %7s %11s" % ("tool", "run", "wall s", "MiB/s", "CPU s", "life CPU s"))
    for i, runs in enumerate(rows):
        for tool, r in zip(("server", "server #sha256=", "curl", "sha256sum"), runs):
            print("%-16s %4d %8.3f %9.1f %7.3f %11s" % (
                tool, i + 1, r["wall"], BIG / MiB / r["wall"], r["cpu"],
                "%.3f" % r["life_cpu"] if "life_cpu" in r else ""))
    with_vs_both = [d["life_cpu"] / (c["cpu"] + h["cpu"]) for _, d, c, h in rows]
    plain_vs_curl = [p["life_cpu"] / c["cpu"] for p, _, c, _ in rows]
    added = [d["cpu"] - p["cpu"] for p, d, _, _ in rows]
    print()
    print("Digest summary (ratios per run as min / median / max)")
    print("  server #sha256= life CPU vs curl's + sha256sum's  %s" % spread(with_vs_both))
    print("  server without, life CPU vs curl's                %s" % spread(plain_vs_curl))
    print("  CPU the check added (s)                           %s  (sha256sum alone: %.3f s)" % (
        spread(added), statistics.median(h["cpu"] for _, _, _, h in rows)))
    return {"with_vs_both": statistics.median(with_vs_both)}


def https_part(bench, args):
    """The real case over https, from nginx: the server and curl, alternating. Returns [(server, curl)]."""
    bench.start_tls()
    rows = []
    for i in range(args.https_pairs):
        log("bench: https, pair %d/%d" % (i + 1, args.https_pairs))
        rows.append((bench.server_run(HTTPS_SIZE, answer_after=HTTPS_DELAY, https=True),
                     bench.https_curl_run(HTTPS_SIZE)))
    return rows


def print_https(rows):
    print()
    print("https: the real case (%s, prompt answered after %.1f s) from nginx over TLS on %s:443 (%s), "
          "certificate verified by both; server timed from the answer to the file being whole, curl as a "
          "whole process; nginx CPU over the same span; life CPU: the server's from its start to then (its start, "
          "the window and the body decrypted while the prompt was open included)" % (
              BIG_LABEL, HTTPS_DELAY, HTTPS_ADDRESS, HTTPS_HOST))
    print("%-7s %4s %8s %9s %7s %11s %13s %10s %11s  %s" % (
        "tool", "pair", "wall s", "MiB/s", "CPU s", "life CPU s", "peak RSS MiB", "Xvfb CPU s", "nginx CPU s", "TLS"))
    for i, (srv, crl) in enumerate(rows):
        for tool, r in (("server", srv), ("curl", crl)):
            print("%-7s %4d %8.3f %9.1f %7.3f %11.3f %13.1f %10.3f %11.3f  %s" % (
                tool, i + 1, r["wall"], HTTPS_SIZE / MiB / r["wall"], r["cpu"], r["life_cpu"], mib(r["hwm_kib"]),
                r["xcpu"], r["ncpu"], r["tls"]))
    print()
    print("https summary (medians; ratios per pair as min / median / max)")
    print("%-7s %8s %9s %7s %13s" % ("tool", "wall s", "MiB/s", "CPU s", "peak RSS MiB"))
    for k, tool in ((0, "server"), (1, "curl")):
        runs = [pair[k] for pair in rows]
        print("%-7s %8.3f %9.1f %7.3f %13.1f" % (
            tool, statistics.median(r["wall"] for r in runs),
            statistics.median(HTTPS_SIZE / MiB / r["wall"] for r in runs), statistics.median(r["cpu"] for r in runs),
            statistics.median(mib(r["hwm_kib"]) for r in runs)))
    tput = [c["wall"] / s["wall"] for s, c in rows]
    cpu = [s["cpu"] / c["cpu"] if c["cpu"] > 0 else float("inf") for s, c in rows]
    print("  throughput, server / curl (at least 1.0x)   %s" % spread(tput))
    print("  CPU, server / curl (at most 1.0x)           %s" % spread(cpu))
    print("  life CPU, server / curl                     %s" % spread(
        [s["life_cpu"] / c["life_cpu"] if c["life_cpu"] > 0 else float("inf") for s, c in rows]))
    # A fair comparison needs both on the same protocol and cipher.
    negotiated = {tool: sorted({pair[k]["tls"] for pair in rows}) for k, tool in ((0, "server"), (1, "curl"))}
    same = negotiated["server"] == negotiated["curl"] and len(negotiated["server"]) == 1
    print("  negotiated: server %s, curl %s%s" % (", ".join(negotiated["server"]), ", ".join(negotiated["curl"]),
                                                 "" if same else "  (NOT THE SAME: the ratios compare unlike work)"))
    return dict(tput=statistics.median(tput), cpu=statistics.median(cpu),
                rss_max=max(mib(s["hwm_kib"]) for s, _ in rows))


def four_warm_up(bench):
    """Not timed: the first run to fill 4 GiB of page cache is much slower on a virtual machine whose host backs
    memory only when it is first touched (and takes back what the guest frees), whichever tool it is."""
    if not bench.four_warmed:
        log("bench: four at once, warming up (four bare loops, not timed)")
        bench.four_curl_run(-1, bare=True)
        bench.four_warmed = True


def four_part(bench, args):
    """Four big downloads at once: the server, four curls and four bare loops, alternating. Returns
    [(server, curl, bare)]."""
    rows = []
    four_warm_up(bench)
    for i in range(args.four_pairs):
        log("bench: four at once, run %d/%d" % (i + 1, args.four_pairs))
        rows.append((bench.four_server_run(i), bench.four_curl_run(i), bench.four_curl_run(i, bare=True)))
    return rows


def print_four_summary(title, rows, total):
    """The medians of each tool's runs of four at once; returns the server's ratios per run: throughput over
    the four curls' and over the four bare loops', CPU over the curls' sum."""
    tools = ("server", "curl", "bare")
    print()
    print("%s (medians; ratios per run as min / median / max)" % title)
    print("%-7s %8s %9s %7s %13s" % ("tool", "wall s", "MiB/s", "CPU s", "peak RSS MiB"))
    for k, tool in enumerate(tools):
        runs = [triple[k] for triple in rows]
        print("%-7s %8.3f %9.1f %7.3f %13.1f" % (
            tool, statistics.median(r["wall"] for r in runs), statistics.median(total / MiB / r["wall"] for r in runs),
            statistics.median(r["cpu"] for r in runs), statistics.median(mib(r["hwm_kib"]) for r in runs)))
    tput = [c["wall"] / s["wall"] for s, c, _ in rows]
    vs_bare = [b["wall"] / s["wall"] for s, _, b in rows]
    cpu = [s["cpu"] / c["cpu"] if c["cpu"] > 0 else float("inf") for s, c, _ in rows]
    return tput, vs_bare, cpu


def print_four(rows):
    total = FOUR_SIZE * len(FOUR_ADDRESSES)
    print()
    print("Four at once: four %s downloads started together, each from its own copy of the real-case peer; "
          "wall from the first call to the last file being whole (server, prompts answered as they are mapped) "
          "or to the last curl's or bare loop's end; CPU and peak RSS of the one server process, or summed over "
          "the four others" % BIG_LABEL)
    print("%-7s %4s %8s %9s %7s %13s %10s" % ("tool", "run", "wall s", "MiB/s", "CPU s", "peak RSS MiB",
                                             "Xvfb CPU s"))
    tools = ("server", "curl", "bare")
    for i, triple in enumerate(rows):
        for tool, r in zip(tools, triple):
            print("%-7s %4d %8.3f %9.1f %7.3f %13.1f %10.3f" % (
                tool, i + 1, r["wall"], total / MiB / r["wall"], r["cpu"], mib(r["hwm_kib"]), r["xcpu"]))
    tput, vs_bare, cpu = print_four_summary("Four at once summary", rows, total)
    rss = [s["hwm_kib"] * 1024 / FOUR_RSS_BOUND for s, _, _ in rows]
    print("  aggregate throughput, server / four curls (goal: at least 1.5x)       %s" % spread(tput))
    print("  aggregate throughput, server / four bare loops (goal: at least 0.9x)  %s" % spread(vs_bare))
    print("  CPU, server / the four curls' sum (goal: at most 1.0x)                %s" % spread(cpu))
    print("  server peak RSS / 96 MB (goal: at most 1.0x)                          %s" % spread(rss))
    return dict(tput=statistics.median(tput), vs_bare=statistics.median(vs_bare), cpu=statistics.median(cpu),
                rss_max=max(mib(s["hwm_kib"]) for s, _, _ in rows))


def fourgated_part(bench, args):
    """Four big downloads at once from gated peers: the server (each body released when its prompt has been
    answered), four curls and four bare loops (the four bodies released together once every header is out),
    alternating. Returns [(server, curl, bare)]."""
    rows = []
    four_warm_up(bench)
    for i in range(args.four_pairs):
        log("bench: four at once, gated, run %d/%d" % (i + 1, args.four_pairs))
        rows.append((bench.four_server_run(i, gated=True), bench.four_curl_run(i, gated=True),
                     bench.four_curl_run(i, bare=True, gated=True)))
    return rows


def print_fourgated(rows):
    total = FOUR_SIZE * len(FOUR_ADDRESSES)
    print()
    print("Four at once, gated: four %s downloads started together, each from its own copy of the gated peer, "
          "which sends the header and holds the body; the server's bodies are released one by one as their "
          "prompts are answered (releases: from the first to the last), the curls' and bare loops' together once "
          "all four headers are out. Wall (and MiB/s, and the ratios) from the first release to the last file "
          "being whole (server) or to the last process's end; from last: the server's wall from its last "
          "release, to show what the answers' stagger costs; CPU: the server's over the wall's span (life CPU: "
          "from its start), the four others' whole processes summed; peak RSS of the one server process, or "
          "summed over the four others" % BIG_LABEL)
    print("%-7s %4s %8s %9s %7s %11s %13s %10s %10s %11s" % (
        "tool", "run", "wall s", "MiB/s", "CPU s", "life CPU s", "peak RSS MiB", "Xvfb CPU s", "releases s",
        "from last s"))
    tools = ("server", "curl", "bare")
    for i, triple in enumerate(rows):
        for tool, r in zip(tools, triple):
            print("%-7s %4d %8.3f %9.1f %7.3f %11.3f %13.1f %10.3f %10.3f %11.3f" % (
                tool, i + 1, r["wall"], total / MiB / r["wall"], r["cpu"], r["life_cpu"], mib(r["hwm_kib"]),
                r["xcpu"], r["releases"], r["from_last"]))
    tput, vs_bare, cpu = print_four_summary("Four at once, gated, summary", rows, total)
    print("  aggregate throughput, server / four curls (goal: at least 1.5x)       %s" % spread(tput))
    print("  aggregate throughput, server / four bare loops (goal: at least 1.0x)  %s" % spread(vs_bare))
    print("  CPU, server / the four curls' sum                                     %s" % spread(cpu))
    return dict(tput=statistics.median(tput), vs_bare=statistics.median(vs_bare), cpu=statistics.median(cpu),
                rss_max=max(mib(s["hwm_kib"]) for s, _, _ in rows))


def resp_part(bench, args):
    """The window thread's responsiveness, with the accessibility bridge on, in three situations: four big
    downloads at once (sampled once every prompt has been answered, until the last file is whole); the real
    case with the prompt answered after RESP_DELAY, while the whole file arrives and is held and then put in
    place (sampled from the prompt's showing until the file is whole); and four https downloads at once from
    nginx, their prompts answered after RESP_HTTPS_DELAY while the bytes arrive and are held (sampled from the
    first window's showing until the last file is whole). Returns {situation: [run figures]}."""
    bench.start_a11y()
    bench.start_tls()
    bench.make_file(RESP_HTTPS_SIZE)
    rows = {"four": [], "held": [], "fourhttps": []}
    for i in range(args.resp_runs):
        log("bench: responsiveness, four at once, run %d/%d" % (i + 1, args.resp_runs))
        r = bench.four_server_run(i, probe=Responsiveness(bench, "four%d" % i))
        rows["four"].append(dict(r["resp"], wall=r["wall"]))
        log("bench: responsiveness, held copy, run %d/%d" % (i + 1, args.resp_runs))
        r = bench.server_run(BIG, answer_after=RESP_DELAY, probe=Responsiveness(bench, "held%d" % i))
        rows["held"].append(dict(r["resp"], wall=r["wall"]))
        log("bench: responsiveness, four https at once, run %d/%d" % (i + 1, args.resp_runs))
        r = bench.four_server_run(i, https=True, probe=Responsiveness(bench, "fourhttps%d" % i))
        rows["fourhttps"].append(dict(r["resp"], wall=r["wall"]))
    return rows


RESP_SITUATIONS = {
    "four": "four %s at once, all answered, flowing",
    "held": "real %s, prompt open %.0f s: held, then placed",
    "fourhttps": "four %d MiB https at once, prompts open %.0f s",
}


def resp_label(situation):
    if situation == "fourhttps":
        return RESP_SITUATIONS[situation] % (RESP_HTTPS_SIZE // MiB, RESP_HTTPS_DELAY)
    return RESP_SITUATIONS[situation] % ((BIG_LABEL,) if situation == "four" else (BIG_LABEL, RESP_DELAY))


def print_resp(rows):
    print()
    print("Responsiveness of the server's window thread, the accessibility bridge on (milliseconds; n samples, "
          "99th percentile, worst): the lateness of a 10 ms timer on it (its own log), a screen reader's read of "
          "a window's title over AT-SPI (every %.0f ms, each window in turn), _NET_WM_PING round trips (each "
          "window every %d ms; 'lost': unanswered when the window went)" % (TITLE_READ_INTERVAL * 1000,
                                                                           PING_INTERVAL_MS))
    print("%-46s %3s %7s   %-24s %-24s %-28s" % ("situation", "run", "span s", "timer n / p99 / worst",
                                                "title read n / p99 / worst", "ping n / p99 / worst, lost"))

    def timer_cell(values):
        if values is None:
            return "no log (no hook)"
        return "%d / %.1f / %.1f" % (len(values), p99(values), max(values)) if values else "none"

    def ms_cell(values):
        return "%d / %.1f / %.1f" % (len(values), 1000 * p99(values), 1000 * max(values)) if values else "none"

    summary = {}
    for situation, runs in rows.items():
        for i, r in enumerate(runs):
            print("%-46s %3d %7.2f   %-24s %-24s %-28s" % (
                resp_label(situation), i + 1, r["span"], timer_cell(r["timer"]), ms_cell(r["reads"]),
                ms_cell(r["pings"]) + (", %d lost" % len(r["lost"]) if r["lost"] else "")))
        timer = None if any(r["timer"] is None for r in runs) else [v for r in runs for v in r["timer"]]
        reads = [v for r in runs for v in r["reads"]]
        pings = [v for r in runs for v in r["pings"]]
        lost = [v for r in runs for v in r["lost"]]
        print("%-46s %3s %7s   %-24s %-24s %-28s" % (
            "", "all", "", timer_cell(timer), ms_cell(reads), ms_cell(pings) + (", %d lost" % len(lost) if lost
                                                                                 else "")))
        summary[situation] = dict(timer=timer, reads=reads, pings=pings, lost=lost,
                                  read_errors=sum(r["read_errors"] for r in runs))
    return summary


def gated_part(bench, args):
    rows = {}
    for label, size in SIZES:
        pairs = args.big_pairs if size == BIG else args.pairs
        rows[label] = []
        for i in range(pairs):
            log("bench: gated %s pair %d/%d" % (label, i + 1, pairs))
            rows[label].append((bench.server_run(size), bench.curl_run(size)))
    return rows


def print_gated(rows):
    print()
    print("Gated case: the body flows once the prompt has been answered. Per run (wall and CPU from the save "
          "prompt's answer to the file being whole for the server; whole process for curl)")
    print("%-8s %-7s %4s %8s %9s %7s %13s %10s" % ("size", "tool", "pair", "wall s", "MiB/s", "CPU s", "peak RSS MiB",
                                                  "Xvfb CPU s"))
    for (label, size) in SIZES:
        for i, (srv, crl) in enumerate(rows[label]):
            for tool, r in (("server", srv), ("curl", crl)):
                print("%-8s %-7s %4d %8.3f %9.1f %7.3f %13.1f %10.3f" % (
                    label, tool, i + 1, r["wall"], size / MiB / r["wall"], r["cpu"], mib(r["hwm_kib"]), r["xcpu"]))

    print()
    print("Gated case summary (medians; ratios server/curl per pair as min / median / max)")
    print("%-8s %-7s %8s %9s %7s %13s   %-22s %-22s" % ("size", "tool", "wall s", "MiB/s", "CPU s", "peak RSS MiB",
                                                       "throughput ratio", "CPU ratio"))
    summary = {}
    for (label, size) in SIZES:
        tput = [(size / s["wall"]) / (size / c["wall"]) for s, c in rows[label]]
        cpu = [s["cpu"] / c["cpu"] if c["cpu"] > 0 else float("inf") for s, c in rows[label]]
        for k, tool in ((0, "server"), (1, "curl")):
            runs = [pair[k] for pair in rows[label]]
            wall = statistics.median(r["wall"] for r in runs)
            med = dict(wall=wall, tput=statistics.median(size / MiB / r["wall"] for r in runs),
                       cpu=statistics.median(r["cpu"] for r in runs),
                       rss=statistics.median(mib(r["hwm_kib"]) for r in runs),
                       rss_max=max(mib(r["hwm_kib"]) for r in runs))
            summary[(label, tool)] = med
            print("%-8s %-7s %8.3f %9.1f %7.3f %13.1f   %-22s %-22s" % (
                label, tool, med["wall"], med["tput"], med["cpu"], med["rss"],
                spread(tput) if k == 0 else "", spread(cpu) if k == 0 else ""))
        summary[(label, "ratios")] = (tput, cpu)
    return summary


def throttled_part(bench, args):
    """The throttled nginx: the server (as many connections as it opens by default), curl and aria2c, one
    after the other. Returns [(server, curl, aria2c)]."""
    size = args.throttled_mib * MiB
    bench.start_throttled(size)
    rows = []
    for i in range(args.throttled_pairs):
        log("bench: throttled, run %d/%d" % (i + 1, args.throttled_pairs))
        rows.append(tuple(bench.throttled_run(tool, size) for tool in ("server", "curl", "aria2c")))
    return rows


def slow_part(bench, args):
    """A slow download's cost: the server on one connection (TARNWICK_CONNECTIONS=1) and curl, from the throttled
    nginx. Returns [(server, curl)]."""
    size = args.throttled_mib * MiB
    bench.start_throttled(size)
    rows = []
    bench.set_activation_env(TARNWICK_CONNECTIONS="1")
    try:
        for i in range(args.throttled_pairs):
            log("bench: slow, one connection, run %d/%d" % (i + 1, args.throttled_pairs))
            rows.append((bench.throttled_run("server", size), bench.throttled_run("curl", size)))
    finally:
        # The bus cannot unset a variable; empty, it is no number and the server's default holds.
        bench.set_activation_env(TARNWICK_CONNECTIONS="")
    return rows


def requests_cell(requests):
    """nginx's account of one download: how many responses, of which status, and how many were cut short."""
    statuses = {}
    for r in requests:
        statuses[r["status"]] = statuses.get(r["status"], 0) + 1
    cut = sum(1 for r in requests if not r["complete"])
    return "%d (%s%s)" % (len(requests), ", ".join("%dx %d" % (n, st) for st, n in sorted(statuses.items())),
                          ", %d cut" % cut if cut else "")


def print_throttled_runs(rows, tools, size):
    print("%-8s %4s %8s %8s %7s %11s %11s  %s" % ("tool", "run", "wall s", "MiB/s", "CPU s", "life CPU s",
                                                   "Xvfb CPU s", "requests"))
    for i, runs in enumerate(rows):
        for tool, r in zip(tools, runs):
            print("%-8s %4d %8.2f %8.2f %7.3f %11.3f %11.3f  %s" % (
                tool, i + 1, r["wall"], size / MiB / r["wall"], r["cpu"], r["life_cpu"], r["xcpu"],
                requests_cell(r["requests"])))
    print("medians:")
    for k, tool in enumerate(tools):
        tr = [runs[k] for runs in rows]
        print("%-8s %4s %8.2f %8.2f %7.3f %11.3f" % (
            tool, "", statistics.median(r["wall"] for r in tr), statistics.median(size / MiB / r["wall"] for r in tr),
            statistics.median(r["cpu"] for r in tr), statistics.median(r["life_cpu"] for r in tr)))


def print_throttled(rows, size):
    print()
    print("Throttled: nginx on %s:80, limit_rate %d MiB/s per connection, %d MiB; the server with its default "
          "connections, prompt answered after %.1f s, timed from the answer to the file being whole; curl and "
          "aria2c -x4 -s4 -k1M as whole processes; life CPU: the server's from its start (curl's and aria2c's "
          "are their whole processes); requests: nginx's log" % (
              THROTTLED_ADDRESS, THROTTLED_RATE // MiB, size // MiB, THROTTLED_DELAY))
    print_throttled_runs(rows, ("server", "curl", "aria2c"), size)
    for i, runs in enumerate(rows):
        requests = runs[0]["requests"]
        print("Ranges the server asked for, run %d: %d requests: %s" % (
            i + 1, len(requests), ", ".join("%d %s%s" % (r["status"], r["range"] or "(whole)",
                                                         "" if r["complete"] else " cut") for r in requests)))
    vs_curl = [c["wall"] / s["wall"] for s, c, _ in rows]
    vs_aria = [a["wall"] / s["wall"] for s, _, a in rows]
    cpu_aria = [s["life_cpu"] / a["cpu"] for s, _, a in rows]
    print("ratios (min / median / max): throughput server/curl %s, server/aria2c %s; life CPU server/aria2c %s" % (
        spread(vs_curl), spread(vs_aria), spread(cpu_aria)))
    return dict(vs_curl=statistics.median(vs_curl), vs_aria=statistics.median(vs_aria),
                cpu_aria=statistics.median(cpu_aria))


def print_slow(rows, size):
    print()
    print("Slow: the same nginx (%d MiB/s per connection), %d MiB, the server on one connection "
          "(TARNWICK_CONNECTIONS=1) against curl; Xvfb CPU: the drawing of the window's updates, not in the "
          "server's figures" % (THROTTLED_RATE // MiB, size // MiB))
    print_throttled_runs(rows, ("server", "curl"), size)
    cpu = [s["life_cpu"] / c["cpu"] for s, c in rows]
    span = [s["cpu"] / c["cpu"] for s, c in rows]
    print("ratios (min / median / max): life CPU server/curl %s; CPU from the answer server/curl %s" % (
        spread(cpu), spread(span)))
    return dict(cpu=statistics.median(cpu))


def print_profile(path, title):
    print()
    print(title)
    report = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children", "-g", "none",
                             "--sort", "dso,symbol", "--percent-limit", "1.5"],
                            capture_output=True, text=True).stdout
    print("\n".join(l for l in report.splitlines() if l.strip() and not l.startswith("#")))


def resp_https_goals(v):
    """The window thread during four https downloads at once: pings and the timer within 10 ms at the 99th
    percentile; the worst of each is shown beside."""
    what = "window thread, four %d MiB https: " % (RESP_HTTPS_SIZE // MiB)
    goals = []
    if v["timer"] is None or not v["timer"]:
        goals.append((what + "timer lateness", "no timer log: a build without the hook", None))
    else:
        goals.append((what + "timer p99 <= 10 ms", "%.1f ms (worst %.1f ms)" % (p99(v["timer"]), max(v["timer"])),
                      p99(v["timer"]) <= 10))
    # A ping never answered counts as answered no sooner than its window went.
    waits = v["pings"] + v["lost"]
    goals.append((what + "pings p99 <= 10 ms",
                  "%.1f ms (worst %.1f ms%s)" % (1000 * p99(waits), 1000 * max(waits),
                                                 ", %d lost" % len(v["lost"]) if v["lost"] else "")
                  if waits else "no ping", bool(waits) and p99(waits) <= 0.01))
    goals.append((what + "title read over AT-SPI",
                  "p99 %.1f ms, worst %.1f ms" % (1000 * p99(v["reads"]), 1000 * max(v["reads"]))
                  if v["reads"] else "no read", None))
    return goals


def run_all(bench, args):
    parts = set(args.parts.split(","))
    real = real_part(bench, args) if "real" in parts else None
    digest = digest_part(bench, args) if "digest" in parts else None
    https = https_part(bench, args) if "https" in parts else None
    throttled = throttled_part(bench, args) if "throttled" in parts else None
    four = four_part(bench, args) if "four" in parts else None
    fourgated = fourgated_part(bench, args) if "fourgated" in parts else None
    gated = gated_part(bench, args) if "gated" in parts else None
    hold = None
    if "hold" in parts:
        log("bench: 100 MiB held while the save prompt is open")
        hold = bench.server_run(200 * MiB, hold=HOLD_BYTES)

    cold = cold_bus = warm = bare = labelled = None
    if "start" in parts:
        log("bench: start-up")
        cold, cold_bus, bare, labelled = [], [], [], []
        for _ in range(args.starts):
            cold.append(bench.start_cold())
            cold_bus.append(bench.start_cold(from_bus=True))
            bare.append(bench.start_bare())
            labelled.append(bench.start_bare("--label"))
        warm = bench.start_warm(args.starts)
    # After every other part that starts servers but resp: it sets TARNWICK_CONNECTIONS for the servers it starts.
    slow = slow_part(bench, args) if "slow" in parts else None

    if args.profile:
        log("bench: profiling one gated 1 GiB server run into", args.profile)
        bench.server_run(BIG, profile=args.profile)
    if args.profile_real:
        log("bench: profiling one real-case 1 GiB server run into", args.profile_real)
        bench.server_run(BIG, profile=args.profile_real, answer_after=args.profile_real_delay)
    if args.profile_four:
        log("bench: profiling one run of four at once into", args.profile_four)
        bench.four_server_run(0, profile=args.profile_four)
    if args.profile_https:
        log("bench: profiling one https 1 GiB server run into", args.profile_https)
        bench.start_tls()
        bench.server_run(HTTPS_SIZE, profile=args.profile_https, answer_after=HTTPS_DELAY, https=True)

    # Last: once the accessibility bus is on, every server started after it pays for it.
    resp = resp_part(bench, args) if "resp" in parts else None

    goals = []
    rss_all = []
    if real:
        rs = print_real(real)
        for (label, delay), v in rs.items():
            rss_all.append(("real %s, prompt %.1f s" % (label, delay), v["rss_max"]))
        for (label, delay), v in rs.items():
            if label != BIG_LABEL:
                continue
            what = "real %s, prompt %.1f s: " % (label, delay)
            goals += [
                (what + "throughput >= 2.5x curl", "%.2fx" % v["vs_curl"], v["vs_curl"] >= 2.5),
                (what + "throughput vs bare loop", "%.2fx" % v["vs_bare"], None),
                (what + "CPU from its start <= 0.6x curl's", "%.2fx" % v["life_cpu"], v["life_cpu"] <= 0.6),
                (what + "peak RSS <= 64 MB", "%.1f MB" % (v["rss_max"] * MiB / 1e6), v["rss_max"] * MiB <= 64e6),
            ]
    if digest:
        ds = print_digest(digest)
        goals.append(("real %s with #sha256=: CPU <= curl's + sha256sum's" % BIG_LABEL,
                      "%.2fx" % ds["with_vs_both"], ds["with_vs_both"] <= 1.0))
    if https:
        hs = print_https(https)
        rss_all.append(("https " + BIG_LABEL, hs["rss_max"]))
        goals += [
            ("https %s, prompt %.1f s: throughput >= 1.0x curl" % (BIG_LABEL, HTTPS_DELAY), "%.2fx" % hs["tput"],
             hs["tput"] >= 1.0),
            ("https %s, prompt %.1f s: CPU <= curl's" % (BIG_LABEL, HTTPS_DELAY), "%.2fx" % hs["cpu"],
             hs["cpu"] <= 1.0),
        ]
    if throttled:
        ts = print_throttled(throttled, args.throttled_mib * MiB)
        what = "throttled %d MiB: " % args.throttled_mib
        goals += [
            (what + "throughput >= 3.5x curl", "%.2fx" % ts["vs_curl"], ts["vs_curl"] >= 3.5),
            (what + "throughput >= 1.0x aria2c -x4 -s4", "%.2fx" % ts["vs_aria"], ts["vs_aria"] >= 1.0),
            (what + "CPU from its start <= aria2c's", "%.2fx" % ts["cpu_aria"], ts["cpu_aria"] <= 1.0),
        ]
    if slow:
        ss = print_slow(slow, args.throttled_mib * MiB)
        goals.append(("slow %d MiB, one connection: CPU from its start <= 1.5x curl's" % args.throttled_mib,
                      "%.2fx" % ss["cpu"], ss["cpu"] <= 1.5))
    if four:
        fs = print_four(four)
        what = "four %s at once: " % BIG_LABEL
        goals += [
            (what + "throughput >= 1.5x four curls", "%.2fx" % fs["tput"], fs["tput"] >= 1.5),
            (what + "throughput >= 0.9x four bare loops", "%.2fx" % fs["vs_bare"], fs["vs_bare"] >= 0.9),
            (what + "CPU <= the four curls' sum", "%.2fx" % fs["cpu"], fs["cpu"] <= 1.0),
            (what + "peak RSS <= 96 MB", "%.1f MB (%.1f MiB)" % (
                fs["rss_max"] * MiB / 1e6, fs["rss_max"]), fs["rss_max"] * MiB <= FOUR_RSS_BOUND),
        ]
    if fourgated:
        fg = print_fourgated(fourgated)
        what = "four %s at once, gated: " % BIG_LABEL
        goals += [
            (what + "throughput >= 1.5x four curls", "%.2fx" % fg["tput"], fg["tput"] >= 1.5),
            (what + "throughput >= 1.0x four bare loops", "%.2fx" % fg["vs_bare"], fg["vs_bare"] >= 1.0),
            (what + "CPU vs the four curls' sum", "%.2fx" % fg["cpu"], None),
        ]
    if gated:
        gs = print_gated(gated)
        big_t, big_c = gs[(BIG_LABEL, "ratios")]
        rss_small = gs[("10 MiB", "server")]["rss"]
        rss_big = gs[(BIG_LABEL, "server")]["rss"]
        rss_all.append(("gated, largest run", max(gs[(l, "server")]["rss_max"] for l, _ in SIZES)))
        goals += [
            ("gated %s: throughput >= 1.0x curl" % BIG_LABEL, "%.2fx" % statistics.median(big_t),
             statistics.median(big_t) >= 1.0),
            ("gated %s: CPU (median of pairs, vs curl)" % BIG_LABEL, "%.2fx" % statistics.median(big_c), None),
            ("peak RSS 10 MiB vs %s within 5 MiB" % BIG_LABEL, "%.1f vs %.1f MiB" % (rss_small, rss_big),
             abs(rss_big - rss_small) <= 5),
        ]
    if hold:
        print()
        print("Holding %d MiB while the save prompt is open (200 MiB file; the rest flows after the answer):"
              % (HOLD_BYTES // MiB))
        print("  RSS when the prompt was shown %.1f MiB, while holding %.1f MiB (peak until the answer %.1f MiB),"
              % (mib(hold["rss_at_prompt"]), mib(hold["rss_holding"]), mib(hold["hwm_holding"])))
        print("  peak over the whole run %.1f MiB" % mib(hold["hwm_kib"]))
        rss_all.append(("holding 100 MiB", mib(hold["hwm_kib"])))
    if rss_all:
        worst = max(rss_all, key=lambda x: x[1])
        goals.append(("peak RSS <= 64 MB in every case (worst: %s)" % worst[0], "%.1f MB" % (worst[1] * MiB / 1e6),
                      worst[1] * MiB <= 64e6))

    if cold:
        print()
        print("Start-up, from the call to the window being mapped (min / median / max of %d, milliseconds):"
              % args.starts)
        print("  server cold (started by the bus)  %s  from tarnwick-get's start" % spread_ms(cold))
        print("                                    %s  from the call of a client already on the bus"
              % spread_ms(cold_bus))
        print("  server warm (running, no window)  %s" % spread_ms(warm))
        print("  bare Qt Widgets window            %s" % spread_ms(bare))
        print("  the same with one text label      %s  (includes loading the fonts)" % spread_ms(labelled))
        for what, runs in (("from tarnwick-get's start", cold), ("from the call", cold_bus)):
            ratio = statistics.median(runs) / statistics.median(bare)
            goals.append(("cold start <= 1.5x bare Qt window, %s" % what, "%.2fx (%.2fx the labelled one)" % (
                ratio, statistics.median(runs) / statistics.median(labelled)), ratio <= 1.5))

    if resp:
        rsum = print_resp(resp)
        for situation, v in rsum.items():
            if situation == "fourhttps":
                goals += resp_https_goals(v)
                continue
            what = "window thread, %s: " % ("four at once" if situation == "four" else "held copy")
            if v["timer"] is None or not v["timer"]:
                goals.append((what + "timer lateness", "no timer log: a build without the hook", None))
            else:
                goals += [
                    (what + "worst timer lateness <= 50 ms", "%.1f ms" % max(v["timer"]), max(v["timer"]) <= 50),
                    (what + "p99 timer lateness <= 10 ms", "%.1f ms" % p99(v["timer"]), p99(v["timer"]) <= 10),
                ]
            # A ping never answered counts as answered no sooner than its window went.
            waits = v["pings"] + v["lost"]
            goals.append((what + "every ping answered within 50 ms",
                          ("worst %.1f ms%s" % (1000 * max(waits), ", %d lost" % len(v["lost"]) if v["lost"] else ""))
                          if waits else "no ping", bool(waits) and not v["lost"] and max(waits) <= 0.05))
            goals.append((what + "title read over AT-SPI",
                          "p99 %.1f ms, worst %.1f ms" % (1000 * p99(v["reads"]), 1000 * max(v["reads"]))
                          if v["reads"] else "no read", None))

    print()
    print("Goals:")
    for text, value, met in goals:
        print("  %-62s %-30s %s" % (text, value, "" if met is None else "met" if met else "not met"))

    if args.profile:
        print_profile(args.profile, "Profile of one gated 1 GiB server run (self time, top symbols):")
    if args.profile_real:
        print_profile(args.profile_real, "Profile of one real-case 1 GiB server run, prompt open %g s (self time, "
                                         "top symbols):" % args.profile_real_delay)
    if args.profile_four:
        print_profile(args.profile_four, "Profile of one run of four 1 GiB at once (self time, top symbols):")
    if args.profile_https:
        print_profile(args.profile_https, "Profile of one https 1 GiB server run, prompt open %.1f s (self time, "
                                          "top symbols):" % HTTPS_DELAY)


if __name__ == "__main__":
    main()
