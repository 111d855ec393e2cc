"""URL checks past what PostgreSQL accepts in new connections (the direct set-up): a
check that has begun finishes its steps, a check that cannot begin is answered busy, and
every answered decision is the tables' own and has its traffic_logs row.

Many more checks at once than the server's connection slots for URL checks, of domains
known with an "allow" and with a "block" policy, blocklisted and unknown. Loads the
database heavily for a while, so it runs under the "postgres" resource lock."""
import concurrent.futures
import json
import os

import harness
import pg

TAG = f"bbo{os.getpid()}"
PER_KIND = 40
CLIENTS = 300
CHECKS_PER_CLIENT = 2
KINDS = ("allowed", "blocked", "listed", "unknown")
BUSY = "The server is busy; try again shortly"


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

    def test_begun_checks_finish_and_are_logged_while_the_rest_are_busy(self):
        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            results = list(pool.map(check, range(CLIENTS * CHECKS_PER_CLIENT)))

        self.assertEqual({status for _, _, status, _ in results} - {200, 503}, set())
        answered = [(kind, url, answer) for kind, url, status, answer in results if status == 200]
        self.assertTrue(answered, "no check was answered")
        self.assertEqual({answer for _, _, status, answer in results if status == 503} - {BUSY}, set())

        # Every answered decision was made with its tables: a known domain from the
        # domains table with its policy, a blocklisted one from the blocklist.
        wrong = []
        for kind, url, answer in answered:
            expected = {"allowed": (["domain-db-lookup"], "allow"), "blocked": (["domain-db-lookup"], "block"),
                        "listed": (["blocklist-db"], "block")}.get(kind)
            if expected and (answer.get("pipeline"), answer.get("decision")) != expected:
                wrong.append((url, answer.get("pipeline"), decision_of(answer)))
        self.assertEqual(wrong[:3], [], self.server.stderr()[-3000:])

        # One traffic_logs row per answered decision, of that decision; none for a busy one.
        rows = {}
        for url, decision in pg.sql(f"SELECT url, decision FROM traffic_logs WHERE domain LIKE {pg.lit(f'%.{TAG}.%')}"):
            rows.setdefault(url, []).append(decision)
        unlogged = [url for _, url, answer in answered if rows.pop(url, None) != [decision_of(answer)]]
        self.assertEqual(unlogged[:3], [], self.server.stderr()[-3000:])
        self.assertEqual(rows, {}, "rows of checks answered busy")

        # Each answer from the domains table raised the hit count once.
        from_table = sum(1 for kind, _, _ in answered if kind in ("allowed", "blocked"))
        hits = pg.sql(f"SELECT coalesce(sum(hit_count), 0) FROM domains WHERE domain LIKE {pg.lit(f'%.{TAG}.test')}")
        self.assertEqual(hits, [[str(from_table)]], self.server.stderr()[-3000:])
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    harness.main()
