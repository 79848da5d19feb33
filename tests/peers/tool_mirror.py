#!/usr/bin/python3
"""A download mirror for the tool installer's tests.

Usage: tool_mirror.py ROOT. Listens on an ephemeral port of 127.0.0.1 and
prints it as its first line. Serves the files under ROOT by path (404 Not
Found otherwise) and counts the requests by path (GET /__hits answers
{path: count}).

Special paths:
  /slow/...      the same files, answered after 0.3 s
  /to-file/...   302 to file:///etc/hostname (a scheme the installer refuses)
  /unsized/...   the same files in chunks, without a Content-Length
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlparse

ROOT = os.path.realpath(sys.argv[1])
LOCK = threading.Lock()
HITS = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", extra=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        path = unquote(url.path)
        if path == "/__hits":
            with LOCK:
                self.answer(200, json.dumps(HITS).encode())
            return
        with LOCK:
            HITS[path] = HITS.get(path, 0) + 1
        if path.startswith("/to-file/"):
            self.answer(302, extra={"Location": "file:///etc/hostname"})
            return
        if path.startswith("/slow/"):
            time.sleep(0.3)
            path = path[len("/slow"):]
        unsized = path.startswith("/unsized/")
        if unsized:
            path = path[len("/unsized"):]
        file = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if not file.startswith(ROOT + os.sep) or not os.path.isfile(file):
            self.answer(404)
            return
        size = os.path.getsize(file)
        self.send_response(200)
        if unsized:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            with open(file, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    if unsized:
                        self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                    else:
                        self.wfile.write(chunk)
            if unsized:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
