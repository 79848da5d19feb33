#!/usr/bin/env python3
"""Plays an HYBRID_EX server in front of a server that only selects HYBRID.

Usage: nla_ex_proxy.py <server port> <cert> <key> <authz result>
Listens on 127.0.0.1 at a free port and prints the port on its first line.
The client's X.224 request is answered with HYBRID_EX; both sides go to TLS
(the server's own certificate and key, so the CredSSP public-key binding
holds), the CredSSP messages are relayed, and after the client's third
TSRequest the four-byte Early User Authorization Result is sent to it.
A zero result goes on relaying; any other closes the connection.
"""
import asyncio
import ssl
import struct
import sys

CONFIRM_HYBRID_EX = bytes.fromhex("030000130ed000001234000201080008000000")
REQUEST_HYBRID = bytes.fromhex("030000130ee000000000000100080003000000")


async def read_tpkt(reader):
    head = await reader.readexactly(4)
    return head + await reader.readexactly(struct.unpack(">H", head[2:])[0] - 4)


async def read_der(reader):
    head = await reader.readexactly(2)
    length = head[1]
    extra = b""
    if length & 0x80:
        extra = await reader.readexactly(length & 0x7F)
        length = int.from_bytes(extra, "big")
    return head + extra + await reader.readexactly(length)


async def pump(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def serve(reader, writer, port, cert, key, result):
    try:
        await read_tpkt(reader)
        writer.write(CONFIRM_HYBRID_EX)
        await writer.drain()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        await writer.start_tls(ctx)

        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port)
        up_writer.write(REQUEST_HYBRID)
        await up_writer.drain()
        await read_tpkt(up_reader)
        client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client_ctx.check_hostname = False
        client_ctx.verify_mode = ssl.CERT_NONE
        await up_writer.start_tls(client_ctx)

        for step in range(3):
            up_writer.write(await read_der(reader))
            await up_writer.drain()
            if step < 2:
                writer.write(await read_der(up_reader))
                await writer.drain()
        writer.write(struct.pack("<I", result))
        await writer.drain()
        if result != 0:
            writer.close()
            up_writer.close()
            return
        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))
    except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
        writer.close()


async def main():
    port, cert, key, result = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    server = await asyncio.start_server(lambda r, w: serve(r, w, port, cert, key, result), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
