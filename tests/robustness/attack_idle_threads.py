#!/usr/bin/python3
"""A burst of blocking requests grows the blocking pool to its bound; once idle for a while, its
threads end and the service is back to its idle thread and descriptor counts."""
import sys
import threading
import time

import robustness as rb

BURST = 40
POOL_BOUND = 8 + 2  # the control lane and the hash lane


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    checks.expect(rb.start(child, "@sleep:60000") == "", "a child to stop")
    most = [0]

    def client(i):
        # Stops and refused starts all run on the blocking pool.
        if i % 2:
            rb.http1("POST", "/stop")
        else:
            rb.start("/nonexistent/%d" % i, "x")

    with rb.PingProbe(service) as probe:
        workers = [threading.Thread(target=client, args=(i,)) for i in range(BURST)]
        for worker in workers:
            worker.start()
        while any(worker.is_alive() for worker in workers):
            most[0] = max(most[0], service.threads())
            time.sleep(0.01)
        for worker in workers:
            worker.join()
    checks.pings(probe)
    print("     most threads during the burst %d (idle %d)" % (most[0], idle_threads))
    checks.expect(most[0] <= idle_threads + POOL_BOUND + 1, "the pool stays within its bound")
    burst_end = time.monotonic()
    checks.back_to_idle(service, idle_threads, idle_fds)
    print("     idle again %.1f s after the burst" % (time.monotonic() - burst_end))
    checks.memory(service)


if __name__ == "__main__":
    sys.exit(rb.run("idle_threads", attack))
