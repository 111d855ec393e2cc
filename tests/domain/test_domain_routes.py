"""The module routes of the real-time decision and the two list parsers, end to end:
JSON body in, rendered rows out (member order, nulls, digests as b3sum gives them)."""
import json
import unittest

import harness
from harness import post


def rows(path, body):
    r = post(path, json.dumps(body) if not isinstance(body, (bytes, str)) else body)
    assert r.status == 200, (r.status, r.text)
    return r.text


class RealtimeDecision(harness.ServerTestCase):
    def test_hit_and_miss_rows(self):
        body = [{"request_id": "r1", "url": "https://www.bet365.com/x", "timestamp_ns": 1000},
                {"request_id": "r1", "url": "x", "timestamp_ns": 1000}]
        self.assertEqual(rows("/api/v1/decide/realtime", body),
                         '[{"blake3_hash":"e027ecf6316fbd62ebc97f49aa0201a124a56ab55463b5115548be38f80cf04e",'
                         '"category":"gambling","decision":"block","reason":"domain_in_blocklist",'
                         '"request_id":"r1","tier":"blocklist","timestamp_ns":1000,'
                         '"url":"https://www.bet365.com/x"},'
                         '{"blake3_hash":"06cf69f70b175a32632dd0370c13ad2170c8c017e06836f37355d0bbe59de2e2",'
                         '"category":null,"decision":"allow","reason":"unknown_url_pending_classification",'
                         '"request_id":"r1","tier":"pending","timestamp_ns":1000,"url":"x"}]')

    def test_same_digest_as_builtin_lookup(self):
        body = [{"url": u} for u in ("", "bet365.com?x", "http://u:p@twitch.tv/", "example.org", "mail.yahoo.com.")]
        ours = json.loads(rows("/api/v1/decide/realtime", body))
        theirs = json.loads(rows("/api/v1/blocklist/lookup", body))
        for a, b in zip(ours, theirs):
            for member in ("decision", "category", "timestamp_ns", "blake3_hash", "request_id", "url"):
                self.assertEqual(a[member], b[member], (member, a, b))
        self.assertEqual([r["decision"] for r in ours], ["allow", "block", "block", "allow", "block"])

    def test_shapes_of_body(self):
        self.assertEqual(rows("/api/v1/decide/realtime", {}), '{"error":"Compute error: expected array"}')
        self.assertEqual(rows("/api/v1/decide/realtime", []), "[]")


class ListParsers(harness.ServerTestCase):
    def test_blocklist_file(self):
        text = ("Ex.COM , gambling\r\n# comment\n\nno comma\nsecond.org,web_ads,extra\n ,a\n"
                "third.net,\n   # comment, with comma")
        self.assertEqual(rows("/api/v1/blocklist/load", [{"key": "file_content", "value": text}]),
                         '[{"added_ts":null,'
                         '"blake3_hash":"f0c43f7993d3ed3d7c818dfdee9a50543d7bdf5642b85524650cf16580b28b38",'
                         '"category":"gambling","domain":"ex.com","source":"blocklist_file"},'
                         '{"added_ts":null,'
                         '"blake3_hash":"c6b4cbe65da51251a9ea4b9a3a3d34f76b3fd0b0d5a3caa112b6b740e1c1bd01",'
                         '"category":"web_ads,extra","domain":"second.org","source":"blocklist_file"}]')

    def test_threat_feed(self):
        self.assertEqual(rows("/api/v1/blocklist/update", [{"key": "feed_content", "value": "abc\r\n"}]),
                         '[{"added_ts":null,'
                         '"blake3_hash":"64b5075f792cd8131deb89a06a0d4818d19f1b5ecf688a5b4baf9eecd721f1b4",'
                         '"category":"malware","domain":"abc","source":"threat_feed"}]')

    def test_bodies_without_text_give_no_rows(self):
        for path, key in (("/api/v1/blocklist/load", "file_content"), ("/api/v1/blocklist/update", "feed_content")):
            for body in ([], [1, {"key": 7, "value": 8}], [{"key": key, "value": "a.com,b"}, {"key": key}],
                         [{"key": key.upper(), "value": "a.com,b"}]):
                with self.subTest(path=path, body=body):
                    self.assertEqual(rows(path, body), "[]")
            self.assertEqual(rows(path, {"key": key}), '{"error":"Compute error: expected array"}')

    def test_list_near_the_body_limit(self):
        # A list of almost 2 MiB is parsed whole: every line becomes a row.
        lines = [f"host{i:06d}.example,gambling" for i in range(70000)]
        body = json.dumps([{"key": "file_content", "value": "\n".join(lines)}])
        self.assertLessEqual(len(body), 2_097_152)
        self.assertGreater(len(body), 2_000_000)
        out = json.loads(rows("/api/v1/blocklist/load", body))
        self.assertEqual(len(out), len(lines))
        self.assertEqual(out[-1]["domain"], "host069999.example")


if __name__ == "__main__":
    harness.main()
