"""Start-up: the three lines on standard output and the exit status when the port is taken."""
import socket
import sys
import unittest

import harness

LINES = [
    "Brindlewick running on http://0.0.0.0:8090",
    "Dashboard: http://localhost:8090/",
    "API: http://localhost:8090/api/v1/",
]


class StartupTest(unittest.TestCase):
    def test_lines_reach_a_pipe_before_any_request_and_survive_sigterm(self):
        s = harness.Server().start()
        try:
            self.assertEqual(s.stdout().splitlines(), LINES)
        finally:
            s.stop()
        self.assertEqual(s.stdout().splitlines(), LINES)
        self.assertEqual(s.stderr(), "")

    def test_port_taken_exits_101_after_the_lines(self):
        s = harness.Server()
        s._lock_port()
        while harness.port_open():
            harness.time.sleep(0.2)
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", harness.PORT))
        holder.listen(1)
        try:
            s.proc = harness.subprocess.Popen([harness.binary()], stdout=s.out, stderr=s.err, env=s.env)
            code = s.wait_exit()
        finally:
            holder.close()
            s._unlock_port()
        self.assertEqual(code, 101)
        self.assertEqual(s.stdout().splitlines(), LINES)
        self.assertIn("Address already in use", s.stderr())


if __name__ == "__main__":
    harness.main()
