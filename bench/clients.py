#!/usr/bin/python3
"""Small load clients for bench/run.sh.

  clients.py idle ADDR PORT HOST COUNT READY_FILE [serial]
      opens COUNT keep-alive connections, sends one GET /small on each, reads
      every answer, touches READY_FILE and then holds the connections open
      until it is killed (or 120 s pass). All requests go out at once; with
      "serial", each connection is opened once the last one has its answer.
  clients.py sse ADDR PORT HOST SAMPLES
      SAMPLES times: connect, GET /sse, and time until the first event's
      bytes ("data: ") have arrived; prints the median in milliseconds.
"""
import selectors
import socket
import statistics
import sys
import time


def request(host, path):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()


def answer_complete(buf):
    """True once buf holds a whole answer with a Content-Length body."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(buf) >= end + 4 + length


def read_answer(s, deadline):
    buf = b""
    while not answer_complete(buf):
        if time.monotonic() > deadline:
            sys.exit("idle: answers missing after 60 s")
        data = s.recv(65536)
        if not data:
            sys.exit("idle: connection closed before its answer")
        buf += data
    return buf


def idle(addr, port, host, count, ready_file, serial=False):
    deadline = time.monotonic() + 60
    socks = []
    if serial:
        for _ in range(count):
            s = socket.create_connection((addr, port), timeout=10)
            s.sendall(request(host, "/small"))
            if not read_answer(s, deadline).startswith(b"HTTP/1.1 200"):
                sys.exit("idle: an answer was not 200")
            socks.append(s)
        open(ready_file, "w").close()
        time.sleep(120)  # held until the benchmark kills this client
        return
    for _ in range(count):
        s = socket.create_connection((addr, port), timeout=10)
        s.sendall(request(host, "/small"))
        socks.append(s)
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        bufs[s] = b""
    pending = set(socks)
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                sys.exit(f"idle: connection closed before its answer ({len(pending)} pending)")
            bufs[s] += data
            if answer_complete(bufs[s]):
                sel.unregister(s)
                pending.discard(s)
    if pending:
        sys.exit(f"idle: {len(pending)} answers missing after 60 s")
    bad = sum(1 for b in bufs.values() if not b.startswith(b"HTTP/1.1 200"))
    if bad:
        sys.exit(f"idle: {bad} answers were not 200")
    open(ready_file, "w").close()
    time.sleep(120)  # held until the benchmark kills this client


def sse(addr, port, host, samples):
    times = []
    for _ in range(samples):
        t0 = time.perf_counter()
        s = socket.create_connection((addr, port), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request(host, "/sse"))
        buf = b""
        while b"data: " not in buf:
            data = s.recv(65536)
            if not data:
                sys.exit("sse: stream ended before the first event")
            buf += data
        times.append((time.perf_counter() - t0) * 1000)
        s.close()
    print(f"{statistics.median(times):.3f}")


def main():
    if len(sys.argv) in (7, 8) and sys.argv[1] == "idle":
        serial = sys.argv[7:] == ["serial"]
        if len(sys.argv) == 8 and not serial:
            sys.exit(__doc__)
        idle(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6], serial)
    elif len(sys.argv) == 6 and sys.argv[1] == "sse":
        sse(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
