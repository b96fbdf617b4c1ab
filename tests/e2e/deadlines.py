#!/usr/bin/python3
"""Bodies, HTTP/2 streams, idle connections and unread replies against their deadlines: a request
body must be complete 30 s after its head (HTTP/1: the start route's read error, then a close;
HTTP/2: that stream alone gets it, the connection serves on), an HTTP/2 header block 30 s after it
began (the connection ends); a connection with nothing under way is closed after 60 s idle (HTTP/2
says GOAWAY first); a reply that does not move for 60 s is ended, one read slowly but steadily is
not. A connection whose request's work runs (a file being hashed) is not idle, and loses nothing.

Usage: deadlines.py SERVICE_EXECUTABLE
Starts the service in a private network namespace (when `unshare -rn` works), or tests the one
already listening with ZERLO_E2E_EXTERNAL=1 (ZERLO_E2E_SAMPLE_CHILD in Z: form says it is the Windows
build under Wine, whose paths are Windows paths). Runs about 65 s.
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
from service_harness import H2_PREFACE as PREFACE, connect  # noqa: E402

BODY_LIMIT = 30.0
IDLE_LIMIT = 60.0
SEND_LIMIT = 60.0
BODY_READ_ERROR = b"Request body read error: the body was not complete 30 seconds after the request head"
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
    what it sends now and then, and how much it reads each time (None: all there is)."""

    def __init__(self, name, sock, began, limit, trickle=None, read_size=None):
        self.name, self.sock, self.began, self.limit, self.trickle = name, sock, began, limit, trickle
        self.read_size = read_size
        self.slack = SLACK
        self.closed_after = None
        self.received = b""
        self.pending = b""  # requests still to send, as the service takes them

    def closed(self):
        """True once the service has closed (or reset) the connection; keeps what it read. A slow
        reader asks the system: what it has not read yet would hide the close for a long time."""
        if self.read_size is not None and tcp_state(self.sock) in (TCP_CLOSE, TCP_CLOSE_WAIT):
            return True
        self.sock.setblocking(False)
        try:
            while True:
                chunk = self.sock.recv(self.read_size or 65536)
                if not chunk:
                    return True
                self.received += chunk
                if self.read_size is not None:
                    return False
        except BlockingIOError:
            return False
        except OSError:
            return True

    def feed(self):
        if self.pending:
            self.sock.setblocking(False)
            try:
                self.pending = self.pending[self.sock.send(self.pending):]
            except BlockingIOError:
                pass
            except OSError as error:
                print("%s: %s after %.1f s" % (self.name, error, time.monotonic() - self.began))
                self.pending = b""


TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


def tcp_state(sock):
    """The connection's state as Linux's TCP_INFO gives it."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def h2_frames(data):
    """(type, flags, stream, payload) of every whole frame in `data`."""
    frames = []
    while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
        size = int.from_bytes(data[:3], "big")
        frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + size]))
        data = data[9 + size:]
    return frames


def h2_replies(data):
    """{stream: (status, body)} of the replies in `data` (server frames, after no preface)."""
    decoder = hpack.Decoder()
    replies = {}
    for kind, _, stream, payload in h2_frames(data):
        if kind == 0x1:
            status = dict(decoder.decode(payload)).get(":status")
            replies[stream] = (status, b"")
        elif kind == 0x0 and stream in replies:
            replies[stream] = (replies[stream][0], replies[stream][1] + payload)
    return replies


def goaway_no_error(data):
    """True when a GOAWAY with NO_ERROR is among the frames."""
    return any(kind == 0x7 and payload[4:8] == b"\0\0\0\0" for kind, _, _, payload in h2_frames(data))


def pipelined_reader(name, read_size, count):
    """A connection with `count` pipelined pings whose replies it reads `read_size` bytes a time."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    sock.connect(("127.0.0.1", 47890))
    item = Watched(name, sock, time.monotonic(), None, read_size=read_size)
    item.pending = PING * count
    item.feed()
    return item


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

    # HTTP/2: a start stream whose DATA never ends. Only the stream meets the deadline.
    sock = connect()
    sock.sendall(PREFACE + EMPTY_SETTINGS + headers_frame(1, h2_request(
        "POST", "/start", [("content-type", "application/json"), ("content-length", "1000")]), 0x4)
        + frame(0x0, 0, 1, b"{" + b" " * 800))
    watched.append(Watched("HTTP/2 stream body trickled", sock, time.monotonic(), None, frame(0x0, 0, 1, b" ")))
    # A header block whose CONTINUATION never comes.
    sock = connect()
    block = hpack.Encoder().encode(h2_request("GET", "/ping"))
    sock.sendall(PREFACE + EMPTY_SETTINGS + frame(0x1, 0x1, 1, block[:5]))
    watched.append(Watched("HTTP/2 header block unfinished", sock, time.monotonic(), BODY_LIMIT))
    # A stream answered at once whose client never ends it: at the stream's deadline the rest of
    # the request is declined (RST_STREAM NO_ERROR); the connection serves on.
    sock = connect()
    sock.sendall(PREFACE + EMPTY_SETTINGS + headers_frame(3, h2_request("GET", "/ping"), 0x4))
    watched.append(Watched("HTTP/2 answered stream never ended", sock, time.monotonic(), None,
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

    # Not idle: a file being hashed.
    sock = connect()
    body = json.dumps({"path": sparse_path, "arg": "x"}).encode()
    sock.sendall(b"POST /start HTTP/1.1\r\n" + HOST + b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                 % len(body) + body)
    watched.append(Watched("start whose hash runs", sock, time.monotonic(), None))
    # Replies that do not move are ended; one read slowly but steadily is not.
    sock = connect()
    sock.sendall(PREFACE + frame(0x4, 0, 0, b"\x00\x04" + b"\0" * 4)  # stream windows of 0
                 + headers_frame(1, h2_request("GET", "/ping"), 0x5))
    watched.append(Watched("HTTP/2 reply unread (window 0)", sock, time.monotonic(), SEND_LIMIT))
    watched.append(pipelined_reader("HTTP/1 replies read a byte a second", 1, 4000))
    watched[-1].limit = SEND_LIMIT
    watched.append(pipelined_reader("HTTP/1 replies read 32 KiB a second", 32768, 20000))
    return watched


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
        late_stream = next(item for item in watched if item.name == "HTTP/2 stream body trickled")
        began = time.monotonic()
        asked_after_deadline = False
        while time.monotonic() - began < IDLE_LIMIT + SLACK + 1:
            open_left = False
            if not asked_after_deadline and time.monotonic() - late_stream.began > BODY_LIMIT + SLACK:
                # The late stream is over; the connection still serves.
                late_stream.trickle = None
                late_stream.sock.sendall(headers_frame(3, h2_request("GET", "/ping"), 0x5))
                asked_after_deadline = True
            for item in watched:
                if item.closed_after is not None:
                    continue
                item.feed()
                if not item.closed():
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
                if item.closed_after is not None or item.closed():
                    failures.append("%s was closed (after %s s)" % (item.name, item.closed_after))
            elif item.closed_after is None:
                failures.append("%s still open after %.0f s" % (item.name, time.monotonic() - item.began))
            elif not item.limit - 1 <= item.closed_after <= item.limit + item.slack:
                failures.append("%s closed after %.1f s, not about %.0f s" % (item.name, item.closed_after, item.limit))
            print("%-40s closed after %s" % (item.name, "%.1f s" % item.closed_after if item.closed_after else "-"))
        by_name = {item.name: item for item in watched}
        for name in ("HTTP/1 start body trickled", "HTTP/1 chunked start body trickled"):
            if b"HTTP/1.1 400 Bad Request\r\n" not in by_name[name].received or \
                    BODY_READ_ERROR not in by_name[name].received:
                failures.append("%s: no read error before the close: %r" % (name, by_name[name].received[-300:]))
        replies = h2_replies(late_stream.received)
        if replies.get(1, (None, b""))[0] != "400" or not replies[1][1].startswith(BODY_READ_ERROR):
            failures.append("the late HTTP/2 stream did not get the read error: %r" % (replies.get(1),))
        if replies.get(3, (None, b""))[0] != "200" or len(replies[3][1]) != 64:
            failures.append("a ping after the late stream was not answered on its connection: %r" % (replies.get(3),))
        if not goaway_no_error(by_name["idle HTTP/2 after a stream"].received):
            failures.append("idle HTTP/2 after a stream: closed without GOAWAY NO_ERROR")
        answered = h2_frames(by_name["HTTP/2 answered stream never ended"].received)
        if h2_replies(by_name["HTTP/2 answered stream never ended"].received).get(3, (None,))[0] != "200" or \
                (0x3, 0, 3, b"\0\0\0\0") not in answered:
            failures.append("the answered stream was not declined with RST_STREAM NO_ERROR after its reply")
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
