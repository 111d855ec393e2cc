"""What outside peers send counts against the server's memory bound: a crawled page and
its parse, and the local LLM's answers and their trees. Pages and answers that do not fit
get the answers the server gives for an unreadable page or answer, and the server's peak
memory (VmHWM, reset before each burst) stays far below what holding all of them at once
would take. A failure leaves at most the memory budget's "busy" line. After a burst of
large answers, or of peers that reset half way through them, the server's resident memory
comes back near where it was idle."""
import json
import socket
import socketserver
import struct
import threading
import time
import unittest

import harness
from harness import Peer

MIB = 1024 * 1024
CRAWL = "/api/v1/cruncher/crawl"
CLASSIFY_LLM = "/api/v1/classify/llm"

# 15 MiB of "<br>": within the crawler's 16 MiB fetch limit, one element per 4 bytes, so
# its tree would take hundreds of megabytes.
BR_PAGE = b"<br>" * (15 * MIB // 4)
SMALL_PAGE = b"<html><head><title>Small</title></head><body><h1>Hi</h1></body></html>"
# 0.8 MB of small objects and no "response": each answer's tree takes tens of megabytes.
OBJECTS_ANSWER = b"[" + b",".join([b'{"a":1}'] * 100000) + b"]"

# Measured on the sanitizer build without the bound: 4 crawls at once about 930 MiB, 40
# answers about 970 MiB; with it, below 400 MiB.
PEAK_LIMIT = 600 * MIB
BUSY_LINE = r"^brindlewick: failure: memory budget: busy: .+$"


def at_once(count, call):
    """The answers of `count` calls made at once."""
    answers = [None] * count

    def one(i):
        answers[i] = call()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def crawl(base_url):
    body = json.dumps([{"key": "domain", "value": "plain.example"}, {"key": "base_url", "value": base_url}])
    r = harness.post(CRAWL, body, timeout=300)
    assert r.status == 200, (r.status, r.text[:200])
    return dict((row["key"], row["value"]) for row in r.json())


def classify(url):
    body = json.dumps([{"request_id": "r1", "url": url, "tier": "ml", "timestamp_ns": 1}])
    r = harness.post(CLASSIFY_LLM, body, timeout=300)
    assert r.status == 200, (r.status, r.text[:200])
    return r.json()[0]


class OutsideMemoryCase(harness.ServerTestCase):
    """A server whose peak memory during a burst is read; nothing may listen on the local
    LLM port but the tests' own fake."""
    # The sanitizer's quarantine would keep freed memory from reuse and hide the bound.
    server_env = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:quarantine_size_mb=0"}

    @classmethod
    def setUpClass(cls):
        if harness.port_open(port=harness.LLM_PORT):
            raise unittest.SkipTest("something listens on the local LLM port")
        super().setUpClass()

    def peak_during(self, burst):
        """The answers of `burst()`, the server's peak memory meanwhile and the lines it
        wrote on standard error."""
        pid = self.server.proc.pid
        harness.peak_from_here(pid)
        before = len(self.server.stderr())
        answers = burst()
        return answers, harness.process_memory(pid, "VmHWM"), self.server.stderr()[before:].splitlines()


class OutsideAnswersTest(OutsideMemoryCase):
    def test_pages_that_do_not_fit_are_unreadable_pages(self):
        pages = {"/br": BR_PAGE, "/small": SMALL_PAGE}
        with Peer(lambda req: (200, {"Content-Type": "text/html"}, pages[req.target])) as site:
            answers, peak, lines = self.peak_during(lambda: at_once(4, lambda: crawl(site.url("/br"))))
            self.assertLess(peak, PEAK_LIMIT)
            for a in answers:
                self.assertEqual((a["title"], a["meta_description"], a["page_count"]),
                                 ("Unknown Site", "Unable to crawl", "0"))
            for line in lines:
                self.assertRegex(line, BUSY_LINE)
            # What the pages held is given back: an ordinary page is read again.
            small = crawl(site.url("/small"))
            self.assertEqual((small["title"], small["page_count"]), ("Small", "1"))

    def test_llm_answers_that_do_not_fit_are_failed_calls(self):
        url = "http://games.example.org/x"
        with Peer(lambda req: (200, harness.JSON, OBJECTS_ANSWER), port=harness.LLM_PORT):
            answers, peak, lines = self.peak_during(lambda: at_once(40, lambda: classify(url)))
        self.assertLess(peak, PEAK_LIMIT)
        # Each answer is the fallback: with the answer as evidence when it was read (it
        # has no "response"), without when it did not fit or no slot was free.
        fallbacks = {(a["category"], a["confidence"], a["evidence_json"] == OBJECTS_ANSWER.decode()
                      if a["evidence_json"] is not None else None) for a in answers}
        self.assertLessEqual(fallbacks, {("video_games", 0.5, True), ("video_games", 0.5, None)})
        for line in lines:
            self.assertRegex(line, BUSY_LINE + "|^brindlewick: failure: local LLM: (unreadable|busy): .+$")

# A valid answer of about 1 MiB: a "response" that is one JSON object with a long reason.
LARGE_REPLY = json.dumps({"response": json.dumps(
    {"category": "education", "confidence": 0.5, "reason": "x" * (1000 * 1000)})}).encode()
# 15 MiB of ordinary markup, and a page that is one 4 MB comment.
TEXT_PAGE = b"<html><body>" + b"<p>text</p>" * (15 * MIB // 11) + b"</body></html>"
COMMENT_PAGE = b"<html><!--" + b"c" * (4 * 1000 * 1000) + b"--></html>"
PEAK_AFTER_BURST_LIMIT = 512 * MIB
# Within this much of the idle server's resident memory once a burst is over.
SETTLED_SLACK = 64 * MIB
SETTLE_WAIT = 180  # s: that memory comes back is asserted, not how fast


class ResettingPeer:
    """A peer on loopback (on `port`, or an ephemeral one) that answers every request with
    the head of a 200 answer of `body` and its first half, then resets the connection."""

    def __init__(self, content_type, body, port=0):
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        part = head + body[:len(body) // 2]

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                seen = b""
                while b"\r\n\r\n" not in seen:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        return
                    seen += chunk
                try:
                    self.request.sendall(part)
                except OSError:
                    return
                # Closed with a zero linger: the peer sees a reset, not an end.
                self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 128

            def handle_error(self, request, client_address):
                pass

        self.server = Server((harness.HOST, port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path="/"):
        return f"http://{harness.HOST}:{self.port}{path}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def under_sanitizer(pid):
    """Whether the server runs on the sanitizer's allocator, which keeps freed memory in
    its own pools rather than handing it back."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


class MemoryAfterBurstsTest(OutsideMemoryCase):
    """Bursts of large or broken outside answers: the peak stays under the bound and the
    resident memory comes back within SETTLED_SLACK of the idle server's."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The idle server: what its start-up left resident.
        cls.idle = harness.process_memory(cls.server.proc.pid, "VmRSS")

    def assert_settles(self, burst):
        pid = self.server.proc.pid
        answers, peak, _ = self.peak_during(burst)
        self.assertLess(peak, PEAK_AFTER_BURST_LIMIT)
        if under_sanitizer(pid):
            return answers
        limit = self.idle + SETTLED_SLACK
        deadline = time.monotonic() + SETTLE_WAIT
        rss = harness.process_memory(pid, "VmRSS")
        while rss > limit and time.monotonic() < deadline:
            time.sleep(0.5)
            rss = harness.process_memory(pid, "VmRSS")
        self.assertLessEqual(rss, limit, f"resident {rss / MIB:.0f} MiB, idle {self.idle / MIB:.0f} MiB")
        return answers

    def test_large_llm_answers(self):
        url = "http://school.example.org/x"
        with Peer(lambda req: (200, harness.JSON, LARGE_REPLY), port=harness.LLM_PORT):
            answers = self.assert_settles(lambda: at_once(64, lambda: classify(url)))
        # Each is the model's answer, or the fallback where the lane or the budget was full.
        self.assertLessEqual({(a["category"], a["confidence"]) for a in answers},
                             {("education", 0.5)})
        self.assertTrue(any(a["evidence_json"] is not None and len(a["evidence_json"]) > 1000 * 1000
                            for a in answers))

    def test_llm_that_resets_half_way(self):
        url = "http://school.example.org/x"
        with ResettingPeer("application/json", LARGE_REPLY, port=harness.LLM_PORT):
            answers = self.assert_settles(lambda: at_once(64, lambda: classify(url)))
        self.assertEqual({(a["category"], a["confidence"], a["evidence_json"]) for a in answers},
                         {("education", 0.5, None)})

    def test_sites_that_reset_half_way(self):
        with ResettingPeer("text/html", TEXT_PAGE) as site:
            answers = self.assert_settles(lambda: at_once(32, lambda: crawl(site.url("/"))))
        self.assertEqual({(a["title"], a["page_count"]) for a in answers}, {("Unknown Site", "0")})

    def test_pages_of_one_large_comment(self):
        with Peer(lambda req: (200, {"Content-Type": "text/html"}, COMMENT_PAGE)) as site:
            answers = self.assert_settles(lambda: at_once(32, lambda: crawl(site.url("/"))))
        # Read, or unreadable where the memory budget was full.
        self.assertLessEqual({a["page_count"] for a in answers}, {"0", "1"})


if __name__ == "__main__":
    harness.main()
