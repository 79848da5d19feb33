#!/usr/bin/env python3
"""A deterministic OpenAI-style embeddings endpoint on 127.0.0.1 for tests.

Prints its port on the first line. POST {any}/embeddings answers each input
text with a hashed bag of its words (dimension `dim`), items carrying
"index". Every request is recorded. Control:
  POST /__control  {"dim": n, "status": s, "body": text, "fail_containing": text,
                    "drop_item": true (every request) or a text (requests holding it),
                    "order": [..] (item order), "no_index": bool,
                    "delay_ms": n}  (fields given replace the current ones; {} resets)
  GET  /__state    {"requests": [{"path", "authorization", "body"}], "max_in_flight": n}
"""
import hashlib
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
state = {"requests": [], "in_flight": 0, "max_in_flight": 0}
DEFAULTS = {"dim": 8, "status": None, "body": "", "fail_containing": None, "drop_item": False,
            "order": None, "no_index": False, "delay_ms": 0}
faults = dict(DEFAULTS)


def embed(text, dim):
    vec = [0.0] * dim
    for word in text.split():
        h = hashlib.sha256(word.encode("utf-8")).digest()
        vec[h[0] % dim] += 1.0 if h[1] % 2 == 0 else -1.0
    if not any(vec):
        vec[0] = 1.0
    return vec


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__state":
            with lock:
                self.reply(200, json.dumps({"requests": state["requests"], "max_in_flight": state["max_in_flight"]}))
        else:
            self.reply(404, "not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("utf-8")
        if self.path == "/__control":
            change = json.loads(raw or "{}")
            with lock:
                if not change:
                    faults.clear()
                    faults.update(DEFAULTS)
                    state["requests"] = []
                    state["max_in_flight"] = 0
                else:
                    faults.update(change)
            self.reply(200, "{}")
            return
        with lock:
            f = dict(faults)
            state["in_flight"] += 1
            state["max_in_flight"] = max(state["max_in_flight"], state["in_flight"])
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw
            state["requests"].append({"path": self.path, "authorization": self.headers.get("Authorization"),
                                      "body": body})
        try:
            if f["delay_ms"]:
                time.sleep(f["delay_ms"] / 1000.0)
            if not self.path.endswith("/embeddings"):
                self.reply(404, "no such endpoint", "text/plain")
                return
            texts = body.get("input", []) if isinstance(body, dict) else []
            if f["status"]:
                self.reply(f["status"], f["body"])
                return
            if f["fail_containing"] and any(f["fail_containing"] in t for t in texts):
                self.reply(500, f["body"] or "batch refused")
                return
            items = []
            for i, t in enumerate(texts):
                item = {"object": "embedding", "embedding": embed(t, f["dim"])}
                if not f["no_index"]:
                    item["index"] = i
                items.append(item)
            if f["order"] and len(f["order"]) == len(items):
                items = [items[k] for k in f["order"]]
            drop = f["drop_item"]
            if items and (drop is True or (isinstance(drop, str) and drop in texts)):
                items.pop()
            self.reply(200, json.dumps({"object": "list", "data": items, "model": "hash-words"}))
        finally:
            with lock:
                state["in_flight"] -= 1


def main():
    ThreadingHTTPServer.request_queue_size = 64  # twelve requests connect at once
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
