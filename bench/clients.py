#!/usr/bin/python3
"""Small load clients for bench/run.sh.

  clients.py idle ADDR PORT HOST COUNT READY_FILE [serial]
      opens COUNT keep-alive connections, sends one GET /small on each, reads
      every answer, touches READY_FILE and then holds the connections open
      until it is killed (or 120 s pass). All requests go out at once; with
      "serial", each connection is opened once the last one has its answer.
      The idle and tls modes first touch READY_FILE.loaded and wait for
      READY_FILE.go (see hold_back).
  clients.py sse ADDR PORT HOST SAMPLES
      SAMPLES times: connect, GET /sse, and time until the first event's
      bytes ("data: ") have arrived; prints the median in milliseconds.
  clients.py tls ADDR PORT HOST COUNT READY_FILE half|h1|h2
      opens COUNT connections to a TLS port one after another and leaves
      each in one state, touches READY_FILE and holds them until it is
      killed (or 120 s pass): "half" sends the first HALF_HELLO bytes of a
      real ClientHello and waits for the rest of the handshake; "h1"
      finishes the handshake (ALPN http/1.1) and gets one GET /small answered;
      "h2" finishes it with ALPN h2, sends the preface and an empty SETTINGS,
      reads the server's SETTINGS and its ACK of ours, and ACKs the server's.
      Before it starts, one whole exchange of the same kind (HTTP/1.1 for
      "half") is made and closed: the proxy is warmed, and this client has run
      its TLS code once.
"""
import os
import selectors
import socket
import ssl
import statistics
import struct
import sys
import time

# About a ClientHello's first 105 bytes: the record and handshake headers,
# the random and the session id, and the start of the cipher suites, so the
# server has taken the connection into its TLS code and holds a partial
# record.
HALF_HELLO = 105
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_SETTINGS, H2_GOAWAY, H2_ACK = 4, 7, 1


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
            sys.exit(f"{sys.argv[1]}: answers missing after 60 s")
        data = s.recv(65536)
        if not data:
            sys.exit(f"{sys.argv[1]}: connection closed before its answer")
        buf += data
    return buf


def hold_back(ready_file):
    """Says this client is loaded and waits (at most 60 s) to be let go.

    The benchmark reads the proxy's PSS in between: the pages of a shared
    library that this client maps too (the C library, OpenSSL) count for
    less in the proxy's PSS from then on, and that must not show as a
    negative share of the connections."""
    open(ready_file + ".loaded", "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(ready_file + ".go"):
        if time.monotonic() > deadline:
            sys.exit("not let go within 60 s")
        time.sleep(0.01)


def idle(addr, port, host, count, ready_file, serial=False):
    hold_back(ready_file)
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


def client_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the benchmark's own self-signed pair
    ctx.set_alpn_protocols([alpn])
    return ctx


def client_hello_start(host):
    """The first HALF_HELLO bytes of the ClientHello this client sends."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context("http/1.1").wrap_bio(incoming, outgoing, server_hostname=host)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    if len(hello) <= HALF_HELLO or hello[0] != 0x16:
        sys.exit(f"tls half: the ClientHello made here has {len(hello)} bytes")
    return hello[:HALF_HELLO]


def read_exactly(s, n, deadline):
    buf = b""
    while len(buf) < n:
        if time.monotonic() > deadline:
            sys.exit("tls h2: no SETTINGS exchange within 60 s")
        data = s.recv(n - len(buf))
        if not data:
            sys.exit("tls h2: connection closed during the SETTINGS exchange")
        buf += data
    return buf


def h2_frame(kind, flags, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + bytes(4) + payload


def h2_settle(s, deadline):
    """Preface and an empty SETTINGS out; then frames in until the server's
    SETTINGS (ACKed at once) and its ACK of ours have both come."""
    s.sendall(H2_PREFACE + h2_frame(H2_SETTINGS, 0))
    theirs = acked = False
    while not (theirs and acked):
        head = read_exactly(s, 9, deadline)
        kind, flags = head[3], head[4]
        read_exactly(s, int.from_bytes(head[:3], "big"), deadline)
        if kind == H2_GOAWAY:
            sys.exit("tls h2: the server sent GOAWAY")
        if kind == H2_SETTINGS and flags & H2_ACK:
            acked = True
        elif kind == H2_SETTINGS:
            theirs = True
            s.sendall(h2_frame(H2_SETTINGS, H2_ACK))


def tls(addr, port, host, count, ready_file, kind):
    hello = client_hello_start(host) if kind == "half" else None
    alpn = "h2" if kind == "h2" else "http/1.1"
    ctx = client_context(alpn)  # "half" warms up with a whole HTTP/1.1 exchange
    deadline = time.monotonic() + 60

    def connect(state):
        s = socket.create_connection((addr, port), timeout=10)
        if state == "half":
            s.sendall(hello)
            return s
        s = ctx.wrap_socket(s, server_hostname=host)
        if s.selected_alpn_protocol() != alpn:
            sys.exit(f"tls {kind}: the server chose ALPN {s.selected_alpn_protocol()}, not {alpn}")
        if state == "h2":
            h2_settle(s, deadline)
        else:
            s.sendall(request(host, "/small"))
            if not read_answer(s, deadline).startswith(b"HTTP/1.1 200"):
                sys.exit(f"tls {kind}: an answer was not 200")
        return s

    # A whole exchange first, also before half handshakes: what the first one
    # makes once for good is no part of a connection's cost.
    connect("h1" if kind == "half" else kind).close()
    hold_back(ready_file)
    deadline = time.monotonic() + 60
    socks = []
    for _ in range(count):
        if time.monotonic() > deadline:
            sys.exit(f"tls {kind}: only {len(socks)} of {count} connections made in 60 s")
        socks.append(connect(kind))
    open(ready_file, "w").close()
    time.sleep(120)  # held until the benchmark kills this client


def main():
    if len(sys.argv) in (7, 8) and sys.argv[1] == "idle":
        serial = sys.argv[7:] == ["serial"]
        if len(sys.argv) == 8 and not serial:
            sys.exit(__doc__)
        idle(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6], serial)
    elif len(sys.argv) == 8 and sys.argv[1] == "tls" and sys.argv[7] in ("half", "h1", "h2"):
        tls(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6], sys.argv[7])
    elif len(sys.argv) == 6 and sys.argv[1] == "sse":
        sse(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
