"""The URL check while PostgreSQL is stopped: the module chain still answers, each failed
step writes a failure line (no driver line), the server keeps serving, and once
PostgreSQL is back the tables answer again.

Stops the shared local cluster for a few seconds, so it runs under the "postgres"
resource lock; PostgreSQL is started again in every case."""
import json
import os

import harness
import pg

TAG = f"bbd{os.getpid()}"


def check(url):
    r = harness.post("/api/v1/filter/check", json.dumps({"url": url}), timeout=120)
    assert r.status == 200, (r.status, r.text)
    return r.json()


class FilterCheckWithoutDatabase(pg.DatabaseServerTestCase):
    @classmethod
    def tearDownClass(cls):
        pg.start()
        pg.sql(f"DELETE FROM blocklist WHERE domain LIKE {pg.lit('%' + TAG + '%')};"
               f"DELETE FROM traffic_logs WHERE url LIKE {pg.lit('%' + TAG + '%')};"
               f"DELETE FROM cruncher_queue WHERE domain LIKE {pg.lit('%' + TAG + '%')}")
        super().tearDownClass()

    def test_answers_from_the_module_chain_and_recovers(self):
        listed = f"listed.{TAG}.test"
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(listed)}, 'malware', true)")
        self.assertEqual(check(f"http://{listed}/")["pipeline"], ["blocklist-db"])
        try:
            pg.stop()
            # The listed domain now reaches the chain: form 4, no decision member.
            down = check(f"http://{listed}/")
            self.assertNotIn("decision", down)
            self.assertEqual(down["pipeline"]["final"][0]["decision"], "allow")
            builtin = check(f"http://{TAG}.roblox.com/")
            self.assertEqual((builtin["decision"], builtin["pipeline"]), ("block", ["blocklist-module"]))
            blocked = check(f"http://{TAG}.example.org/casino")
            self.assertEqual(blocked["pipeline"]["final"][0]["decision"], "block")
            self.assertTrue(self.server.alive())
        finally:
            pg.start()
        # Failed connections print no driver line; only a connection lost while open
        # would. Each failed step is heard as a failure line instead.
        self.assertNotIn("[db]", self.server.stderr())
        self.assertIn("brindlewick: failure: database step lookup_domain: connect: ", self.server.stderr())
        # Nothing was logged or queued while the database was away.
        self.assertEqual(pg.sql(f"SELECT count(*) FROM traffic_logs WHERE url LIKE {pg.lit('%' + TAG + '%')}"),
                         [["1"]])
        self.assertEqual(pg.sql(f"SELECT count(*) FROM cruncher_queue WHERE domain LIKE {pg.lit('%' + TAG + '%')}"),
                         [["0"]])
        self.assertEqual(check(f"http://{listed}/")["pipeline"], ["blocklist-db"])


if __name__ == "__main__":
    harness.main()
