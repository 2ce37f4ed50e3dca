"""The soak's health check, in a process of its own so the load's clients
cannot delay it: OPTIONS * on a new connection to port 80 once a second
until standard input closes. One line per check: unix time, milliseconds
until the answer's status line, and "ok" or what went wrong."""
import select
import socket
import sys
import time


def check():
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", 80), timeout=2) as s:
            s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: app.lan\r\n\r\n")
            got = b""
            while b"\r\n" not in got:
                s.settimeout(max(0.01, 2 - (time.monotonic() - t0)))
                data = s.recv(1024)
                if not data:
                    return t0, "closed without an answer"
                got += data
            status = got.split(b"\r\n", 1)[0]
            return t0, "ok" if status.startswith(b"HTTP/1.1 200") else status.decode(errors="replace")
    except socket.timeout:
        return t0, "no answer within 2 s"
    except OSError as e:
        return t0, type(e).__name__


while True:
    t0, outcome = check()
    took = time.monotonic() - t0
    print(f"{time.time():.3f} {took * 1000:.0f} {outcome}", flush=True)
    ready, _, _ = select.select([sys.stdin], [], [], max(0.0, 1 - took))
    if ready and not sys.stdin.read(1):
        break
