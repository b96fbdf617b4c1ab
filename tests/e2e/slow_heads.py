#!/usr/bin/python3
"""Slow request heads: a head (HTTP/2: the preface and the first SETTINGS) must be complete within
30 s of its first byte, or the connection is closed; idle connections stay open meanwhile (their
own deadline is longer: deadlines.py).

Usage: slow_heads.py SERVICE_EXECUTABLE
Starts the service in a private network namespace (when `unshare -rn` works), or tests the one
already listening with ZERLO_E2E_EXTERNAL=1. Runs about 40 s; prints the service's resident memory.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_harness as harness  # noqa: E402
from service_harness import H2_PREFACE as PREFACE, closed_by_peer, connect, resident_kib  # noqa: E402

LIMIT = 30.0
SLACK = 4.0
ATTACKERS = 300

PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def ping_ms():
    began = time.monotonic()
    sock = connect()
    sock.sendall(PING)
    data = b""
    while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 64:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    sock.close()
    assert data.startswith(b"HTTP/1.1 200 OK"), data[:80]
    return (time.monotonic() - began) * 1000


def run(pid):
    failures = []
    began = time.monotonic()
    # name -> (socket, what it sends now and then or None)
    slow = []
    for i in range(ATTACKERS):
        sock = connect()
        sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n")
        slow.append(("http1 head", sock, b"X"))
    stalled = [("http1 first byte", b"G", None), ("partial preface", PREFACE[:10], None),
               ("preface without settings", PREFACE, None),
               ("settings never finished", PREFACE + EMPTY_SETTINGS[:5], None)]
    for name, first, _ in stalled:
        sock = connect()
        sock.sendall(first)
        slow.append((name, sock, None))
    idle = []
    sock = connect()  # never sends a byte
    idle.append(("idle, nothing sent", sock, None))
    sock = connect()  # one whole request, then idle keep-alive
    sock.sendall(PING)
    idle.append(("idle after a request", sock, PING))
    sock = connect()  # HTTP/2 with its SETTINGS, then idle
    sock.sendall(PREFACE + EMPTY_SETTINGS)
    idle.append(("idle HTTP/2", sock, None))

    closed_at = {}
    rss_before = resident_kib(pid)
    rss_peak = rss_before
    pings = []
    while time.monotonic() - began < LIMIT + SLACK + 2:
        for index, (name, sock, trickle) in enumerate(slow):
            if index in closed_at:
                continue
            if closed_by_peer(sock):
                closed_at[index] = time.monotonic() - began
            elif trickle is not None:
                try:
                    sock.send(trickle)
                except OSError:
                    closed_at[index] = time.monotonic() - began
        pings.append(ping_ms())
        rss = resident_kib(pid)
        if rss is not None:
            rss_peak = max(rss_peak, rss)
        if len(closed_at) == len(slow):
            break
        time.sleep(1.0)

    for index, (name, sock, _) in enumerate(slow):
        when = closed_at.get(index)
        if when is None or when < LIMIT - 1:
            failures.append("%s #%d closed at %s s" % (name, index, when))
        sock.close()
    for name, sock, sent in idle:
        if closed_by_peer(sock) and sent is None:
            failures.append(name + " was closed")
        try:
            sock.setblocking(True)
            sock.sendall(PING if not name.endswith("HTTP/2") else b"")
        except OSError:
            failures.append(name + " cannot send")
        sock.close()
    latest = max(closed_at.values()) if closed_at else None
    pings.sort()
    print("slow heads: %d closed, the last %.1f s after its first byte; ping during the attack median %.1f ms, "
          "max %.1f ms" % (len(closed_at), latest or -1, pings[len(pings) // 2], pings[-1]))
    if rss_before is not None:
        print("slow heads: service resident memory %d KiB before, %d KiB at most (+%d KiB)"
              % (rss_before, rss_peak, rss_peak - rss_before))
        if rss_peak - rss_before > 64 * 1024:
            failures.append("resident memory grew by more than 64 MiB")
    if latest is not None and latest > LIMIT + SLACK:
        failures.append("a slow head was kept %.1f s" % latest)
    return failures


def main():
    return harness.serve_attack(run)


if __name__ == "__main__":
    sys.exit(main())
