"""The conformance run's target: reads each request whole, body and
trailers, before it answers with a short text. A target that answered
before the request ended would race the suite's later frames on the same
stream (trailers, DATA after END_STREAM), which the proxy may then drop
as RFC 7540 8.1 allows, and the run's result would depend on timing.

    python3 scripts/conformance_target.py 127.0.0.1 8081
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                self.rfile.read(size + 2)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)

    def answer(self):
        self.read_body()
        body = b"conformance target\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = answer


class Server(http.server.ThreadingHTTPServer):
    # The suite drops connections on purpose; a dropped one is no news.
    def handle_error(self, request, client_address):
        pass


server = Server((sys.argv[1], int(sys.argv[2])), Handler)
server.daemon_threads = True
server.serve_forever()
