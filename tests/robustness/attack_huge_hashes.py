#!/usr/bin/python3
"""Crowds of connected clients `start` a sparse 16 TiB file each and stay connected while it is
hashed. While they do, another client's `stop` is answered within 1 s, a `start` of the sample
child launches it within 2 s, one of an ordinary 16 MiB file (4 MiB under Wine, whose hashing is
several times slower) is answered within 2 s (a 200 naming its digest), and ping stays quick; once they leave, the hashing stops and the threads and
descriptors come back to idle. The largest crowd (1,000) is more than the service hashes at once:
the newcomer takes a place before the crowd's waiting starts, and the hash served longest makes
room for it.

ZERLO_HUGE_HASH_CROWDS: the crowd sizes, "8,64,1000" unless given (the last a quarter under Wine,
which is much slower). The huge file is made beside this script's temporary folder; when the
sample child's path is a Windows one (Z:\\...), the file is named the same way."""
import os
import resource
import sys
import tempfile
import time

import robustness as rb

CROWDS = [int(n) for n in os.environ.get("ZERLO_HUGE_HASH_CROWDS", "8,64,%d" % rb.scaled(1000)).split(",")]
HUGE = (16 << 40) - (1 << 20)  # sparse, so no disk space used; ext4 takes just under 16 TiB
VICTIM_MIB = rb.scaled(16)
STOP_LIMIT_S = 1.0
START_LIMIT_S = 2.0
QUIET_PROBE_S = 3.0
# Long enough for the service to have read every start of the crowd (a thousand take a few
# seconds on a busy machine): the victim comes after the crowd, not amid it.
HASHING_BEFORE_PROBES_S = 2.0
READ_PER_START_S = 0.004
PROBES = 3


def crowd_starts(count, huge):
    return [rb.send_start(huge) for _ in range(count)]


def timed(request):
    begin = time.monotonic()
    result = request()
    return time.monotonic() - begin, result


def quiet_p99(service):
    with rb.PingProbe(service) as probe:
        time.sleep(QUIET_PROBE_S)
    print("     ping without a crowd: %s" % rb.latency_text(probe.latencies))
    return rb.percentile(probe.latencies, 0.99)


def one_crowd(service, child, size, huge, victim, checks, quiet):
    stops, starts, replies, victims = [], [], [], []
    with rb.PingProbe(service) as probe:
        crowd = crowd_starts(size, huge)
        time.sleep(max(HASHING_BEFORE_PROBES_S, size * READ_PER_START_S))
        cpu_before, wall_before = service.cpu_seconds(), time.monotonic()
        for _ in range(PROBES):
            took, (status, _) = timed(lambda: rb.http1("POST", "/stop", timeout=30))
            stops.append(took)
            checks.expect(status == 200, "stop answered 200")
            took, text = timed(lambda: rb.start(child, "@sleep:60000", timeout=30))
            starts.append(took)
            replies.append(text)
            took, ok = rb.timed_victim_start(service, *victim)
            victims.append(took)
            checks.expect(ok, "%d huge hashes: the %d MiB start answered 200 with its digest" % (size, VICTIM_MIB))
            time.sleep(0.2)
        cpu_share = (service.cpu_seconds() - cpu_before) / (time.monotonic() - wall_before)
        rb.http1("POST", "/stop", timeout=30)
        threads = service.threads()
        for sock in crowd:
            sock.close()
        gone = time.monotonic()
        idle_share = rb.settled_cpu_share(service)
    print("     %d huge hashes: stop took %s ms, start took %s ms, %d MiB start took %s ms; service CPU %.0f %% of a"
          " core, %d threads" % (size, ", ".join("%.0f" % (t * 1000) for t in stops),
                                 ", ".join("%.0f" % (t * 1000) for t in starts), VICTIM_MIB,
                                 ", ".join("%.0f" % (t * 1000) for t in victims), cpu_share * 100, threads))
    checks.expect(max(stops) <= STOP_LIMIT_S, "%d huge hashes: every stop within %.0f s" % (size, STOP_LIMIT_S))
    checks.expect(max(starts) <= START_LIMIT_S and all(text == "" for text in replies),
                  "%d huge hashes: every start of the sample child launched within %.0f s %s"
                  % (size, START_LIMIT_S, [text[:80] for text in replies if text]))
    checks.expect(max(victims) <= START_LIMIT_S,
                  "%d huge hashes: every %d MiB start within %.0f s" % (size, VICTIM_MIB, START_LIMIT_S))
    checks.pings(probe, "ping beside %d huge hashes" % size)
    p99 = rb.percentile(probe.latencies, 0.99)
    print("     ping p99 %.1f ms beside the crowd, %.1f ms just before it" % (p99 * 1000, quiet * 1000))
    limit = max(rb.PING_P99_S, 2 * quiet)
    checks.expect(bool(probe.latencies) and p99 <= limit, "ping p99 beside %d huge hashes within %.1f ms" % (size, limit * 1000))
    print("     CPU share 1-3 s after the crowd left: %.0f %%" % (idle_share * 100))
    checks.expect(idle_share < 0.25, "%d huge hashes: hashing stopped once the clients were gone" % size)
    return gone


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    idle_rss = rb.idle_rss_kib(service)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the largest crowd's own descriptors
    victim_path, victim_digest = rb.victim_file(VICTIM_MIB << 20)
    at_rest, _ = rb.timed_victim_start(service, victim_path, victim_digest)
    print("     %d MiB start at rest: %.0f ms" % (VICTIM_MIB, at_rest * 1000))
    folder = tempfile.mkdtemp(prefix="zerlo-huge-hashes-")
    path = os.path.join(folder, "huge.bin")
    with open(path, "wb") as f:
        f.truncate(HUGE)
    huge = service.path(path)
    try:
        for size in CROWDS:
            gone = one_crowd(service, child, size, huge, (victim_path, victim_digest), checks, quiet_p99(service))
            rb.expect_memory_above_idle(checks, service, idle_rss)
            checks.back_to_idle(service, idle_threads, idle_fds)
            print("     back to idle %.1f s after the crowd left; resident %.1f MiB (idle %.1f MiB)"
                  % (time.monotonic() - gone, service.rss_kib() / 1024, idle_rss / 1024))
    finally:
        os.unlink(path)
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(rb.run("huge_hashes", attack))
