#!/usr/bin/python3
"""A ring of 100 short lines, then clients that each pipeline thousands of `GET /logs` and read
nothing. Small replies queue by number as well as by bytes, so each connection stops being read
after eight unsent replies instead of building thousands (each with a gather entry per
line): memory stays near idle, the service's CPU is not spent on them, and ping keeps answering."""
import os
import sys
import time

import robustness as rb

LINES = 100
CLIENTS = rb.scaled(300)
PIPELINED = 4000
HOLD_S = 5.0
REQUEST = b"GET /logs HTTP/1.1\r\n" + rb.harness.HOST_HEADER + b"\r\n"


def pipelining_client():
    sock = rb.harness.connect(small_buffer=True)
    sock.setblocking(False)
    return sock, REQUEST * PIPELINED


def feed(clients):
    """Sends what each socket takes now; returns the requests' bytes still unsent."""
    left = 0
    for index, (sock, pending) in enumerate(clients):
        if pending:
            try:
                pending = pending[sock.send(pending):]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                pending = b""
            clients[index] = (sock, pending)
        left += len(pending)
    return left


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    idle_kib = rb.idle_rss_kib(service)
    reference = rb.reference_pings(service)
    checks.expect(rb.start(child, "@bulk:%d:%d" % (LINES, 40)) == "", "a child writes 100 short lines")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and rb.logs().count(b"\n") < LINES:
        time.sleep(0.1)
    checks.expect(rb.logs().count(b"\n") >= LINES, "the ring holds 100 lines")
    cpu_before = service.cpu_seconds()
    with rb.PingProcess(service) as probe:
        clients = [pipelining_client() for _ in range(CLIENTS)]
        began = time.monotonic()
        end = began + HOLD_S
        while time.monotonic() < end:
            feed(clients)
            service.rss_kib()
            time.sleep(0.05)
        unsent = feed(clients)
        during_kib = service.peak_rss_kib
        cpu = service.cpu_seconds() - cpu_before
        checks.expect(service.alive(), "service alive during the attack")
        print("     %d clients x %d pipelined logs requests: %.1f MiB of requests left unsent by the clients, "
              "peak %.1f MiB above idle, %.1f s of CPU in %.0f s"
              % (CLIENTS, PIPELINED, unsent / (1 << 20), (during_kib - idle_kib) / 1024, cpu, HOLD_S),
              flush=True)
        for sock, _ in clients:
            sock.close()
    checks.pings(probe)
    checks.ping_p99(probe, reference)
    rb.expect_memory_above_idle(checks, service, idle_kib)
    rb.wait_for_descriptors(service, idle_fds)
    checks.back_to_idle(service, idle_threads, idle_fds)
    rb.expect_memory_back(checks, service, idle_kib)
    rb.http1("POST", "/stop")


if __name__ == "__main__":
    os.environ.setdefault("ASAN_OPTIONS", rb.MEMORY_ASAN_OPTIONS)
    sys.exit(rb.run("pipelined_logs", attack))
