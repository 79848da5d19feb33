#!/usr/bin/python3
# FTP peer of the tests over pyftpdlib: plain or explicit FTPS, user "tester"
# with password "s3cret" rooted at --root. Variants play servers that log in
# without PASS, refuse AUTH TLS, list in DOS, MLSx or broken form, or answer
# 552 after an upload; --log records every command (PASS masked); --throttle caps
# data connections at that many bytes a second each way; --closed names a folder
# that can be entered but not listed; --quit refuse answers QUIT with 500 and
# --quit hang never answers it. Prints its port on the first line.
import argparse
import logging
import os
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

p = argparse.ArgumentParser()
p.add_argument("--root", required=True)
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--user230", action="store_true")
p.add_argument("--refuse-auth", action="store_true")
p.add_argument("--list", choices=["dos", "mlsx", "broken"])
p.add_argument("--stor552", action="store_true")
p.add_argument("--log")
p.add_argument("--throttle", type=int, default=0)
p.add_argument("--closed")
p.add_argument("--quit", choices=["refuse", "hang"])
args = p.parse_args()

LISTINGS = {
    "dos": "03-15-21 02:05PM       <DIR>          Docs\r\n03-15-21 02:05PM                 1,234 a.txt\r\n",
    "mlsx": "type=cdir;modify=20240102030405; .\r\ntype=dir;modify=20240102030405; docs\r\n"
            "type=file;size=42;modify=20240102030405.5;UNIX.mode=0644; notes.txt\r\n",
    "broken": "type=file;size=1; fine\r\ntype=socket;x\r\n",
}

base = TLS_FTPHandler if args.cert else FTPHandler


class Dtp(DTPHandler):
    def close(self):
        if args.stor552 and self.receive and self._resp and self._resp[0].startswith("226"):
            self._resp = ("552 Exceeded storage allocation.", self._resp[1])
        DTPHandler.close(self)


class Handler(base):
    auth_failed_timeout = 0.05

    def pre_process_command(self, line, cmd, arg):
        if args.log:
            with open(args.log, "a") as f:
                f.write(("PASS ***" if cmd == "PASS" else line) + "\n")
        base.pre_process_command(self, line, cmd, arg)

    def ftp_USER(self, line):
        if args.user230:
            self.username = line
            # Long enough to be sent as a multi-line reply.
            self.handle_auth_success(args.root, "", "Logged in without a password; this server trusts whoever says who they are.")
            return
        base.ftp_USER(self, line)

    def ftp_AUTH(self, line):
        if args.refuse_auth or not args.cert:
            self.respond("504 AUTH TLS not available.")
            return
        base.ftp_AUTH(self, line)

    def ftp_QUIT(self, line):
        if args.quit == "refuse":
            self.respond("500 QUIT not understood.")
            return
        if args.quit == "hang":
            return
        base.ftp_QUIT(self, line)

    def ftp_LIST(self, path):
        if args.list:
            self.push_dtp_data(LISTINGS[args.list].encode(), isproducer=False, cmd="LIST")
            return path
        return base.ftp_LIST(self, path)


if args.cert:
    Handler.certfile = args.cert
    Handler.keyfile = args.key
if args.stor552:
    Handler.dtp_handler = Dtp
if args.throttle:
    class Throttled(*((TLS_DTPHandler,) if args.cert else ()), ThrottledDTPHandler):
        read_limit = args.throttle
        write_limit = args.throttle

    Handler.dtp_handler = Throttled

auth = DummyAuthorizer()
auth.add_user("tester", "s3cret", args.root, perm="elradfmwMT")
if args.closed:
    auth.override_perm("tester", os.path.join(args.root, args.closed.strip("/")), "e")
Handler.authorizer = auth
Handler.passive_ports = None
Handler.banner = "velmora test peer"
logging.basicConfig(level=logging.ERROR)

sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("127.0.0.1", 0))
sock.listen(16)
server = FTPServer(sock, Handler)
print(sock.getsockname()[1], flush=True)
server.serve_forever()
