"""What outside peers send counts against the server's memory bound: a crawled page and
its parse, and the local LLM's answers and their trees. Pages and answers that do not fit
get the answers the server gives for an unreadable page or answer, and the server's peak
memory (VmHWM, reset before each burst) stays far below what holding all of them at once
would take. A failure leaves at most the memory budget's "busy" line."""
import json
import threading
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


class OutsideAnswersTest(harness.ServerTestCase):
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
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # VmHWM starts again from the present
        before = len(self.server.stderr())
        answers = burst()
        return answers, harness.process_memory(pid, "VmHWM"), self.server.stderr()[before:].splitlines()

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

if __name__ == "__main__":
    harness.main()
