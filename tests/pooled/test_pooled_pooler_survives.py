"""The connection pooler outlives what the server does to it, and comes back by itself.

- Statement time-outs: URL checks whose first statement waits on a locked table past the
  step limit are cancelled through the pooler; the server is then stopped (SIGTERM) while
  those cancels are on their way. The pooler must keep running (the same process, not a
  restarted one), and a check on the next server has its row. To hold the cancels on their
  way for as long as the test needs, PostgreSQL's postmaster (which takes each cancel
  request) is paused (SIGSTOP) from just before the time-outs until the server has been
  told to stop; the statements and the lock live in backends, which keep running.
- A pooler killed outright (SIGKILL) is started again by its supervisor
  (scripts/dev-db --pooled).

Runs only in the pooled phase of scripts/test (BRINDLEWICK_POOLED=1); elsewhere it
reports itself skipped. Pauses the shared local cluster's postmaster for a few seconds,
so it runs under the "postgres" resource lock; the postmaster is resumed in every case."""
import concurrent.futures
import json
import os
import signal
import subprocess
import time
import unittest

import harness
from filter import pg
from pooled import phase

TAG = f"bbps{os.getpid()}"
ROUNDS = 3
CHECKS = 4  # at once, each cut by the step limit
LIMIT = 120  # seconds: the generous limit of every wait for a condition
CANCELLED = "timeout: no answer within the time limit; statement cancelled"
SENT_TO_SERVER = "started sending cancel request"


def wait_for(predicate, timeout=LIMIT, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def as_root(*cmd):
    if os.geteuid() != 0:
        cmd = ("sudo", "-n") + cmd
    return subprocess.run(cmd, capture_output=True, timeout=60)


def pooler_log_count(text):
    r = as_root("cat", phase.POOLER_LOG)
    return r.stdout.decode("utf-8", "replace").count(text)


def postmaster_pid():
    r = as_root("pg_lsclusters", "-h")
    for line in r.stdout.decode().splitlines():
        f = line.split()
        if f[:2] == ["15", "main"]:
            data = f[5]
            pid = as_root("head", "-n", "1", os.path.join(data, "postmaster.pid")).stdout.decode().strip()
            return int(pid)
    raise AssertionError("no PostgreSQL 15 main cluster")


def signal_process(pid, sig):
    r = as_root("kill", f"-{sig.name[3:]}", str(pid))
    assert r.returncode == 0, r.stderr


def check(url):
    return harness.post("/api/v1/filter/check", json.dumps({"url": url}), timeout=120)


class TableLock:
    """`LOCK TABLE domains` held in a transaction through the pooler until released."""

    def __init__(self):
        self.proc = subprocess.Popen(pg.ARGS, env=pg.ENV, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.proc.stdin.write("BEGIN; LOCK TABLE domains; SELECT 'locked';\n")
        self.proc.stdin.flush()
        # Printed once the lock is held (psql ends at once on an error: nothing printed).
        self.held = self.proc.stdout.readline().strip() == "locked"

    def release(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("COMMIT;\n")
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def database_answers():
    """A statement through the pooler succeeds (after a pause it may fail its first logins
    for a moment, until its next login retry)."""
    try:
        return pg.sql("SELECT 1") == [["1"]]
    except (RuntimeError, subprocess.TimeoutExpired):
        return False


def waiting_on_the_lock():
    rows = pg.sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                  "AND query LIKE '%FROM domains%'")
    return int(rows[0][0])


class PoolerSurvives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        phase.prepare()

    @classmethod
    def tearDownClass(cls):
        try:  # never leave the postmaster paused, whatever happened
            signal_process(postmaster_pid(), signal.SIGCONT)
        except (AssertionError, ValueError, OSError):
            pass
        pg.start()
        like = pg.lit(f"%{TAG}%")
        pg.sql(f"DELETE FROM traffic_logs WHERE url LIKE {like}; DELETE FROM cruncher_queue WHERE domain LIKE {like}")

    def check_has_its_row(self, server_note):
        self.assertTrue(wait_for(database_answers), "the database never answered through the pooler")
        url = f"http://next.{TAG}.example.org/{server_note}"
        r = check(url)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(wait_for(lambda: pg.sql(f"SELECT count(*) FROM traffic_logs WHERE url = {pg.lit(url)}")
                                  == [["1"]]), True, url)

    def time_outs_then_stop(self, server, rnd):
        """CHECKS checks cut by the step limit; the server stopped while their cancels are
        on their way to PostgreSQL."""
        postmaster = postmaster_pid()
        sent_before = pooler_log_count(SENT_TO_SERVER)
        lock = TableLock()
        paused = False
        try:
            self.assertTrue(lock.held, "the table lock was not taken")
            with concurrent.futures.ThreadPoolExecutor(max_workers=CHECKS) as pool:
                answers = [pool.submit(check, f"http://r{rnd}-{i}.{TAG}.example.org/") for i in range(CHECKS)]
                self.assertTrue(wait_for(lambda: waiting_on_the_lock() >= CHECKS), "the checks never waited")
                signal_process(postmaster, signal.SIGSTOP)
                paused = True
                self.assertTrue(wait_for(lambda: server.stderr().count(CANCELLED) >= CHECKS),
                                server.stderr()[-2000:])
                # The pooler has passed a cancel on and waits for PostgreSQL to take it.
                # (Not necessarily all: with PostgreSQL paused, a cancel that finds the
                # pooler's connects busy is dropped by the pooler after its query wait.)
                self.assertTrue(wait_for(lambda: pooler_log_count(SENT_TO_SERVER) > sent_before))
                statuses = [a.result().status for a in answers]
            server.proc.send_signal(signal.SIGTERM)
            # A server that does not wait for its cancels is gone at once; one that waits
            # is still there, and goes once PostgreSQL takes them.
            wait_for(lambda: not server.alive(), timeout=2)
        finally:
            if paused:
                signal_process(postmaster, signal.SIGCONT)
            lock.release()
        server.stop()
        return statuses

    def test_time_outs_and_a_stop_leave_the_pooler_running(self):
        pid = phase.pooler_pid()
        self.assertIsNotNone(pid)
        for rnd in range(ROUNDS):
            server = harness.Server().start()
            try:
                statuses = self.time_outs_then_stop(server, rnd)
            finally:
                server.stop()
            # Each check took its fallback once its step was cut: answered, not lost.
            self.assertEqual(statuses, [200] * CHECKS)
            with harness.Server():
                self.check_has_its_row(f"round{rnd}")
            self.assertEqual(phase.pooler_pid(), pid, f"the pooler exited in round {rnd}")

    def test_a_killed_pooler_is_running_again(self):
        pid = phase.pooler_pid()
        self.assertIsNotNone(pid)
        signal_process(pid, signal.SIGKILL)
        back = wait_for(lambda: (p := phase.pooler_pid()) not in (None, pid) and p)
        self.assertTrue(back, "the pooler was not started again")
        self.assertTrue(wait_for(lambda: harness.port_open(port=5432)))
        with harness.Server():
            self.check_has_its_row("after-kill")


if __name__ == "__main__":
    phase.main()
