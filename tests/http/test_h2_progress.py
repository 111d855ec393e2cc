"""HTTP/2 clients that hold the server's memory while keeping their connection busy with
control frames: streams opened and never sent, bodies that stop after a part, answers
whose windows stay closed, static files to streams that never read. Only payload counts
as progress, judged per stream: a PING keeps nothing alive. The limits are two seconds
here (test-only setting)."""
import json
import os
import shutil
import time

import harness
from h2_client import H2Client

LOOKUP = "/api/v1/blocklist/lookup"
KEYWORD = "/api/v1/classify/keyword"
BODY_LIMIT = 2 * 1024 * 1024       # one JSON request body
CONNECTION_BUDGET = 8 * 1024 * 1024  # request body bytes one connection may buffer
STATIC = "/opt/pellorix/brindlewick-app/static"
FIXTURE = os.path.join(STATIC, "__h2_progress")
FILE_SIZE = 10 * 1024 * 1024
MIB = 1024 * 1024
WAIT = 60  # generous: each limit here is two seconds


def keyword_rows(n, tag):
    return json.dumps([{"request_id": f"{tag}{i}", "url": f"http://site{i % 97}.example.com/casino/{i}",
                       "device_id": "d"} for i in range(n)]).encode()


class Trickle:
    """A request body sent a little at a time, well above the minimum rate, with a PING
    after each piece: the stream that keeps its connection from going idle meanwhile.
    Called as often as one likes; sends every 0.1 s."""

    def __init__(self, client):
        self.client = client
        self.sid = client.request(LOOKUP, b"[", end=False)
        self.next = 0

    def __call__(self):
        if time.monotonic() < self.next:
            return
        self.next = time.monotonic() + 0.1
        self.client.send_data(self.sid, b" " * 1024, end=False)
        self.client.ping(wait=False)

    def finish(self):
        self.client.send_data(self.sid, b"]", end=True)
        return self.client.answer(self.sid)


class Http2ProgressTest(harness.ServerTestCase):
    server_env = {"BRINDLEWICK_TEST_TIMEOUTS": "2000"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()  # the port lock first: no other test's server sees the fixture
        os.makedirs(FIXTURE, exist_ok=True)
        with open(os.path.join(FIXTURE, "big.bin"), "wb") as f:
            f.write(os.urandom(FILE_SIZE))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(FIXTURE, ignore_errors=True)
        super().tearDownClass()

    def test_streams_that_stop_sending_are_reset_and_release_their_bodies(self):
        # Three bodies just under the request limit, stopped before their end, hold most of
        # the connection's body budget: one more such body fits only once they are gone.
        part = BODY_LIMIT - 1024
        self.assertGreater(4 * part, CONNECTION_BUDGET - 64 * 1024)
        with H2Client() as c:
            keeper = Trickle(c)
            stopped = {
                "opened, never sent": [c.request(LOOKUP, end=False, length=100)],
                "a body that stops": [c.request(LOOKUP, b"[" + b" " * (part - 1), end=False, length=BODY_LIMIT,
                                                meanwhile=keeper) for _ in range(3)],
            }
            every = [sid for sids in stopped.values() for sid in sids]
            c.wait(lambda: set(every) <= c.reset_by_server, WAIT, "streams still open", meanwhile=keeper)
            for name, sids in stopped.items():
                with self.subTest(name):
                    self.assertFalse(set(sids) & set(c.status), "a stopped stream was answered")
            self.assertNotIn(keeper.sid, c.reset_by_server | c.ended, "a stream sending steadily was reset")

            fresh = c.request(LOOKUP, end=False)
            c.send_data(fresh, b" " * (part - 2) + b"[]", end=True, meanwhile=keeper)
            c.wait(lambda: fresh in c.ended, WAIT, "no answer to the fresh request", meanwhile=keeper)
            self.assertEqual((c.status[fresh], c.body.get(fresh, b"")), (200, b"[]"))
            self.assertEqual(keeper.finish(), (200, b"[]"))

    def test_answers_held_back_by_the_client_are_given_up(self):
        # Answers of a few hundred KiB each, more than the connection window lets through.
        cases = {
            "stream windows closed": dict(window=0),
            "connection window left at 64 KiB": dict(connection_window=65535),
        }
        for name, windows in cases.items():
            with self.subTest(name), H2Client(**windows) as c:
                held = [c.request(KEYWORD, keyword_rows(2000, f"held{i}-")) for i in range(4)]
                # Each stream is reset, or the whole connection ends when none moves for the
                # stall limit (which the streams answered later may reach first).
                c.wait(lambda: set(held) <= c.reset_by_server or c.closed, WAIT, "answers still held",
                       meanwhile=lambda: c.ping(wait=False))
                self.assertFalse(set(held) & c.ended, "an answer went through its closed window")

        # Meanwhile and after, a client that reads gets its large answer.
        with H2Client() as c:
            sid = c.request(KEYWORD, keyword_rows(2000, "fresh"))
            status, body = c.answer(sid)
            self.assertEqual((status, len(json.loads(body))), (200, 2000))

    def test_static_file_to_streams_that_never_read_costs_no_copy(self):
        pid = self.server.proc.pid
        harness.peak_from_here(pid)
        start = harness.process_memory(pid, "VmRSS")
        with H2Client(window=0) as c:
            streams = [c.request("/static/__h2_progress/big.bin", method="GET") for _ in range(100)]
            c.wait(lambda: set(streams) <= c.reset_by_server or c.closed, WAIT, "file answers still held",
                   meanwhile=lambda: c.ping(wait=False))
            self.assertFalse(set(streams) & c.ended, "an answer went through its closed window")
        # Read whole for each stream, they would take about 1,000 MiB.
        self.assertLess(harness.process_memory(pid, "VmHWM") - start, 200 * MIB)

        with H2Client() as c:
            sid = c.request("/static/__h2_progress/big.bin", method="GET")
            status, body = c.answer(sid)
            with open(os.path.join(FIXTURE, "big.bin"), "rb") as f:
                self.assertEqual((status, body), (200, f.read()))


if __name__ == "__main__":
    harness.main()
