#!/usr/bin/python3
"""Another local user (nobody) keeps 64 `start`s of a huge file in flight and sends each again the
moment it is answered (503 when the service ends its hash to make room, or a rejection), while
the victim, this script's user, starts a 300 MiB file as a polite client: on 503 it waits the
`retry-after` seconds and asks again. Hashing places and time go by user first, so the victim's
one hash is never ended for the crowd's newcomers and gets half the hashing time: its final
answer (200 naming the file's digest) comes within 5 s. Every start of the victim is answered.

Needs root, to run the crowd under another user id; skipped otherwise. Skipped under Wine: its
clients are Linux processes whose connections Wine names no owner for, so every client is the
same unknown user there."""
import hashlib
import multiprocessing
import os
import selectors
import socket
import sys
import tempfile
import time

import robustness as rb

CROWD_UID = 65534  # nobody
CROWD = 64
HUGE = (16 << 40) - (1 << 20)  # sparse: no disk space used
VICTIM_MIB = 300
ANSWER_LIMIT_S = 5.0
ROUNDS = 3


def _start_request(path):
    body = rb.start_body(path, "x")
    return (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def _crowd(path, ready, stop, results):
    """As CROWD_UID: CROWD connections each waiting for a start's reply; each answered or closed is
    replaced by a new one at once."""
    os.setgroups([])
    os.setgid(CROWD_UID)
    os.setuid(CROWD_UID)
    request = _start_request(path)
    selector = selectors.DefaultSelector()
    counts = {"sent": 0, "busy": 0, "other": 0}

    def send_one():
        sock = socket.create_connection(("127.0.0.1", 47890), timeout=10)
        sock.sendall(request)
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, bytearray())
        counts["sent"] += 1

    for _ in range(CROWD):
        send_one()
    ready.set()
    while not stop.is_set():
        for key, _ in selector.select(timeout=0.05):
            sock, buffer = key.fileobj, key.data
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            buffer += data
            if data:
                continue
            selector.unregister(sock)
            sock.close()
            counts["busy" if buffer.startswith(b"HTTP/1.1 503") else "other"] += 1
            try:
                send_one()
            except OSError:
                counts["other"] += 1
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    results.put(counts)


def polite_start(service, path, digest):
    """Starts `path` until a final answer, honouring retry-after: (seconds, 503s met, final ok)."""
    began = time.monotonic()
    busy = 0
    while time.monotonic() - began < 60:
        try:
            status, body = rb.http1("POST", "/start", rb.start_body(service.path(path), "x"), timeout=60)
        except OSError:
            return time.monotonic() - began, busy, False
        if status != 503:
            return time.monotonic() - began, busy, status == 200 and digest.encode() in body
        busy += 1
        time.sleep(1.0)  # the service's retry-after
    return time.monotonic() - began, busy, False


def attack(service, child, digest, checks):
    rb.skip_on_wine("every client is the same unknown user there")
    if os.geteuid() != 0:
        print("skipped: needs root to run the crowd as another user")
        sys.exit(rb.SKIP)
    idle_threads, idle_fds = rb.idle_counts(service)
    folder = tempfile.mkdtemp(prefix="zerlo-hash-share-")
    os.chmod(folder, 0o755)
    huge = os.path.join(folder, "huge")
    victim = os.path.join(folder, "victim")
    for path, size in ((huge, HUGE), (victim, VICTIM_MIB << 20)):
        with open(path, "wb") as f:
            f.truncate(size)
        os.chmod(path, 0o644)
    victim_digest = hashlib.sha256(bytes(VICTIM_MIB << 20)).hexdigest()
    try:
        at_rest, _, ok = polite_start(service, victim, victim_digest)
        checks.expect(ok, "at rest: the victim's start answered 200 with its digest")
        print("     victim's %d MiB start at rest: %.0f ms" % (VICTIM_MIB, at_rest * 1000))
        context = multiprocessing.get_context("fork")
        ready, stop, results = context.Event(), context.Event(), context.Queue()
        crowd = context.Process(target=_crowd, args=(service.path(huge), ready, stop, results), daemon=True)
        crowd.start()
        took = []
        try:
            checks.expect(ready.wait(30), "the crowd is in")
            time.sleep(1.0)
            for _ in range(ROUNDS):
                seconds, busy, ok = polite_start(service, victim, victim_digest)
                took.append((seconds, busy))
                checks.expect(ok, "under the crowd: the victim's start answered 200 with its digest")
        finally:
            stop.set()
            counts = results.get(timeout=60)
            crowd.join(10)
        print("     under another user's %d huge starts (%d sent, %d answered 503): the victim's final answer"
              " took %s" % (CROWD, counts["sent"], counts["busy"],
                            ", ".join("%.0f ms (%d x 503)" % (s * 1000, b) for s, b in took)))
        checks.expect(max(s for s, _ in took) <= ANSWER_LIMIT_S,
                      "every final answer within %.0f s" % ANSWER_LIMIT_S)
        checks.expect(counts["sent"] > CROWD, "the crowd's starts were answered and sent again")
        checks.back_to_idle(service, idle_threads, idle_fds)
    finally:
        for path in (huge, victim):
            os.unlink(path)
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(rb.run("hash_share", attack))
