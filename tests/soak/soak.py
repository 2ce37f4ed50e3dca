"""Soak: the built service under a mixed load with faults, for SOAK_SECONDS.

Runs inside a private network namespace (tests/soak/run.sh puts it there):
the service on ports 80 and 443, the target (backend.py) on 127.0.0.1:8081,
every rule and the fallback pointing at it, so no request goes DIRECT and no
packet can leave the machine.

The load, all at once: keep-alive HTTP/1.1 clients (plain and TLS), HTTP/2
clients with many streams, upgraded connections held open, event streams,
uploads and downloads of several MiB checked by SHA-256, clients that vanish
mid-request or mid-answer, and requests to target paths that stall, reset,
close mid-body or answer garbage. A health request (OPTIONS *) goes out every
second. The service's resident memory and open descriptors are sampled every
second.

It fails when the service exits, a health request goes unanswered for more
than 2 s, a complete relayed body differs from what the target sent, the
descriptors are not back to their count before the load within 5 s of the
load ending, resident memory after the load exceeds its level after the
first minute by more than 10 %, or a log line is malformed.

With SOAK_KNOWN_FAULTS=1 a last phase sends, one connection at a time,
inputs that must be refused or bounded (endless chunk extensions and
trailers both ways, a doubled chunked coding) and reports each.

Usage: soak.py BINARY OUTDIR
"""
import asyncio
import hashlib
import os
import random
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
from collections import Counter

import h2.config
import h2.connection
import h2.events
import h2.exceptions

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from backend import payload  # noqa: E402

SOAK_SECONDS = int(os.environ.get("SOAK_SECONDS", "600"))
SCALE = float(os.environ.get("SOAK_SCALE", "1"))
KNOWN_FAULTS = os.environ.get("SOAK_KNOWN_FAULTS", "") not in ("", "0")
BACKEND_PORT = 8081
HOST = "app.lan"
OP_TIMEOUT = 30

done = Counter()     # finished as expected, by kind
errors = Counter()   # "kind: what", unexpected outcomes
corrupt = []         # relayed bodies that differ from the target's
failures = []        # reasons the soak fails
stop = asyncio.Event()
connections = 0


def n(count):
    return max(1, int(count * SCALE))


def err(kind, what):
    errors[f"{kind}: {what}"] += 1


# ---- the service -------------------------------------------------------------

class Service:
    def __init__(self, binary, work):
        self.work = work
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=" + HOST, "-keyout", f"{work}/key.pem",
                        "-out", f"{work}/cert.pem"], check=True, stderr=subprocess.DEVNULL)
        target = f"http://127.0.0.1:{BACKEND_PORT}"
        with open(f"{work}/config.json", "w") as f:
            f.write('{"smartdns_ip": "127.0.0.1", "smartdns_conf": "%s/smartdns.conf", "smartdns_reload": "true",'
                    ' "cert": "%s/cert.pem", "key": "%s/key.pem", "proxy": "%s",'
                    ' "rules": [{"host": "%s", "target": "%s"}, {"host": "127.0.0.1", "target": "%s"}]}'
                    % (work, work, work, target, HOST, target, target))
        self.log_path = f"{work}/service.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary, "-config", f"{work}/config.json"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def open_sockets(self):
        """The service's TCP connections as ss shows them, for a report of what stayed open."""
        r = subprocess.run(["ss", "-tanpO"], capture_output=True, text=True)
        mine = f"pid={self.proc.pid},"
        return [" ".join(line.split()[:5]) for line in r.stdout.splitlines() if mine in line]

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


async def wait_port(port, limit=15):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            _, w = await asyncio.open_connection("127.0.0.1", port)
            w.close()
            return True
        except OSError:
            await asyncio.sleep(0.1)
    return False


# ---- HTTP/1.1 over plain TCP or TLS ---------------------------------------------

def tls_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


class H1:
    """One client connection; answers are parsed by their framing."""

    def __init__(self, reader, writer):
        self.r, self.w = reader, writer

    @classmethod
    async def open(cls, tls):
        global connections
        connections += 1
        if tls:
            r, w = await asyncio.open_connection("127.0.0.1", 443, ssl=tls_context("http/1.1"), server_hostname=HOST,
                                                 limit=1 << 20)
        else:
            r, w = await asyncio.open_connection("127.0.0.1", 80, limit=1 << 20)
        return cls(r, w)

    def send_head(self, method, path, headers=()):
        lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}"] + [f"{k}: {v}" for k, v in headers]
        self.w.write(("\r\n".join(lines) + "\r\n\r\n").encode())

    async def read_head(self):
        line = await self.r.readline()
        if not line:
            raise ConnectionError("closed before the answer")
        status = int(line.split()[1])
        fields = {}
        while True:
            line = await self.r.readline()
            if line in (b"\r\n", b"\n"):
                break
            if not line:
                raise ConnectionError("closed in the head")
            k, v = line.decode("latin-1").split(":", 1)
            fields[k.strip().lower()] = v.strip()
        return status, fields

    async def read_body(self, method, status, fields, sink):
        """Feeds the body to sink; returns whether it came whole."""
        if method == "HEAD" or status in (204, 304) or status < 200:
            return True
        if "chunked" in fields.get("transfer-encoding", ""):
            while True:
                size = int((await self.r.readline()).split(b";")[0].strip(), 16)
                if size == 0:
                    while (await self.r.readline()) not in (b"\r\n", b"\n", b""):
                        pass
                    return True
                sink(await self.r.readexactly(size))
                await self.r.readexactly(2)
        if "content-length" in fields:
            left = int(fields["content-length"])
            while left > 0:
                data = await self.r.read(min(left, 1 << 16))
                if not data:
                    return False
                sink(data)
                left -= len(data)
            return True
        while True:
            data = await self.r.read(1 << 16)
            if not data:
                return True
            sink(data)

    async def request(self, method, path, headers=(), body=b""):
        hs = list(headers)
        if body:
            hs.append(("Content-Length", str(len(body))))
        self.send_head(method, path, hs)
        self.w.write(body)
        await self.w.drain()
        status, fields = await self.read_head()
        out = bytearray()
        whole = await self.read_body(method, status, fields, out.extend)
        return status, fields, bytes(out), whole

    def abort(self):
        self.w.transport.abort()

    def close(self):
        try:
            self.w.close()
        except Exception:
            pass


async def guarded(kind, coro):
    try:
        return await asyncio.wait_for(coro, OP_TIMEOUT)
    except asyncio.TimeoutError:
        err(kind, "no answer within %d s" % OP_TIMEOUT)
    except (ConnectionError, OSError, asyncio.IncompleteReadError, ssl.SSLError, ValueError, IndexError) as e:
        err(kind, type(e).__name__)
    return None


# ---- the load ----------------------------------------------------------------------

async def supervise(kind, factory):
    """Runs one client loop; a fault in the soak's own code is counted and the
    client starts again, so the load does not thin out unseen."""
    while not stop.is_set():
        try:
            await factory()
        except asyncio.CancelledError:
            raise
        except Exception as e:
            err(kind, f"soak client failed: {type(e).__name__}: {e}")
            await asyncio.sleep(1)


async def keepalive_client(tls):
    kind = "h1s-keepalive" if tls else "h1-keepalive"
    while not stop.is_set():
        conn = await guarded(kind, H1.open(tls))
        if conn is None:
            await asyncio.sleep(1)
            continue
        try:
            for _ in range(random.randint(20, 200)):
                if stop.is_set():
                    break
                got = await guarded(kind, conn.request("GET", "/small"))
                if got is None:
                    break
                status, _, body, whole = got
                if status != 200:
                    err(kind, f"status {status}")
                elif body != b"s" * 100:
                    corrupt.append(f"{kind}: /small body of {len(body)} bytes differs")
                else:
                    done[kind] += 1
                await asyncio.sleep(random.uniform(0.05, 0.3))
        finally:
            conn.close()


async def transfer_client(tls):
    """Uploads and downloads of 1-6 MiB, each checked by SHA-256."""
    kind = "h1s-transfer" if tls else "h1-transfer"
    while not stop.is_set():
        conn = await guarded(kind, H1.open(tls))
        if conn is None:
            await asyncio.sleep(1)
            continue
        try:
            size, seed = random.randint(1 << 20, 6 << 20), random.randrange(1 << 30)
            data = payload(size, seed)
            want = hashlib.sha256(data).hexdigest()
            if random.random() < 0.5:
                if random.random() < 0.5:
                    got = await guarded(kind, conn.request("POST", "/upload", body=data))
                else:
                    got = await guarded(kind, upload_chunked(conn, data))
                what = "upload"
                ok = got is not None and got[2].decode(errors="replace") == want
            else:
                chunked = "&chunked=1" if random.random() < 0.3 else ""
                got = await guarded(kind, conn.request("GET", f"/download?size={size}&seed={seed}{chunked}"))
                what = "download"
                ok = got is not None and hashlib.sha256(got[2]).hexdigest() == want
            if got is None:
                continue
            status, _, body, whole = got
            if status != 200:
                err(kind, f"{what} status {status}")
            elif not whole:
                err(kind, f"{what} cut short")
            elif not ok:
                corrupt.append(f"{kind}: {what} of {size} bytes (seed {seed}) differs")
            else:
                done[f"{kind}-{what}"] += 1
        finally:
            conn.close()
        await asyncio.sleep(random.uniform(0.1, 1))


async def upload_chunked(conn, data):
    conn.send_head("POST", "/upload", [("Transfer-Encoding", "chunked")])
    for i in range(0, len(data), 100_000):
        piece = data[i:i + 100_000]
        conn.w.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        await conn.w.drain()
    conn.w.write(b"0\r\n\r\n")
    status, fields = await conn.read_head()
    out = bytearray()
    whole = await conn.read_body("POST", status, fields, out.extend)
    return status, fields, bytes(out), whole


async def upgrade_client():
    """An upgraded connection held open 10-60 s, echoing a message every 1-3 s."""
    kind = "upgrade"
    while not stop.is_set():
        conn = await guarded(kind, H1.open(False))
        if conn is None:
            await asyncio.sleep(1)
            continue
        try:
            conn.send_head("GET", "/ws", [("Connection", "Upgrade"), ("Upgrade", "websocket")])
            got = await guarded(kind, conn.read_head())
            if got is None:
                continue
            if got[0] != 101:
                err(kind, f"status {got[0]}")
                continue
            until = time.monotonic() + random.uniform(10, 60)
            good = True
            while good and not stop.is_set() and time.monotonic() < until:
                msg = random.randbytes(random.randint(1, 2000))
                conn.w.write(msg)
                echo = await guarded(kind, conn.r.readexactly(len(msg)))
                if echo is None:
                    good = False
                elif echo != msg:
                    corrupt.append(f"{kind}: echo of {len(msg)} bytes differs")
                    good = False
                else:
                    done["upgrade-message"] += 1
                    await asyncio.sleep(random.uniform(1, 3))
            if good:
                done[kind] += 1
        finally:
            conn.close()


async def event_client():
    kind = "event-stream"
    while not stop.is_set():
        conn = await guarded(kind, H1.open(random.random() < 0.5))
        if conn is None:
            await asyncio.sleep(1)
            continue
        try:
            count = random.randint(5, 60)
            conn.send_head("GET", f"/sse?n={count}")
            got = await guarded(kind, conn.read_head())
            if got is None:
                continue
            status, fields = got
            if status != 200:
                err(kind, f"status {status}")
                continue
            want = b"".join(b"data: %d\n\n" % i for i in range(count))
            seen = bytearray()
            whole = await guarded(kind, conn.read_body("GET", status, fields, seen.extend))
            if whole is None:
                continue
            if bytes(seen) != want:
                corrupt.append(f"{kind}: {count} events came as {len(seen)} bytes that differ")
            else:
                done[kind] += 1
        finally:
            conn.close()


async def vanishing_client():
    """Goes away mid-request or mid-answer, by close or by reset."""
    while not stop.is_set():
        tls = random.random() < 0.3
        conn = await guarded("vanish", H1.open(tls))
        if conn is None:
            await asyncio.sleep(1)
            continue
        try:
            if random.random() < 0.5:
                conn.send_head("POST", "/upload", [("Content-Length", str(4 << 20))])
                conn.w.write(random.randbytes(random.randint(0, 300_000)))
                await guarded("vanish", conn.w.drain())
                what = "vanish-mid-request"
            else:
                conn.send_head("GET", f"/download?size={8 << 20}&seed=1")
                await guarded("vanish", conn.w.drain())
                await guarded("vanish", conn.r.read(random.randint(1, 200_000)))
                what = "vanish-mid-answer"
            done[what] += 1
        finally:
            if random.random() < 0.5:
                conn.abort()
            else:
                conn.close()
        await asyncio.sleep(random.uniform(0.05, 0.5))


async def faulty_target_client():
    """Requests to target paths that stall, reset, close mid-body or answer garbage."""
    while not stop.is_set():
        path = random.choice(["/stall", "/reset", "/midbody", "/garbage"])
        kind = "target" + path.replace("/", "-")
        conn = await guarded(kind, H1.open(random.random() < 0.3))
        if conn is None:
            await asyncio.sleep(1)
            continue
        try:
            conn.send_head("GET", path)
            await conn.w.drain()
            if path == "/stall":
                try:
                    got = await asyncio.wait_for(conn.r.read(1), 2)
                    err(kind, "answered" if got else "closed")
                except asyncio.TimeoutError:
                    done[kind] += 1  # gave up waiting, as a client would
                continue
            got = await guarded(kind, conn.read_head())
            if got is None:
                continue
            status, fields = got
            if path in ("/reset", "/garbage"):
                if status == 502:
                    done[kind] += 1
                else:
                    err(kind, f"status {status}")
            else:
                body = bytearray()
                try:
                    whole = await asyncio.wait_for(conn.read_body("GET", status, fields, body.extend), OP_TIMEOUT)
                except (ConnectionError, asyncio.IncompleteReadError):
                    whole = False
                if status == 200 and not whole and body == b"m" * len(body):
                    done[kind] += 1  # cut after what the target sent, and nothing else
                elif whole:
                    err(kind, "short answer passed off as whole")
                else:
                    err(kind, f"status {status}")
        except (ConnectionError, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ssl.SSLError):
            err(kind, "connection error")
        finally:
            # Giving up on a stalled answer, the client just drops the
            # connection; a TLS close_notify without it is a known-fault case.
            if path == "/stall":
                conn.abort()
            else:
                conn.close()
        await asyncio.sleep(random.uniform(0.1, 0.5))


async def h2_client():
    """One HTTP/2 connection at a time with up to 20 streams open: small answers
    and downloads checked by SHA-256; some streams are reset midway."""
    kind = "h2"
    global connections
    while not stop.is_set():
        try:
            connections += 1
            r, w = await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", 443, ssl=tls_context("h2"), server_hostname=HOST), OP_TIMEOUT)
        except (OSError, asyncio.TimeoutError, ssl.SSLError) as e:
            err(kind, type(e).__name__)
            await asyncio.sleep(1)
            continue
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        conn.increment_flow_control_window(8 << 20)
        streams = {}
        wake = asyncio.Event()

        def start_stream():
            sid = conn.get_next_available_stream_id()
            if random.random() < 0.7:
                path, want, reset_after = "/small", hashlib.sha256(b"s" * 100).hexdigest(), None
            else:
                size, seed = random.randint(100_000, 3 << 20), random.randrange(1 << 30)
                path = f"/download?size={size}&seed={seed}"
                want = hashlib.sha256(payload(size, seed)).hexdigest()
                reset_after = random.randint(1, size) if random.random() < 0.1 else None
            conn.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "https"),
                                    (":authority", HOST)], end_stream=True)
            streams[sid] = {"want": want, "hash": hashlib.sha256(), "status": None, "got": 0,
                            "reset_after": reset_after, "t": time.monotonic()}

        async def reader():
            # A fault in the soak's own client shows as such, not as a
            # stalled connection: the loop below sees this task end.
            try:
                await read_frames()
            except (ConnectionError, OSError, ssl.SSLError):
                raise
            except Exception as e:
                err(kind, f"soak client fault: {type(e).__name__}: {e}")
            finally:
                wake.set()

        async def read_frames():
            while True:
                data = await r.read(1 << 16)
                if not data:
                    return
                for ev in conn.receive_data(data):
                    s = streams.get(getattr(ev, "stream_id", None))
                    if isinstance(ev, h2.events.ResponseReceived) and s:
                        s["status"] = dict(ev.headers).get(":status")
                    elif isinstance(ev, h2.events.DataReceived):
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                        if s:
                            s["hash"].update(ev.data)
                            s["got"] += len(ev.data)
                            if s["reset_after"] is not None and s["got"] >= s["reset_after"]:
                                streams.pop(ev.stream_id)
                                try:
                                    conn.reset_stream(ev.stream_id)
                                except h2.exceptions.StreamClosedError:
                                    pass  # its end came in the same read: nothing left to reset
                                done["h2-reset-midway"] += 1
                    elif isinstance(ev, h2.events.StreamEnded) and s:
                        streams.pop(ev.stream_id)
                        if s["status"] != "200":
                            err(kind, f"status {s['status']}")
                        elif s["hash"].hexdigest() != s["want"]:
                            corrupt.append(f"{kind}: stream body of {s['got']} bytes differs")
                        else:
                            done["h2-stream"] += 1
                    elif isinstance(ev, h2.events.StreamReset) and s:
                        streams.pop(ev.stream_id)
                        err(kind, "stream reset by the service")
                    elif isinstance(ev, h2.events.ConnectionTerminated):
                        err(kind, "GOAWAY")
                        return
                w.write(conn.data_to_send())
                wake.set()

        rtask = asyncio.ensure_future(reader())
        try:
            total = random.randint(100, 1000)
            started = 0
            while not rtask.done() and (started < total or streams):
                while not stop.is_set() and started < total and len(streams) < 20:
                    start_stream()
                    started += 1
                w.write(conn.data_to_send())
                await w.drain()
                wake.clear()
                try:
                    await asyncio.wait_for(wake.wait(), OP_TIMEOUT)
                except asyncio.TimeoutError:
                    err(kind, "no progress within %d s" % OP_TIMEOUT)
                    break
                if stop.is_set() and started < total:
                    total = started
            done["h2-connection"] += 1
        except (ConnectionError, OSError, ssl.SSLError) as e:
            err(kind, type(e).__name__)
        except Exception as e:  # the h2 state machine's own protocol errors
            err(kind, f"{type(e).__name__}: {e}")
        finally:
            rtask.cancel()
            w.transport.abort()


class Health:
    """tests/soak/health.py in a process of its own: the load's clients share
    this event loop and would delay the checks."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "health.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)

    def finish(self):
        out, _ = self.proc.communicate(timeout=10)
        checks, worst = 0, 0
        for line in out.decode().splitlines():
            when, ms, outcome = line.split(" ", 2)
            checks += 1
            worst = max(worst, int(ms))
            if outcome != "ok":
                failures.append(f"health request at {time.strftime('%H:%M:%S', time.localtime(float(when)))}: "
                                f"{outcome}")
        return checks, worst


# ---- sampling, the known faults, the report -----------------------------------------------

samples = []  # (seconds since load start, rss KiB, fds, phase)


async def sampler(svc, t0, phase):
    while True:
        if not svc.alive():
            failures.append(f"the service exited with status {svc.proc.returncode}")
            stop.set()
            return
        samples.append((time.monotonic() - t0, svc.rss_kib(), svc.fds(), phase[0]))
        await asyncio.sleep(1)


async def known_fault(svc, name, send, limit_mib=16):
    """One hostile exchange; reports whether the service refused it or kept its
    memory within limit_mib while it lasted."""
    await asyncio.sleep(2)  # what the previous exchange left in flight settles first
    before = svc.rss_kib()
    peak = before
    task = asyncio.ensure_future(send())
    end = time.monotonic() + 60
    while not task.done() and time.monotonic() < end:
        await asyncio.sleep(0.2)
        peak = max(peak, svc.rss_kib())
        if limit_mib and peak - before > limit_mib * 1024:
            break
    task.cancel()
    try:
        outcome = await task
    except (asyncio.CancelledError, Exception) as e:
        outcome = f"cut off ({type(e).__name__})"
    grew = (peak - before) / 1024
    ok = (not limit_mib or grew <= limit_mib) and not str(outcome).startswith("FAULT")
    verdict = "ok" if ok else "KNOWN FAULT"
    return f"  {name:<42} {verdict:<12} memory +{grew:.1f} MiB; {outcome}"


async def send_endless(head, piece, total=256 << 20):
    conn = await H1.open(False)
    try:
        conn.w.write(head)
        sent = 0
        try:
            while sent < total and not conn.r.at_eof():
                conn.w.write(piece)
                await conn.w.drain()
                sent += len(piece)
        except (ConnectionError, OSError):
            pass  # refused: what it said is read below
        got = await asyncio.wait_for(conn.r.read(200), 5)
        status = got.split(b"\r\n", 1)[0].decode(errors="replace") if got else "closed without an answer"
        return f"sent {sent >> 20} MiB, then: {status}"
    finally:
        conn.abort()


async def fetch_from_target(path):
    conn = await H1.open(False)
    try:
        conn.send_head("GET", path)
        await conn.w.drain()
        total = 0
        while True:
            data = await asyncio.wait_for(conn.r.read(1 << 16), 10)
            if not data:
                break
            total += len(data)
        return f"client got {total >> 10} KiB before the close"
    finally:
        conn.abort()


async def doubled_chunked():
    conn = await H1.open(False)
    try:
        conn.send_head("POST", "/upload", [("Transfer-Encoding", "chunked, chunked")])
        conn.w.write(b"3\r\nabc\r\n0\r\n\r\n")
        await conn.w.drain()
        status, _ = await asyncio.wait_for(conn.read_head(), 5)
        return f"answered {status}" if status == 400 else f"FAULT: answered {status}, not 400"
    finally:
        conn.abort()


async def tls_close_notify_on_stall(svc):
    """A TLS client that sends close_notify (and keeps TCP open, as Python's
    graceful close does) while the target stalls: the service should drop the
    upstream connection as it does when a plain client closes."""
    def upstream():
        return sum(1 for c in svc.open_sockets() if c.startswith("ESTAB") and c.endswith(f":{BACKEND_PORT}"))
    before = upstream()
    conn = await H1.open(True)
    try:
        conn.send_head("GET", "/stall")
        await conn.w.drain()
        await asyncio.sleep(1)
        if upstream() <= before:
            return "FAULT: no upstream connection for the stalled request"
        conn.w.close()  # close_notify; asyncio then waits for the peer's
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if upstream() <= before:
                return "upstream connection closed after the client's close_notify"
            await asyncio.sleep(0.2)
        return "FAULT: upstream connection still open 5 s after the client's close_notify"
    finally:
        conn.abort()


async def known_faults(svc):
    lines = []
    lines.append(await known_fault(svc, "client: endless chunk extension", lambda: send_endless(
        b"POST /upload HTTP/1.1\r\nHost: app.lan\r\nTransfer-Encoding: chunked\r\n\r\n5;e=", b"x" * 65536)))
    lines.append(await known_fault(svc, "client: endless trailer section", lambda: send_endless(
        b"POST /upload HTTP/1.1\r\nHost: app.lan\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n",
        (b"X-T: " + b"v" * 4000 + b"\r\n") * 16)))
    lines.append(await known_fault(svc, "client: Transfer-Encoding chunked, chunked", doubled_chunked,
                                   limit_mib=None))
    lines.append(await known_fault(svc, "client: TLS close_notify, target stalls",
                                   lambda: tls_close_notify_on_stall(svc), limit_mib=None))
    lines.append(await known_fault(svc, "target: endless chunk extension", lambda: fetch_from_target("/endless-ext")))
    lines.append(await known_fault(svc, "target: endless trailer section", lambda: fetch_from_target("/endless-trailers")))
    return lines


LOG_LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*$")


def check_log(path):
    bad = 0
    first = None
    with open(path, "rb") as f:
        for line in f:
            line = line.rstrip(b"\n")
            if not LOG_LINE.match(line):
                bad += 1
                first = first or line[:120]
    return bad, first


def plot(outdir):
    csv = os.path.join(outdir, "soak.csv")
    with open(csv, "w") as f:
        f.write("# seconds rss_mib fds phase\n")
        for t, rss, fds, phase in samples:
            f.write(f"{t:.1f} {rss / 1024:.2f} {fds} {phase}\n")
    png = os.path.join(outdir, "soak.png")
    script = f"""
set terminal pngcairo size 1100,500 font ",10"
set output "{png}"
set title "tarnwell soak: resident memory and open descriptors"
set xlabel "seconds since the load started"
set ylabel "resident memory (MiB)"
set y2label "open descriptors"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set grid
set key left top
plot "{csv}" using 1:2 with lines lw 2 title "RSS (MiB)", \\
     "{csv}" using 1:3 axes x1y2 with lines lw 2 title "descriptors"
"""
    r = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True)
    if r.returncode != 0:
        # Older gnuplot builds lack cairo: the plain PNG terminal will do.
        r = subprocess.run(["gnuplot"], input=script.replace("pngcairo", "png").encode(), capture_output=True)
    return png if r.returncode == 0 else None


async def main(binary, outdir):
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarnwell-soak-")
    backend = subprocess.Popen([sys.executable, os.path.join(HERE, "backend.py"), str(BACKEND_PORT)])
    svc = Service(binary, work)
    try:
        if not (await wait_port(80) and await wait_port(443) and await wait_port(BACKEND_PORT)):
            print("the service or the target did not start; log:", open(svc.log_path).read()[-2000:])
            return 1
        warm = await H1.open(False)
        await warm.request("GET", "/small")
        warm.close()
        await asyncio.sleep(1)
        fds_before = svc.fds()
        rss_start = svc.rss_kib()

        t0 = time.monotonic()
        phase = ["load"]
        sampling = asyncio.ensure_future(sampler(svc, t0, phase))
        checker = Health()
        mix = [("h1-keepalive", lambda: keepalive_client(False), 40), ("h1s-keepalive", lambda: keepalive_client(True), 20),
               ("h1-transfer", lambda: transfer_client(False), 3), ("h1s-transfer", lambda: transfer_client(True), 2),
               ("upgrade", upgrade_client, 80), ("event-stream", event_client, 30), ("vanish", vanishing_client, 8),
               ("target", faulty_target_client, 8), ("h2", h2_client, 6)]
        tasks = [asyncio.ensure_future(supervise(kind, f)) for kind, f, count in mix for _ in range(n(count))]
        ref_at = min(60, SOAK_SECONDS / 3)
        rss_ref = None
        rss_settled = None
        while time.monotonic() - t0 < SOAK_SECONDS and not stop.is_set():
            await asyncio.sleep(1)
            if rss_ref is None and time.monotonic() - t0 >= ref_at and svc.alive():
                rss_ref = svc.rss_kib()
        stop.set()
        phase[0] = "drain"
        _, pending = await asyncio.wait(tasks, timeout=OP_TIMEOUT + 10)
        for t in pending:
            t.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        checks, worst = checker.finish()
        load_secs = time.monotonic() - t0

        # Descriptors back to their count before the load within 5 s.
        fds_after = None
        leftover = []
        if svc.alive():
            end = time.monotonic() + 5
            while True:
                fds_after = svc.fds()
                if fds_after <= fds_before or time.monotonic() >= end:
                    break
                await asyncio.sleep(0.2)
            if fds_after > fds_before:
                failures.append(f"descriptors {fds_after} 5 s after the load, {fds_before} before it")
                leftover = svc.open_sockets()
            rss_after = svc.rss_kib()
            if rss_ref and rss_after > rss_ref * 1.10:
                failures.append(f"resident memory {rss_after} KiB after the load, {rss_ref} KiB after "
                                f"{ref_at:.0f} s: +{100 * (rss_after / rss_ref - 1):.1f} % (a leak)")
            # The service gives freed memory back once its connections have
            # fallen quiet: what an idle router keeps after the burst.
            await asyncio.sleep(3)
            rss_settled = svc.rss_kib() if svc.alive() else None
        else:
            rss_after = 0

        fault_lines = []
        if KNOWN_FAULTS and svc.alive():
            phase[0] = "faults"
            fault_lines = await known_faults(svc)
        sampling.cancel()
        if not svc.alive() and not any("exited" in f for f in failures):
            failures.append(f"the service exited with status {svc.proc.returncode}")
    finally:
        svc.stop()
        backend.kill()
        backend.wait()

    bad_lines, first_bad = check_log(svc.log_path)
    if bad_lines:
        failures.append(f"{bad_lines} malformed log lines, the first: {first_bad!r}")
    for c in corrupt[:10]:
        failures.append("relayed body differs: " + c)
    if len(corrupt) > 10:
        failures.append(f"... and {len(corrupt) - 10} more bodies that differ")

    png = plot(outdir)
    peak_rss = max((s[1] for s in samples), default=0)
    peak_fds = max((s[2] for s in samples), default=0)
    out = []
    out.append(f"soak: {load_secs:.0f} s of load, {connections} client connections opened, scale {SCALE}")
    out.append("")
    out.append(f"  {'requests done, by kind':<34} {'count':>9}")
    for k, v in sorted(done.items()):
        out.append(f"  {k:<34} {v:>9}")
    out.append("")
    out.append(f"  {'errors, by kind':<34} {'count':>9}")
    for k, v in sorted(errors.items()):
        out.append(f"  {k:<34} {v:>9}")
    if not errors:
        out.append("  none")
    out.append("")
    out.append(f"  resident memory KiB: start {rss_start}, after {ref_at:.0f} s {rss_ref}, peak {peak_rss}, "
               f"after the load {rss_after}, 3 s later {rss_settled}")
    half = [(t, rss) for t, rss, _, phase in samples if phase == "load" and t >= load_secs / 2]
    if len(half) >= 2:
        # A leak grows with the requests, which come evenly: it shows as a
        # slope here, where warm-up has long ended.
        mt = sum(t for t, _ in half) / len(half)
        mr = sum(r for _, r in half) / len(half)
        var = sum((t - mt) ** 2 for t, _ in half)
        slope = sum((t - mt) * (r - mr) for t, r in half) / var * 60 if var else 0
        out.append(f"  resident memory over the second half of the load: {slope:+.0f} KiB per minute")
    out.append(f"  descriptors: before the load {fds_before}, peak {peak_fds}, after the load {fds_after}")
    out.append(f"  health requests: {checks}, slowest answer {worst} ms")
    if leftover:
        out.append("  connections still open 5 s after the load (state, queues, local, peer):")
        out.extend("    " + line for line in leftover)
    if fault_lines:
        out.append("")
        out.append("  known faults (one connection each, not part of the verdict):")
        out.extend(fault_lines)
    out.append("")
    out.append(f"  plot: {png}" if png else "  plot: gnuplot failed")
    out.append("  samples: " + os.path.join(outdir, "soak.csv"))
    out.append("  service log: " + os.path.join(outdir, "service.log"))
    out.append("")
    out.append("PASS" if not failures else "FAIL\n" + "\n".join("  " + f for f in failures))
    report = "\n".join(out)
    print(report)
    with open(os.path.join(outdir, "report.txt"), "w") as f:
        f.write(report + "\n")
    os.replace(svc.log_path, os.path.join(outdir, "service.log"))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))))
