"""What the tests of the pooled group share: they run only in the pooled phase of
scripts/test (BRINDLEWICK_POOLED=1, after scripts/dev-db --pooled) and report themselves
skipped elsewhere; they need the pooler running and the local LLM port free."""
import os
import sys
import unittest

import harness
from filter import pg

SKIPPED = 77  # the tests' SKIP_RETURN_CODE
POOLER_PID = "/var/lib/brindlewick-pooler/pgbouncer.pid"
POOLER_LOG = "/var/lib/brindlewick-pooler/pgbouncer.log"
LLM_PORT = 11434


def pooler_pid():
    """The running pooler's process id, or None."""
    try:
        with open(POOLER_PID) as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def pooler_running():
    return pooler_pid() is not None


def prepare():
    """For setUpClass: the pooler must run, the LLM port must be free, PostgreSQL up."""
    if not pooler_running():
        raise AssertionError("BRINDLEWICK_POOLED is set but the pooler is not running "
                             "(scripts/dev-db --pooled starts it)")
    if harness.port_open(port=LLM_PORT):
        raise unittest.SkipTest("something listens on the local LLM port")
    pg.start()


def main():
    if os.environ.get("BRINDLEWICK_POOLED") != "1":
        print("skipped: runs in the pooled phase of scripts/test (BRINDLEWICK_POOLED=1)")
        sys.exit(SKIPPED)
    harness.main()
