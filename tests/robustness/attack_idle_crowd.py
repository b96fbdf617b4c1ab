#!/usr/bin/python3
"""More idle connections than the service has descriptors (it runs with a limit of 256): some send
nothing, some one request and then nothing, some open HTTP/2 and then nothing; those the service
closes are opened again at once. Open connections are capped below the descriptor limit and an
idle one makes room, so accept never runs out of descriptors: a new client's ping is still
answered promptly, newcomers are served, and afterwards the service is back to its idle threads
and descriptors.

ZERLO_IDLE_CROWD sets the crowd's size (default: twice the descriptor limit, times
ZERLO_ROBUSTNESS_SCALE). The Windows service under Wine has no descriptor limit to set: its fixed
cap is what the crowd exceeds there, by 64 connections."""
import os
import resource
import sys
import time

import robustness as rb

DESCRIPTOR_LIMIT = 256
# The Windows service's cap on open connections (CONNECTION_CAP_MAX).
WINDOWS_CAP = 1024
LIMIT = WINDOWS_CAP if rb.is_windows_build(sys.argv[1]) else DESCRIPTOR_LIMIT
CROWD = int(os.environ.get("ZERLO_IDLE_CROWD", LIMIT + 64 if LIMIT == WINDOWS_CAP else rb.scaled(2 * LIMIT)))
HOLD_S = 5.0
REOPEN_EVERY_S = 0.5
NEWEST_CHECKED = 10

PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"
H2_START = rb.harness.H2_PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def read_ping_reply(sock, timeout):
    sock.setblocking(True)
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 64:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    return data.startswith(b"HTTP/1.1 200 OK")


def idle_connection(index):
    """One member of the crowd, idle in one of three ways: (socket, speaks HTTP/1, when opened)."""
    sock = rb.harness.connect(timeout=10)
    kind = index % 3
    if kind == 1:
        sock.sendall(PING)
        read_ping_reply(sock, 10)
    elif kind == 2:
        sock.sendall(H2_START)
    return sock, kind != 2, index


def attack(service, child, digest, checks):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the crowd's own descriptors
    idle_threads, idle_fds = rb.idle_counts(service)
    reference = rb.reference_pings(service)
    crowd = []
    opened = 0
    closed = 0
    with rb.PingProbe(service) as probe:
        began = time.monotonic()
        for _ in range(CROWD):
            crowd.append(idle_connection(opened))
            opened += 1
        print("     %d idle connections opened in %.1f s" % (CROWD, time.monotonic() - began))
        # Those closed to make room come back at once: the crowd stays above the limit.
        hold_end = time.monotonic() + HOLD_S
        while time.monotonic() < hold_end:
            for i, (sock, _, _) in enumerate(crowd):
                if rb.harness.closed_by_peer(sock):
                    sock.close()
                    closed += 1
                    crowd[i] = idle_connection(opened)
                    opened += 1
            time.sleep(REOPEN_EVERY_S)
        # Newcomers are let in and served, the crowd still above the cap: each makes room by
        # closing an idle member (one that has sent a request and nothing since, or one that has
        # sent nothing for longer than a newcomer's grace), never another newcomer.
        newest = [rb.harness.connect(timeout=10) for _ in range(NEWEST_CHECKED)]
        served = 0
        for sock in newest:
            try:
                sock.sendall(PING)
                served += read_ping_reply(sock, rb.PING_LIMIT_S)
            except OSError:
                pass
            sock.close()
        rss_during = service.rss_kib()
    checks.pings(probe)
    checks.ping_p99(probe, reference)
    print("     %d connections opened in all, %d of them closed by the service; resident memory %.1f MiB"
          % (opened, closed, rss_during / 1024))
    if CROWD > LIMIT:
        checks.expect(closed > 0, "connections beyond the cap made room for newcomers")
    checks.expect(served == len(newest), "newcomers beside the crowd are served: %d of %d" % (served, len(newest)))
    checks.expect(service.alive(), "service alive with the crowd")
    for sock, _, _ in crowd:
        sock.close()
    checks.back_to_idle(service, idle_threads, idle_fds)
    checks.memory(service)


if __name__ == "__main__":
    # Thousands of connections come and go: a sanitized build's quarantine of freed memory would
    # otherwise fill to its bound and be counted as the service's.
    sys.exit(rb.run("idle_crowd", attack, wrapper=["prlimit", "--nofile=%d" % DESCRIPTOR_LIMIT],
                    env={"ASAN_OPTIONS": "quarantine_size_mb=4:malloc_context_size=5"}))
