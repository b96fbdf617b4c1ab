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
import shutil
import socket
import struct
import subprocess
import sys
import time

import h2.connection
import h2.config

ADDRESS = ("127.0.0.1", 47890)
HOST = b"Host: 127.0.0.1:47890\r\n"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
CEILING_KIB = 64 * 1024
LINES, LINE_LENGTH = 100, 100_000


def connect(small_buffer=False):
    sock = socket.create_connection(ADDRESS, timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if small_buffer:
        # What the client does not read stays with the server.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return sock


def request(method, path, body=b""):
    sock = connect()
    head = b"%s %s HTTP/1.1\r\n" % (method, path) + HOST + b"Connection: close\r\n"
    if body:
        head += b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    sock.sendall(head + b"\r\n" + body)
    data = b""
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    sock.close()
    return data


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
    sock = connect(small_buffer=True)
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
    before = resident_kib(pid)

    attackers = []
    for _ in range(2):
        sock = connect(small_buffer=True)
        sock.sendall((b"GET /logs HTTP/1.1\r\n" + HOST + b"\r\n") * 300)
        attackers.append(sock)
    for _ in range(2):
        attackers.append(h2_logs_streams(100))
    peak = before
    pings = []
    for _ in range(10):
        pings.append(ping_ms())
        peak = max(peak, resident_kib(pid))
        time.sleep(0.3)
    for sock in attackers:
        sock.close()
    time.sleep(1.0)
    after = resident_kib(pid)
    request(b"POST", b"/stop")
    pings.sort()
    print("held replies: ping during the attack median %.1f ms, max %.1f ms" % (pings[len(pings) // 2], pings[-1]))
    print("held replies: resident memory %d KiB with the logs filled, %d KiB at most during the attack "
          "(+%d KiB, ceiling +%d KiB), %d KiB after" % (before, peak, peak - before, CEILING_KIB, after))
    return [] if peak - before < CEILING_KIB else ["resident memory grew by %d KiB" % (peak - before)]


def main():
    if os.environ.get("ZERLO_E2E_NETNS") != "1":
        unshare = shutil.which("unshare")
        ip = shutil.which("ip") or "/usr/sbin/ip"
        if unshare and os.path.exists(ip) and subprocess.run([unshare, "-rn", "true"], capture_output=True).returncode == 0:
            env = dict(os.environ, ZERLO_E2E_NETNS="1")
            command = "%s link set lo up && exec %s %s" % (ip, sys.executable, " ".join(map(repr, sys.argv)))
            os.execve(unshare, [unshare, "-rn", "sh", "-c", command], env)
    # A sanitizer build keeps freed memory in quarantine; keep that small.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1")
    service = subprocess.Popen([sys.argv[1]], env=env)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(ADDRESS, timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    print("the service does not accept connections")
                    return 1
                time.sleep(0.05)
        failures = run(service.pid, sys.argv[2])
        for failure in failures:
            print("FAIL " + failure)
        return 1 if failures else 0
    finally:
        service.terminate()
        service.wait()


if __name__ == "__main__":
    sys.exit(main())
