#!/usr/bin/python3
"""An independent viewer for the host's secure channel, written from the protocol alone.

It shares no code with the host: framing, HKDF and ChaCha20-Poly1305 come from Python and
python3-cryptography. It connects to a host channel, completes the handshake, sends a few
records, reads what the host sends back and prints one JSON line per event on stdout:

    {"event": "hostHello", ...}
    {"event": "record", "counter": N, "kind": "control" | "video" | "audio", ...}
    {"event": "done"}

Exit status: 0 when everything checked out, 1 on a protocol error (its text on stderr),
77 when python3-cryptography is missing.
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import sys

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    print("python3-cryptography is not installed", file=sys.stderr)
    sys.exit(77)

HOST_HELLO, VIEWER_HELLO, REJECT, SEALED = 0x10, 0x11, 0x13, 0x20


class ProtocolError(Exception):
    pass


def emit(**fields):
    print(json.dumps(fields), flush=True)


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ProtocolError("the host ended the stream after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def read_frame(sock):
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    if length == 0:
        raise ProtocolError("frame of length 0")
    body = read_exactly(sock, length)
    return body[0], body[1:]


def frame(kind, payload):
    return struct.pack(">I", len(payload) + 1) + bytes([kind]) + payload


def derive(psk, host_nonce, viewer_nonce, host_id, pair_id, direction):
    info = ("brivel/2/%s/%s/%s" % (direction, host_id, pair_id)).encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=host_nonce + viewer_nonce, info=info).derive(psk)


def nonce(counter):
    return b"\x00\x00\x00\x00" + struct.pack(">Q", counter)


class Sealer:
    def __init__(self, key):
        self.aead = ChaCha20Poly1305(key)
        self.counter = 0

    def seal(self, plaintext, counter=None):
        self.counter = self.counter + 1 if counter is None else counter
        sealed = self.aead.encrypt(nonce(self.counter), plaintext, None)  # ciphertext || tag
        return frame(SEALED, struct.pack(">Q", self.counter) + sealed)


class Opener:
    def __init__(self, key):
        self.aead = ChaCha20Poly1305(key)
        self.last = 0

    def open(self, body):
        if len(body) < 24:
            raise ProtocolError("sealed record of %d bytes" % len(body))
        (counter,) = struct.unpack(">Q", body[:8])
        if counter <= self.last:
            raise ProtocolError("counter %d after %d" % (counter, self.last))
        plaintext = self.aead.decrypt(nonce(counter), body[8:], None)
        self.last = counter
        return counter, plaintext


def control(message):
    return b"\x01" + json.dumps(message, separators=(",", ":")).encode()


def describe(counter, plaintext):
    kind = plaintext[0]
    if kind == 0x01:
        return dict(event="record", counter=counter, kind="control", message=json.loads(plaintext[1:]))
    if kind == 0x02:
        flags, pts = struct.unpack(">BQ", plaintext[1:10])
        data = plaintext[10:]
        return dict(event="record", counter=counter, kind="video", keyframe=bool(flags & 1), pts=pts,
                    size=len(data), sha256=hashlib.sha256(data).hexdigest())
    if kind == 0x03:
        (pts,) = struct.unpack(">Q", plaintext[1:9])
        data = plaintext[9:]
        return dict(event="record", counter=counter, kind="audio", pts=pts, size=len(data),
                    sha256=hashlib.sha256(data).hexdigest())
    raise ProtocolError("unknown plaintext kind %d" % kind)


def run(args):
    psk = bytes.fromhex(args.psk)
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=30)

    kind, payload = read_frame(sock)
    if kind != HOST_HELLO:
        raise ProtocolError("expected the host hello, got kind 0x%02x" % kind)
    hello = json.loads(payload)
    host_nonce = base64.b64decode(hello["nonce"], validate=True)
    if hello["v"] != 2 or len(host_nonce) != 32:
        raise ProtocolError("unexpected host hello %r" % hello)
    emit(event="hostHello", hostID=hello["hostID"], hostName=hello["hostName"])

    viewer_nonce = os.urandom(32)
    sock.sendall(frame(VIEWER_HELLO, json.dumps({
        "v": 2, "pairID": args.pair_id, "viewerName": args.name,
        "nonce": base64.b64encode(viewer_nonce).decode()}).encode()))

    sealer = Sealer(derive(psk, host_nonce, viewer_nonce, hello["hostID"], args.pair_id, "v2h"))
    opener = Opener(derive(psk, host_nonce, viewer_nonce, hello["hostID"], args.pair_id, "h2v"))

    kind, payload = read_frame(sock)
    if kind != SEALED:
        raise ProtocolError("expected the host's confirm, got kind 0x%02x" % kind)
    counter, plaintext = opener.open(payload)
    if counter != 1 or json.loads(plaintext[1:]) != {"confirm": {"name": hello["hostName"]}} or plaintext[0] != 1:
        raise ProtocolError("unexpected confirm %r at counter %d" % (plaintext, counter))

    # Confirm, then a ping, a video frame after a counter gap, and an audio packet.
    video = bytes((i * 13) & 0xFF for i in range(10000))
    audio = b"\x21\x10" * 50
    sock.sendall(sealer.seal(control({"confirm": {"name": args.name}}))
                 + sealer.seal(control({"ping": {"t": 12.5}}))
                 + sealer.seal(b"\x02\x01" + struct.pack(">Q", 4242) + video, counter=7)
                 + sealer.seal(b"\x03" + struct.pack(">Q", 99) + audio))

    # The host answers with as many records as the test asked for.
    for _ in range(args.expect):
        kind, payload = read_frame(sock)
        if kind != SEALED:
            raise ProtocolError("expected a sealed record, got kind 0x%02x" % kind)
        emit(**describe(*opener.open(payload)))

    sock.shutdown(socket.SHUT_WR)
    sock.close()
    emit(event="done")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--psk", required=True, help="pairing key, hex")
    parser.add_argument("--pair-id", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--expect", type=int, default=0, help="host records to read after the handshake")
    args = parser.parse_args()
    try:
        run(args)
    except (ProtocolError, OSError, ValueError, KeyError) as error:
        print("viewer_peer: %s" % error, file=sys.stderr)
        sys.exit(1)
    except Exception as error:  # InvalidTag and friends
        print("viewer_peer: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
