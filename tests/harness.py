"""Black-box test harness: starts the built server binary, waits for its port, talks to
it with urllib/http.client, raw sockets and curl, and stops it.

The binary's path comes as the first command-line argument (CTest passes it) or from
the environment variable BRINDLEWICK_BIN. Typical use in a test file:

    import harness
    from harness import H, JSON

    class MyTest(harness.ServerTestCase):       # one server for the whole class
        def test_x(self):
            r = harness.post("/api/v1/x", b"[]")
            self.assertEqual(r.status, 200)

    if __name__ == "__main__":
        harness.main()
"""
import fcntl
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
PORT = 8090
BASE = f"http://{HOST}:{PORT}"
JSON = {"Content-Type": "application/json"}
TEXT_PLAIN = "text/plain; charset=utf-8"
PORT_LOCK = "/tmp/brindlewick-port-8090.lock"
PORT_WAIT = 300.0
# Limits on waits for the server itself (start-up, shutdown, freeing the port): far above
# what a sanitizer build on a busy machine takes, so that only a server that is stuck
# runs into them.
START_WAIT = 180.0
STOP_WAIT = 120.0
_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")

BINARY = os.environ.get("BRINDLEWICK_BIN", "")


def binary():
    if not BINARY:
        raise RuntimeError("no server binary: pass its path as the first argument or set BRINDLEWICK_BIN")
    return BINARY


def port_open(host=HOST, port=PORT):
    try:
        with socket.create_connection((host, port), timeout=1.0):
            return True
    except OSError:
        return False


def wait_for(condition, timeout, interval=0.1):
    """Polls `condition` until it holds (True) or `timeout` seconds have passed (then
    its last value). Tests wait for what they expect this way, with a generous limit,
    rather than sleeping a fixed time and asserting."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def server_side_closed(sock, port=PORT):
    """True once the server has closed its end of the client socket `sock` (its socket
    has left the ESTABLISHED state or is gone), seen in /proc/net/tcp without reading
    from `sock`: what the server sent but the client did not read yet stays unread."""
    host, client_port = sock.getsockname()[:2]
    local = f":{port:04X}"
    remote = f":{client_port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(local) and fields[2].endswith(remote):
                        return fields[3] != "01"  # 01: ESTABLISHED
        except FileNotFoundError:
            continue
    return True


LLM_PORT = 11434  # the local LLM the classifier chain consults


def process_memory(pid, field):
    """A memory figure of /proc/<pid>/status (VmRSS, VmHWM, ...) in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for process {pid}")


def peak_from_here(pid):
    """Starts the process's peak memory (VmHWM) again from the present; returns its
    resident memory (VmRSS) now, in bytes."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return process_memory(pid, "VmRSS")


def require_database_and_no_llm(database_ready):
    """Skips the calling class unless PostgreSQL is up (`database_ready`) and nothing
    listens on the local LLM port, so the classifier chain's answers are its own."""
    if not database_ready:
        raise unittest.SkipTest("PostgreSQL is not running (scripts/dev-db starts it)")
    if port_open(port=LLM_PORT):
        raise unittest.SkipTest("something listens on the local LLM port")


def _end_with_parent():
    """In the child before exec: SIGTERM when the test process ends, however it ends, so
    that no server outlives its test and keeps the port from the tests after it."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _before_exec(descriptors):
    """What the child does before exec: ends with its parent, and with `descriptors` set
    lowers both descriptor limits (the server raises its soft limit to the hard one)."""
    def run():
        _end_with_parent()
        if descriptors is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
    return run


class Server:
    """The server process, with standard output and error captured to files."""

    def __init__(self, env=None, descriptors=None):
        self.descriptors = descriptors
        self.env = dict(os.environ)
        for v in _PROXY_VARS:  # outbound calls of the server go direct in tests
            self.env.pop(v, None)
            self.env.pop(v.upper(), None)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1")
        self.env.update(env or {})
        self.proc = None
        self.lock = None
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()

    def start(self, wait=True, timeout=START_WAIT):
        self._lock_port()
        deadline = time.monotonic() + PORT_WAIT
        while port_open():  # someone else's server, not started by this harness
            if time.monotonic() > deadline:
                self._unlock_port()
                raise RuntimeError(f"port {PORT} is still in use after {PORT_WAIT} s")
            time.sleep(0.2)
        self.proc = subprocess.Popen([binary()], stdout=self.out, stderr=self.err, env=self.env,
                                     stdin=subprocess.DEVNULL, preexec_fn=_before_exec(self.descriptors))
        if wait:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=START_WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.stderr()}")
            if port_open():
                return
            time.sleep(0.05)
        raise RuntimeError("server did not open its port in time")

    def _lock_port(self):
        """Holds a machine-wide lock while the server runs, so that black-box tests of
        several build trees never share the fixed port."""
        if self.lock is None:
            self.lock = open(PORT_LOCK, "a+")
            fcntl.flock(self.lock, fcntl.LOCK_EX)

    def _unlock_port(self):
        if self.lock is not None:
            fcntl.flock(self.lock, fcntl.LOCK_UN)
            self.lock.close()
            self.lock = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=STOP_WAIT):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc is None:
            self._unlock_port()
            return None
        if self.lock is None and self.proc.poll() is not None:
            return self.proc.returncode  # stopped before
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # wait until the port is free again for the next test
        wait_for(lambda: not port_open(), STOP_WAIT, interval=0.05)
        self._unlock_port()
        return self.proc.returncode

    def _read(self, f):
        f.flush()
        f.seek(0)
        return f.read().decode("utf-8", "replace")

    def stdout(self):
        return self._read(self.out)

    def stderr(self):
        return self._read(self.err)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class ServerTestCase(unittest.TestCase):
    """One server for all tests of the class; fails a test whose request killed it."""
    server_env = None
    descriptors = None  # the server's descriptor limit, when a test needs it low

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env=cls.server_env, descriptors=cls.descriptors).start()
        # Stopped even when a subclass's tearDownClass fails before it gets here.
        cls.addClassCleanup(cls.server.stop)

    @classmethod
    def tearDownClass(cls):
        err = cls.server.stderr()
        cls.server.stop()
        if "ERROR: AddressSanitizer" in err or "runtime error:" in err:
            raise AssertionError("sanitizer report on server stderr:\n" + err)

    def tearDown(self):
        if not self.server.alive():
            self.fail("server died: " + self.server.stderr()[-4000:])


@dataclass
class Reply:
    status: int
    headers: dict  # lower-case names; the last value of each
    body: bytes
    version: str = ""
    raw_headers: list = field(default_factory=list)

    def header(self, name, default=None):
        return self.headers.get(name.lower(), default)

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)


def request(method, path, body=None, headers=None, timeout=120.0, http10=False):
    """One request over a new HTTP/1.1 (or 1.0) connection with http.client."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    if http10:
        conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        hdrs = [(k.lower(), v) for k, v in r.getheaders()]
        return Reply(r.status, dict(hdrs), data, f"HTTP/{r.version // 10}.{r.version % 10}", hdrs)
    finally:
        conn.close()


def get(path, **kw):
    return request("GET", path, **kw)


def post(path, body=b"[]", headers=None, **kw):
    if isinstance(body, str):
        body = body.encode()
    return request("POST", path, body=body, headers=JSON if headers is None else headers, **kw)


def raw(data, timeout=60.0, until_close=True, read_for=None, until=None):
    """Sends bytes on a new socket and returns what comes back: everything until the
    server closes (until_close), until `until(bytes so far)` holds (for a connection the
    server keeps open), or what arrives within `read_for` seconds. `timeout` bounds the
    whole wait."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        if data:
            s.sendall(data)
        chunks = []
        got = b""
        end = time.monotonic() + (read_for if read_for is not None else timeout)
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            try:
                c = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not c:
                break
            chunks.append(c)
            if until is not None:
                got += c
                if until(got):
                    break
            elif not until_close and read_for is None:
                break
        return b"".join(chunks)


def parse_raw(data):
    """Splits raw HTTP/1 bytes into (status line, headers dict, body) for one answer
    (the body by Content-Length, else all the rest)."""
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    n = int(hdrs.get("content-length", len(rest)))
    return lines[0], hdrs, rest[:n]


def curl(*args, body=None, timeout=60):
    """Runs curl with -s -i and returns a Reply for the last answer (after any 100)."""
    cmd = ["curl", "-s", "-i", "--max-time", str(timeout), "--noproxy", "*", *args]
    p = subprocess.run(cmd, input=body, capture_output=True, timeout=timeout + 10)
    if p.returncode != 0:
        raise RuntimeError(f"curl failed ({p.returncode}): {p.stderr.decode()}")
    out = p.stdout
    # skip interim answers such as "HTTP/1.1 100 Continue"
    while True:
        head, sep, rest = out.partition(b"\r\n\r\n")
        status_line = head.split(b"\r\n", 1)[0].decode()
        parts = status_line.split()
        if len(parts) >= 2 and parts[1] == "100" and sep:
            out = rest
            continue
        break
    hdrs = []
    for line in head.decode("latin-1").split("\r\n")[1:]:
        k, _, v = line.partition(":")
        hdrs.append((k.strip().lower(), v.strip()))
    return Reply(int(parts[1]), dict(hdrs), rest, parts[0], hdrs)


# curl flags for the three protocols
HTTP10 = ("--http1.0",)
HTTP11 = ("--http1.1",)
HTTP2 = ("--http2-prior-knowledge",)
PROTOCOLS = {"http1.0": HTTP10, "http1.1": HTTP11, "h2c": HTTP2}


def curl_post(proto, path, body, content_type="application/json", extra=()):
    args = [*proto, "-X", "POST", BASE + path, "--data-binary", "@-", *extra]
    if content_type is not None:
        args += ["-H", f"Content-Type: {content_type}"]
    else:
        args += ["-H", "Content-Type:"]  # curl adds none then
    return curl(*args, body=body if isinstance(body, bytes) else body.encode())


def closed_port():
    """A loopback port that nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class PeerRequest:
    method: str
    target: str  # as on the request line: origin-form, or absolute-form through a proxy
    headers: dict  # lower-case names
    body: bytes


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that drops its connection (a refused tunnel, an answer over its cap) is no test failure


class Peer:
    """A small HTTP server on loopback for the server's outbound calls: on an ephemeral
    port for peers whose address the test chooses (a web site, a central server, a
    proxy), or on a fixed one (`port=LLM_PORT` for the local LLM). `respond(request)` gets
    a PeerRequest and returns (status, headers, body), and may sleep to answer late; every
    request is recorded in `requests`.

        site = harness.Peer(lambda req: (200, {"Content-Type": "text/html"}, b"<p>")).start()
        ... site.url("/page") ...
        site.stop()

        with harness.Peer(lambda req: (200, harness.JSON, answer), port=harness.LLM_PORT) as llm:
            ...
    """

    def __init__(self, respond, port=0, host=HOST):
        outer = self
        self.respond = respond
        self.requests = []

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _any(self):
                n = int(self.headers.get("Content-Length") or 0)
                req = PeerRequest(self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                                  self.rfile.read(n) if n else b"")
                outer.requests.append(req)
                status, headers, body = outer.respond(req)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_HEAD = do_CONNECT = _any

        self.httpd = _QuietServer((host, port), Handler)
        self.host, self.port = self.httpd.server_address[:2]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def url(self, path="/"):
        return f"http://{self.host}:{self.port}{path}"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    """unittest.main, taking the binary path off the command line first."""
    global BINARY
    argv = list(sys.argv)
    if len(argv) > 1 and not argv[1].startswith("-") and os.path.isfile(argv[1]):
        BINARY = argv.pop(1)
    unittest.main(argv=argv, verbosity=2)
