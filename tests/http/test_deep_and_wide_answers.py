"""Peers that answer with JSON nested a million levels deep or with a few hundred
thousand elements side by side: the central server behind /api/v1/sync/pull and the
local LLM behind /api/v1/classify/llm. The server stays up and answers within the
peer's time limit with what it answers for any answer it cannot use."""
import json

import harness
from harness import Peer

# Built once: a million levels, 400,000 elements (each over 1 MiB), and answers within
# 1 MiB for the local LLM's cap.
DEEP = b"[" * 1000000 + b"]" * 1000000
WIDE = b"[" + b",".join([b"{}"] * 400000) + b"]"
DEEP_UNDER_CAP = b"[" * 400000 + b"]" * 400000
WIDE_UNDER_CAP = b"[" + b",".join([b"{}"] * 300000) + b"]"

# The peers answer at once, so the server's own time limits for them (10 s for the
# central server, 120 s for the local LLM) are never what ends a call here; the client
# waits far longer, so that only a server that hangs fails.
CLIENT_WAIT = 600

# b3("pull" "unknown" "fallback" "0")
PULLED_DEFAULT_HASH = "83ba61f0609a8bc1d738f13fe265128af607eb875373c2c8ed57ec6311ba6cab"


def pairs_body(*pairs):
    return json.dumps([{"key": k, "value": v} for k, v in pairs])


class CentralServer(harness.ServerTestCase):
    def pull(self, answer):
        with Peer(lambda req: (200, {"Content-Type": "application/json"}, answer)) as central:
            r = harness.post("/api/v1/sync/pull", pairs_body(("action", "pull"), ("central_url", central.url("/x"))),
                             timeout=CLIENT_WAIT)
            self.assertEqual(len(central.requests), 1)
        self.assertEqual(r.status, 200)
        return [(row["key"], row["value"]) for row in r.json()]

    def test_an_answer_nested_too_deep_is_not_json(self):
        for name, answer in (("1,000,000 deep", b'{"classifications":' + DEEP + b"}"),
                             ("129 deep", b'{"classifications":' + b"[" * 128 + b"]" * 128 + b"}")):
            with self.subTest(name):
                # Not JSON: read as null, like any other such answer.
                self.assertEqual(self.pull(answer), [("action", "pull"), ("synced", "0"),
                                                     ("new_classifications", "[]"),
                                                     ("blake3_hash", PULLED_DEFAULT_HASH)])

    def test_a_wide_answer_is_read_whole(self):
        out = self.pull(b'{"classifications":' + WIDE + b"}")
        self.assertEqual(out[:2], [("action", "pull"), ("synced", "400000")])
        self.assertEqual(out[2], ("new_classifications", WIDE.decode()))
        self.assertEqual(out[3], ("blake3_hash", PULLED_DEFAULT_HASH))

    def test_the_deepest_answer_still_read(self):
        inner = b"[" * 126 + b"]" * 126
        out = self.pull(b'{"classifications":[' + inner + b"]}")
        self.assertEqual(out[:3], [("action", "pull"), ("synced", "1"), ("new_classifications", "[" + inner.decode() + "]")])


class LocalLlm(harness.ServerTestCase):
    ROW = json.dumps([{"request_id": "r", "url": "http://unknown.example/", "tier": "ml"}])

    def classify(self, answer):
        with Peer(lambda req: (200, harness.JSON, answer), port=harness.LLM_PORT) as llm:
            r = harness.post("/api/v1/classify/llm", self.ROW, timeout=CLIENT_WAIT)
            self.assertEqual(len(llm.requests), 1)
        self.assertEqual(r.status, 200)
        row = r.json()[0]
        return row["category"], row["confidence"], row["evidence_json"]

    def test_unreadable_answers_give_the_fallback(self):
        # An answer that cannot be read: the classification by the URL, no evidence.
        for name, answer in (("1,000,000 deep", DEEP), ("400,000 wide", WIDE),
                             ("400,000 deep, within 1 MiB", DEEP_UNDER_CAP)):
            with self.subTest(name):
                self.assertEqual(self.classify(answer), ("other", 0.5, None))

    def test_a_response_text_nested_too_deep(self):
        # A "response" that is not JSON: "other" with no confidence, the text as evidence.
        response = DEEP_UNDER_CAP.decode()
        self.assertEqual(self.classify(json.dumps({"response": response}).encode()), ("other", 0, response))

    def test_a_wide_answer_without_response(self):
        # JSON without a "response": the fallback, with the answer as evidence.
        self.assertEqual(self.classify(WIDE_UNDER_CAP), ("other", 0.5, WIDE_UNDER_CAP.decode()))


if __name__ == "__main__":
    harness.main()
