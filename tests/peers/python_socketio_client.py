#!/usr/bin/python3
# Drives the server's socket.io endpoint with Debian's python3-socketio.
# usage: python_socketio_client.py <url> <polling|websocket> <echo|rejoin|silent>
#   echo    connects (over polling the client upgrades), sends a text and a
#           binary "msg" and reads their echoes; after the upgrade, polls with
#           the session's id on the side and reports the answer
#   rejoin  with the Engine.IO client and packets written by hand: connects
#           to "/", leaves it ("41"), connects again and sends an event
#   silent  never connects to the namespace and waits for the server to close
# Prints one JSON line with what happened; exits 0 unless something failed.
import json
import sys
import threading

import engineio
import requests
import socketio

url, transport, mode = sys.argv[1:4]
transports = ["websocket"] if transport == "websocket" else ["polling", "websocket"]
result = {"connected": False, "transport": None, "error": None}
finished = threading.Event()


def echo():
    sio = socketio.Client(reconnection=False)
    replies = []
    got = threading.Event()

    @sio.on("msg")
    def on_msg(data):
        replies.append(data)
        got.set()

    sio.connect(url, transports=transports, wait_timeout=5)
    result["connected"] = True
    if transport == "polling":
        # The client upgrades in the background.
        for _ in range(100):
            if sio.transport() == "websocket":
                break
            threading.Event().wait(0.05)
        answer = requests.get(url + "/socket.io/", params={"EIO": "4", "transport": "polling", "sid": sio.eio.sid},
                              timeout=5)
        result["stale_poll"] = "%d %s" % (answer.status_code, answer.text)
    result["transport"] = sio.transport()
    sio.emit("msg", {"type": 22, "session_id": "s1", "payload": {"data": "h\u00e9llo"}})
    got.wait(5)
    got.clear()
    sio.emit("msg", {"type": 81, "session_id": "s2", "payload": bytes([0, 1, 2, 255])})
    got.wait(5)
    if len(replies) == 2:
        result["text"] = replies[0]
        binary = replies[1]
        result["binary"] = {"type": binary["type"], "session_id": binary["session_id"],
                            "bytes": list(binary["payload"])}
    sio.disconnect()


def raw(connect):
    eio = engineio.Client()
    sids = []
    result["sids"] = sids

    @eio.on("message")
    def on_message(data):
        if data.startswith("0"):
            sids.append(json.loads(data[1:])["sid"])
            if len(sids) == 1:
                eio.send("1")
                eio.send("0")
            else:
                eio.send('2["msg","again"]')
        elif data.startswith("2"):
            result["echo"] = json.loads(data[1:])
            finished.set()

    @eio.on("disconnect")
    def on_disconnect():
        if not finished.is_set():  # not our own disconnect at the end
            result["closed"] = True
        finished.set()

    eio.connect(url, transports=[transport], engineio_path="socket.io")
    result["connected"] = True
    if connect:
        eio.send("0")
    finished.wait(10)
    eio.disconnect()


try:
    if mode == "echo":
        echo()
    else:
        raw(mode == "rejoin")
except Exception as e:  # reported, never raised: the test reads the line
    result["error"] = "%s: %s" % (type(e).__name__, e)
print(json.dumps(result), flush=True)
sys.exit(1 if result["error"] else 0)
