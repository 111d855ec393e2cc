"""Routing (404, 405 with Allow, HEAD), the static-file service and its containment,
and HTTP/1 connection handling."""
import os
import re
import shutil
import unittest

import harness
from harness import JSON, curl, get, raw, parse_raw, request

STATIC = "/opt/pellorix/brindlewick-app/static"
FIXTURE = os.path.join(STATIC, "__blackbox")
OUTSIDE = "/opt/pellorix/brindlewick-app/static_outside"  # shares the prefix on purpose


def setUpModule():
    os.makedirs(STATIC, exist_ok=True)
    shutil.rmtree(FIXTURE, ignore_errors=True)
    shutil.rmtree(OUTSIDE, ignore_errors=True)
    os.makedirs(os.path.join(FIXTURE, "sub"))
    os.makedirs(OUTSIDE)
    files = {
        "a.txt": b"plain text\n",
        "index.html": b"<p>fixture index</p>",
        "style.css": b"p{}",
        "app.js": b"1;",
        "sub/index.html": b"<p>sub index</p>",
    }
    for name, data in files.items():
        with open(os.path.join(FIXTURE, name), "wb") as f:
            f.write(data)
    with open(os.path.join(OUTSIDE, "secret.txt"), "wb") as f:
        f.write(b"secret")
    os.symlink(os.path.join(OUTSIDE, "secret.txt"), os.path.join(FIXTURE, "out_link"))
    os.symlink(OUTSIDE, os.path.join(FIXTURE, "out_dir"))
    os.symlink("a.txt", os.path.join(FIXTURE, "in_link.txt"))


def tearDownModule():
    shutil.rmtree(FIXTURE, ignore_errors=True)
    shutil.rmtree(OUTSIDE, ignore_errors=True)


class RoutingTest(harness.ServerTestCase):
    def assertEmpty(self, r, status):
        self.assertEqual(r.status, status)
        self.assertEqual(r.body, b"")
        self.assertEqual(r.header("content-length"), "0")

    def test_unknown_paths_are_404(self):
        for method, path in [
            ("GET", "/api/v1/nothing-here"),
            ("POST", "/api/v1/nothing-here"),
            ("POST", "/api/v1/classify/keyword/"),      # no trailing-slash folding
            ("POST", "/api/v1/classify%2Fkeyword"),     # no decoding before routing
            ("POST", "/API/v1/classify/keyword"),
            ("GET", "/staticfoo"),
        ]:
            with self.subTest(method=method, path=path):
                self.assertEmpty(request(method, path, body=b"[]", headers=JSON), 404)

    def test_wrong_method_is_405_with_allow(self):
        for method in ["GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"]:
            with self.subTest(method=method):
                r = request(method, "/api/v1/classify/keyword")
                self.assertEqual(r.status, 405)
                self.assertEqual(r.body, b"")
                self.assertEqual(r.header("allow"), "POST")

    def test_query_is_not_part_of_the_path(self):
        r = harness.post("/api/v1/classify/keyword?x=1", b"[]")
        self.assertEqual((r.status, r.body), (200, b"[]"))

    def test_404_and_405_over_h2(self):
        r = curl(*harness.HTTP2, harness.BASE + "/api/v1/nothing-here")
        self.assertEqual((r.version, r.status, r.body), ("HTTP/2", 404, b""))
        r = curl(*harness.HTTP2, harness.BASE + "/api/v1/classify/ml")
        self.assertEqual((r.status, r.header("allow"), r.body), (405, "POST", b""))
        r = curl(*harness.HTTP2, "-X", "POST", harness.BASE + "/static/__blackbox/a.txt")
        self.assertEqual((r.status, r.header("allow"), r.body), (405, "GET,HEAD", b""))


class StaticTest(harness.ServerTestCase):
    def test_files_and_types(self):
        for path, body, ctype in [
            ("/static/__blackbox/a.txt", b"plain text\n", "text/plain; charset=utf-8"),
            ("/static/__blackbox/style.css", b"p{}", "text/css; charset=utf-8"),
            ("/static/__blackbox/app.js", b"1;", "text/javascript; charset=utf-8"),
            ("/static/__blackbox/%61.txt", b"plain text\n", "text/plain; charset=utf-8"),
            ("/static/__blackbox/./a.txt", b"plain text\n", "text/plain; charset=utf-8"),
            ("/static/__blackbox//a.txt", b"plain text\n", "text/plain; charset=utf-8"),
            ("/static/__blackbox/a.txt?v=3", b"plain text\n", "text/plain; charset=utf-8"),
            ("/static/__blackbox/in_link.txt", b"plain text\n", "text/plain; charset=utf-8"),
            ("/static/__blackbox/", b"<p>fixture index</p>", "text/html; charset=utf-8"),
            ("/static/__blackbox", b"<p>fixture index</p>", "text/html; charset=utf-8"),
            ("/static/__blackbox/sub", b"<p>sub index</p>", "text/html; charset=utf-8"),
        ]:
            with self.subTest(path=path):
                r = get(path)
                self.assertEqual((r.status, r.body, r.header("content-type")), (200, body, ctype))

    def test_head_sends_the_length_without_the_body(self):
        r = raw(b"HEAD /static/__blackbox/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        status, hdrs, body = parse_raw(r)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(hdrs["content-length"], "11")
        self.assertFalse(r.endswith(b"plain text\n"))
        r = curl(*harness.HTTP2, "-I", harness.BASE + "/static/__blackbox/a.txt")
        self.assertEqual((r.status, r.header("content-length"), r.body), (200, "11", b""))

    def test_missing_is_404(self):
        for path in ["/static/__blackbox/none.js", "/static/__blackbox/sub/none", "/static/no-such-dir/"]:
            with self.subTest(path=path):
                r = get(path)
                self.assertEqual((r.status, r.body), (404, b""))

    def test_special_files_are_404_and_never_hang(self):
        # Opening a FIFO without a writer would wait forever on a worker thread.
        fifo = os.path.join(FIXTURE, "pipe.txt")
        os.mkfifo(fifo)
        os.makedirs(os.path.join(FIXTURE, "fifodir"))
        os.mkfifo(os.path.join(FIXTURE, "fifodir", "index.html"))
        try:
            for path in ["/static/__blackbox/pipe.txt", "/static/__blackbox/fifodir/"]:
                with self.subTest(path=path):
                    r = get(path, timeout=60)  # a worker stuck on the FIFO never answers
                    self.assertEqual((r.status, r.body), (404, b""))
            self.assertEqual(get("/static/__blackbox/a.txt", timeout=60).status, 200)
        finally:
            os.unlink(fifo)
            shutil.rmtree(os.path.join(FIXTURE, "fifodir"))

    def test_other_methods_are_405_get_head(self):
        for method, path in [("POST", "/static/__blackbox/a.txt"), ("PUT", "/static"), ("DELETE", "/static/x")]:
            with self.subTest(method=method, path=path):
                r = request(method, path, body=b"x")
                self.assertEqual((r.status, r.header("allow"), r.body), (405, "GET,HEAD", b""))

    def test_never_leaves_the_directory(self):
        for path in [
            "/static/../static_outside/secret.txt",
            "/static/..%2fstatic_outside%2fsecret.txt",
            "/static/%2e%2e/static_outside/secret.txt",
            "/static/__blackbox/..%2f..%2fstatic_outside/secret.txt",
            "/static/__blackbox/..%5c..%5cstatic_outside%5csecret.txt",
            "/static/__blackbox/a.txt%00.png",
            "/static/__blackbox/out_link",
            "/static/__blackbox/out_dir/secret.txt",
            "/static/..%2f..%2f..%2f..%2fetc%2fpasswd",
            "/static/%2fetc%2fpasswd",
            "/static/__blackbox/%zz",
        ]:
            with self.subTest(path=path):
                # raw bytes: a client library could tidy the path before sending it
                r = raw(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                status, _, body = parse_raw(r)
                self.assertEqual(status, "HTTP/1.1 404 Not Found")
                self.assertNotIn(b"secret", body)
                self.assertNotIn(b"root:", body)


class ConnectionTest(harness.ServerTestCase):
    def test_http10_echoes_its_version_and_closes(self):
        r = raw(b"POST /api/v1/blocklist/lookup HTTP/1.0\r\nContent-Type: application/json\r\n"
                b"Content-Length: 2\r\n\r\n[]", until_close=True)
        status, hdrs, body = parse_raw(r)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b"[]")
        self.assertEqual(hdrs.get("connection", "").lower(), "")  # 1.0 closes by default

    def test_http10_keep_alive_when_asked(self):
        one = (b"POST /api/v1/blocklist/lookup HTTP/1.0\r\nConnection: keep-alive\r\n"
               b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n[]")
        r = raw(one + one, until=lambda got: got.count(b"HTTP/1.0 200 OK") == 2 and got.endswith(b"[]"))
        self.assertEqual(r.count(b"HTTP/1.0 200 OK"), 2)

    def test_pipelined_requests_on_one_connection(self):
        reqs = (b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                b"POST /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: 2\r\n\r\n[]"
                b"GET /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        r = raw(reqs)
        self.assertEqual(re.findall(rb"HTTP/1\.1 (\d{3}) ", r), [b"404", b"200", b"405"])

    def test_garbage_and_huge_headers_end_only_that_connection(self):
        r = raw(b"NOT HTTP AT ALL\r\n\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.1 400"), r)
        r = raw(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.1 431"), r[:100])
        self.assertEqual(harness.post("/api/v1/blocklist/lookup", b"[]").status, 200)

    def test_get_body_is_read_and_dropped(self):
        r = raw(b"GET /static/__blackbox/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                b"GET /static/__blackbox/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(r.count(b"HTTP/1.1 200 OK"), 2)


if __name__ == "__main__":
    harness.main()
