"""A small EtherNet/IP tag server for the tests (standard library only).

    python3 tag_server.py

Listens on 127.0.0.1 at a free port and prints "listening PORT". Speaks RegisterSession,
UnRegisterSession and SendRRData with the CIP services Read Tag (0x4C) and Write Tag (0x4D), sent
directly or inside Unconnected Send (0x52), on typed tags; every reply echoes the request's
sender context. A missing tag answers general status 0x05, a write of another type 0xFF with the
extended status 0x2107. Answers one line per command read from standard input:
    get NAME     the tag's type code and data bytes, hexadecimal ("c4 2a000000")
    asked NAME   how often the tag was read or written
It stops when its standard input closes.
"""

import socket
import socketserver
import struct
import sys
import threading

BOOL, SINT, INT, DINT, LINT, REAL, STRING, DWORD = 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xCA, 0xD0, 0xD3

# Data sizes by type; a STRING is its 4-byte length and 82 characters.
SIZES = {BOOL: 1, SINT: 1, INT: 2, DINT: 4, LINT: 8, REAL: 4, STRING: 86, DWORD: 4}


def string_data(text):
    raw = text.encode()
    return struct.pack("<I", len(raw)) + raw + bytes(82 - len(raw))


TAGS = {
    "M7": [INT, struct.pack("<h", 1234)],
    "I3_5": [BOOL, b"\x01"],
    "I0": [INT, struct.pack("<h", -2)],
    "M8": [SINT, b"\xff"],
    "M9": [LINT, struct.pack("<q", 1 << 40)],
    "M10": [DINT, struct.pack("<i", 42)],
    "M11": [REAL, struct.pack("<f", 2.5)],
    "M12": [STRING, string_data("hello")],
    "M13": [DWORD, struct.pack("<I", 0xDEADBEEF)],
    "M20": [DINT, bytes(4)],
    "M21": [INT, bytes(2)],
    "M22": [REAL, bytes(4)],
    "M23": [BOOL, b"\x00"],
    "M24": [SINT, b"\x00"],
    "M25": [STRING, string_data("")],
    "M26": [DINT, bytes(4)],
    "M27": [DINT, bytes(4)],
    "O2_7": [BOOL, b"\x00"],
}
ASKED = {}
LOCK = threading.Lock()
SESSIONS = [0x1000]


def tag_name(path):
    """The name of a path of one ANSI extended symbolic segment, or None."""
    if len(path) < 2 or path[0] != 0x91:
        return None
    n = path[1]
    if len(path) < 2 + n:
        return None
    return path[2:2 + n].decode("latin-1")


def read_tag(path, data):
    name = tag_name(path)
    with LOCK:
        ASKED[name] = ASKED.get(name, 0) + 1
        tag = TAGS.get(name)
        if tag is None:
            return bytes([0xCC, 0, 0x05, 0])
        return bytes([0xCC, 0, 0, 0]) + struct.pack("<H", tag[0]) + tag[1]


def write_tag(path, data):
    name = tag_name(path)
    with LOCK:
        ASKED[name] = ASKED.get(name, 0) + 1
        tag = TAGS.get(name)
        if tag is None:
            return bytes([0xCD, 0, 0x05, 0])
        if len(data) < 4:
            return bytes([0xCD, 0, 0x13, 0])  # not enough data
        type_code, _count = struct.unpack_from("<HH", data)
        value = data[4:]
        if type_code != tag[0]:
            return bytes([0xCD, 0, 0xFF, 1]) + struct.pack("<H", 0x2107)
        size = SIZES[tag[0]]
        if len(value) < size:
            return bytes([0xCD, 0, 0x13, 0])
        tag[1] = bytes(value[:size])
        return bytes([0xCD, 0, 0, 0])


def cip_request(req):
    """The reply to one CIP request."""
    if len(req) < 2:
        return bytes([0x80, 0, 0x13, 0])
    service, words = req[0], req[1]
    path = req[2:2 + 2 * words]
    data = req[2 + 2 * words:]
    if service == 0x4C:
        return read_tag(path, data)
    if service == 0x4D:
        return write_tag(path, data)
    if service == 0x52:
        # Unconnected Send: priority, time-out ticks, embedded request size, the request.
        if len(data) < 4:
            return bytes([0xD2, 0, 0x13, 0])
        (size,) = struct.unpack_from("<H", data, 2)
        return cip_request(data[4:4 + size])
    return bytes([service | 0x80, 0, 0x08, 0])  # service not supported


def send_rr_data(body):
    """The reply body to a SendRRData body."""
    if len(body) < 8:
        return None
    count = struct.unpack_from("<H", body, 6)[0]
    at = 8
    request = None
    for _ in range(count):
        if len(body) < at + 4:
            return None
        item_type, length = struct.unpack_from("<HH", body, at)
        if item_type == 0xB2:
            request = body[at + 4:at + 4 + length]
        at += 4 + length
    if request is None:
        return None
    reply = cip_request(request)
    return struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0xB2, len(reply)) + reply


class Handler(socketserver.BaseRequestHandler):
    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.request.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def handle(self):
        session = 0
        while True:
            header = self.read_exact(24)
            if header is None:
                return
            command, length, handle, _status, context, _options = struct.unpack("<HHII8sI", header)
            body = self.read_exact(length) if length else b""
            if body is None:
                return
            status = 0
            reply = b""
            if command == 0x65:
                with LOCK:
                    SESSIONS[0] += 1
                    session = SESSIONS[0]
                reply = body[:4]
                handle = session
            elif command == 0x66:
                return
            elif command == 0x6F:
                if handle != session:
                    status = 0x64  # invalid session handle
                else:
                    reply = send_rr_data(body)
                    if reply is None:
                        status, reply = 0x03, b""  # incorrect data
            else:
                status = 0x01  # invalid command
            self.request.sendall(struct.pack("<HHII8sI", command, len(reply), handle, status,
                                             context, 0) + reply)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("listening", server.server_address[1], flush=True)
    for line in sys.stdin:
        words = line.split()
        answer = "?"
        if len(words) == 2 and words[0] == "get":
            with LOCK:
                tag = TAGS.get(words[1])
                answer = f"{tag[0]:02x} {tag[1].hex()}" if tag else "none"
        elif len(words) == 2 and words[0] == "asked":
            with LOCK:
                answer = str(ASKED.get(words[1], 0))
        print(answer, flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
