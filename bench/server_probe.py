"""What the benchmarks ask of a running server: a field of /proc/<pid>/status, and
whether /api/v1/health answers."""

import asyncio
import http.client


def status_field(pid, name):
    """A /proc/<pid>/status field given in kB, in bytes (0 when missing)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return 0


def health(port, timeout=10):
    """The status of GET /api/v1/health, or the name of the error."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", "/api/v1/health")
        status = conn.getresponse().status
        conn.close()
        return status
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__


async def read_message(reader, limit=None):
    """(head, body) of one HTTP/1.1 message whose body has a Content-Length."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), limit)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return head, await asyncio.wait_for(reader.readexactly(length), limit)


async def exchange(host, port, request, limit):
    """(status text, body bytes) of one HTTP/1.1 request on a fresh connection; raises
    OSError, asyncio.TimeoutError or asyncio.IncompleteReadError on failure."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), limit)
    try:
        writer.write(request)
        head, body = await read_message(reader, limit)
    finally:
        writer.close()
    return head.split(b" ", 2)[1].decode(), body
