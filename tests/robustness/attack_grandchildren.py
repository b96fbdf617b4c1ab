#!/usr/bin/python3
"""Starts of the approved program that each leave a process of their own behind (the sample
child's `grandchild:` step), then `stop`: nothing of any tree is left, and the reader threads and
pipe ends of the earlier trees are gone already while the attack runs: one per live tree, plus
one ending."""
import sys
import time

import robustness as rb

ROUNDS = 200
# Threads beyond idle while starts follow one another: the blocking pool (its bound: a thread can
# still be on its way back to idle when the next start comes), the running tree's reader and the
# reader of the tree being ended. Without the tree's end, every start would leave a reader behind.
POOL_BOUND = 8
THREADS_DURING = POOL_BOUND + 2
# Descriptors beyond idle: the running tree's pipe end, one of a tree being ended, the start's
# file, its sealed copy, its report pipe and the request's connection (natively about 3 are seen;
# the Windows service under Wine shows up to 9, Wine keeping Unix descriptors for its handles).
# Without the tree's end, every start would leave a pipe end behind.
FDS_DURING = 16
# Wine keeps Unix descriptors for each thread of the process (its server's reply and wait pipes),
# so under Wine every thread beyond idle (a hash runner, the hashing watchdog) counts that many.
WINE_FDS_PER_THREAD = 4
# What each start leaves: a grandchild that would outlive the test run, then the child sleeps.
SCRIPT = "@grandchild:600000,sleep:600000"
LAST_SCRIPT = "@grandchild:600000,err:" + b"last words\n".hex() + ",sleep:600000"


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    leftovers = rb.tree_processes(service, child)
    checks.expect(not leftovers, "no process of a tree before the attack %s" % leftovers)
    most_threads, most_fds, most_tree, fewest_tree = 0, 0, 0, 2
    failures = []
    begin = time.monotonic()
    with rb.PingProbe(service) as probe:
        for round_number in range(ROUNDS):
            last = round_number == ROUNDS - 1
            # The last tree says goodbye: its line must reach the logs although the stop follows.
            script = LAST_SCRIPT if last else SCRIPT
            reply = rb.start(child, script)
            if reply != "":
                failures.append(reply)
            most_threads = max(most_threads, service.threads())
            most_fds = max(most_fds, service.fds())
            if round_number % 20 == 19:
                # The child has started its grandchild by now: the tree is two processes, never more.
                deadline = time.monotonic() + 10
                tree = rb.tree_processes(service, child)
                while len(tree) < 2 and time.monotonic() < deadline:
                    time.sleep(0.02)
                    tree = rb.tree_processes(service, child)
                most_tree = max(most_tree, len(tree))
                fewest_tree = min(fewest_tree, len(tree))
        started = time.monotonic() - begin
        deadline = time.monotonic() + 20
        while b"last words" not in rb.logs() and time.monotonic() < deadline:
            time.sleep(0.05)
        status, body = rb.http1("POST", "/stop", timeout=60)
    checks.pings(probe)
    print("     %d starts in %.1f s; most threads %d (idle %d), descriptors %d (idle %d)"
          % (ROUNDS, started, most_threads, idle_threads, most_fds, idle_fds))
    checks.expect(not failures, "every start launched %s" % failures[:3])
    checks.expect((status, body) == (200, b""), "stop answered 200 with an empty body")
    checks.expect(most_threads <= idle_threads + THREADS_DURING,
                  "threads while starting within idle + %d" % THREADS_DURING)
    fds_during = FDS_DURING + (WINE_FDS_PER_THREAD * max(0, most_threads - idle_threads) if service.wine else 0)
    checks.expect(most_fds <= idle_fds + fds_during, "descriptors while starting within idle + %d" % fds_during)
    checks.expect(fewest_tree == 2 and most_tree == 2,
                  "only the running tree's two processes alive: %d to %d" % (fewest_tree, most_tree))
    # The stop waits for the tree; allow a moment only for a system that ends processes lazily.
    deadline = time.monotonic() + rb.SETTLE_S
    left = rb.tree_processes(service, child)
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = rb.tree_processes(service, child)
    checks.expect(not left, "no process of any tree left after the stop %s" % left[:10])
    checks.expect(b"last words" in rb.logs(), "the last tree's last line is in the logs")
    checks.back_to_idle(service, idle_threads, idle_fds)
    # Natively only reported: under the sanitizers, a hundred plain starts (no grandchild) already
    # take the service's resident memory from about 28 to 61 MiB (the allocator's quarantine and
    # caches), which leaves this many starts no margin below the shared ceiling. The Windows
    # service under Wine has no sanitizer: there the ceiling holds.
    if service.wine:
        checks.memory(service)
    else:
        service.rss_kib()
        print("     peak resident memory %.1f MiB" % (service.peak_rss_kib / 1024))


if __name__ == "__main__":
    sys.exit(rb.run("grandchildren", attack))
