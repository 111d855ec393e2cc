"""A failed call to an outside peer (the hosted classifier, the central server, a crawled
site) writes one line on the server's standard error, and the answer is the same as it
always was: the line is the only trace. A call that succeeds writes none.

The hosted classifier has a key and HTTPS_PROXY names a closed port, so its every call
is refused; the central server and the crawled site are fake peers on loopback. The
server is fresh, so its rate limit for these lines has room for every one of them."""
import json
import os
import re
import shutil

import harness
from harness import Peer, closed_port

STORE = "/tmp/brindlewick_domain_db"


def remove_store():
    if os.path.isdir(STORE) and not os.path.islink(STORE):
        shutil.rmtree(STORE, ignore_errors=True)
    elif os.path.lexists(STORE):
        os.unlink(STORE)


def kv(path, *pairs):
    r = harness.post(path, json.dumps([{"key": k, "value": v} for k, v in pairs]))
    assert r.status == 200, (r.status, r.text)
    return [(row["key"], row["value"]) for row in r.json()]


GAMES = '{"has_games": true}'
CLASSIFIED_BY_RULES = [
    ("domain", "g.test"), ("category", "video_games"), ("subcategory", "browser_games"), ("confidence", "0.85"),
    ("policy", "block"), ("reason", "games_detected"), ("source", "fallback"),
    # b3("g.test" "video_games" "browser_games" "0.85" "block" "games_detected" "fallback")
    ("blake3_hash", "6fa03014cb2791e21edca5ef8b0f1d6ab30515397cfc886f9f181dc912f28b96")]
PUSH = [("action", "push"), ("domain", "games.example"), ("school_id", "s1"), ("content_flags", GAMES),
        ("discovered_ts", "1700")]
PUSHED = [("action", "push"), ("domain", "games.example"), ("pushed", "true"),
          # b3("push" "games.example" "s1" "success")
          ("blake3_hash", "f6ed141d6067801c7cf48b8ccd8318ebc2b97c8672940fec92bfceb7686c9c43")]
NOT_PUSHED = [("action", "push"), ("domain", "games.example"), ("pushed", "false"),
              ("error", "central_unreachable"),
              # b3("push" "games.example" "s1" "fallback")
              ("blake3_hash", "8798d03215ba8b8077937cf7cfd5ffc2b8863da64711f622dc9a2736ec6150ca")]
PULL_FAILED = [("action", "pull"), ("synced", "0"), ("error", "central_unreachable"),
               # b3("pullfallback" "unknown" "0")
               ("blake3_hash", "9027333f4d346313ea2f5a18615af35ff13f8f079e64b24330bed315498e8d33")]
PULLED_NOTHING = [("action", "pull"), ("synced", "0"), ("new_classifications", "[]"),
                  # b3("pull" "unknown" "fallback" "0")
                  ("blake3_hash", "83ba61f0609a8bc1d738f13fe265128af607eb875373c2c8ed57ec6311ba6cab")]
CRAWL_FALLBACK = [("domain", "plain.example"), ("title", "Unknown Site"), ("meta_description", "Unable to crawl"),
                  ("page_count", "0")]


class FailedPeerCalls(harness.ServerTestCase):
    server_env = {"OPENROUTER_API_KEY": "sk-test-key", "HTTPS_PROXY": f"http://127.0.0.1:{closed_port()}"}

    @classmethod
    def setUpClass(cls):
        remove_store()
        cls.answer = (200, {"Content-Type": "application/json"}, b'{"classifications":[]}')
        cls.peer = Peer(lambda req: cls.answer).start()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.peer.stop()
            remove_store()

    def lines_during(self, call):
        """The answer of `call()` and the lines the server wrote on standard error meanwhile."""
        before = len(self.server.stderr())
        out = call()
        return out, self.server.stderr()[before:].splitlines()

    def test_one_line_per_failed_call_and_the_same_answers(self):
        dead = f"http://127.0.0.1:{closed_port()}/api/v1/sync"
        central = self.peer.url("/api/v1/sync")
        json_answer = (200, {"Content-Type": "application/json"}, b'{"classifications":[]}')
        cases = [
            # what the peer answers, the call, the answer, the line (a regex) or None
            (json_answer, lambda: kv("/api/v1/classify/openrouter", ("domain", "g.test"), ("content_flags", GAMES)),
             CLASSIFIED_BY_RULES, r"hosted classifier: connect: .+"),
            (json_answer, lambda: kv("/api/v1/sync/pull", ("central_url", dead)),
             PULL_FAILED, r"central server: connect: .+ \(" + re.escape(dead) + r"\?action=pull&.+\)"),
            (json_answer, lambda: kv("/api/v1/sync/push", ("central_url", dead), *PUSH),
             NOT_PUSHED, r"central server: connect: .+ \(" + re.escape(dead) + r"\)"),
            (json_answer, lambda: kv("/api/v1/sync/pull", ("central_url", central)), PULLED_NOTHING, None),
            (json_answer, lambda: kv("/api/v1/sync/push", ("central_url", central), *PUSH), PUSHED, None),
            ((200, {"Content-Type": "text/html"}, b"<html>maintenance</html>"),
             lambda: kv("/api/v1/sync/pull", ("central_url", central)),
             PULLED_NOTHING, r"central server: bad answer: the pull's answer is not JSON \(.+\)"),
            ((200, {"Content-Type": "application/json"}, b'[{"classifications":[1]}]'),
             lambda: kv("/api/v1/sync/pull", ("central_url", central)),
             PULLED_NOTHING, r"central server: bad answer: the pull's answer is not a JSON object \(.+\)"),
            ((503, {"Content-Type": "text/plain"}, b"down"),
             lambda: kv("/api/v1/sync/push", ("central_url", central), *PUSH),
             NOT_PUSHED, r"central server: status 503: the push was refused \(.+\)"),
            (json_answer, lambda: kv("/api/v1/cruncher/crawl", ("domain", "plain.example"),
                                     ("base_url", f"http://127.0.0.1:{closed_port()}/")),
             CRAWL_FALLBACK, r"crawler fetch: connect: .+"),
            ((404, {"Content-Type": "text/html"}, b"<title>gone</title>"),
             lambda: kv("/api/v1/cruncher/crawl", ("domain", "plain.example"), ("base_url", self.peer.url("/gone"))),
             CRAWL_FALLBACK, r"crawler fetch: status 404: the page was not served \(.+/gone\)"),
        ]
        for answer, call, expected, line in cases:
            with self.subTest(expected=expected[0], line=line):
                type(self).answer = answer
                out, lines = self.lines_during(call)
                if expected is CRAWL_FALLBACK:
                    out = [p for p in out if p[0] in dict(CRAWL_FALLBACK)]
                self.assertEqual(out, expected)
                if line is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], "^brindlewick: failure: " + line + "$")
        self.assertNotIn("sk-test-key", self.server.stderr())


if __name__ == "__main__":
    harness.main()
