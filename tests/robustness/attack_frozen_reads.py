#!/usr/bin/python3
"""Connected clients `start` files of a FUSE file system whose reads (two of them) or open (one)
never return. While those are frozen, and still once their clients have gone, a victim's `start`
of an ordinary 16 MiB file is answered within 2 s (a 200 naming its digest) and ping stays quick;
the frozen steps hold no more threads than the hash lane's bound. Once the file system's daemon
is gone (its reads fail), threads and descriptors come back to idle. Natively only: the file
system is mounted on this machine."""
import os
import sys
import time

import robustness as rb

FROZEN = ("frozen", "frozen", "frozen-open")
# The frozen steps are given up 0.5 s after they began (HASH_STEP_STALL), one after the other.
FROZEN_BEFORE_PROBES_S = 2.5
PROBES = 4
START_LIMIT_S = 2.0
# Threads beyond idle: the control lane's 8, the hash lane's runners and its lost threads (16),
# and the hash scheduler's watchdog.
POOL_BOUND = 8 + max(1, min(8, os.cpu_count() - 1)) + 16 + 1


def probe_victims(service, path, digest, checks, what):
    took = []
    for _ in range(PROBES):
        seconds, ok = rb.timed_victim_start(service, path, digest)
        took.append(seconds)
        checks.expect(ok, "%s: the victim's start answered 200 with its digest" % what)
        time.sleep(0.2)
    print("     %s: victim's 16 MiB start took %s ms" % (what, ", ".join("%.0f" % (t * 1000) for t in took)))
    checks.expect(max(took) <= START_LIMIT_S, "%s: every victim's start within %.0f s" % (what, START_LIMIT_S))


def attack(service, child, digest, checks):
    rb.skip_on_wine("the FUSE file system is mounted natively")
    idle_threads, idle_fds = rb.idle_counts(service)
    victim, victim_digest = rb.victim_at_rest(service)
    reference = rb.reference_pings(service)
    most_threads = 0
    with rb.FuseFiles() as files:
        with rb.PingProbe(service) as probe:
            crowd = [rb.send_start(service.path(files.path(name))) for name in FROZEN]
            time.sleep(FROZEN_BEFORE_PROBES_S)
            probe_victims(service, victim, victim_digest, checks, "%d frozen files" % len(FROZEN))
            most_threads = service.threads()
            for sock in crowd:
                sock.close()
            probe_victims(service, victim, victim_digest, checks, "their clients gone, the reads still frozen")
            most_threads = max(most_threads, service.threads())
        gone = time.monotonic()
    checks.pings(probe)
    checks.ping_p99(probe, reference)
    print("     most threads while frozen %d (idle %d)" % (most_threads, idle_threads))
    checks.expect(most_threads <= idle_threads + POOL_BOUND, "threads within the blocking pool's bounds")
    checks.memory(service)
    checks.back_to_idle(service, idle_threads, idle_fds)
    print("     back to idle %.1f s after the file system went" % (time.monotonic() - gone))


if __name__ == "__main__":
    sys.exit(rb.run("frozen_reads", attack))
