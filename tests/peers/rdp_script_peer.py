#!/usr/bin/env python3
"""A scripted TCP peer for RDP transport tests.

Listens on 127.0.0.1 at a free port and prints the port on its first line.
Connection i plays the i-th script argument: a list of steps separated by
commas, each "hex:<bytes>" (send), "repeat:<hex>:<n>" (send n times),
"read:<n>" (read n bytes), "read-nul" (read up to and including a zero byte), "tls:<cert>:<key>" (TLS server handshake),
"tls-sni:<cert>:<key>" (TLS server handshake, then send the server name the
client indicated, or nothing, and a NUL),
"echo" (send back what arrives until the peer closes),
"close" (close at once) or "hold" (keep the connection open until the peer
closes it).
"""
import asyncio
import ssl
import sys


async def play(script, reader, writer):
    try:
        for step in script.split(","):
            kind, _, arg = step.partition(":")
            if kind == "hex":
                writer.write(bytes.fromhex(arg))
                await writer.drain()
            elif kind == "repeat":
                data, _, count = arg.partition(":")
                writer.write(bytes.fromhex(data) * int(count))
                await writer.drain()
            elif kind == "read":
                await reader.readexactly(int(arg))
            elif kind == "read-nul":
                await reader.readuntil(b"\0")
            elif kind == "tls":
                cert, key = arg.split(":")
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(cert, key)
                await writer.start_tls(ctx)
            elif kind == "tls-sni":
                cert, key = arg.split(":")
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(cert, key)
                seen = []
                ctx.sni_callback = lambda sock, name, c: seen.append(name) and None
                await writer.start_tls(ctx)
                name = seen[0] if seen and seen[0] else ""
                writer.write(name.encode() + b"\0")
                await writer.drain()
            elif kind == "echo":
                while data := await reader.read(65536):
                    writer.write(data)
                    await writer.drain()
            elif kind == "hold":
                await reader.read()
            elif kind == "close":
                break
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def main():
    scripts = sys.argv[1:]
    index = 0

    async def on_connect(reader, writer):
        nonlocal index
        script = scripts[index] if index < len(scripts) else "close"
        index += 1
        await play(script, reader, writer)

    server = await asyncio.start_server(on_connect, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
