#!/usr/bin/env python3
"""An SSH server that plays the authentication exchanges an unprivileged sshd
cannot: passwords, keyboard-interactive rounds and partial success.

Usage: ssh_auth_peer.py CONFIG_JSON [debug]
Prints "PORT <n> <host key SHA256 fingerprint>" once listening on 127.0.0.1. CONFIG_JSON keys:
  user       the only user name accepted
  stages     list of method lists; passing a stage that is not the last one
             answers with partial success and the next stage's methods
  password   the accepted password
  rounds     keyboard-interactive rounds: {"name", "instruction",
             "prompts": [[text, echo], ...], "answers": [...]}
  public_key an OpenSSH public key line accepted for public-key logins
Each accepted or refused attempt is logged to stderr as "AUTH <method> <ok>".
"""
import asyncio
import json
import sys

import asyncssh


class Server(asyncssh.SSHServer):
    def __init__(self, cfg):
        self.cfg = cfg
        self.stage = 0
        self.round = 0

    def _allows(self, method):
        stages = self.cfg["stages"]
        return self.stage < len(stages) and method in stages[self.stage]

    def connection_made(self, conn):
        send_success = conn.send_userauth_success
        send_failure = conn.send_userauth_failure

        def success():
            self.stage += 1
            if self.stage < len(self.cfg["stages"]):
                send_failure(True)
            else:
                send_success()

        conn.send_userauth_success = success
        conn.send_userauth_failure = lambda partial: send_failure(partial)

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return self._allows("password")

    def validate_password(self, username, password):
        ok = username == self.cfg["user"] and password == self.cfg.get("password")
        print("AUTH password", ok, file=sys.stderr, flush=True)
        return ok

    def kbdint_auth_supported(self):
        return self._allows("keyboard-interactive")

    def _challenge(self):
        r = self.cfg["rounds"][self.round]
        return (r.get("name", ""), r.get("instruction", ""), "", [tuple(p) for p in r["prompts"]])

    def get_kbdint_challenge(self, username, lang, submethods):
        if username != self.cfg["user"]:
            return False
        self.round = 0
        return self._challenge()

    def validate_kbdint_response(self, username, responses):
        r = self.cfg["rounds"][self.round]
        ok = list(responses) == list(r.get("answers", []))
        print("AUTH keyboard-interactive", ok, file=sys.stderr, flush=True)
        if not ok:
            return False
        self.round += 1
        if self.round < len(self.cfg["rounds"]):
            return self._challenge()
        return True

    def public_key_auth_supported(self):
        return self._allows("publickey")

    def validate_public_key(self, username, key):
        want = asyncssh.import_public_key(self.cfg["public_key"])
        return username == self.cfg["user"] and key.public_data == want.public_data


async def main():
    if len(sys.argv) > 2:
        import logging
        logging.basicConfig(level=logging.DEBUG)
        asyncssh.set_debug_level(2)
    cfg = json.loads(sys.argv[1])
    host_key = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.create_server(
        lambda: Server(cfg), "127.0.0.1", 0, server_host_keys=[host_key],
        password_auth=True, kbdint_auth=True, public_key_auth=True, login_timeout=60,
        process_factory=lambda process: process.exit(0))
    port = server.sockets[0].getsockname()[1]
    print("PORT", port, host_key.get_fingerprint("sha256"), flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
