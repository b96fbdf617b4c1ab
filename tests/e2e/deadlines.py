#!/usr/bin/python3
"""Bodies, HTTP/2 streams and idle connections against their deadlines: a request body must be
complete 30 s after its head, an HTTP/2 stream's header block 30 s after it began and the rest of
the stream 30 s after the header block; a connection with nothing under way is closed after 60 s
idle. A connection whose request's work runs (a file being hashed) or whose reply waits for the
client (an HTTP/2 window of 0) is not idle, and loses nothing.

Usage: deadlines.py SERVICE_EXECUTABLE
Starts the service in a private network namespace (when `unshare -rn` works), or tests the one
already listening with ZERLO_E2E_EXTERNAL=1 (ZERLO_E2E_SAMPLE_CHILD in Z: form says it is the Windows
build under Wine, whose paths are Windows paths). Runs about 70 s.
"""
import json
import os
import socket
import sys
import tempfile
import time

import hpack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_harness as harness  # noqa: E402
from service_harness import H2_PREFACE as PREFACE, closed_by_peer, connect  # noqa: E402

BODY_LIMIT = 30.0
IDLE_LIMIT = 60.0
SLACK = 4.0
TRICKLE_EVERY = 1.0

HOST = b"Host: 127.0.0.1:47890\r\n"
PING = b"GET /ping HTTP/1.1\r\n" + HOST + b"\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def headers_frame(stream, headers, flags):
    return frame(0x1, flags, stream, hpack.Encoder().encode(headers))


def h2_request(method, path, extra=()):
    return [(":method", method), (":path", path), (":scheme", "http"), (":authority", "127.0.0.1:47890")] + list(extra)


def read_replies(sock, count, timeout=20.0):
    """Reads `count` HTTP/1 replies to GET /ping; True when they all came whole."""
    sock.setblocking(True)
    sock.settimeout(timeout)
    data = b""
    expected = None
    while True:
        if expected is None and b"\r\n\r\n" in data:
            head, _, _ = data.partition(b"\r\n\r\n")
            expected = (len(head) + 4 + 64) * count
        if expected is not None and len(data) >= expected:
            return data.count(b"HTTP/1.1 200 OK\r\n") == count
        chunk = sock.recv(1 << 20)
        if not chunk:
            return False
        data += chunk


class Watched:
    """A connection, the window in which the service must close it (None: it must stay open),
    and what it sends now and then."""

    def __init__(self, name, sock, began, limit, trickle=None):
        self.name, self.sock, self.began, self.limit, self.trickle = name, sock, began, limit, trickle
        self.closed_after = None


def open_connections(sparse_path):
    watched = []
    # HTTP/1: a start body with most of it sent, then a byte now and then.
    sock = connect()
    sock.sendall(b"POST /start HTTP/1.1\r\n" + HOST + b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                 + b"{" + b" " * 800)
    watched.append(Watched("HTTP/1 start body trickled", sock, time.monotonic(), BODY_LIMIT, b" "))
    # The same in chunks: a chunk line at a time.
    sock = connect()
    sock.sendall(b"POST /start HTTP/1.1\r\n" + HOST + b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    watched.append(Watched("HTTP/1 chunked start body trickled", sock, time.monotonic(), BODY_LIMIT, b"1\r\n \r\n"))
    # A body no route reads is skipped, within the same deadline.
    sock = connect()
    sock.sendall(b"POST /ping HTTP/1.1\r\n" + HOST + b"Content-Length: 100000\r\n\r\n" + b"x" * 1000)
    watched.append(Watched("HTTP/1 skipped body trickled", sock, time.monotonic(), BODY_LIMIT, b"x"))

    # HTTP/2: a start stream whose DATA never ends.
    sock = connect()
    sock.sendall(PREFACE + EMPTY_SETTINGS + headers_frame(1, h2_request(
        "POST", "/start", [("content-type", "application/json"), ("content-length", "1000")]), 0x4)
        + frame(0x0, 0, 1, b"{" + b" " * 800))
    watched.append(Watched("HTTP/2 stream body trickled", sock, time.monotonic(), BODY_LIMIT, frame(0x0, 0, 1, b" ")))
    # A header block whose CONTINUATION never comes.
    sock = connect()
    block = hpack.Encoder().encode(h2_request("GET", "/ping"))
    sock.sendall(PREFACE + EMPTY_SETTINGS + frame(0x1, 0x1, 1, block[:5]))
    watched.append(Watched("HTTP/2 header block unfinished", sock, time.monotonic(), BODY_LIMIT))
    # A stream answered at once whose client never ends it.
    sock = connect()
    sock.sendall(PREFACE + EMPTY_SETTINGS + headers_frame(3, h2_request("GET", "/ping"), 0x4))
    watched.append(Watched("HTTP/2 answered stream never ended", sock, time.monotonic(), BODY_LIMIT,
                           frame(0x6, 0, 0, b"\0" * 8)))  # PINGs keep nothing alive

    # Idle: nothing sent; after a request; HTTP/2 after a stream (and its PINGs change nothing).
    sock = connect()
    watched.append(Watched("idle, nothing sent", sock, time.monotonic(), IDLE_LIMIT))
    sock = connect()
    sock.sendall(PING)
    assert read_replies(sock, 1)
    watched.append(Watched("idle after a request", sock, time.monotonic(), IDLE_LIMIT))
    sock = connect()
    sock.sendall(PREFACE + EMPTY_SETTINGS + headers_frame(1, h2_request("GET", "/ping"), 0x5))
    time.sleep(0.2)
    watched.append(Watched("idle HTTP/2 after a stream", sock, time.monotonic(), IDLE_LIMIT,
                           frame(0x6, 0, 0, b"\0" * 8)))

    # Not idle: a file being hashed; replies the client does not read.
    sock = connect()
    body = json.dumps({"path": sparse_path, "arg": "x"}).encode()
    sock.sendall(b"POST /start HTTP/1.1\r\n" + HOST + b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                 % len(body) + body)
    watched.append(Watched("start whose hash runs", sock, time.monotonic(), None))
    sock = connect()
    sock.sendall(PREFACE + frame(0x4, 0, 0, b"\x00\x04" + b"\0" * 4)  # stream windows of 0
                 + headers_frame(1, h2_request("GET", "/ping"), 0x5))
    watched.append(Watched("reply unread", sock, time.monotonic(), None))
    return watched


def unread_reply_comes(sock, timeout=10.0):
    """Opens the stream's window; True when the reply's 64 bytes then come on it."""
    sock.setblocking(True)
    sock.settimeout(timeout)
    sock.sendall(frame(0x8, 0, 1, (64).to_bytes(4, "big")))
    data = b""
    body = b""
    while len(body) < 64:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
        while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
            size = int.from_bytes(data[:3], "big")
            if data[3] == 0x0 and int.from_bytes(data[5:9], "big") == 1:
                body += data[9:9 + size]
            data = data[9 + size:]
    return len(body) == 64


def run(pid):
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        # Hashing it takes far longer than the test: it is only ever cancelled.
        sparse_path = os.path.join(folder, "huge")
        with open(sparse_path, "wb") as huge:
            huge.truncate(1 << 40)
        if os.environ.get("ZERLO_E2E_SAMPLE_CHILD", "").startswith("Z:"):
            sparse_path = "Z:" + sparse_path.replace("/", "\\")  # the Windows build under Wine
        watched = open_connections(sparse_path)
        began = time.monotonic()
        while time.monotonic() - began < IDLE_LIMIT + SLACK + 1:
            open_left = False
            for item in watched:
                if item.closed_after is not None:
                    continue
                if not closed_by_peer(item.sock):
                    open_left = open_left or item.limit is not None
                    if item.trickle is not None:
                        try:
                            item.sock.send(item.trickle)
                        except OSError:
                            item.closed_after = time.monotonic() - item.began
                    continue
                item.closed_after = time.monotonic() - item.began
            if not open_left:
                break
            time.sleep(TRICKLE_EVERY)

        for item in watched:
            if item.limit is None:
                if item.closed_after is not None or closed_by_peer(item.sock):
                    failures.append("%s was closed (after %s s)" % (item.name, item.closed_after))
            elif item.closed_after is None:
                failures.append("%s still open after %.0f s" % (item.name, time.monotonic() - item.began))
            elif not item.limit - 1 <= item.closed_after <= item.limit + SLACK:
                failures.append("%s closed after %.1f s, not about %.0f s" % (item.name, item.closed_after, item.limit))
            print("%-40s closed after %s" % (item.name, "%.1f s" % item.closed_after if item.closed_after else "-"))
        unread = next(item for item in watched if item.name == "reply unread")
        if not unread_reply_comes(unread.sock):
            failures.append("the unread reply did not come once the window opened")
        # The service is still serving.
        sock = connect()
        sock.sendall(PING)
        if not read_replies(sock, 1):
            failures.append("no ping reply at the end")
        for item in watched:
            item.sock.close()
    return failures


def main():
    return harness.serve_attack(run)


if __name__ == "__main__":
    sys.exit(main())
