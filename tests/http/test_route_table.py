"""A walk over the whole route table: every route answers its own method, any other
method gets 405 with the path's Allow header, and paths next to the listed ones are 404.

POST routes are probed with a text/plain body: the JSON body extraction refuses it with
415 after routing and before any handler runs, so the walk proves the route without
side effects (no database rows, no outbound calls)."""
import harness
from harness import request

UNSUPPORTED = b"Expected request with `Content-Type: application/json`"

# (method, path) in registration order; ":domain" is probed with one segment.
ROUTES = [
    # pages
    ("GET", "/"),
    ("GET", "/dashboard"),
    ("GET", "/traffic"),
    ("GET", "/gui"),
    # the URL check and the health endpoint
    ("POST", "/api/v1/filter/check"),
    ("GET", "/api/v1/health"),
    # blocklists, classifiers and decisions
    ("POST", "/api/v1/blocklist/load"),
    ("POST", "/api/v1/blocklist/lookup"),
    ("POST", "/api/v1/blocklist/update"),
    ("POST", "/api/v1/classify/keyword"),
    ("POST", "/api/v1/classify/ml"),
    ("POST", "/api/v1/classify/llm"),
    ("POST", "/api/v1/decide/block"),
    ("POST", "/api/v1/decide/realtime"),
    # devices
    ("POST", "/api/v1/device/register"),
    ("POST", "/api/v1/device/history"),
    ("POST", "/api/v1/device/mdm"),
    # dashboard data
    ("POST", "/api/v1/dash/overview"),
    ("POST", "/api/v1/dash/flagged"),
    ("POST", "/api/v1/dash/review"),
    ("POST", "/api/v1/dash/health"),
    ("POST", "/api/v1/dash/search"),
    ("POST", "/api/v1/dash/notification"),
    # tickets and unblock requests
    ("POST", "/api/v1/ai/ticket/receive"),
    ("POST", "/api/v1/ai/ticket/triage"),
    ("POST", "/api/v1/ai/ticket/resolve"),
    ("POST", "/api/v1/ai/ticket/escalate"),
    ("POST", "/api/v1/ai/unblock/review"),
    # circumvention and network capture
    ("POST", "/api/v1/circumvent/vpn"),
    ("POST", "/api/v1/circumvent/doh"),
    ("POST", "/api/v1/circumvent/extension"),
    ("POST", "/api/v1/net/dns"),
    ("POST", "/api/v1/net/https"),
    ("POST", "/api/v1/net/traffic"),
    # self-healing
    ("POST", "/api/v1/heal/db"),
    ("POST", "/api/v1/heal/cache"),
    ("POST", "/api/v1/heal/queue"),
    ("POST", "/api/v1/heal/disk"),
    ("POST", "/api/v1/heal/dns"),
    # crawler, domain store, hosted classifier, central sync
    ("POST", "/api/v1/cruncher/crawl"),
    ("POST", "/api/v1/domain-db/lookup"),
    ("POST", "/api/v1/domain-db/store"),
    ("POST", "/api/v1/classify/openrouter"),
    ("POST", "/api/v1/sync/pull"),
    ("POST", "/api/v1/sync/push"),
    # statistics and the domain lookup
    ("GET", "/api/v1/stats"),
    ("GET", "/api/v1/domain/lookup/example.com"),
]

ALLOW = {"GET": "GET,HEAD", "POST": "POST"}

# Near misses of listed paths: none of them is a route.
UNLISTED = [
    "/api/v1/heal", "/api/v1/heal/network", "/api/v1/heal/db/", "/api/v1/health/", "/api/v1/healthz",
    "/api/v2/health", "/api/v1/Health", "/api/v1/dash", "/api/v1/dash/overview/x", "/api/v1/ai/ticket",
    "/api/v1/ai/unblock", "/api/v1/net", "/api/v1/circumvent", "/api/v1/device", "/api/v1/stats/",
    "/api/v1/domain/lookup", "/api/v1/domain/lookup/", "/api/v1/domain/lookup/a/b", "/api/v1/domain-db",
    "/api/v1/sync", "/api/v1/filter", "/gui/", "/Dashboard", "/traffic/x", "/index.html", "/api",
]


class RouteTableTest(harness.ServerTestCase):
    def test_every_route_answers_its_method(self):
        for method, path in ROUTES:
            with self.subTest(method=method, path=path):
                if method == "GET":
                    r = request("GET", path, timeout=60)
                    self.assertNotIn(r.status, (404, 405))
                    self.assertEqual(r.status, 200)
                else:
                    r = request("POST", path, body=b"[]", headers={"Content-Type": "text/plain"})
                    self.assertEqual((r.status, r.body), (415, UNSUPPORTED))

    def test_other_methods_are_405_with_allow(self):
        for method, path in ROUTES:
            others = ["POST", "PUT", "DELETE"] if method == "GET" else ["GET", "HEAD", "PUT", "PATCH"]
            for other in others:
                with self.subTest(method=other, path=path):
                    r = request(other, path, body=b"[]" if other != "HEAD" else None,
                                headers={"Content-Type": "application/json"})
                    self.assertEqual((r.status, r.header("allow"), r.body), (405, ALLOW[method], b""))

    def test_static_mount(self):
        for path in ["/static", "/static/", "/static/x/y.js"]:
            with self.subTest(path=path):
                r = request("POST", path, body=b"[]", headers={"Content-Type": "application/json"})
                self.assertEqual((r.status, r.header("allow"), r.body), (405, "GET,HEAD", b""))

    def test_unlisted_paths_are_404(self):
        for path in UNLISTED:
            for method in ["GET", "POST"]:
                with self.subTest(method=method, path=path):
                    r = request(method, path, body=b"[]" if method == "POST" else None,
                                headers={"Content-Type": "application/json"})
                    self.assertEqual((r.status, r.body), (404, b""))


if __name__ == "__main__":
    harness.main()
