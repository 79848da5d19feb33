#!/usr/bin/python3
"""Second opinion on the cloud copy's sealed form, for tests.

Reads one JSON request from the file named by its argument and prints one
JSON answer:
  {"op": "derive", "password", "salt": hex}            -> {"key": hex of 64 bytes}
  {"op": "seal", "password", "kind", "plain": text,
   "salt"?: hex, "version"?: int, "raw"?: hex}         -> {"blob"}
  {"op": "open", "password", "kind", "blob"}           -> {"plain"} or {"error"}
  {"op": "snapshot", "password", "tables": {type: rows}, "version"?: text,
   "verify"?: "json" | "magic" | "none", "reverse_keys"?: bool}
                                                        -> {"items": [{"type", "payload"}]}
  {"op": "view", "password", "items"}                   -> {"version", "tables": {type: rows}}
A snapshot's blobs share one salt, as an upload's do.
"""

import base64
import json
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = "velmora-cloud-sync-v1"


def derive(password, salt):
    return hash_secret_raw(password.encode(), salt, time_cost=3, memory_cost=65536, parallelism=1,
                           hash_len=64, type=Type.ID, version=19)


def seal(key, salt, kind, plain, version=1, nonce=None):
    nonce = nonce or os.urandom(12)
    sealed = AESGCM(key[:32]).encrypt(nonce, plain, bytes([1, kind]))
    return base64.b64encode(bytes([version]) + salt + nonce + sealed).decode()


def open_blob(key, kind, raw):
    return AESGCM(key[:32]).decrypt(raw[17:29], raw[29:], bytes([1, kind]))


def main():
    with open(sys.argv[1]) as f:
        req = json.load(f)
    op = req["op"]
    password = req.get("password", "")
    if op == "derive":
        return {"key": derive(password, bytes.fromhex(req["salt"])).hex()}
    if op == "seal":
        salt = bytes.fromhex(req["salt"]) if "salt" in req else os.urandom(16)
        plain = bytes.fromhex(req["raw"]) if "raw" in req else req["plain"].encode()
        return {"blob": seal(derive(password, salt), salt, req["kind"], plain, req.get("version", 1))}
    if op == "open":
        raw = base64.b64decode(req["blob"], validate=True)
        try:
            return {"plain": open_blob(derive(password, raw[1:17]), req["kind"], raw).decode()}
        except Exception as e:  # a wrong key or kind
            return {"error": type(e).__name__}
    if op == "snapshot":
        salt = os.urandom(16)
        key = derive(password, salt)
        items = []
        for kind, rows in req["tables"].items():
            if req.get("reverse_keys"):
                rows = [dict(reversed(list(row.items()))) for row in rows]
            text = json.dumps(rows, separators=(",", ":"), ensure_ascii=False)
            items.append({"type": int(kind), "payload": seal(key, salt, int(kind), text.encode())})
        verify = req.get("verify", "json")
        if verify == "json":
            record = json.dumps({"magic": MAGIC, "version": req.get("version", "0" * 21)}, separators=(",", ":"))
            items.append({"type": 0, "payload": seal(key, salt, 0, record.encode())})
        elif verify == "magic":
            items.append({"type": 0, "payload": seal(key, salt, 0, MAGIC.encode())})
        return {"items": items}
    if op == "view":
        keys = {}
        out = {"version": None, "tables": {}, "salts": []}
        for item in req["items"]:
            raw = base64.b64decode(item["payload"], validate=True)
            salt = raw[1:17]
            if salt not in keys:
                keys[salt] = derive(password, salt)
                out["salts"].append(salt.hex())
            plain = open_blob(keys[salt], item["type"], raw)
            if item["type"] == 0:
                out["version"] = json.loads(plain)["version"]
            else:
                out["tables"][str(item["type"])] = json.loads(plain)
        return out
    return {"error": "unknown op"}


if __name__ == "__main__":
    print(json.dumps(main(), ensure_ascii=False))
