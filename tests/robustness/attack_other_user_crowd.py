#!/usr/bin/python3
"""A crowd of another local user (nobody) reopening connections faster than the cap lets them in.

The crowd is the cap and fresh_crowd's surplus (the service runs with a descriptor limit of 160;
the surplus is several times what the listen queue once held), each of its
connections sends ping after ping, and those the service closes are opened again at once: every
newcomer makes the service close one. Meanwhile the victim, this script's own user, keeps a few
keep-alive connections that ping every 2 s (idle in between, so by activity alone they would go
first), reads long logs replies at a steady pace and pings on fresh connections. At the cap the
service closes a connection of the user holding the most, the crowd's own: none of the victim's
connections is ever closed, fresh ones included, and the victim's connects never wait for a second
(a first packet dropped from a full listen queue).

Needs root, to run the crowd under another user id; skipped otherwise. Skipped under Wine: its
clients are Linux processes, whose TCP endpoints Wine's connection table names no Windows process
for, so every user is unknown there and the cap falls back to the order by activity (the
fresh_crowd attack covers that)."""
import contextlib
import multiprocessing
import os
import sys
import time

import attack_fresh_crowd as fresh
import robustness as rb

CROWD_UID = 65534  # nobody
KEEP_ALIVES = 4
CROWD = int(os.environ.get("ZERLO_OTHER_USER_CROWD", fresh.NATIVE_CAP + fresh.NATIVE_SURPLUS))


def _crowd_as_other_user(size, opened, stop, results):
    os.setgroups([])
    os.setgid(CROWD_UID)
    os.setuid(CROWD_UID)
    fresh._crowd(size, opened, stop, results)


class OtherUserCrowd(fresh.Crowd):
    """fresh_crowd's crowd, its process running as CROWD_UID."""

    def __init__(self, size):
        context = multiprocessing.get_context("fork")
        self._opened, self._stop, self._results = context.Event(), context.Event(), context.Queue()
        self._process = context.Process(target=_crowd_as_other_user,
                                        args=(size, self._opened, self._stop, self._results), daemon=True)


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    idle_kib = rb.idle_rss_kib(service)
    rb.reference_pings(service)
    checks.expect(rb.start(child, "@bulk:%d:%d" % (fresh.LINES, fresh.LINE_LENGTH)) == "", "a child fills the ring")
    checks.expect(fresh.wait_for_full_ring(time.monotonic() + 60),
                  "the ring holds %d lines of %d bytes" % (fresh.LINES, fresh.LINE_LENGTH))
    began = time.monotonic()
    replies = []
    keep_alives = [fresh.KeepAlive() for _ in range(KEEP_ALIVES)]
    with contextlib.ExitStack() as victim:
        for keep_alive in keep_alives:
            victim.enter_context(keep_alive)
        with OtherUserCrowd(CROWD) as crowd:
            checks.expect(crowd.wait_opened(120), "%d connections of user %d opened against a cap of %d"
                          % (CROWD, CROWD_UID, fresh.NATIVE_CAP))
            with rb.PingProcess(service) as probe:
                for _ in range(fresh.REPLIES):
                    replies.append(fresh.read_logs_steadily())
            checks.expect(service.alive(), "service alive during the attack")
    elapsed = time.monotonic() - began
    counts = crowd.counts
    print("     crowd of %d as user %d over %.1f s: %d connections opened, %d closed by the service, %d pings"
          " answered%s" % (CROWD, CROWD_UID, elapsed, counts["opened"], counts["closed"], counts["pings"],
                           (" (%s)" % counts["error"]) if "error" in counts else ""), flush=True)
    checks.expect(counts["closed"] > 0, "the crowd beyond the cap made room for newcomers")
    for got, announced, seconds, ended in replies:
        print("     logs reply: %d of %s bytes in %.1f s%s" % (got, announced, seconds, ", " + ended if ended else ""))
    checks.expect(all(announced is not None and got == announced for got, announced, _, _ in replies),
                  "every logs reply of the victim, read at a steady pace, begins and arrives whole")
    requests = sum(keep_alive.requests for keep_alive in keep_alives)
    closed = sum(keep_alive.failed for keep_alive in keep_alives)
    print("     %d keep-alive connections: %d of %d requests found their connection closed"
          % (KEEP_ALIVES, closed, requests), flush=True)
    checks.expect(closed == 0, "no keep-alive connection of the victim was closed")
    # The victim's connect waits in the listen queue behind the crowd's: printed, not held to the
    # figure without the attack (see fresh_crowd). Every one is answered.
    checks.pings(probe, "fresh-connection pings of the victim")
    checks.connects(probe, "fresh-connection connect of the victim", none_dropped=True)
    rb.expect_memory_above_idle(checks, service, idle_kib)
    checks.memory(service)
    checks.back_to_idle(service, idle_threads, idle_fds)


def can_become(uid):
    """Whether a process of this script may take `uid` (root in a user namespace may not)."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            os._exit(0)
        except OSError:
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0


def main():
    rb.skip_on_wine("Wine names no Windows process for the TCP endpoints of its Linux clients: every user is"
                    " unknown there, and the cap falls back to the order by activity (fresh_crowd)")
    if os.geteuid() != 0 or not can_become(CROWD_UID):
        print("skipped: needs root to run the crowd under another user id (%d)" % CROWD_UID)
        return rb.SKIP
    # Thousands of connections come and go: a sanitized build's quarantine of freed memory would
    # otherwise fill to its bound and be counted as the service's.
    return rb.run("other_user_crowd", attack, wrapper=["prlimit", "--nofile=%d" % fresh.DESCRIPTOR_LIMIT],
                  env={"ASAN_OPTIONS": "quarantine_size_mb=4:malloc_context_size=5"})


if __name__ == "__main__":
    sys.exit(main())
