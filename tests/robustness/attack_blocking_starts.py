#!/usr/bin/python3
"""Many `start` requests name huge sparse files, over HTTP/1 and HTTP/2 (with ping on the same
HTTP/2 connection), and then their clients go away: ping keeps answering, the threads stay
bounded, and the hashing stops once nobody waits for it."""
import os
import sys
import tempfile
import time

import robustness as rb

HUGE = 64 << 30  # sparse: no disk space used
CLIENTS = 72     # more than the blocking pool has threads
H2_STARTS = 8
# Threads beyond idle during the attack: the blocking pool's bounds (the control lane's 8 and the
# hash lane's runners, all cores but one, with room for 16 lost threads), the hash scheduler's
# watchdog and the ping probe's reader.
POOL_BOUND = 8 + max(1, min(8, os.cpu_count() - 1)) + 16 + 1


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    folder = tempfile.mkdtemp(prefix="zerlo-huge-")
    files = []
    for i in range(4):
        path = os.path.join(folder, "huge-%d.bin" % i)
        with open(path, "wb") as f:
            f.truncate(HUGE)
        files.append(path)
    most_threads = 0
    try:
        with rb.PingProbe(service) as probe:
            sockets = []
            for i in range(CLIENTS):
                sockets.append(rb.send_start(service.path(files[i % len(files)])))
            h2 = rb.H2Client()
            streams = [h2.send("POST", "/start", rb.start_body(service.path(files[i % len(files)]), "x")) for i in range(H2_STARTS)]
            # Ping and logs on the very connection whose streams are hashing.
            same_connection = []
            for _ in range(10):
                same_connection.append(rb.ping_h2(h2))
                body = h2.wait(h2.send("GET", "/logs"), rb.PING_LIMIT_S * 5)
                most_threads = max(most_threads, service.threads())
                time.sleep(0.1)
            print("     HTTP/2 ping beside its own hashing streams: %s" % rb.latency_text(same_connection))
            checks.expect(max(same_connection) <= rb.PING_LIMIT_S, "HTTP/2 ping on the hashing connection answered in time")
            for _ in range(10):
                most_threads = max(most_threads, service.threads())
                time.sleep(0.1)
            # The clients go away: HTTP/2 streams reset, HTTP/1 connections closed.
            for stream in streams:
                h2.reset(stream)
            h2.close()
            for sock in sockets:
                sock.close()
            gone = time.monotonic()
            # Queued and running hashes end at their next chunk.
            cpu_share = rb.settled_cpu_share(service)
        checks.pings(probe)
        print("     most threads during the attack %d (idle %d)" % (most_threads, idle_threads))
        checks.expect(most_threads <= idle_threads + POOL_BOUND, "threads bounded during the attack")
        print("     CPU share 1-3 s after the clients left: %.0f %%" % (cpu_share * 100))
        checks.expect(cpu_share < 0.25, "hashing stopped once the clients were gone")
        checks.expect(rb.http1("GET", "/ping")[0] == 200, "ping after the attack")
        checks.memory(service)
        checks.back_to_idle(service, idle_threads, idle_fds)
        print("     back to idle %.1f s after the clients left" % (time.monotonic() - gone))
    finally:
        for path in files:
            os.unlink(path)
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(rb.run("blocking_starts", attack))
