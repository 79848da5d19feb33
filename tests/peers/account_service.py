#!/usr/bin/python3
"""A stateful stand-in for the account service, for tests on loopback.

Listens on an ephemeral port of 127.0.0.1 and prints it as its first line.
Keeps accounts, one token per sign-in, devices per account with a limit,
disabled accounts, revoked tokens and codes per e-mail address, answering in
the service's envelope {"code", "message", "data"} with HTTP 200.

Test-only paths:
  POST /__control/fault    {"path", "code"?, "message"?, "delay"?, "drop"?,
                            "html"?, "body"?, "times"?} or {"path", "clear": true}
  POST /__control/account  {"email", "password"?, "disabled"?}
  POST /__control/revoke   {"token"}
  POST /__control/limit    {"limit"}
  POST /__control/config   the shared settings to publish ({"loginUrl", ...})
                           (the model offer of /api/aiProvideApi/selectAll stays empty)
  POST /__control/items    {"email", "items"}: the account's cloud copy, as given
  POST /__control/market   {"items"}: the MCP market entries, as given, for signed-in callers
  POST /__control/release  lets every held answer go
  GET  /__state            requests seen, codes, accounts, live tokens, cloud copies

The search relay answers a signed-in caller with one section per query,
"===== {query} =====\n" and a line per result wanted ("maxResults").

Cloud copies: one list of {"type", "payload"} per account, replaced whole by
"uploadAll". Faults of a path may also "hold" the answer until released, and
"store" an upload before the fault's drop or code.
"""

import json
import secrets
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "accounts": {},  # email -> {"password", "disabled", "devices": [...]}
    "tokens": {},  # token -> email
    "revoked": set(),
    "codes": {},  # email -> code
    "limit": 3,
    "requests": [],
    "faults": {},  # path -> fault
    "config": {},  # the shared settings of /api/systemConfigApi/config
    "models": [],  # the model offer of /api/aiProvideApi/selectAll
    "clouds": {},  # email -> {"items": [...], "updateTime": ms}
    "market": [],  # the MCP market entries of /api/mcpMarketApi/list
}
RELEASE = threading.Condition(LOCK)
RELEASES = [0]


def envelope(code, message="OK", data=None):
    body = {"code": code, "message": message}
    if data is not None:
        body["data"] = data
    return body


def new_token(email):
    token = "tk_" + secrets.token_hex(16)
    STATE["tokens"][token] = email
    return token


def new_code(email):
    code = "%06d" % secrets.randbelow(1000000)
    STATE["codes"][email] = code
    return code


def take_code(email, code):
    if STATE["codes"].get(email) != code:
        return False
    del STATE["codes"][email]
    return True


def bearer_email(headers):
    value = headers.get("Authorization", "")
    if not value.startswith("Bearer "):
        return None
    token = value[len("Bearer "):]
    if token in STATE["revoked"]:
        return None
    email = STATE["tokens"].get(token)
    if email not in STATE["accounts"]:
        return None
    return email


def client_login(body, headers):
    account = STATE["accounts"].get(body.get("email"))
    if account is None or account["password"] != body.get("password"):
        return envelope(40101, "wrong email or password")
    return envelope(200, data={"token": new_token(body["email"])})


def register_code(body, headers):
    email = body.get("email", "")
    if email in STATE["accounts"]:
        return envelope(40102, "account already exists")
    new_code(email)
    return envelope(200)


def register_user(body, headers):
    email = body.get("email", "")
    if email in STATE["accounts"]:
        return envelope(40102, "account already exists")
    if not take_code(email, body.get("code")):
        return envelope(40103, "wrong verification code")
    STATE["accounts"][email] = {"password": body.get("password", ""), "disabled": False, "devices": []}
    return envelope(200, data={"token": new_token(email)})


def reset_code(body, headers):
    email = body.get("email", "")
    if email not in STATE["accounts"]:
        return envelope(40104, "account not found")
    new_code(email)
    return envelope(200)


def reset_password(body, headers):
    email = body.get("email", "")
    if email not in STATE["accounts"]:
        return envelope(40104, "account not found")
    if not take_code(email, body.get("code")):
        return envelope(40103, "wrong verification code")
    STATE["accounts"][email]["password"] = body.get("password", "")
    return envelope(200)


def delete_code(body, headers):
    email = bearer_email(headers)
    if email is None:
        return envelope(401, "token invalid")
    new_code(email)
    return envelope(200)


def delete_account(body, headers):
    email = bearer_email(headers)
    if email is None:
        return envelope(401, "token invalid")
    if not take_code(email, body.get("code")):
        return envelope(40103, "wrong verification code")
    del STATE["accounts"][email]
    for token, owner in STATE["tokens"].items():
        if owner == email:
            STATE["revoked"].add(token)
    return envelope(200)


def register_device(body, headers):
    email = bearer_email(headers)
    if email is None:
        return envelope(401, "token invalid")
    account = STATE["accounts"][email]
    if account["disabled"]:
        return envelope(41011, "account disabled")
    device = body.get("deviceId")
    if device not in account["devices"]:
        if len(account["devices"]) >= STATE["limit"]:
            return envelope(41012, "too many devices")
        account["devices"].append(device)
    return envelope(200)


def profile(body, headers):
    email = bearer_email(headers)
    if email is None:
        return envelope(401, "token invalid")
    return envelope(200, data={"id": "u-" + email.split("@")[0], "email": email})


def signed_in_only(body, headers):
    if bearer_email(headers) is None:
        return envelope(401, "token invalid")
    return envelope(200)


def web_search(body, headers):
    if bearer_email(headers) is None:
        return envelope(401, "token invalid")
    queries = body.get("queries") or [body.get("query", "")]
    n = int(body.get("maxResults", 5))
    text = "".join("===== %s =====\n" % q + "".join("%d. %s result https://example.org/%d\n" % (i, q, i)
                                                    for i in range(1, n + 1)) for q in queries)
    return envelope(200, data=text)


def system_config(body, headers):
    return envelope(200, data=STATE["config"])


def cloud_models(body, headers):
    return envelope(200, data=STATE["models"])


def cloud_of(email):
    return STATE["clouds"].setdefault(email, {"items": [], "updateTime": 0})


def cloud_status(body, headers):
    email = bearer_email(headers)
    if email is None:
        return envelope(401, "token invalid")
    cloud = cloud_of(email)
    return envelope(200, data={"hasBackup": bool(cloud["items"]), "updateTime": cloud["updateTime"]})


def cloud_download(body, headers):
    email = bearer_email(headers)
    if email is None:
        return envelope(401, "token invalid")
    return envelope(200, data=cloud_of(email)["items"])


def cloud_upload(body, headers):
    email = bearer_email(headers)
    if email is None:
        return envelope(401, "token invalid")
    if not isinstance(body, list):
        return envelope(400, "upload must be a list")
    cloud = cloud_of(email)
    cloud["items"] = body
    cloud["updateTime"] = int(time.time() * 1000)
    return envelope(200)


def mcp_market(body, headers):
    if bearer_email(headers) is None:
        return envelope(401, "token invalid")
    return envelope(200, data=STATE["market"])


ROUTES = {
    ("GET", "/api/mcpMarketApi/list"): mcp_market,
    ("GET", "/api/systemConfigApi/config"): system_config,
    ("GET", "/api/aiProvideApi/selectAll"): cloud_models,
    ("GET", "/api/userApi/profile"): profile,
    ("POST", "/api/feedbackApi/submit"): signed_in_only,
    ("POST", "/api/clientErrorApi/report"): signed_in_only,
    ("POST", "/api/userApi/clientLogin"): client_login,
    ("POST", "/api/userApi/registerCode"): register_code,
    ("POST", "/api/userApi/registerUser"): register_user,
    ("POST", "/api/userApi/resetCode"): reset_code,
    ("POST", "/api/userApi/resetPassword"): reset_password,
    ("POST", "/api/userApi/deleteCode"): delete_code,
    ("POST", "/api/userApi/deleteAccount"): delete_account,
    ("POST", "/api/deviceApi/register"): register_device,
    ("POST", "/api/userCloudSyncApi/status"): cloud_status,
    ("POST", "/api/userCloudSyncApi/downloadAll"): cloud_download,
    ("POST", "/api/userCloudSyncApi/uploadAll"): cloud_upload,
    ("POST", "/api/webSearchApi/search"): web_search,
    ("POST", "/api/notifyApi/sendMail"): signed_in_only,
}


def control(path, body):
    if path == "/__control/fault":
        if body.get("clear"):
            STATE["faults"].pop(body["path"], None)
        else:
            STATE["faults"][body["path"]] = dict(body)
    elif path == "/__control/account":
        account = STATE["accounts"].setdefault(
            body["email"], {"password": body.get("password", ""), "disabled": False, "devices": []})
        if "password" in body:
            account["password"] = body["password"]
        if "disabled" in body:
            account["disabled"] = bool(body["disabled"])
    elif path == "/__control/revoke":
        STATE["revoked"].add(body["token"])
    elif path == "/__control/limit":
        STATE["limit"] = int(body["limit"])
    elif path == "/__control/config":
        STATE["config"] = dict(body)
    elif path == "/__control/items":
        cloud_of(body["email"])["items"] = body["items"]
    elif path == "/__control/market":
        STATE["market"] = body["items"]
    elif path == "/__control/release":
        RELEASES[0] += 1
        RELEASE.notify_all()
    else:
        return None
    return envelope(200)


def state():
    return {
        "requests": STATE["requests"],
        "codes": STATE["codes"],
        "accounts": {email: {"disabled": a["disabled"], "devices": a["devices"]}
                     for email, a in STATE["accounts"].items()},
        "tokens": [t for t, email in STATE["tokens"].items()
                   if t not in STATE["revoked"] and email in STATE["accounts"]],
        "limit": STATE["limit"],
        "clouds": STATE["clouds"],
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One write per answer, sent at once: no wait on a delayed acknowledgement.
    wbufsize = -1
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_expect_100(self):
        # Sent at once: the answer's buffer would hold it until the answer.
        self.send_response_only(100)
        self.end_headers()
        self.wfile.flush()
        return True

    def send(self, status, text, content_type="application/json"):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path = self.path.split("?", 1)[0]
        keys = []
        try:
            body = json.loads(raw, object_pairs_hook=lambda pairs: (keys.append([k for k, _ in pairs]), dict(pairs))[1]) if raw else {}
        except ValueError:
            body = {}
        if not isinstance(body, (dict, list)):
            body = {}

        # Only an upload's body is a list.
        if isinstance(body, list) and path != "/api/userCloudSyncApi/uploadAll":
            body = {}
        if path.startswith("/__"):
            with LOCK:
                answer = state() if (method, path) == ("GET", "/__state") else control(path, body)
            if answer is None:
                return self.send(404, json.dumps(envelope(404, "not found")))
            return self.send(200, json.dumps(answer))

        with LOCK:
            STATE["requests"].append({
                "method": method,
                "path": path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": raw,
                "keys": keys[-1] if keys else [],
            })
            fault = STATE["faults"].get(path)
            if fault is not None and "times" in fault:
                fault["times"] -= 1
                if fault["times"] <= 0:
                    del STATE["faults"][path]
        if fault is not None:
            route = ROUTES.get((method, path))
            if fault.get("store") and route is not None:
                with LOCK:
                    route(body, self.headers)
            if fault.get("hold"):
                with LOCK:
                    seen = RELEASES[0]
                    RELEASE.wait_for(lambda: RELEASES[0] != seen, timeout=60)
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault.get("drop"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if fault.get("html"):
                return self.send(200, "<html><body>502 Bad Gateway</body></html>", "text/html")
            if "body" in fault:
                return self.send(200, fault["body"])
            if "code" in fault:
                return self.send(200, json.dumps(envelope(fault["code"], fault.get("message", ""))))

        route = ROUTES.get((method, path))
        if route is None:
            return self.send(200, json.dumps(envelope(404, "no such path")))
        with LOCK:
            answer = route(body, self.headers)
        self.send(200, json.dumps(answer))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
