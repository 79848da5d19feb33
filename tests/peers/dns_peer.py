# A resolver of a few names, as a machine's own one on its loopback answers:
#   dns_peer.py ADDRESS PORT NAME=IPV4...
# A record for each name given, "no such name" for any other; it prints
# "ready" once it listens.
import socket
import struct
import sys

address, port = sys.argv[1], int(sys.argv[2])
table = dict(item.split("=", 1) for item in sys.argv[3:])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((address, port))
print("ready", flush=True)
while True:
    query, peer = s.recvfrom(512)
    if len(query) < 17:
        continue
    ident = struct.unpack(">H", query[:2])[0]
    at, labels = 12, []
    while at < len(query) and query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode(errors="replace"))
        at += 1 + query[at]
    if at + 5 > len(query):
        continue
    qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
    question = query[12:at + 5]
    found = table.get(".".join(labels).lower())
    answers = b""
    if found and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(found)
    flags = 0x8180 | (0 if found else 3)
    s.sendto(struct.pack(">HHHHHH", ident, flags, 1, 1 if answers else 0, 0, 0) + question + answers, peer)
