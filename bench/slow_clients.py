#!/usr/bin/env python3
"""Holds slow and idle clients against the server on loopback and measures fresh ones.

  slow_clients.py <slowloris> <idle> <hold seconds> <ready file>

Opens <slowloris> connections that send a request head one byte every 5 s and <idle>
connections that send nothing, writes <ready file> once they are open, then, for the rest
of <hold seconds>, makes a fresh connection with one request every 50 ms and prints the
worst and the 99th-percentile time to a whole answer. Every loop is bounded."""
import resource
import socket
import sys
import time

HOST, PORT = "127.0.0.1", 8090
REQUEST = (b"POST /api/v1/classify/keyword HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           b"Content-Length: 2\r\nConnection: close\r\n\r\n[]")


def fresh_request():
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, PORT), timeout=10) as s:
            s.sendall(REQUEST)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        ok = data.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return time.monotonic() - start, ok


def main():
    slow_n, idle_n, hold, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    end = time.monotonic() + hold
    slow, idle, refused = [], [], 0
    for i in range(slow_n + idle_n):
        try:
            s = socket.create_connection((HOST, PORT), timeout=10)
            s.setblocking(False)
        except OSError:
            refused += 1
            continue
        if i < slow_n:
            s.send(b"G")
            slow.append(s)
        else:
            idle.append(s)
    open(ready, "w").close()
    head = b"ET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 10000
    pos, next_drip = 0, time.monotonic() + 5
    latencies, failures = [], 0
    while time.monotonic() < end:
        if time.monotonic() >= next_drip:
            for s in slow:
                try:
                    s.send(head[pos:pos + 1])
                except OSError:
                    pass
            pos, next_drip = pos + 1, next_drip + 5
        took, ok = fresh_request()
        latencies.append(took)
        failures += not ok
        time.sleep(0.05)
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99)] if latencies else 0
    print(f"held: {len(slow)} slowloris + {len(idle)} idle ({refused} could not connect)")
    print(f"fresh clients: {len(latencies)} requests, {failures} failed, "
          f"worst {max(latencies, default=0) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms")
    for s in slow + idle:
        s.close()


if __name__ == "__main__":
    main()
