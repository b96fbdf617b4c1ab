#!/usr/bin/python3
"""Ping latency of the native service during each attack of tests/robustness, next to the same
without attack, in one run. Usage: attack_bench.py SERVICE SAMPLE_CHILD DIGEST_HEADER [SECONDS]"""
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "robustness"))
import robustness as rb  # noqa: E402


class Loop:
    """Runs `step` over and over on `threads` threads until stopped."""

    def __init__(self, step, threads=1):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(step,), daemon=True) for _ in range(threads)]

    def run(self, step):
        while not self.stop.is_set():
            try:
                step()
            except Exception:
                time.sleep(0.01)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join()


def long_lines(child):
    return Loop(lambda: (rb.start(child, "@bulk:1:200000000,unbroken:200000000"), time.sleep(0.5)))


class HugeStarts:
    """72 clients waiting on `start` for 64 GiB sparse files, renewed every second."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zerlo-bench-huge-")
        self.path = os.path.join(self.folder, "huge.bin")
        with open(self.path, "wb") as f:
            f.truncate(64 << 30)
        self.loop = Loop(self.round)

    def round(self):
        body = rb.start_body(self.path, "x")
        sockets = []
        for _ in range(72):
            sock = socket.create_connection(rb.ADDRESS, timeout=10)
            sock.sendall(b"POST /start HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body)
            sockets.append(sock)
        self.loop.stop.wait(1.0)
        for sock in sockets:
            sock.close()

    def __enter__(self):
        self.loop.__enter__()
        return self

    def __exit__(self, *exc):
        self.loop.__exit__(*exc)
        os.unlink(self.path)
        os.rmdir(self.folder)


def blocking_burst():
    return Loop(lambda: rb.http1("POST", "/stop"), threads=16)


def logs_flood():
    return Loop(lambda: rb.logs(), threads=8)


def measure(service, seconds, attack=None):
    with rb.PingProbe(service, interval=0.01) as probe:
        if attack is None:
            time.sleep(seconds)
        else:
            with attack:
                time.sleep(seconds)
    return probe


def main():
    rb.enter_private_network()
    executable, child, _ = sys.argv[1:4]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 8.0
    service = rb.Service(executable)
    try:
        if not service.wait_accepting():
            sys.exit("the service does not accept connections")
        # Fill the ring with long lines first, so that logs replies are at their largest.
        rb.start(child, "@bulk:100:65536")
        time.sleep(1.0)
        attacks = [
            ("200 MB child lines", lambda: long_lines(child)),
            ("72 starts on 64 GiB files", HugeStarts),
            ("16 concurrent stop requests", blocking_burst),
            ("8 concurrent logs readers (6.5 MiB)", logs_flood),
        ]
        print("ping latency, HTTP/1.1 and HTTP/2 in turn, %.0f s per row; ratio = during / without attack" % seconds)
        print("%-38s %9s %9s %9s %9s %7s %7s %8s" % ("attack", "median", "p99", "ref med", "ref p99", "x med", "x p99", "peak RSS"))
        for name, make in attacks:
            reference = measure(service, seconds)
            service.peak_rss_kib = 0
            during = measure(service, seconds, make())
            rb.http1("POST", "/stop")
            med, p99 = rb.percentile(during.latencies, 0.5), rb.percentile(during.latencies, 0.99)
            ref_med, ref_p99 = rb.percentile(reference.latencies, 0.5), rb.percentile(reference.latencies, 0.99)
            print("%-38s %7.2fms %7.2fms %7.2fms %7.2fms %7.1f %7.1f %6.1fMiB%s" % (
                name, med * 1e3, p99 * 1e3, ref_med * 1e3, ref_p99 * 1e3, med / ref_med, p99 / ref_p99,
                service.peak_rss_kib / 1024, "  (%d pings failed)" % len(during.failures) if during.failures else ""),
                flush=True)
    finally:
        service.stop()


if __name__ == "__main__":
    main()
