"""The URL check and the statistics when the database misbehaves without being down: a
table held by a lock must not hang a check past the database time limit (and the rows
of the decisions answered meanwhile are written once it is released), and a renamed
column or a column of another type leaves every answer as its fallback gives it while a
failure line on standard error says what failed.

Locks and alters the shared tables for a while, so it runs under the "postgres" resource
lock; every change is undone in every case."""
import concurrent.futures
import json
import os
import signal
import subprocess
import time
import unittest

import harness
import pg

TAG = f"bbdf{os.getpid()}"
LOCK_APP = f"{TAG}-lock"
# Far longer than the server's database time limit (10 s): an answer that arrives while
# the lock is still held did not wait for it. The lock is released as soon as the case is
# done, so the length costs nothing.
LOCK_SECONDS = 300
FAILURE = "brindlewick: failure: database step "


def check(url):
    r = harness.post("/api/v1/filter/check", json.dumps({"url": url}), timeout=120)
    assert r.status == 200, (r.status, r.text)
    return r.json()


def stats():
    r = harness.get("/api/v1/stats", timeout=120)
    assert r.status == 200, (r.status, r.text)
    return r.json()


def logged(url):
    return int(pg.sql(f"SELECT count(*) FROM traffic_logs WHERE url = {pg.lit(url)}")[0][0])


def release_lock():
    pg.sql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = {pg.lit(LOCK_APP)}")


def waiting_on_traffic_logs():
    """Sessions (the lock holder's aside) waiting for a lock on traffic_logs."""
    return int(pg.sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                      "WHERE c.relname = 'traffic_logs' AND NOT l.granted")[0][0])


def waiting_on(table):
    """Sessions waiting for a lock on `table`."""
    return int(pg.sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                      f"WHERE c.relname = {pg.lit(table)} AND NOT l.granted")[0][0])


def hold_lock(table):
    """A session holding `table` locked until release_lock(); returns once it holds it."""
    holder = subprocess.Popen(
        pg.ARGS + ["-c", f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({LOCK_SECONDS})"],
        env=dict(pg.ENV, PGAPPNAME=LOCK_APP), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    held = "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation " \
           f"WHERE c.relname = {pg.lit(table)} AND l.mode = 'AccessExclusiveLock' AND l.granted"
    if not wait_for(lambda: pg.sql(held) == [["1"]], 120):
        release_lock()
        holder.wait(30)
        raise AssertionError(f"the lock on {table} was never taken")
    return holder


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


class DatabaseFailures(harness.ServerTestCase):
    known = f"known.{TAG}.test"
    listed = f"listed.{TAG}.test"

    @classmethod
    def setUpClass(cls):
        harness.require_database_and_no_llm(pg.ready())
        pg.sql(f"INSERT INTO domains (domain, category, confidence, source) "
               f"VALUES ({pg.lit(cls.known)}, 'news', 0.75, 'bb');"
               f"INSERT INTO blocklist VALUES ({pg.lit(cls.listed)}, 'malware', true)")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        release_lock()
        like = pg.lit('%' + TAG + '%')
        pg.sql(f"DELETE FROM domains WHERE domain LIKE {like};"
               f"DELETE FROM blocklist WHERE domain LIKE {like};"
               f"DELETE FROM traffic_logs WHERE url LIKE {like};"
               f"DELETE FROM cruncher_queue WHERE domain LIKE {like}")
        super().tearDownClass()

    def new_failure_lines(self, since):
        return [line for line in self.server.stderr()[since:].splitlines() if line.startswith(FAILURE)]

    def test_a_locked_table_costs_a_check_the_time_limit_at_most(self):
        urls = {"known": f"http://{self.known}/a", "listed": f"http://{self.listed}/a",
                "chain": f"http://chain.{TAG}.test/casino"}
        before = {name: check(url) for name, url in urls.items()}
        rows_before = {name: logged(url) for name, url in urls.items()}
        mark = len(self.server.stderr())

        holder = hold_lock("traffic_logs")
        try:

            # Every step that writes or counts traffic_logs waits for the lock. No more
            # checks at once than their share of the connection slots (24), so no early
            # step waits for a slot and every answer is the one the tables give. The
            # statistics go first (the checks start once they wait on the lock), so their
            # failure line is among the first.
            with concurrent.futures.ThreadPoolExecutor(25) as pool:
                counts = pool.submit(stats)
                self.assertTrue(wait_for(lambda: waiting_on_traffic_logs() >= 1 or counts.done(), 120))
                checks = {(name, i): pool.submit(check, url) for name, url in urls.items() for i in range(8)}
                during = {key: f.result() for key, f in checks.items()}
                during_stats = counts.result()
            self.assertIsNone(holder.poll(), "the answers waited for the lock to be released")

            for (name, _), answer in during.items():
                self.assertEqual(answer, before[name], name)
            # The counts of the locked table take their fallback; the others still count.
            self.assertEqual(during_stats["total_traffic"], 0)
            self.assertGreater(during_stats["domains_classified"], 0)
            # The timed-out statements were cancelled, not left waiting on the server.
            self.assertTrue(wait_for(lambda: waiting_on_traffic_logs() == 0, 120))
            self.assertIsNone(holder.poll())
        finally:
            release_lock()
            holder.wait(30)

        lines = self.new_failure_lines(mark)
        self.assertTrue(any(line.startswith(FAILURE + "log_traffic: timeout: ") for line in lines), lines)
        self.assertTrue(any(line.startswith(FAILURE + "stats: timeout: ") for line in lines), lines)
        # The rows of the decisions answered while the table was locked were kept and
        # are written once it is free: one for each answer, none lost.
        expected_rows = {name: rows_before[name] + 8 for name in urls}
        self.assertTrue(wait_for(lambda: {name: logged(url) for name, url in urls.items()} == expected_rows, 120),
                        ({name: logged(url) for name, url in urls.items()}, expected_rows))
        self.assertEqual(pg.sql(f"SELECT decision, count(*) FROM traffic_logs WHERE url = {pg.lit(urls['listed'])} "
                                f"GROUP BY decision"), [["block", str(expected_rows["listed"])]])
        # Once the lock is gone, checks answer and write their rows as before.
        written = logged(urls["known"])
        self.assertEqual(check(urls["known"]), before["known"])
        self.assertEqual(logged(urls["known"]), written + 1)

    def assert_blocked_from_the_blocklist(self, urls, answers):
        for url, answer in zip(urls, answers):
            with self.subTest(url=url):
                self.assertEqual((answer.get("decision"), answer.get("tier"), answer.get("pipeline")),
                                 ("block", "blocklist", ["blocklist-db"]), answer)
        self.assertTrue(wait_for(lambda: [logged(url) for url in urls] == [1] * len(urls), 120),
                        [logged(url) for url in urls])

    def test_a_locked_domains_table_leaves_the_blocklist_its_time(self):
        # The domain lookup waits for the lock until its own share of the check's time is
        # used; the blocklist step still has its own and answers.
        urls = [f"http://{self.listed}/domains-locked/{i}" for i in range(8)]
        mark = len(self.server.stderr())
        holder = hold_lock("domains")
        try:
            with concurrent.futures.ThreadPoolExecutor(len(urls)) as pool:
                answers = list(pool.map(check, urls))
            self.assertIsNone(holder.poll(), "the answers waited for the lock to be released")
        finally:
            release_lock()
            holder.wait(30)
        self.assert_blocked_from_the_blocklist(urls, answers)
        lines = self.new_failure_lines(mark)
        self.assertTrue(any(line.startswith(FAILURE + "lookup_domain: timeout: ") for line in lines), lines)
        self.assertFalse([line for line in lines if line.startswith(FAILURE + "check_blocklist: ")], lines)

    def test_a_lookup_whose_connection_is_cut_runs_again(self):
        # The blocklist step's connection ends under its statement (as a pooler ends a
        # client it kept waiting) while the database answers: a fresh connection finds
        # the row rather than the cut reading as a miss.
        url = f"http://{self.listed}/cut"
        holder = hold_lock("blocklist")
        try:
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                answer = pool.submit(check, url)
                self.assertTrue(wait_for(lambda: waiting_on("blocklist") >= 1 or answer.done(), 120))
                # The waiting statement's session first, then the lock's.
                pg.sql("SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                       "WHERE c.relname = 'blocklist' AND NOT l.granted; "
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       f"WHERE application_name = {pg.lit(LOCK_APP)}")
                result = answer.result()
        finally:
            release_lock()
            holder.wait(30)
        self.assert_blocked_from_the_blocklist([url], [result])

    def test_a_broken_table_keeps_the_fallback_answers_and_is_heard(self):
        # (what breaks, how it is undone, the URL checked, what its answer must be,
        #  the start of the failure line)
        known, listed = f"http://{self.known}/b", f"http://{self.listed}/b"
        cases = [
            ("ALTER TABLE traffic_logs RENAME COLUMN reason TO reason_old",
             "ALTER TABLE traffic_logs RENAME COLUMN reason_old TO reason",
             known, check(known), "log_traffic: 42703: column \"reason\" of relation \"traffic_logs\" does not exist"),
            ("ALTER TABLE blocklist RENAME COLUMN category TO category_old",
             "ALTER TABLE blocklist RENAME COLUMN category_old TO category",
             listed, "chain", "check_blocklist: 42703: column \"category\" does not exist"),
            ("ALTER TABLE domains ALTER COLUMN confidence TYPE double precision",
             "ALTER TABLE domains ALTER COLUMN confidence TYPE real",
             known, "chain", "lookup_domain: unexpected result: confidence: type oid 701, expected real"),
        ]
        for breaking, undo, url, expected, line in cases:
            with self.subTest(breaking):
                mark = len(self.server.stderr())
                pg.sql(breaking)
                try:
                    answer = check(url)
                finally:
                    pg.sql(undo)
                if expected == "chain":
                    # A miss in both tables: the chain's answer, as for any unknown domain.
                    self.assertNotIn("decision", answer)
                    self.assertEqual(answer["pipeline"]["final"][0]["decision"], "allow")
                else:
                    self.assertEqual(answer, expected)
                lines = self.new_failure_lines(mark)
                self.assertTrue(any(l.startswith(FAILURE + line) for l in lines), lines)
        self.assertEqual(check(listed)["pipeline"], ["blocklist-db"])


class RowsKeptAtTheEnd(unittest.TestCase):
    """SIGTERM while the rows of answered decisions wait for a locked table: the server
    ends within its shutdown time, and every such row is either written or counted on the
    one line that says how many were not."""
    listed = f"end.{TAG}.test"

    @classmethod
    def setUpClass(cls):
        harness.require_database_and_no_llm(pg.ready())
        pg.sql(f"INSERT INTO blocklist VALUES ({pg.lit(cls.listed)}, 'malware', true)")

    @classmethod
    def tearDownClass(cls):
        release_lock()
        like = pg.lit('%' + cls.listed + '%')
        pg.sql(f"DELETE FROM blocklist WHERE domain LIKE {like}; DELETE FROM traffic_logs WHERE url LIKE {like}")

    def test_rows_kept_at_sigterm_are_written_or_counted(self):
        urls = [f"http://{self.listed}/{i}" for i in range(8)]
        server = harness.Server().start()
        self.addCleanup(server.stop)
        holder = hold_lock("traffic_logs")
        try:
            with concurrent.futures.ThreadPoolExecutor(len(urls)) as pool:
                answers = list(pool.map(check, urls))
            self.assertEqual([a["decision"] for a in answers], ["block"] * len(urls))
            server.proc.send_signal(signal.SIGTERM)
            # Whether the writer gets its rows in before the end depends on the machine's
            # speed; every row is accounted for either way.
            release_lock()
            server.wait_exit()
        finally:
            release_lock()
            holder.wait(30)
        lines = [line for line in server.stderr().splitlines()
                 if line.startswith(FAILURE + "log_traffic: rows not written: ")]
        self.assertLessEqual(len(lines), 1, lines)
        not_written = int(lines[0].split(": ")[-1].split()[0]) if lines else 0
        like = pg.lit(f"%{self.listed}%")
        count = f"SELECT count(*) FROM traffic_logs WHERE url LIKE {like}"
        # Rows still on their way when the process ended are not.
        self.assertTrue(wait_for(lambda: not waiting_on_traffic_logs(), 120))
        self.assertEqual(int(pg.sql(count)[0][0]) + not_written, len(urls))
        self.assertEqual(int(pg.sql(f"SELECT count(DISTINCT url) FROM traffic_logs WHERE url LIKE {like}")[0][0]),
                         int(pg.sql(count)[0][0]))


if __name__ == "__main__":
    harness.main()
