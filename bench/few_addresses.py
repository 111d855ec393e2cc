"""Connections from a few addresses against an honest one: attacker processes, one per
loopback address, open as many idle h2c connections as the server takes (each sends one
small request every 20 s and reopens when closed) while 127.0.0.1 asks for
/api/v1/health twice a second and posts a small keyword request once a second.

Usage: few_addresses.py <server pid> [attackers, default 9] [seconds, default 90]
Attackers use 127.0.0.2 and up and get `seconds` / 4 to fill the server first, the first
of them alone for half that time; every process stops by itself. Prints the connections held per address, the honest client's
answers, when the keyword request first got 200, and the peak RSS of both sides."""
import collections
import json
import multiprocessing
import os
import random
import resource
import selectors
import socket
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", d) for d in ("", "http")]
import server_probe  # noqa: E402

PORT = 8090
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"
# GET /api/v1/health: :method GET and :scheme http indexed, :path and :authority literal.
HEALTH_BLOCK = b"\x82\x86\x04\x0e/api/v1/health\x01\x01x"
CONNECTS_PER_TICK = 64
TICK = 0.02
ASK_EVERY = 20.0


def headers_frame(stream):
    return len(HEALTH_BLOCK).to_bytes(3, "big") + b"\x01\x05" + stream.to_bytes(4, "big") + HEALTH_BLOCK


def attacker(address, start, until, ceiling):
    """Holds up to `ceiling` h2c connections from `address` from `start` until `until`."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (ceiling + 64, ceiling + 64))
    time.sleep(max(0.0, start - time.time()))
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [next stream id, when to ask next, settings acked]
    while time.time() < until:
        for _ in range(min(CONNECTS_PER_TICK, ceiling - len(conns))):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.bind((address, 0))
                s.connect_ex(("127.0.0.1", PORT))
            except OSError:
                s.close()
                break
            conns[s] = [1, time.time() + random.uniform(0, ASK_EVERY), False]
            sel.register(s, selectors.EVENT_WRITE)
        now = time.time()
        for key, events in sel.select(TICK):
            s = key.fileobj
            state = conns[s]
            try:
                if events & selectors.EVENT_WRITE and key.events == selectors.EVENT_WRITE:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        raise OSError
                    s.send(PREFACE + SETTINGS)
                    sel.modify(s, selectors.EVENT_READ)
                elif events & selectors.EVENT_READ:
                    if not s.recv(65536):
                        raise OSError
                    if not state[2]:
                        s.send(SETTINGS_ACK)
                        state[2] = True
            except OSError:
                sel.unregister(s)
                s.close()
                del conns[s]
        for s, state in list(conns.items()):
            if state[2] and state[1] <= now:
                try:
                    s.send(headers_frame(state[0]))
                except OSError:
                    pass
                state[0] += 2
                state[1] = now + ASK_EVERY
    for s in conns:
        s.close()


def held_per_address(pid):
    """Connections the server holds (not those still in its listen queue), per client
    address: its socket descriptors matched with the IPv4 TCP table."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    counts = collections.Counter()
    with open(f"/proc/{pid}/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            # Established; the table may list a socket twice while it changes.
            if fields[9] in inodes and fields[3] == "01":
                inodes.discard(fields[9])
                remote = bytes.fromhex(fields[2].split(":")[0])[::-1]
                counts[".".join(str(b) for b in remote)] += 1
    return dict(sorted(counts.items(), key=lambda kv: -kv[1]))


HEALTH = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
KEYWORD_BODY = json.dumps([{"request_id": "r1", "url": "http://casino.example.com/poker", "device_id": "d"}]).encode()


def ask(request, limit=5.0):
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=limit, source_address=("127.0.0.1", 0)) as s:
            s.sendall(request)
            got = b""
            while chunk := s.recv(65536):
                got += chunk
    except OSError as e:
        return type(e).__name__
    if not got:
        return "closed"
    return got.split(b" ", 2)[1].decode()


def main():
    pid = int(sys.argv[1])
    attackers = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 90.0
    fill = seconds / 4
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    start = time.time()
    until = start + fill + seconds
    procs = [multiprocessing.Process(target=attacker, args=(f"127.0.0.{2 + i}", start + (fill / 2 if i else 0), until, 9000))
             for i in range(attackers)]
    for p in procs:
        p.start()
    time.sleep(fill)
    print(f"after {fill:.0f} s of filling: {held_per_address(pid)}", flush=True)
    health = collections.Counter()
    waits = []
    keyword = collections.Counter()
    first_keyword = None
    begun = time.time()
    next_keyword = begun
    middle_seen = False
    while time.time() < until:
        asked = time.time()
        health[ask(HEALTH)] += 1
        waits.append(time.time() - asked)
        if time.time() >= next_keyword:
            status = ask(b"POST /api/v1/classify/keyword HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(KEYWORD_BODY) + KEYWORD_BODY)
            keyword[status] += 1
            if status == "200" and first_keyword is None:
                first_keyword = time.time() - begun
            next_keyword += 1.0
        if not middle_seen and time.time() - begun > seconds / 2:
            middle_seen = True
            print(f"half way: {held_per_address(pid)}", flush=True)
        time.sleep(0.5)
    for p in procs:
        p.join(30)
    client_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    print(f"health from 127.0.0.1: {dict(health)} ({100.0 * health['200'] / max(1, sum(health.values())):.1f}% 200)")
    waits.sort()
    if waits:
        print(f"health answer times: median {waits[len(waits) // 2]:.2f} s, slowest {waits[-1]:.2f} s")
    print(f"keyword from 127.0.0.1: {dict(keyword)}; first 200 after "
          + (f"{first_keyword:.1f} s" if first_keyword is not None else "never"))
    print(f"server peak RSS {server_probe.status_field(pid, 'VmHWM') / 2**20:.0f} MiB, now "
          f"{server_probe.status_field(pid, 'VmRSS') / 2**20:.0f} MiB; largest attacker process peak "
          f"{client_peak / 2**20:.0f} MiB; all done in {time.time() - start:.0f} s")
    time.sleep(2)
    print(f"after the attackers left: {held_per_address(pid)}; health {ask(HEALTH)}")


if __name__ == "__main__":
    main()
