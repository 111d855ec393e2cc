"""The JSON body extraction in front of every module route: Content-Type, the 2 MiB
limit (announced, chunked, HTTP/2), parse errors, "100 Continue", and unread bodies."""
import http.client
import socket
import unittest

import harness
from harness import HTTP2, PROTOCOLS, TEXT_PLAIN, curl_post, parse_raw, raw

ROUTE = "/api/v1/blocklist/lookup"
LIMIT = 2097152
UNSUPPORTED = b"Expected request with `Content-Type: application/json`"
TOO_LARGE = b"Failed to buffer the request body: length limit exceeded"
PARSE_PREFIX = b"Failed to parse the request body as JSON: "
EXPECTED_ARRAY = b'{"error":"Compute error: expected array"}'


def padded(n):
    """A JSON array of exactly n bytes: "[]" and then spaces (ignored trailing bytes)."""
    return b"[]" + b" " * (n - 2)


class ContentTypeTest(harness.ServerTestCase):
    def test_types_refused_before_the_body(self):
        for ctype in [None, "text/plain", "text/json", "application/xml", "application/jsonx",
                      "application/json+x", "json", "application/", "application/json garbage",
                      "applicaton/json"]:
            for proto, flags in PROTOCOLS.items():
                with self.subTest(ctype=ctype, proto=proto):
                    r = curl_post(flags, ROUTE, b"[]", content_type=ctype)
                    self.assertEqual((r.status, r.body, r.header("content-type")), (415, UNSUPPORTED, TEXT_PLAIN))

    def test_types_accepted(self):
        for ctype in ["application/json", "application/json; charset=utf-8", "Application/JSON",
                      "application/ld+json", "application/vnd.api+json;v=1", " application/json "]:
            with self.subTest(ctype=ctype):
                r = curl_post(harness.HTTP11, ROUTE, b"[]", content_type=ctype)
                self.assertEqual((r.status, r.body), (200, b"[]"))

    def test_415_wins_over_413(self):
        big = padded(3 * 1024 * 1024)
        for proto, flags in PROTOCOLS.items():
            with self.subTest(proto=proto):
                r = curl_post(flags, ROUTE, big, content_type="text/plain")
                self.assertEqual((r.status, r.body), (415, UNSUPPORTED))


class BodyTest(harness.ServerTestCase):
    def test_bodies(self):
        cases = [
            (b"", 400, None),
            (b"   ", 400, None),
            (b"[1,", 400, None),
            (b"[1] trailing text", 200, b'[{"blake3_hash"'),
            (b"[]]]", 200, b"[]"),
            (b" \n\t[]", 200, b"[]"),
            (b'{"a":1}', 200, EXPECTED_ARRAY),
            (b'"x"', 200, EXPECTED_ARRAY),
            (b"1", 200, EXPECTED_ARRAY),
            (b"true", 200, EXPECTED_ARRAY),
            (b"null", 200, EXPECTED_ARRAY),
            (b"1e400", 400, None),
            (b"[" * 128 + b"]" * 128, 200, b'[{"blake3_hash"'),
            (b"[" * 129 + b"]" * 129, 400, None),
            (b"[" * 100000, 400, None),
            (b'{"a":' * 100000, 400, None),
        ]
        for body, status, start in cases:
            for proto, flags in PROTOCOLS.items():
                with self.subTest(body=body[:20], proto=proto):
                    r = curl_post(flags, ROUTE, body)
                    self.assertEqual(r.status, status, r.body[:200])
                    if status == 400:
                        self.assertTrue(r.body.startswith(PARSE_PREFIX), r.body)
                        self.assertGreater(len(r.body), len(PARSE_PREFIX))
                        self.assertEqual(r.header("content-type"), TEXT_PLAIN)
                        self.assertTrue(r.body.isascii())
                    else:
                        self.assertTrue(r.body.startswith(start), r.body[:80])
                        self.assertEqual(r.header("content-type"), "application/json")

    def test_size_limit_both_ways(self):
        for chunked in (False, True):
            for proto, flags in PROTOCOLS.items():
                if chunked and proto != "http1.1":
                    continue
                extra = ("-H", "Transfer-Encoding: chunked") if chunked else ()
                with self.subTest(proto=proto, chunked=chunked):
                    r = curl_post(flags, ROUTE, padded(LIMIT), extra=extra)
                    self.assertEqual((r.status, r.body), (200, b"[]"))
                    r = curl_post(flags, ROUTE, padded(LIMIT + 1), extra=extra)
                    self.assertEqual((r.status, r.body, r.header("content-type")), (413, TOO_LARGE, TEXT_PLAIN))

    def test_h2_without_content_length(self):
        # HTTP/2 DATA frames counted against the limit when no length is announced
        r = curl_post(HTTP2, ROUTE, padded(LIMIT + 1), extra=("-H", "Content-Length:"))
        self.assertEqual((r.status, r.body), (413, TOO_LARGE))

    def test_client_sending_the_whole_body_first_sees_413(self):
        conn = http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=30)
        conn.request("POST", ROUTE, body=padded(3 * 1024 * 1024), headers=harness.JSON)
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (413, TOO_LARGE))
        conn.close()

    def test_body_cut_short(self):
        with socket.create_connection((harness.HOST, harness.PORT), timeout=60) as s:
            s.sendall(b"POST " + ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 10\r\n\r\n[1,")
            s.shutdown(socket.SHUT_WR)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        status, hdrs, body = parse_raw(data)
        self.assertEqual(status, "HTTP/1.1 400 Bad Request")
        self.assertTrue(body.startswith(b"Failed to buffer the request body: "), body)

    def test_connection_kept_after_a_rejected_small_body(self):
        one = b"POST " + ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nContent-Length: 2\r\n\r\n[]"
        r = raw(one % b"text/plain" + one % b"application/json",
                until=lambda got: b"HTTP/1.1 200" in got and got.endswith(b"[]"))
        self.assertIn(b"HTTP/1.1 415", r)
        self.assertIn(b"HTTP/1.1 200", r)


class ExpectContinueTest(harness.ServerTestCase):
    def exchange(self, ctype, length, body=None):
        with socket.create_connection((harness.HOST, harness.PORT), timeout=60) as s:
            s.sendall(b"POST " + ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Type: " + ctype +
                      b"\r\nContent-Length: " + str(length).encode() + b"\r\nExpect: 100-continue\r\n\r\n")
            first = s.recv(65536)
            if body is not None and first.startswith(b"HTTP/1.1 100"):
                s.sendall(body)
                rest = b""
                while b"\r\n\r\n" not in rest or not rest.endswith(b"[]"):
                    c = s.recv(65536)
                    if not c:
                        break
                    rest += c
                first += rest
            return first

    def test_continue_only_after_the_checks_pass(self):
        r = self.exchange(b"application/json", 2, b"[]")
        self.assertTrue(r.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"), r)
        self.assertTrue(r.endswith(b"\r\n\r\n[]"), r)

        r = self.exchange(b"text/plain", 2)
        self.assertTrue(r.startswith(b"HTTP/1.1 415"), r)
        self.assertNotIn(b"100 Continue", r)

        r = self.exchange(b"application/json", LIMIT + 1)
        self.assertTrue(r.startswith(b"HTTP/1.1 413"), r)
        self.assertNotIn(b"100 Continue", r)

    def test_http10_gets_no_interim_answer(self):
        # An HTTP/1.0 client cannot read "100 Continue"; it sends its body and waits for
        # the one final answer.
        for ctype, status in [(b"application/json", b"200"), (b"text/plain", b"415")]:
            with self.subTest(ctype=ctype):
                r = raw(b"POST " + ROUTE.encode() + b" HTTP/1.0\r\nContent-Type: " + ctype +
                        b"\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n[]")
                self.assertNotIn(b"100 Continue", r)
                self.assertTrue(r.startswith(b"HTTP/1.0 " + status), r)

    def test_curl_large_upload_does_not_wait(self):
        # curl sends "Expect: 100-continue" for large bodies and, without an interim
        # answer, waits before sending the body: told to wait longer than its whole time
        # limit, it gets its answer only if the server sent "100 Continue".
        r = curl_post(harness.HTTP11, ROUTE, padded(LIMIT), extra=("--expect100-timeout", "600"))
        self.assertEqual(r.status, 200)


if __name__ == "__main__":
    harness.main()
