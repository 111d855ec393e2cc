#!/usr/bin/env python3
"""A slow local LLM against the server on loopback (see slow_llm_bench.sh).

  slow_llm.py <known domain> <tag> <checks> <llm delay s> <rows clients> <rows> <rows delay s>

Runs a fake local LLM on 127.0.0.1:11434 that answers each call after a delay, then:

1. <checks> concurrent URL checks of unknown domains (every one needs the LLM, which
   answers after <llm delay s>); while they are held, the time to a whole answer of a
   known-domain check, GET /api/v1/stats and GET / (five of each, one after another).
   Then every client goes, and the calls that reach the LLM afterwards are counted.
2. <rows clients> connections that each post <rows> rows to /api/v1/classify/llm and
   close after 1 s (the LLM answering after <rows delay s>); the known-domain check
   meanwhile, and the calls that reach the LLM after the clients went.

Every loop is bounded in count and time; the script ends by itself."""
import asyncio
import json
import resource
import statistics
import sys
import time

import server_probe

HOST, PORT, LLM_PORT = "127.0.0.1", 8090, 11434


class FakeLlm:
    def __init__(self, delay):
        self.delay = delay
        self.calls = []  # arrival times
        self.open = 0

    async def handle(self, reader, writer):
        self.open += 1
        try:
            await server_probe.read_message(reader)
            self.calls.append(time.monotonic())
            # Answers after the delay, unless the caller hangs up first.
            try:
                await asyncio.wait_for(reader.read(1), self.delay)
                return  # the caller went away
            except asyncio.TimeoutError:
                pass
            body = json.dumps({"response": json.dumps({"category": "news", "confidence": 0.7})}).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(body), body))
            await writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.CancelledError):
            pass  # cancelled: the run is over
        finally:
            self.open -= 1
            writer.close()


def post(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()


async def timed(request, limit=300):
    """Seconds to a whole answer on a fresh connection, and its status."""
    start = time.monotonic()
    try:
        status, _ = await server_probe.exchange(HOST, PORT, request, limit)
        return time.monotonic() - start, status
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
        return time.monotonic() - start, type(e).__name__


async def probe(name, request, times=5):
    results = []
    for _ in range(times):
        results.append(await timed(request))
        if results[-1][0] > 10:
            break  # one slow answer says enough
    secs = [s for s, _ in results]
    statuses = sorted({st for _, st in results})
    print(f"  {name:<22} median {statistics.median(secs):7.3f} s  worst {max(secs):7.3f} s  status {','.join(statuses)}")


async def hold(request, n):
    """Opens n connections that each send `request`; returns them and how many failed."""
    conns, failed = [], 0
    for i in range(n):
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
            writer.write(request(i))
            conns.append((reader, writer))
        except OSError:
            failed += 1
        if i % 100 == 99:
            await asyncio.sleep(0)
    return conns, failed


async def answered(conns):
    """Counts the held connections whose answer has come, by status."""
    statuses = {}
    for reader, _ in conns:
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 0.001)
            status = head.split(b" ", 2)[1].decode()
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, OSError, asyncio.LimitOverrunError):
            status = "pending"
        statuses[status] = statuses.get(status, 0) + 1
    return statuses


async def after_clients_go(llm, conns, wait):
    for _, writer in conns:
        writer.close()
    gone = time.monotonic()
    in_flight = llm.open
    await asyncio.sleep(wait)
    later = sum(1 for t in llm.calls if t > gone)
    print(f"  calls in flight when the clients went: {in_flight}; calls that reached the LLM in the "
          f"{wait} s after: {later}; connections still open at the LLM then: {llm.open}")


async def main():
    known, tag, checks, delay, rows_clients, rows, rows_delay = sys.argv[1:8]
    checks, rows_clients, rows = int(checks), int(rows_clients), int(rows)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    known_check = post("/api/v1/filter/check", json.dumps({"url": f"http://{known}/"}).encode())

    llm = FakeLlm(float(delay))
    server = await asyncio.start_server(llm.handle, "127.0.0.1", LLM_PORT, backlog=4096)

    print(f"1. {checks} concurrent URL checks of unknown domains, the LLM answering after {delay} s")
    await probe("alone: known domain", known_check)
    conns, failed = await hold(
        lambda i: post("/api/v1/filter/check", json.dumps({"url": f"http://u{i}.{tag}.test/p"}).encode()), checks)
    await asyncio.sleep(2)
    print(f"  held {len(conns)} checks ({failed} connections refused); LLM calls so far {len(llm.calls)}")
    await probe("known-domain check", known_check)
    await probe("GET /api/v1/stats", get("/api/v1/stats"))
    await probe("GET /", get("/"))
    print(f"  answers of the held checks so far: {await answered(conns)}")
    await after_clients_go(llm, conns, 10)

    llm.delay = float(rows_delay)
    print(f"2. {rows_clients} clients posting {rows} rows each to /api/v1/classify/llm, closing after 1 s "
          f"(the LLM answering after {rows_delay} s)")
    before = len(llm.calls)
    body = json.dumps([{"request_id": f"r{i}", "url": f"http://r{i}.example/", "tier": "ml", "timestamp_ns": i}
                       for i in range(rows)]).encode()
    conns, failed = await hold(lambda i: post("/api/v1/classify/llm", body), rows_clients)
    checking = asyncio.create_task(probe("known-domain check", known_check, times=3))
    await asyncio.sleep(1)
    await after_clients_go(llm, conns, 10)
    await checking
    print(f"  LLM calls in phase 2: {len(llm.calls) - before}")
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
