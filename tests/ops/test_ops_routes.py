"""The health endpoint and the five self-healing routes, seen from outside."""
import harness
from harness import JSON, get, post, request

HEALTH = (b'{"certified":50,"modules":50,"spine":[{"blake3_hash":'
          b'"3fe9c2a510e7c21d0b8febfdf6ab0d1806eb5b3bcdbf2c1ee4062baa9f762c7c","healthy":true,'
          b'"key":"health_check","route_target":"","routed":false,"timestamp_ns":1000,'
          b'"value":"healthy=true"}],"status":"healthy"}')

HEAL_ROUTES = ["/api/v1/heal/db", "/api/v1/heal/cache", "/api/v1/heal/queue",
               "/api/v1/heal/disk", "/api/v1/heal/dns"]


class HealthTest(harness.ServerTestCase):
    def test_answer_byte_for_byte(self):
        # The query and a body are ignored; the answer never changes.
        for path, body in [("/api/v1/health", None), ("/api/v1/health?verbose=1", None),
                           ("/api/v1/health", b'[{"key":"health_check","value":"0"}]')]:
            with self.subTest(path=path, body=body):
                r = request("GET", path, body=body, headers=JSON if body else {})
                self.assertEqual((r.status, r.header("content-type"), r.body),
                                 (200, "application/json", HEALTH))

    def test_over_h2(self):
        r = harness.curl(*harness.HTTP2, harness.BASE + "/api/v1/health")
        self.assertEqual((r.version, r.status, r.body), ("HTTP/2", 200, HEALTH))

    def test_other_methods_are_405(self):
        for method in ["POST", "PUT", "DELETE"]:
            with self.subTest(method=method):
                r = request(method, "/api/v1/health", body=b"[]", headers=JSON)
                self.assertEqual((r.status, r.header("allow"), r.body), (405, "GET,HEAD", b""))


class HealRoutesTest(harness.ServerTestCase):
    def test_key_value_bodies_lack_module_id(self):
        # The route builds a key/value batch, which has no module_id column, whatever
        # the rows say.
        no_module_id = b'{"error":"Compute error: no module_id"}'
        for path in HEAL_ROUTES:
            for body in [b"[]", b'[{"key":"module_id","value":"db-1"},{"key":"healthy","value":"false"}]', b"[1]"]:
                with self.subTest(path=path, body=body):
                    r = post(path, body)
                    self.assertEqual((r.status, r.header("content-type"), r.body),
                                     (200, "application/json", no_module_id))

    def test_non_array_bodies(self):
        for path in HEAL_ROUTES:
            for body in [b"{}", b'{"module_id":"db-1"}', b'"x"', b"null"]:
                with self.subTest(path=path, body=body):
                    r = post(path, body)
                    self.assertEqual((r.status, r.body), (200, b'{"error":"Compute error: expected array"}'))

    def test_get_is_405(self):
        for path in HEAL_ROUTES:
            with self.subTest(path=path):
                r = get(path)
                self.assertEqual((r.status, r.header("allow"), r.body), (405, "POST", b""))


if __name__ == "__main__":
    harness.main()
