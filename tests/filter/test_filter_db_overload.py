"""URL checks past what PostgreSQL accepts in new connections (the direct set-up): a
check that has begun finishes its steps, a check that cannot begin is answered busy, and
every answered decision is the tables' own and has its traffic_logs row.

Many more checks at once than the server's connection slots for URL checks, of domains
known with an "allow" and with a "block" policy, blocklisted and unknown. On a busy
machine a step may still run out of time and take its fallback: that is allowed only
where a failure line says so (or the failure log's limiter says it held lines back).
Nothing here depends on the machine's speed. Loads the database heavily for a while, so
it runs under the "postgres" resource lock."""
import concurrent.futures
import json
import os
import time

import harness
import pg

TAG = f"bbo{os.getpid()}"
PER_KIND = 40
CLIENTS = 300
CHECKS_PER_CLIENT = 2
KINDS = ("allowed", "blocked", "listed", "unknown")
BUSY = "The server is busy; try again shortly"
FAILURE = "brindlewick: failure: "
SUPPRESSED = " similar lines suppressed"


def domain_of(kind, i):
    return f"u{i}.{TAG}.example.org" if kind == "unknown" else f"{kind}{i % PER_KIND}.{TAG}.test"


def check(n):
    """One check: (kind, url, status, answer or text)."""
    kind = KINDS[n % len(KINDS)]
    url = f"http://{domain_of(kind, n)}/{n}"
    r = harness.post("/api/v1/filter/check", json.dumps({"url": url, "device_id": f"dev-{TAG}-{n}"}), timeout=300)
    return kind, url, r.status, (r.json() if r.status == 200 else r.text)


def decision_of(answer):
    return answer["decision"] if "decision" in answer else answer["pipeline"]["final"][0]["decision"]


class FilterCheckOverload(pg.DatabaseServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        pg.sql(f"INSERT INTO policies (school_id, category, action) "
               f"VALUES ('central', '{TAG}-ok', 'allow'), ('central', '{TAG}-no', 'block');"
               f"INSERT INTO domains (domain, category, confidence, source) "
               f"SELECT 'allowed' || i || '.{TAG}.test', '{TAG}-ok', 0.9, 'bb' FROM generate_series(0, {PER_KIND - 1}) i "
               f"UNION ALL "
               f"SELECT 'blocked' || i || '.{TAG}.test', '{TAG}-no', 0.9, 'bb' FROM generate_series(0, {PER_KIND - 1}) i;"
               f"INSERT INTO blocklist (domain, category, active) "
               f"SELECT 'listed' || i || '.{TAG}.test', 'malware', true FROM generate_series(0, {PER_KIND - 1}) i")

    @classmethod
    def tearDownClass(cls):
        like = pg.lit(f"%.{TAG}.%")
        pg.sql(f"DELETE FROM domains WHERE domain LIKE {like}; DELETE FROM blocklist WHERE domain LIKE {like};"
               f"DELETE FROM policies WHERE category LIKE {pg.lit(TAG + '-%')};"
               f"DELETE FROM traffic_logs WHERE domain LIKE {like}; DELETE FROM cruncher_queue WHERE domain LIKE {like}")
        super().tearDownClass()

    def failed(self, step):
        """A failure line says `step` failed, or the limiter held lines back that might."""
        lines = [line for line in self.server.stderr().splitlines() if line.startswith(FAILURE)]
        return any(line.startswith(f"{FAILURE}database step {step}:") or line.endswith(SUPPRESSED)
                   for line in lines)

    def test_begun_checks_finish_and_are_logged_while_the_rest_are_busy(self):
        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            results = list(pool.map(check, range(CLIENTS * CHECKS_PER_CLIENT)))

        self.assertEqual({status for _, _, status, _ in results} - {200, 503}, set())
        answered = [(kind, url, answer) for kind, url, status, answer in results if status == 200]
        self.assertTrue(answered, "no check was answered")
        self.assertEqual({answer for _, _, status, answer in results if status == 503} - {BUSY}, set())

        # Every answered decision was made with its tables: a known domain from the
        # domains table with its policy, a blocklisted one from the blocklist; otherwise
        # the step that fell through says so.
        expected = {"allowed": (["domain-db-lookup"], "allow", ("lookup_domain", "check_policy")),
                    "blocked": (["domain-db-lookup"], "block", ("lookup_domain",)),
                    "listed": (["blocklist-db"], "block", ("check_blocklist",))}
        unexplained = []
        for kind, url, answer in answered:
            if kind not in expected:
                continue
            pipeline, decision, steps = expected[kind]
            if (answer.get("pipeline"), answer.get("decision")) != (pipeline, decision) and \
                    not any(self.failed(step) for step in steps):
                unexplained.append((url, answer.get("pipeline"), decision_of(answer)))
        self.assertEqual(unexplained[:3], [], self.server.stderr()[-3000:])

        # One traffic_logs row per answered decision, of that decision; none for a busy
        # one. A row whose insert waited past the time limit is written later: wait for
        # the rows rather than count them at once.
        like = pg.lit(f"%.{TAG}.%")

        def logged():
            rows = {}
            for url, decision in pg.sql(f"SELECT url, decision FROM traffic_logs WHERE domain LIKE {like}"):
                rows.setdefault(url, []).append(decision)
            return rows

        def unlogged(rows):
            return [url for _, url, answer in answered if rows.get(url) != [decision_of(answer)]]

        deadline = time.monotonic() + 120
        rows = logged()
        while unlogged(rows) and time.monotonic() < deadline:
            time.sleep(0.5)
            rows = logged()
        missing = unlogged(rows)
        if missing and self.failed("log_traffic"):
            # A row whose write failed (not merely waited) is lost, as the failure line says.
            missing = [url for url in missing if rows.get(url) is not None]
        self.assertEqual(missing[:3], [], self.server.stderr()[-3000:])
        answered_urls = {url for _, url, _ in answered}
        self.assertEqual({url for url in rows if url not in answered_urls}, set(), "rows of checks answered busy")

        # Each answer from the domains table raised the hit count once (less only where
        # the step says it failed).
        from_table = sum(1 for kind, _, answer in answered
                         if kind in ("allowed", "blocked") and answer.get("pipeline") == ["domain-db-lookup"])
        hits = int(pg.sql(f"SELECT coalesce(sum(hit_count), 0) FROM domains WHERE domain LIKE {pg.lit(f'%.{TAG}.test')}")[0][0])
        if hits != from_table:
            self.assertLess(hits, from_table)
            self.assertTrue(self.failed("increment_hit"), (hits, from_table, self.server.stderr()[-3000:]))
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    harness.main()
