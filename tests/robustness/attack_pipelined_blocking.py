#!/usr/bin/python3
"""Requests whose handlers block (start, stop) pipelined with quick ones on one HTTP/1.1
connection, whole and one byte at a time: every reply comes, in request order, and the
connection serves on; the same requests as concurrent HTTP/2 streams each get their own reply."""
import socket
import sys
import time

import robustness as rb

WHOLE_ROUNDS = 5


def requests(child, digest):
    missing = rb.start_body("/nonexistent/file", "x")
    approved = rb.start_body(child, "@sleep:60000")
    def post(target, body):
        return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (target.encode(), len(body)) + body)
    rejection = ("The SHA256 hash of the program requesting execution is: . The helper program only allows "
                 "execution of applications with the SHA256 hash: %s." % digest).encode()
    get = lambda target: b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target.encode()
    return [
        (post("/start", missing), rejection),
        (get("/ping"), digest.encode()),
        (post("/start", approved), b""),
        (post("/stop", b""), b""),
        (get("/ping"), digest.encode()),
        (post("/start", missing), rejection),
        (post("/stop", b""), b""),
        (get("/ping"), digest.encode()),
    ]


def read_replies(sock, count, timeout=30.0):
    sock.settimeout(timeout)
    data = b""
    replies = []
    while len(replies) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode()
            length = int([line.split(":", 1)[1] for line in head.split("\r\n") if line.lower().startswith("content-length:")][0])
            if len(data) >= head_end + 4 + length:
                replies.append((int(head.split(" ", 2)[1]), data[head_end + 4:head_end + 4 + length]))
                data = data[head_end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return replies


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    cases = requests(child, digest)
    wanted = [body for _, body in cases]
    stream = b"".join(request for request, _ in cases)
    # Whole several times: when a blocking handler's reply and the next pipelined turn meet a write
    # still under way depends on timing (a reply once went out twice and the next one never, under
    # Wine about one run in three with a single round).
    rounds = [("whole, round %d" % (n + 1), [stream]) for n in range(WHOLE_ROUNDS)]
    for name, pieces in rounds + [("one byte at a time", [stream[i:i + 1] for i in range(len(stream))])]:
        with socket.create_connection(rb.ADDRESS, timeout=30) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for piece in pieces:
                sock.sendall(piece)
            replies = read_replies(sock, len(cases))
            checks.expect([status for status, _ in replies] == [200] * len(cases), "%s: every reply 200" % name)
            checks.expect([body for _, body in replies] == wanted, "%s: replies in request order" % name)
            sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            checks.expect(read_replies(sock, 1) == [(200, digest.encode())], "%s: the connection serves on" % name)

    client = rb.H2Client()
    streams = []
    for request, body in cases:
        head, _, payload = request.partition(b"\r\n\r\n")
        method, target = head.split(b" ")[:2]
        streams.append((client.send(method.decode(), target.decode(), payload), body))
    got = [(client.wait(stream, 30), body) for stream, body in streams]
    checks.expect(all(reply == body for reply, body in got), "HTTP/2: each stream its own reply")
    client.close()
    rb.http1("POST", "/stop")
    checks.memory(service)
    checks.back_to_idle(service, idle_threads, idle_fds)


if __name__ == "__main__":
    sys.exit(rb.run("pipelined_blocking", attack))
