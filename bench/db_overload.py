#!/usr/bin/env python3
"""URL checks past what the database set-up carries (see db_overload.sh).

  db_overload.py <tag> <clients> <seconds> [<stderr file> <stop after s> <stop for s>]

STATS_CLIENTS=<n> in the environment adds n clients that loop GET /api/v1/stats beside the
checks (other callers of the database) and reports their answers too.

Runs a fake local LLM on 127.0.0.1:11434 that answers at once, then <clients> clients
that each send URL checks one after another for <seconds>, rotating through four kinds
of domain (made by db_overload.sh): known with an "allow" policy, known with a "block"
policy, blocklisted, unknown. Every check has a URL of its own and each client a
device_id of its own. With the last three arguments PostgreSQL is stopped <stop after s>
into the run for <stop for s>, and the server's standard error is sampled meanwhile.

Prints the answers by status, the median and 90th percentile time to an answer, the
answers without their traffic_logs row (or with a row of another decision), blocklisted
and block-policy domains answered "allow", and the hit counts stored against the
answers from the domains table. Every loop is bounded in count and time."""
import asyncio
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import time

import server_probe

HOST, PORT, LLM_PORT = "127.0.0.1", 8090, 11434
KNOWN = 200  # per kind, as db_overload.sh loads them
ENV = dict(os.environ, PGPASSWORD="quidfernhax9361", PGSSLMODE="disable", PGGSSENCMODE="disable")
PSQL = ["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", "localhost", "-p", "5432",
        "-U", "brindlewick", "-d", "brindlewick", "-F", "\x1f"]
FAILURE_LINE = re.compile(r"^brindlewick: failure: ")
DRIVER_LINE = re.compile(r"^\[db\] Connection error: ")


def sql(statement):
    out = subprocess.run(PSQL + ["-c", statement], env=ENV, capture_output=True, check=True, timeout=120)
    return [line.split("\x1f") for line in out.stdout.decode().splitlines() if line]


async def fake_llm(reader, writer):
    try:
        await server_probe.read_message(reader)
        body = json.dumps({"response": json.dumps({"category": "news", "confidence": 0.7})}).encode()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n%s" % (len(body), body))
        await writer.drain()
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def check(url, device, limit=120):
    """(status, answer or text, seconds) of one URL check on a fresh connection."""
    body = json.dumps({"url": url, "device_id": device}).encode()
    request = (f"POST /api/v1/filter/check HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    start = time.monotonic()
    try:
        status, payload = await server_probe.exchange(HOST, PORT, request, limit)
        status = int(status)
        answer = json.loads(payload) if status == 200 else payload.decode(errors="replace")
        return status, answer, time.monotonic() - start
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as e:
        return type(e).__name__, None, time.monotonic() - start


def url_of(tag, client, n):
    kind = ("allowed", "blocked", "listed", "unknown")[(client + n) % 4]
    i = (client * 7 + n * 13) % KNOWN
    domain = f"u{client}-{n}.{tag}.example.org" if kind == "unknown" else f"{kind}{i}.{tag}.test"
    return kind, f"http://{domain}/{client}-{n}"


async def client(tag, c, until, results):
    n = 0
    while time.monotonic() < until:
        kind, url = url_of(tag, c, n)
        status, answer, secs = await check(url, f"dev-{tag}-{c}")
        results.append((kind, url, status, answer, secs))
        n += 1


async def stats_client(until, results):
    request = b"GET /api/v1/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    while time.monotonic() < until:
        try:
            status, _ = await server_probe.exchange(HOST, PORT, request, 120)
            results.append(int(status))
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as e:
            results.append(type(e).__name__)


async def sample_stderr(path, until, samples):
    while time.monotonic() < until:
        try:
            with open(path, "rb") as f:
                samples.append((time.monotonic(), f.read().count(b"\n")))
        except OSError:
            pass
        await asyncio.sleep(0.25)


def cluster(action):
    cmd = ["pg_ctlcluster", "--skip-systemctl-redirect", "15", "main", action] + (["-m", "fast"] if action == "stop" else [])
    subprocess.run(cmd, check=True, capture_output=True, timeout=60)


async def outage(after, length):
    await asyncio.sleep(after)
    await asyncio.to_thread(cluster, "stop")
    await asyncio.sleep(length)
    await asyncio.to_thread(cluster, "start")


def decision_of(answer):
    if "decision" in answer:
        return answer["decision"]
    return answer["pipeline"]["final"][0]["decision"]


async def main():
    tag, clients, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    stderr_file = sys.argv[4] if len(sys.argv) > 4 else None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    llm = await asyncio.start_server(fake_llm, "127.0.0.1", LLM_PORT, backlog=4096)
    results, samples = [], []
    until = time.monotonic() + seconds
    extra = []
    stats_results = []
    extra += [stats_client(until, stats_results) for _ in range(int(os.environ.get("STATS_CLIENTS", "0")))]
    if stderr_file:
        extra = [sample_stderr(stderr_file, until + 15, samples), outage(float(sys.argv[5]), float(sys.argv[6]))]
    await asyncio.gather(*(client(tag, c, until, results) for c in range(clients)), *extra)
    llm.close()

    statuses = {}
    for _, _, status, _, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    secs = sorted(s for _, _, _, _, s in results)
    answered = [r for r in results if r[2] == 200]
    print(f"checks {len(results)} by status {statuses}; time to answer median {statistics.median(secs):.2f} s, "
          f"90% {secs[int(len(secs) * 0.9)]:.2f} s")
    if stats_results:
        by_status = {}
        for status in stats_results:
            by_status[status] = by_status.get(status, 0) + 1
        print(f"  statistics beside them: {len(stats_results)} by status {by_status}")
    busy_texts = {r[3] for r in results if r[2] == 503}
    if busy_texts:
        print(f"  503 texts: {sorted(busy_texts)}")

    rows = {}
    for url, decision, count in sql(f"SELECT url, decision, count(*) FROM traffic_logs "
                                    f"WHERE domain LIKE '%.{tag}.%' GROUP BY url, decision"):
        rows.setdefault(url, []).extend([decision] * int(count))
    unlogged = sum(1 for _, url, _, a, _ in answered if rows.get(url) != [decision_of(a)])
    refused_logged = sum(1 for _, url, status, _, _ in results if status != 200 and url in rows)
    print(f"  answers without exactly one row of their decision: {unlogged} of {len(answered)}; "
          f"rows {sum(len(v) for v in rows.values())}; rows of checks not answered 200: {refused_logged}")
    for kind in ("blocked", "listed"):
        of_kind = [a for k, _, _, a, _ in answered if k == kind]
        allowed = sum(1 for a in of_kind if decision_of(a) == "allow")
        print(f"  {kind}: {allowed} of {len(of_kind)} answered allow")
    from_table = sum(1 for _, _, _, a, _ in answered if a.get("pipeline") == ["domain-db-lookup"])
    hits = sql(f"SELECT coalesce(sum(hit_count), 0) FROM domains WHERE domain LIKE '%.{tag}.test'")[0][0]
    print(f"  hit counts stored {hits}, answers from the domains table {from_table}")

    if stderr_file:
        with open(stderr_file, "rb") as f:
            text = f.read().decode(errors="replace")
        lines = text.splitlines()
        other = [l for l in lines if not FAILURE_LINE.match(l) and not DRIVER_LINE.match(l)]
        worst = 0
        for i, (t, n) in enumerate(samples):
            later = [m for u, m in samples[i:] if u <= t + 10]
            worst = max(worst, later[-1] - (samples[i - 1][1] if i else 0))
        print(f"  standard error: {len(lines)} lines, {len(text.encode())} bytes; most lines in a 10 s window "
              f"(sampled every 0.25 s) {worst}; lines of another form {len(other)}")
        for line in other[:3]:
            print(f"    {line[:160]}")


if __name__ == "__main__":
    asyncio.run(main())
