#!/usr/bin/python3
"""Eight connected clients `start` a 1 TiB file of a FUSE file system that answers each 4 KiB
read after 50 ms. Hashing counts the time a job was served, not its bytes, and a slice ends after
its slow read, so a victim's `start` of an ordinary 16 MiB file is still answered within 2 s (a
200 naming its digest) and ping stays quick. Once they leave, threads and descriptors come back
to idle. Natively only: the file system is mounted on this machine."""
import sys
import time

import robustness as rb

SLOW_STARTS = 8
HASHING_BEFORE_PROBES_S = 2.0
PROBES = 5
START_LIMIT_S = 2.0


def attack(service, child, digest, checks):
    rb.skip_on_wine("the FUSE file system is mounted natively")
    idle_threads, idle_fds = rb.idle_counts(service)
    victim, victim_digest = rb.victim_at_rest(service)
    reference = rb.reference_pings(service)
    took = []
    with rb.FuseFiles() as files:
        with rb.PingProbe(service) as probe:
            crowd = [rb.send_start(service.path(files.path("slow"))) for _ in range(SLOW_STARTS)]
            time.sleep(HASHING_BEFORE_PROBES_S)
            for _ in range(PROBES):
                seconds, ok = rb.timed_victim_start(service, victim, victim_digest)
                took.append(seconds)
                checks.expect(ok, "the victim's start answered 200 with its digest")
                time.sleep(0.2)
            for sock in crowd:
                sock.close()
        gone = time.monotonic()
        print("     %d slow files: victim's 16 MiB start took %s ms"
              % (SLOW_STARTS, ", ".join("%.0f" % (t * 1000) for t in took)))
        checks.expect(max(took) <= START_LIMIT_S, "every victim's start within %.0f s" % START_LIMIT_S)
        checks.pings(probe)
        checks.ping_p99(probe, reference)
        checks.memory(service)
        checks.back_to_idle(service, idle_threads, idle_fds)
        print("     back to idle %.1f s after the clients left" % (time.monotonic() - gone))


if __name__ == "__main__":
    sys.exit(rb.run("slow_reads", attack))
