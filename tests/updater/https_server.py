#!/usr/bin/env python3
"""The update host of the updater tests: an HTTPS server on 127.0.0.1 serving a
folder, and a plain HTTP server serving the same folder (the target of the refused
HTTPS-to-HTTP redirect).

    https_server.py ROOT CERT KEY

Prints "PORTS <https> <http>" once both listen, then serves until killed. A file
NAME is served as it is unless NAME.mode exists, holding one of:
  stall     the headers and the first 1024 bytes, then nothing for 60 s
  slow N MS the file in N pieces, MS milliseconds apart
  redirect  a 302 to the same path on the plain HTTP server
  endless   no length, and the file's bytes over and over until the client leaves
  gzip [M]  the file gzip-compressed (or M MiB of zeros so), "Content-Encoding: gzip"
            (a test fetches M MiB once before it times anything: it takes seconds)
Each request line is also appended to ROOT/requests.log as it is answered.
"""
import http.server
import os
import ssl
import sys
import threading
import time
import zlib

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
# Every request line, as it is answered (a test waits for one to come).
REQUEST_LOG = "requests.log"
ports = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        line = "%s %s\n" % (self.server.kind, fmt % args)
        sys.stderr.write(line)
        with open(os.path.join(ROOT, REQUEST_LOG), "a") as log:
            log.write(line)

    def do_GET(self):
        rel = os.path.normpath(self.path.split("?", 1)[0]).lstrip("/")
        path = os.path.join(ROOT, rel)
        if rel.startswith("..") or not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        mode = []
        if self.server.kind == "https" and os.path.isfile(path + ".mode"):
            mode = open(path + ".mode").read().split()
        if mode[:1] == ["redirect"]:
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (ports["http"], rel))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode[:1] == ["endless"]:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            piece = (data or b"x") * max(1, 65536 // max(1, len(data)))
            try:
                while True:
                    self.wfile.write(piece)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                return
        if mode[:1] == ["gzip"]:
            data = gzipped(data, int(mode[1]) if len(mode) > 1 else None)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode[:1] == ["gzip"]:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if mode[:1] == ["stall"]:
                self.wfile.write(data[:1024])
                self.wfile.flush()
                time.sleep(60)
            elif mode[:1] == ["slow"]:
                pieces, delay = int(mode[1]), int(mode[2]) / 1000.0
                step = max(1, -(-len(data) // pieces))
                for at in range(0, len(data), step):
                    self.wfile.write(data[at:at + step])
                    self.wfile.flush()
                    time.sleep(delay)
            else:
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


BOMBS = {}
BOMBS_LOCK = threading.Lock()


def gzipped(data, zero_mib):
    """data, or zero_mib MiB of zeros, in the gzip format (compressed piece by piece;
    the zeros once, then kept: a later request is answered at once)."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    if zero_mib is None:
        return z.compress(data) + z.flush()
    with BOMBS_LOCK:
        if zero_mib not in BOMBS:
            zeros = bytes(1 << 20)
            BOMBS[zero_mib] = b"".join(z.compress(zeros) for _ in range(zero_mib)) + z.flush()
        return BOMBS[zero_mib]


def serve(kind, tls):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.kind = kind
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERT, KEY)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    ports[kind] = server.server_address[1]
    return server


servers = [serve("https", True), serve("http", False)]
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("PORTS %d %d" % (ports["https"], ports["http"]), flush=True)
threading.Event().wait()
