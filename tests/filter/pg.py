"""PostgreSQL access for the black-box tests, through the psql client (no Python
driver needed). Rows come back as lists of strings, NULL as None."""
import os
import subprocess
import time

import harness

ENV = dict(os.environ, PGPASSWORD="quidfernhax9361")
ARGS = ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "localhost", "-p", "5432",
        "-U", "brindlewick", "-d", "brindlewick", "-P", "null=\\N", "-F", "\x1f"]


def sql(statement):
    p = subprocess.run(ARGS + ["-c", statement], env=ENV, capture_output=True, timeout=60)
    if p.returncode != 0:
        raise RuntimeError(f"psql failed: {p.stderr.decode()}\n{statement}")
    rows = []
    for line in p.stdout.decode().splitlines():
        if line == "":
            continue
        rows.append([None if c == "\\N" else c for c in line.split("\x1f")])
    return rows


def lit(text):
    """A SQL text literal (the tests' own values; nothing from the server)."""
    return "'" + text.replace("'", "''") + "'"


def ready():
    """PostgreSQL itself accepts connections (asked on its Unix socket: in the pooled
    set-up the pooler answers on 127.0.0.1:5432 whether or not PostgreSQL is up)."""
    return subprocess.run(["pg_isready", "-q", "-h", "/var/run/postgresql", "-p", "5432"]).returncode == 0


def wait_ready(timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ready():
            return True
        time.sleep(0.2)
    return False


def _cluster(action):
    cmd = ["pg_ctlcluster", "--skip-systemctl-redirect", "15", "main", action]
    if action == "stop":
        cmd += ["-m", "fast"]
    if os.geteuid() != 0:
        cmd = ["sudo", "-n"] + cmd
    subprocess.run(cmd, check=True, capture_output=True, timeout=60)


def stop():
    _cluster("stop")


def start():
    if not ready():
        _cluster("start")
    if not wait_ready():
        raise RuntimeError("PostgreSQL did not come back")


class DatabaseServerTestCase(harness.ServerTestCase):
    """A server test that needs PostgreSQL up and nothing on the local LLM port, so that
    the classifier chain's answers are its own; the class is skipped otherwise."""

    @classmethod
    def setUpClass(cls):
        harness.require_database_and_no_llm(ready())
        super().setUpClass()


BUSY = "The server is busy; try again shortly"
DB_FAILURE = "brindlewick: failure: database step "


def assert_listed_checks_block_or_busy(test, domain, urls, answers, stderr):
    """Each answer to a check of a blocklisted domain's URL blocks from the blocklist with
    exactly its one row, or is busy with none; another decision only where a database
    failure line (in `stderr`, the server's lines of the burst) says a step failed."""
    rows = {}
    for url, decision in sql(f"SELECT url, decision FROM traffic_logs WHERE domain = {lit(domain)}"):
        rows.setdefault(url, []).append(decision)
    failures = [line for line in stderr.splitlines() if line.startswith(DB_FAILURE)]
    for url, a in zip(urls, answers):
        with test.subTest(url=url):
            if a.status == 503:
                test.assertEqual(a.text, BUSY)
                test.assertNotIn(url, rows, "a check answered busy left a row")
                continue
            test.assertEqual(a.status, 200, a.text)
            answer = a.json()
            if (answer.get("decision"), answer.get("pipeline")) != ("block", ["blocklist-db"]):
                test.assertTrue(failures, f"fell through with no failure line: {answer}")
                continue
            test.assertEqual(rows.get(url), ["block"])
