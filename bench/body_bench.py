#!/usr/bin/python3
"""Start bodies: how long a start body takes from its first byte to its reply, a 1 KB one next to
a 1 MB one (HTTP/1.1, one connection each, the whole request sent at once); and what it costs the
service to let go of CLIENTS connections that each hold most of a 1 MB body when their clients
close them all at once: its CPU time, the time until every connection is gone, and its resident
memory a second after the close next to idle.
Usage: body_bench.py SERVICE ROUNDS CLIENTS
With PERF_DATA=FILE, perf records the service's profile of the close into FILE, with call graphs
as PERF_CALLS says (default -g; --call-graph=dwarf names callers where frame pointers are missing)."""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "robustness"))
import robustness as rb  # noqa: E402
import attack_held_bodies as held  # noqa: E402

# A start of a file that is not there: refused once the body is read and decoded, no child run.
MISSING = "/nonexistent/zerlo-body-bench"


def start_body(size):
    """A start body of exactly `size` bytes, its arg padded."""
    empty = len(json.dumps({"path": MISSING, "arg": ""}).encode())
    return json.dumps({"path": MISSING, "arg": "x" * (size - empty)}).encode()


def time_to_reply(body):
    """Seconds from the request's first byte to the whole reply, on a connection already open."""
    sock = rb.harness.connect(timeout=30)
    try:
        request = (b"POST /start HTTP/1.1\r\n" + rb.harness.HOST_HEADER +
                   b"Content-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body) +
                   body)
        began = time.monotonic()
        sock.sendall(request)
        while sock.recv(65536):
            pass
        return time.monotonic() - began
    finally:
        sock.close()


def ms(values):
    return "median %6.2f ms, p90 %6.2f ms" % (statistics.median(values) * 1000, rb.percentile(values, 0.9) * 1000)


def closes(service, clients):
    idle_counts = rb.idle_counts(service)
    idle_kib = rb.idle_rss_kib(service)
    holders = [held.H1Body() for _ in range(clients)]
    # Every holder's bytes sent (the service takes what its budget lets it read; the rest waits in
    # the sockets).
    end = time.monotonic() + 10
    while time.monotonic() < end and any(holder.out.pending for holder in holders):
        for holder in holders:
            holder.out.push()
        time.sleep(0.05)
    time.sleep(1.0)
    peak_kib = service.rss_kib()
    perf = None
    if os.environ.get("PERF_DATA"):
        perf = subprocess.Popen(["perf", "record", os.environ.get("PERF_CALLS", "-g"), "-q", "-o", os.environ["PERF_DATA"], "-p", str(service.pid)])
        time.sleep(1.0)
    cpu = service.cpu_seconds()
    began = time.monotonic()
    for holder in holders:
        holder.close()
    time.sleep(1.0)
    after_1s_kib = service.rss_kib()
    rb.wait_for_descriptors(service, idle_counts[1], limit_s=60)
    if perf:
        perf.send_signal(2)
        perf.wait()
    gone = time.monotonic() - began
    used = service.cpu_seconds() - cpu
    print("closing %d connections holding %d bytes of a %d byte body each:" % (clients, held.MOST, held.BODY))
    print("  service CPU %.3f s (%.2f ms a connection), all gone within %.1f s;"
          " resident %.1f MiB idle, %.1f MiB held, %.1f MiB 1 s after the close" % (
              used, used * 1000 / clients, gone, idle_kib / 1024, peak_kib / 1024, after_1s_kib / 1024), flush=True)


def main():
    rb.enter_private_network()
    executable, rounds, clients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    service = rb.Service(executable, env={"ASAN_OPTIONS": ""})
    try:
        if not service.wait_accepting():
            raise RuntimeError("service does not accept: %s" % service.stderr_text())
        for size in (1000, 1000 * 1000):
            body = start_body(size)
            time_to_reply(body)  # the first of each size pays for the allocator's first pages
            times = [time_to_reply(body) for _ in range(rounds)]
            print("start body of %7d bytes: first byte to reply %s" % (size, ms(times)), flush=True)
        closes(service, clients)
    finally:
        service.stop()


if __name__ == "__main__":
    main()
