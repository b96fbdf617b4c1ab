#!/usr/bin/python3
"""Clients that ask for large replies and never read them: the memory one connection makes the
service hold stays bounded. A child fills the logs with about 10 MB first; then
  - HTTP/1.1: 300 pipelined GET /logs on each of 2 connections, nothing read;
  - HTTP/2: 2 connections x 100 GET /logs streams with a stream window of 0, never opened.
Ping must keep answering, and the service's resident memory must grow by less than 64 MiB.

Usage: held_replies.py SERVICE_EXECUTABLE SAMPLE_CHILD
Starts the service in a private network namespace when `unshare -rn` works. Runs about 15 s.
"""
import json
import os
import sys
import time

import h2.connection
import h2.config

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_harness as harness  # noqa: E402

CEILING_KIB = 64 * 1024
LINES, LINE_LENGTH = 100, 100_000


def request(method, path, body=b""):
    return harness.http1_exchange(method, path, body)


def ping_ms():
    began = time.monotonic()
    reply = request(b"GET", b"/ping")
    assert reply.startswith(b"HTTP/1.1 200 OK"), reply[:80]
    return (time.monotonic() - began) * 1000


def h2_logs_streams(count):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.local_settings.initial_window_size = 0
    conn.initiate_connection()
    for index in range(count):
        conn.send_headers(1 + 2 * index, [(":method", "GET"), (":path", "/logs"), (":scheme", "http"),
                                          (":authority", "127.0.0.1:47890")], end_stream=True)
    sock = harness.connect(small_buffer=True)
    sock.sendall(conn.data_to_send())
    return sock


def run(pid, child):
    arg = "@bulk:%d:%d" % (LINES, LINE_LENGTH)
    reply = request(b"POST", b"/start", json.dumps({"path": child, "arg": arg}).encode())
    assert reply.startswith(b"HTTP/1.1 200 OK") and reply.endswith(b"\r\n\r\n"), reply[-200:]
    deadline = time.monotonic() + 20
    while len(request(b"GET", b"/logs")) < LINES * LINE_LENGTH and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(0.5)
    before = harness.resident_kib(pid)

    attackers = []
    for _ in range(2):
        sock = harness.connect(small_buffer=True)
        sock.sendall((b"GET /logs HTTP/1.1\r\n" + harness.HOST_HEADER + b"\r\n") * 300)
        attackers.append(sock)
    for _ in range(2):
        attackers.append(h2_logs_streams(100))
    peak = before
    pings = []
    for _ in range(10):
        pings.append(ping_ms())
        peak = max(peak, harness.resident_kib(pid))
        time.sleep(0.3)
    for sock in attackers:
        sock.close()
    time.sleep(1.0)
    after = harness.resident_kib(pid)
    request(b"POST", b"/stop")
    pings.sort()
    print("held replies: ping during the attack median %.1f ms, max %.1f ms" % (pings[len(pings) // 2], pings[-1]))
    print("held replies: resident memory %d KiB with the logs filled, %d KiB at most during the attack "
          "(+%d KiB, ceiling +%d KiB), %d KiB after" % (before, peak, peak - before, CEILING_KIB, after))
    return [] if peak - before < CEILING_KIB else ["resident memory grew by %d KiB" % (peak - before)]


def main():
    return harness.serve_attack(lambda pid: run(pid, sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())
