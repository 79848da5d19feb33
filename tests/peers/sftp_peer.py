#!/usr/bin/env python3
"""An SFTP server that misbehaves in ways Debian's sftp-server cannot.

Usage: sftp_peer.py ROOT
Serves ROOT as "/" to any user with any public key, and prints
"PORT <n> <host key SHA256 fingerprint>" once listening on 127.0.0.1.
  - a listing of a folder named "evil" also names a child "../evil";
  - a write to a file whose name begins with "fail" (or ".fail", a
    temporary name of one) fails with "quota exceeded" once 100000 bytes
    of it are written;
  - posix-rename@openssh.com is not announced, so a rename onto an existing
    file is refused, as the protocol's plain rename may be.
"""
import asyncio
import os
import sys

import asyncssh

FAIL_AFTER = 100000


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        return True


class Sftp(asyncssh.SFTPServer):
    def __init__(self, chan, root):
        super().__init__(chan, chroot=root)

    def listdir(self, path):
        names = super().listdir(path)
        if os.path.basename(path.rstrip(b"/")) == b"evil":
            attrs = asyncssh.SFTPAttrs(type=asyncssh.FILEXFER_TYPE_REGULAR, size=4,
                                       permissions=0o100644, uid=0, gid=0, mtime=0, atime=0)
            names = list(names) + [asyncssh.SFTPName(b"../evil", attrs=attrs)]
        return names

    def write(self, file_obj, offset, data):
        if os.path.basename(file_obj.name).lstrip(b".").startswith(b"fail") and offset + len(data) > FAIL_AFTER:
            raise asyncssh.SFTPFailure("quota exceeded")
        return super().write(file_obj, offset, data)


asyncssh.sftp.SFTPServerHandler._extensions = [
    e for e in asyncssh.sftp.SFTPServerHandler._extensions if e[0] != b"posix-rename@openssh.com"]


async def main():
    root = sys.argv[1]
    host_key = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.create_server(
        Server, "127.0.0.1", 0, server_host_keys=[host_key], public_key_auth=True,
        password_auth=False, kbdint_auth=False, login_timeout=60,
        sftp_factory=lambda chan: Sftp(chan, root), allow_scp=False)
    port = server.sockets[0].getsockname()[1]
    print("PORT", port, host_key.get_fingerprint("sha256"), flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
