"""GET /api/v1/stats against the local PostgreSQL: the counts follow real URL checks and
blocklist rows, a dropped table gives 0 for its own counts only, an unreachable database
gives the "db connect: " error, and other methods get 405.

The shared tables may hold rows of other runs, so every answer is compared with the same
counts taken through psql just before and after it, and the changes with what this file
did. Rows of this file carry TAG and are removed at the end. Dropping cruncher_queue and
stopping the cluster run under the "postgres" resource lock; both are always restored."""
import json
import os
import subprocess

import harness
from filter import pg

TAG = f"bbstats{os.getpid()}"
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "db", "schema.sql")

# member, its count in SQL
COUNTS = [
    ("allowed_count", "SELECT count(*) FROM traffic_logs WHERE decision = 'allow'"),
    ("blocked_count", "SELECT count(*) FROM traffic_logs WHERE decision = 'block'"),
    ("blocklist_entries", "SELECT count(*) FROM blocklist WHERE active = true"),
    ("cruncher_done", "SELECT count(*) FROM cruncher_queue WHERE status = 'done'"),
    ("cruncher_pending", "SELECT count(*) FROM cruncher_queue WHERE status = 'pending'"),
    ("domains_classified", "SELECT count(*) FROM domains"),
    ("total_traffic", "SELECT count(*) FROM traffic_logs"),
]
MEMBERS = [m for m, _ in COUNTS]


def truth(skip=()):
    """The seven counts through psql (members in `skip` read as 0)."""
    cols = ", ".join("0" if m in skip else f"({q})" for m, q in COUNTS)
    return dict(zip(MEMBERS, map(int, pg.sql(f"SELECT {cols}")[0])))


def stats():
    r = harness.get("/api/v1/stats", timeout=60)
    assert r.status == 200, (r.status, r.text)
    assert r.header("content-type") == "application/json", r.headers
    return r


def url_check(url):
    r = harness.post("/api/v1/filter/check", json.dumps({"url": url}), timeout=120)
    assert r.status == 200, (r.status, r.text)
    return r.json()


def restore_cruncher_queue(saved):
    """The table again from db/schema.sql (idempotent), with the rows it held."""
    subprocess.run(pg.ARGS + ["-f", SCHEMA], env=pg.ENV, check=True, capture_output=True, timeout=60)
    pg.sql(f"INSERT INTO cruncher_queue SELECT * FROM {saved} ON CONFLICT DO NOTHING; DROP TABLE {saved}")


class StatsTest(pg.DatabaseServerTestCase):
    @classmethod
    def tearDownClass(cls):
        pg.start()
        like = pg.lit(f"%{TAG}%")
        pg.sql(f"DELETE FROM domains WHERE domain LIKE {like}; DELETE FROM blocklist WHERE domain LIKE {like};"
               f"DELETE FROM traffic_logs WHERE url LIKE {like}; DELETE FROM cruncher_queue WHERE domain LIKE {like}")
        super().tearDownClass()

    def stable_stats(self, skip=()):
        """The endpoint's answer, checked against psql counts that did not move around it."""
        for _ in range(20):
            before = truth(skip)
            r = stats()
            if truth(skip) == before:
                self.assertEqual(r.body, json.dumps(before, separators=(",", ":")).encode())
                return r.json()
        self.fail("the shared tables kept changing")

    def test_counts_follow_url_checks_and_blocklist_rows(self):
        before = self.stable_stats()
        listed = f"listed.{TAG}.test"
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(listed)}, 'malware', true), "
               f"({pg.lit('off.' + TAG)}, 'malware', false), ({pg.lit('null.' + TAG)}, 'malware', NULL)")
        pg.sql("INSERT INTO domains (domain, category, confidence, source) VALUES "
               f"({pg.lit('a.' + TAG)}, 'news', 0.5, 's'), ({pg.lit('b.' + TAG)}, 'news', 0.5, 's')")
        # Blocked by the blocklist table; blocked by the classifier chain (nothing queued);
        # allowed by the chain, which queues a crawl of the domain.
        self.assertEqual(url_check(f"http://{listed}/")["decision"], "block")
        chain = url_check(f"http://chain.{TAG}.example.org/casino")
        self.assertEqual(chain["pipeline"]["final"][0]["decision"], "block")
        allowed = url_check(f"http://allow.{TAG}.example.org/x")
        self.assertEqual(allowed["pipeline"]["final"][0]["decision"], "allow")
        # Rows only this endpoint's filters tell apart.
        pg.sql(f"INSERT INTO traffic_logs VALUES ('r', 'd', 'central', {pg.lit('http://u.' + TAG)}, 'u', "
               "'unknown', 't', NULL, 'r', 1)")
        pg.sql(f"INSERT INTO cruncher_queue VALUES ({pg.lit('done.' + TAG)}, 'u', 'done', 1), "
               f"({pg.lit('failed.' + TAG)}, 'u', 'failed', 1), ({pg.lit('caps.' + TAG)}, 'u', 'Pending', 1)")
        after = self.stable_stats()
        self.assertEqual({m: after[m] - before[m] for m in MEMBERS}, {
            "allowed_count": 1, "blocked_count": 2, "blocklist_entries": 1, "cruncher_done": 1,
            "cruncher_pending": 1, "domains_classified": 2, "total_traffic": 4})

    def test_dropped_table_gives_zero_for_its_counts_only(self):
        pg.sql(f"INSERT INTO cruncher_queue VALUES ({pg.lit('kept.' + TAG)}, 'u', 'pending', 1)")
        self.assertGreater(self.stable_stats()["cruncher_pending"], 0)
        saved = f"cruncher_queue_saved_{os.getpid()}"
        pg.sql(f"CREATE TABLE {saved} AS SELECT * FROM cruncher_queue; DROP TABLE cruncher_queue")
        try:
            answer = self.stable_stats(skip=("cruncher_pending", "cruncher_done"))
            self.assertEqual((answer["cruncher_pending"], answer["cruncher_done"]), (0, 0))
        finally:
            restore_cruncher_queue(saved)
        self.assertEqual(pg.sql(f"SELECT status FROM cruncher_queue WHERE domain = {pg.lit('kept.' + TAG)}"),
                         [["pending"]])
        self.assertGreater(self.stable_stats()["cruncher_pending"], 0)

    def test_database_unreachable(self):
        try:
            pg.stop()
            r = stats()
            answer = r.json()
            self.assertEqual(list(answer), ["error"])
            self.assertTrue(answer["error"].startswith("db connect: "), answer)
            self.assertTrue(self.server.alive())
        finally:
            pg.start()
        self.assertEqual(list(self.stable_stats()), MEMBERS)

    def test_other_methods(self):
        for method in ["POST", "PUT", "DELETE"]:
            with self.subTest(method=method):
                r = harness.request(method, "/api/v1/stats", body=b"[]", headers=harness.JSON)
                self.assertEqual((r.status, r.header("allow"), r.body), (405, "GET,HEAD", b""))


if __name__ == "__main__":
    harness.main()
