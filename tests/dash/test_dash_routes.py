"""The dashboard data routes over HTTP. Each hands its module a key/value batch:
notification, device search and the overview stub answer from it; flagged students, the
review queue and the health summary read columns such a batch lacks, so they answer their
fixed "no <column>" error to any array. Digests were taken with b3sum over the
pre-images written next to them."""
import json

import harness

NOTIFICATION = "/api/v1/dash/notification"
SEARCH = "/api/v1/dash/search"
OVERVIEW = "/api/v1/dash/overview"

# path, the module error every JSON array gets
UNREACHABLE = [
    ("/api/v1/dash/flagged", "no request_id"),
    ("/api/v1/dash/review", "no review_id"),
    ("/api/v1/dash/health", "no module_id"),
]
ALL_ROUTES = [NOTIFICATION, SEARCH, OVERVIEW] + [path for path, _ in UNREACHABLE]

ARRAY_BODIES = [
    b"[]",
    b'[{"key":"request_id","value":"a:1"},{"key":"decision","value":"block"}]',
    b'[{"key":"module_id","value":"db"},{"key":"healthy","value":"true"}]',
    b"[1,null,[],\"x\"]",
]
NOT_ARRAYS = [b"{}", b'{"key":"endpoint","value":"/review-queue"}', b'"x"', b"5", b"null", b"true"]


def error_body(text):
    return json.dumps({"error": "Compute error: " + text}, separators=(",", ":")).encode()


def pairs(*kv):
    return json.dumps([{"key": k, "value": v} for k, v in kv])


class DashRoutesTest(harness.ServerTestCase):
    def ok(self, path, body):
        r = harness.post(path, body)
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.header("content-type"), "application/json")
        return r

    def test_routes_without_their_columns(self):
        for path, error in UNREACHABLE:
            for body in ARRAY_BODIES:
                with self.subTest(path=path, body=body):
                    self.assertEqual(self.ok(path, body).body, error_body(error))

    def test_bodies_that_are_not_arrays(self):
        for path in ALL_ROUTES:
            for body in NOT_ARRAYS:
                with self.subTest(path=path, body=body):
                    self.assertEqual(self.ok(path, body).body, error_body("expected array"))

    def test_other_methods_and_http_layer_rejections(self):
        for path in ALL_ROUTES:
            with self.subTest(path=path):
                r = harness.get(path)
                self.assertEqual((r.status, r.body), (405, b""))
                r = harness.post(path, b"[]", headers={"Content-Type": "text/plain"})
                self.assertEqual(r.status, 415)
                r = harness.post(path, b"[", headers=harness.JSON)
                self.assertEqual(r.status, 400)

    def test_notification_of_an_empty_body(self):
        # notification_id: b3sum of "1700000000000".
        self.assertEqual(self.ok(NOTIFICATION, b"[]").body, (
            b'[{"body":" detected for . Category: . Severity: .","channel":"dashboard",'
            b'"notification_id":"5a7ba8e1b31163fd9394ea944c10b571b9e76827256d9961def475f1798ff0cc",'
            b'"recipients_json":"[\\"it_director\\"]","severity":"","timestamp_ms":1700000000000,'
            b'"title":"Notification: "}]'))

    def test_notification_of_an_event(self):
        body = pairs(("type", "new_block"), ("url", "http://old.test/"), ("url", "http://x.test/"),
                     ("category", "gambling"), ("severity", 3), ("severity", "high"), ("Type", "unblock"))
        rows = self.ok(NOTIFICATION, body).json()
        # notification_id: b3sum of "new_blockhttp://x.test/1700000000000".
        self.assertEqual(rows, [{
            "body": "new_block detected for http://x.test/. Category: gambling. Severity: high.",
            "channel": "dashboard",
            "notification_id": "408a2ea83b7ecf883e0f4652d41838db8bbffa4dd8da57c6995b98e7591cfc24",
            "recipients_json": '["it_director"]', "severity": "high", "timestamp_ms": 1700000000000,
            "title": "New Blocked Site: http://x.test/"}])
        # A non-string value reads as null, then as the empty severity.
        self.assertEqual(self.ok(NOTIFICATION, pairs(("severity", 3))).json()[0]["severity"], "")

    def test_device_search(self):
        r = self.ok(SEARCH, pairs(("device_id", "device-001")))
        rows = r.json()
        self.assertEqual([row["history_id"] for row in rows], [f"hist-00{i}" for i in range(1, 6)])
        self.assertEqual([row["blocked"] for row in rows], [True, True, False, True, False])
        self.assertEqual([row["category"] for row in rows],
                         ["pornography", "social_media", None, "streaming_media", None])
        self.assertEqual([row["timestamp_ns"] for row in rows], [1700000001000 + 1000 * i for i in range(5)])
        self.assertEqual(list(rows[0]), ["blake3_hash", "blocked", "category", "device_id", "history_id",
                                         "timestamp_ns", "url"])
        # b3sum of "hist-001device-001https://www.pornhub.com/watch1700000001000".
        self.assertEqual((rows[0]["url"], rows[0]["blake3_hash"]), (
            "https://www.pornhub.com/watch", "a9368c7582d56144ebb2020f1291824f24e35db23be0778f52a6105038422ec7"))
        self.assertIn(b'"category":null', r.body)
        for body in [b"[]", pairs(("device_id", "DEVICE-001")), pairs(("device_id", " device-001")),
                     pairs(("device_id", "device-0010")), pairs(("device_id", "device-001"), ("device_id", "x")),
                     pairs(("device_id", "device-001"), ("device_id", None))]:
            with self.subTest(body=body):
                self.assertEqual(self.ok(SEARCH, body).body, b"[]")

    def test_overview_stub(self):
        self.assertEqual(self.ok(OVERVIEW, pairs(("method", "GET"), ("endpoint", "/review-queue"))).body,
                         b'[{"key":"status","value":"200"},{"key":"response","value":"{\\"reviews\\":[]}"}]')
        cases = [
            (pairs(("endpoint", "/system-health")), "200", '{"healthy":true,"modules":5}'),
            (pairs(("endpoint", "/notifications"), ("method", "POST")), "200", '{"notifications":[]}'),
            (pairs(("endpoint", "/review-queue"), ("endpoint", "/x")), "404", '{"error":"not found"}'),
            (pairs(("endpoint", "system-health")), "404", '{"error":"not found"}'),
            (pairs(("endpoint", "/Review-Queue")), "404", '{"error":"not found"}'),
            (b"[]", "404", '{"error":"not found"}'),
        ]
        for body, status, response in cases:
            with self.subTest(body=body):
                self.assertEqual(self.ok(OVERVIEW, body).json(),
                                 [{"key": "status", "value": status}, {"key": "response", "value": response}])


if __name__ == "__main__":
    harness.main()
