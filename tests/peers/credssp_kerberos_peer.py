#!/usr/bin/python3
"""A CredSSP server that accepts Kerberos through GSSAPI (python3-gssapi).

Usage: credssp_kerberos_peer.py <cert> <key> <keytab> <report> <mode>
Listens on 127.0.0.1 at a free port and prints the port on its first line.
Each connection: the X.224 request is answered with HYBRID_EX, TLS with the
given certificate, then TSRequests over TLS: the client's SPNEGO tokens are
accepted with the keytab, its public-key proof is checked against the
certificate's key, the server's proof is sent (mode "bad-proof": a wrong one),
the sealed TSCredentials are opened, and the Early User Authorization Result
0 is sent. One JSON line per connection is appended to <report>: what the
server saw, or the error that stopped it.
"""
import asyncio
import hashlib
import json
import ssl
import sys

import gssapi
from cryptography import x509
from cryptography.hazmat.primitives import serialization

CONFIRM_HYBRID_EX = bytes.fromhex("030000130ed000001234000201080008000000")
NTLM_OID = bytes.fromhex("2b06010401823702020a")
KRB5_OID = bytes.fromhex("2a864886f712010202")


def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + content


def parse(data):
    """A list of (tag, content) of the DER elements in data."""
    out, i = [], 0
    while i < len(data):
        tag, n = data[i], data[i + 1]
        i += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(data[i:i + k], "big")
            i += k
        out.append((tag, data[i:i + n]))
        i += n
    return out


def decode_tsrequest(data):
    (tag, body), = parse(data)
    fields = {}
    for t, v in parse(body):
        (_, inner), = parse(v)
        if t == 0xA1:
            tokens = []
            for _, item in parse(inner):
                (_, tok), = parse(item)
                (_, octets), = parse(tok)
                tokens.append(octets)
            fields["tokens"] = tokens
        else:
            fields[t & 0x1F] = inner
    return fields


def encode_tsrequest(tokens=None, pub_key_auth=None):
    body = der(0xA0, der(0x02, b"\x06"))
    if tokens:
        items = b"".join(der(0x30, der(0xA0, der(0x04, t))) for t in tokens)
        body += der(0xA1, der(0x30, items))
    if pub_key_auth is not None:
        body += der(0xA3, der(0x04, pub_key_auth))
    return der(0x30, body)


async def read_der(reader):
    head = await reader.readexactly(2)
    length, extra = head[1], b""
    if length & 0x80:
        extra = await reader.readexactly(length & 0x7F)
        length = int.from_bytes(extra, "big")
    return head + extra + await reader.readexactly(length)


def binding(magic, nonce, key):
    return hashlib.sha256(magic + b"\0" + nonce + key).digest()


async def serve(reader, writer, cert, key, keytab, public_key, report, mode):
    seen = {}
    try:
        head = await reader.readexactly(4)
        await reader.readexactly(int.from_bytes(head[2:4], "big") - 4)
        writer.write(CONFIRM_HYBRID_EX)
        await writer.drain()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        await writer.start_tls(ctx)

        creds = gssapi.Credentials(usage="accept", store={"keytab": keytab})
        sec = gssapi.SecurityContext(creds=creds, usage="accept")
        req = decode_tsrequest(await read_der(reader))
        first = req["tokens"][0]
        seen["ntlm_offered"] = NTLM_OID in first
        seen["kerberos_offered"] = KRB5_OID in first
        while True:
            if req.get("tokens") and not sec.complete:
                out = sec.step(req["tokens"][0])
            else:
                out = None
            if sec.complete and 3 in req:
                break
            writer.write(encode_tsrequest([out] if out else None))
            await writer.drain()
            req = decode_tsrequest(await read_der(reader))
        seen["initiator"] = str(sec.initiator_name)
        seen["mech_is_kerberos"] = sec.mech.dotted_form == "1.2.840.113554.1.2.2"
        nonce = req[5]
        proof = sec.unwrap(req[3])
        seen["client_proof_ok"] = proof.encrypted and proof.message == binding(
            b"CredSSP Client-To-Server Binding Hash", nonce, public_key)
        answer = binding(b"CredSSP Server-To-Client Binding Hash", nonce, public_key)
        if mode == "bad-proof":
            answer = bytes(32)
        writer.write(encode_tsrequest(pub_key_auth=sec.wrap(answer, True).message))
        await writer.drain()
        req = decode_tsrequest(await read_der(reader))
        ts = sec.unwrap(req[2])
        (_, body), = parse(ts.message)
        fields = dict(parse(body))
        (_, password_creds), = parse(fields[0xA1])
        (_, names_body), = parse(password_creds)
        names = {}
        for t, v in parse(names_body):
            (_, text), = parse(v)
            names[t] = text.decode("utf-16-le")
        seen.update(domain=names.get(0xA0), user=names.get(0xA1), password=names.get(0xA2))
        writer.write(b"\0\0\0\0")
        await writer.drain()
        await reader.read()
    except Exception as e:  # the report says what stopped the exchange
        seen["error"] = f"{type(e).__name__}: {e}"
    finally:
        with open(report, "a") as f:
            f.write(json.dumps(seen) + "\n")
        writer.close()


async def main():
    cert, key, keytab, report, mode = sys.argv[1:6]
    with open(cert, "rb") as f:
        public_key = x509.load_pem_x509_certificate(f.read()).public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    server = await asyncio.start_server(
        lambda r, w: serve(r, w, cert, key, keytab, public_key, report, mode), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
