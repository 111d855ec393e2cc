"""The URL check through the connection pooler (scripts/dev-db --pooled): many checks at
once all block or are told the server is busy, a check while PostgreSQL is stopped
answers from the module chain without waiting for the database time limit and never lets
a blocked page through, and checks use the tables again once PostgreSQL is back.

Runs only in the pooled phase of scripts/test (BRINDLEWICK_POOLED=1); elsewhere it
reports itself skipped. Stops the shared local cluster for a few seconds, so it runs
under the "postgres" resource lock; PostgreSQL is started again in every case."""
import concurrent.futures
import json
import os
import time

import harness
from filter import pg
from pooled import phase

TAG = f"bbp{os.getpid()}"
DB_TIME_LIMIT = 10  # the server's for the database steps of one check


def post_check(url):
    return harness.post("/api/v1/filter/check", json.dumps({"url": url}), timeout=120)


def check(url):
    started = time.monotonic()
    r = post_check(url)
    assert r.status == 200, (r.status, r.text)
    return r.json(), time.monotonic() - started


class PooledFilterCheck(harness.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        phase.prepare()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        pg.start()
        like = pg.lit(f"%{TAG}%")
        pg.sql(f"DELETE FROM blocklist WHERE domain LIKE {like}; DELETE FROM traffic_logs WHERE url LIKE {like};"
               f"DELETE FROM cruncher_queue WHERE domain LIKE {like}")
        super().tearDownClass()

    def test_many_checks_at_once_all_block(self):
        d = f"load.{TAG}.test"
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(d)}, 'malware', true)")
        urls = [f"http://{d}/{i}" for i in range(200)]
        mark = len(self.server.stderr())
        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            answers = list(pool.map(post_check, urls))
        # Each answer blocks from the blocklist with its row, or is busy with none; none
        # falls through to the chain unless a failure line says a step failed.
        pg.assert_listed_checks_block_or_busy(self, d, urls, answers, self.server.stderr()[mark:])
        answer, _ = check(f"http://{d}/after")
        self.assertEqual((answer.get("decision"), answer.get("pipeline")), ("block", ["blocklist-db"]))

    def test_stopped_database_answers_from_the_chain_then_recovers(self):
        listed = f"listed.{TAG}.test"
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(listed)}, 'malware', true)")
        self.assertEqual(check(f"http://{listed}/")[0]["pipeline"], ["blocklist-db"])
        try:
            pg.stop()
            cases = [
                # (url, where the answer must come from, decision)
                (f"http://{TAG}.roblox.com/", "builtin", "block"),
                (f"http://{TAG}.example.org/casino", "chain", "block"),
                (f"http://{listed}/", "chain", "allow"),  # the table is out of reach
            ]
            for url, source, decision in cases:
                with self.subTest(url=url):
                    answer, took = check(url)
                    # Refused at once: the check did not wait for the database's time limit.
                    self.assertLess(took, DB_TIME_LIMIT, answer)
                    if source == "builtin":
                        self.assertEqual((answer["decision"], answer["pipeline"]), (decision, ["blocklist-module"]))
                    else:
                        self.assertNotIn("decision", answer)
                        self.assertEqual(answer["pipeline"]["final"][0]["decision"], decision)
            self.assertTrue(self.server.alive())
        finally:
            pg.start()
        # The pooler may refuse for its retry delay (a second) after PostgreSQL is back.
        deadline = time.monotonic() + 120
        while True:
            answer, _ = check(f"http://{listed}/")
            if answer.get("pipeline") == ["blocklist-db"] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((answer.get("decision"), answer.get("pipeline")), ("block", ["blocklist-db"]))


if __name__ == "__main__":
    phase.main()
