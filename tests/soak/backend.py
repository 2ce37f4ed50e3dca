"""The soak's target: one HTTP/1.1 server on loopback whose paths answer
the ways a real target does, and the ways a broken one does.

  /small                    100 bytes, Content-Length
  /download?size=N&seed=S   N pseudo-random bytes from seed S (Content-Length,
                            or chunked with &chunked=1)
  /upload                   reads the body, answers its SHA-256 in hex
  /ws                       101, then echoes bytes until the client closes
  /sse?n=K                  an event stream of K events, one every 200 ms
  /stall                    reads the request, never answers
  /reset                    reads the request, resets the connection
  /midbody                  declares 1 MiB, sends 200 KiB, closes
  /garbage                  bytes that are not HTTP, then closes
  /endless-ext, /endless-trailers
                            a chunked answer whose chunk extension or trailer
                            section never ends (bounded here at 256 MiB)
Every connection serves one exchange and closes, as the service opens a
new one per request.
"""
import asyncio
import hashlib
import random
import socket
import struct
import sys
import urllib.parse

PIECE = 64 * 1024


def payload(size, seed):
    return random.Random(seed).randbytes(size)


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    return method, target, fields


async def read_body(reader, fields, sink):
    if "content-length" in fields:
        left = int(fields["content-length"])
        while left > 0:
            data = await reader.read(min(left, PIECE))
            if not data:
                raise ConnectionError("short body")
            sink(data)
            left -= len(data)
    elif "chunked" in fields.get("transfer-encoding", "").lower():
        while True:
            size = int((await reader.readline()).split(b";")[0].strip(), 16)
            if size == 0:
                while (await reader.readline()) not in (b"\r\n", b"\n", b""):
                    pass
                return
            sink(await reader.readexactly(size))
            await reader.readexactly(2)


def reset(writer):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def endless(writer, piece, head):
    writer.write(head)
    for _ in range((256 << 20) // len(piece)):
        writer.write(piece)
        await writer.drain()


async def serve(reader, writer):
    try:
        method, target, fields = await read_head(reader)
        url = urllib.parse.urlsplit(target)
        q = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        if path == "/upload":
            h = hashlib.sha256()
            await read_body(reader, fields, h.update)
            body = h.hexdigest().encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        elif path == "/small":
            await read_body(reader, fields, lambda _: None)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" + b"s" * 100)
        elif path == "/download":
            data = payload(int(q.get("size", "0")), int(q.get("seed", "0")))
            if q.get("chunked"):
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
                for i in range(0, len(data), PIECE):
                    piece = data[i:i + PIECE]
                    writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    await writer.drain()
                writer.write(b"0\r\n\r\n")
            else:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(data))
                for i in range(0, len(data), PIECE):
                    writer.write(data[i:i + PIECE])
                    await writer.drain()
        elif path == "/ws":
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
            while True:
                data = await reader.read(PIECE)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        elif path == "/sse":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n")
            for i in range(int(q.get("n", "10"))):
                ev = b"data: %d\n\n" % i
                writer.write(b"%x\r\n%s\r\n" % (len(ev), ev))
                await writer.drain()
                await asyncio.sleep(0.2)
            writer.write(b"0\r\n\r\n")
        elif path == "/stall":
            while await reader.read(PIECE):
                pass
        elif path == "/reset":
            reset(writer)
            return
        elif path == "/midbody":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + b"m" * (200 * 1024))
        elif path == "/garbage":
            writer.write(random.randbytes(3000))
        elif path == "/endless-ext":
            await endless(writer, b"x" * 4096, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e=")
        elif path == "/endless-trailers":
            await endless(writer, b"X-T: " + b"v" * 4000 + b"\r\n",
                          b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n")
        else:
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        writer.close()
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
        writer.transport.abort()


async def main(port):
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=1024, limit=1 << 20)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
