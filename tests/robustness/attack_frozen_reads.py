#!/usr/bin/python3
"""Connected clients `start` files of a FUSE file system whose reads (two of them) or open (one)
never return. While those are frozen, and still once their clients have gone, a victim's `start`
of an ordinary 16 MiB file is answered within 2 s (a 200 naming its digest) and ping stays quick;
the frozen steps hold no more threads than the hash lane's bound. Run as root, 40 more frozen
files of this user leave another user's (nobody's) start answered within 2 s: a user's frozen
files hold only its share of the lost threads. Once the file system's daemon is gone (its reads
fail), threads and descriptors come back to idle. Natively only: the file system is mounted on
this machine."""
import multiprocessing
import os
import sys
import time

import robustness as rb

FROZEN = ("frozen", "frozen", "frozen-open")
# The frozen steps are given up 0.5 s after they began (HASH_STEP_STALL), one after the other.
FROZEN_BEFORE_PROBES_S = 2.5
PROBES = 4
START_LIMIT_S = 2.0
# Then, as root: this many more frozen files of the script's user, and a start of another user.
MANY_FROZEN = 40
MANY_FROZEN_BEFORE_PROBES_S = 5.0
OTHER_UID = 65534  # nobody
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


def _timed_start_as(uid, service, path, digest, results):
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    results.put(rb.timed_victim_start(service, path, digest))


def start_as_other_user(service, path, digest):
    """timed_victim_start from a client of another local user (nobody)."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    process = context.Process(target=_timed_start_as, args=(OTHER_UID, service, path, digest, results), daemon=True)
    process.start()
    try:
        return results.get(timeout=60)
    except Exception:
        return 60.0, False
    finally:
        process.join(10)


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
            if os.geteuid() == 0:
                # One user's frozen files hold only that user's share of the lost threads.
                crowd = [rb.send_start(service.path(files.path("frozen"))) for _ in range(MANY_FROZEN)]
                time.sleep(MANY_FROZEN_BEFORE_PROBES_S)
                took, ok = start_as_other_user(service, victim, victim_digest)
                print("     %d more frozen files of this user: another user's 16 MiB start took %.0f ms"
                      % (MANY_FROZEN, took * 1000))
                checks.expect(ok and took <= START_LIMIT_S, "%d frozen files of one user: another user's start"
                              " answered 200 with its digest within %.0f s" % (MANY_FROZEN, START_LIMIT_S))
                most_threads = max(most_threads, service.threads())
                for sock in crowd:
                    sock.close()
            else:
                print("     (not root: the frozen files of one user against another user's start are left out)")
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
