#!/usr/bin/python3
"""Web pages over TLS for the page-fetching tests.

Usage: web_pages.py HOST CERT KEY. Listens on an ephemeral port of HOST and
prints it as its first line. Every request is counted by path (GET /__hits
answers {path: count}, and the request headers of the last request per path
under "headers").

Pages:
  /page               an HTML page with a title, a script and two paragraphs
  /gbk                a GBK page labelled charset=gbk
  /bom                a UTF-8 page with a byte-order mark, labelled iso-8859-1
  /doctype.txt        text/plain that starts "<!DOCTYPE html>"
  /lines/N            text/plain of N numbered lines
  /status/N           an empty answer with status N
  /to?u=URL           302 to URL
  /chain/N            N redirects (relative), then a page
  /big                20 MiB of text
  /drip               headers, then a byte a second for a minute
  /hold               answers only when the client goes (for cancels)
"""

import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

LOCK = threading.Lock()
HITS = {}
HEADERS = {}

PAGE = (
    "<!DOCTYPE html><html><head><title>Fetch &amp; Test</title><style>p{}</style></head>"
    "<body><script>var hidden = 1;</script><p>First para</p><p>Second&#65;&#x42;</p></body></html>"
)
CHINESE = "<html><head><title>中文标题</title></head><body><p>网络设备配置</p></body></html>"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", ctype="text/html; charset=utf-8", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        path = url.path
        if path == "/__hits":
            with LOCK:
                body = json.dumps({"hits": HITS, "headers": HEADERS}).encode()
            return self.answer(200, body, "application/json")
        with LOCK:
            HITS[path] = HITS.get(path, 0) + 1
            HEADERS[path] = {k.lower(): v for k, v in self.headers.items()}
        if path == "/page":
            return self.answer(200, PAGE.encode())
        if path == "/gbk":
            return self.answer(200, CHINESE.encode("gbk"), "text/html; charset=gbk")
        if path == "/bom":
            return self.answer(200, b"\xef\xbb\xbf" + CHINESE.encode(), "text/html; charset=iso-8859-1")
        if path == "/doctype.txt":
            return self.answer(200, b"<!DOCTYPE html><p>Plain <b>but</b> html</p>", "text/plain")
        if path.startswith("/lines/"):
            n = int(path[len("/lines/"):])
            body = "".join("line %d\n" % i for i in range(1, n + 1)).encode()
            return self.answer(200, body, "text/plain")
        if path.startswith("/status/"):
            return self.answer(int(path[len("/status/"):]), b"denied")
        if path == "/to":
            return self.answer(302, b"", extra={"Location": parse_qs(url.query)["u"][0]})
        if path.startswith("/chain/"):
            n = int(path[len("/chain/"):])
            if n == 0:
                return self.answer(200, b"end of chain", "text/plain")
            return self.answer(302, b"", extra={"Location": "/chain/%d" % (n - 1)})
        if path == "/big":
            size = 20 << 20
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(size // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        if path == "/drip":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(60):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        if path == "/hold":
            # Wait for the client to give up: a read returns once it closes.
            self.connection.settimeout(120)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            return
        return self.answer(404, b"no such page")


def main():
    host, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    class Server(ThreadingHTTPServer):
        address_family = family
        daemon_threads = True

    server = Server((host, 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
