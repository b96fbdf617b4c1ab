#!/usr/bin/python3
"""Time to answer a small `start` and a `stop` while N connected clients have a sparse 16 TiB file
hashed each, for each N (0 is the reference), with ping latency and the service's CPU share.
Usage: fairness_bench.py SERVICE SAMPLE_CHILD "0 8 64" ROUNDS"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "robustness"))
import robustness as rb  # noqa: E402

HUGE = (16 << 40) - (1 << 20)
HASHING_FIRST_S = 2.0
ANSWER_TIMEOUT_S = float(os.environ.get("ANSWER_TIMEOUT", "30"))


def crowd(size, huge):
    return [rb.send_start(huge) for _ in range(size)]


def ms(values):
    if not values:
        return "  none in %3.0f s" % ANSWER_TIMEOUT_S
    return "%7.1f %7.1f" % (statistics.median(values) * 1000, max(values) * 1000)


def measure(service_path, child, size, rounds, huge):
    service = rb.Service(service_path, env={"ASAN_OPTIONS": ""})
    try:
        if not service.wait_accepting():
            raise RuntimeError("service does not accept: %s" % service.stderr_text())
        sockets = crowd(size, huge)
        time.sleep(HASHING_FIRST_S if size else 0)
        starts, stops = [], []
        with rb.PingProbe(service) as probe:
            cpu, wall = service.cpu_seconds(), time.monotonic()
            for _ in range(rounds):
                try:
                    begin = time.monotonic()
                    rb.http1("POST", "/stop", timeout=ANSWER_TIMEOUT_S)
                    stops.append(time.monotonic() - begin)
                except OSError:
                    pass
                try:
                    begin = time.monotonic()
                    text = rb.start(child, "@sleep:60000", timeout=ANSWER_TIMEOUT_S)
                    starts.append(time.monotonic() - begin)
                    if text != "":
                        raise RuntimeError("start answered %r" % text[:100])
                except OSError:
                    break  # no answer in time: the rest would wait as long
            share = (service.cpu_seconds() - cpu) / (time.monotonic() - wall)
        for sock in sockets:
            sock.close()
        pings = probe.latencies
        print("%6d  %s  %s  %7.1f %7.1f  %6.0f %%" % (size, ms(starts), ms(stops), statistics.median(pings) * 1000,
                                                     rb.percentile(pings, 0.99) * 1000, share * 100), flush=True)
    finally:
        service.stop()


def main():
    rb.enter_private_network()
    service_path, child, crowds, rounds = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3].split()], int(sys.argv[4])
    folder = tempfile.mkdtemp(prefix="zerlo-fairness-")
    huge = os.path.join(folder, "huge.bin")
    with open(huge, "wb") as f:
        f.truncate(HUGE)
    try:
        print("%d rounds of start (sample child) then stop, %d-byte sparse file per crowd client" % (rounds, HUGE))
        print("%6s  %-15s  %-15s  %-15s  %s" % ("crowd", "start med/max", "stop med/max", "ping med/p99", "CPU"))
        print("%6s  %-15s  %-15s  %-15s  %s" % ("", "ms", "ms", "ms", "of a core"))
        for size in crowds:
            measure(service_path, child, size, rounds, huge)
    finally:
        os.unlink(huge)
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(main())
