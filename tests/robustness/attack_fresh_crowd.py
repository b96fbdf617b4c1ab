#!/usr/bin/python3
"""A crowd of one user that reopens connections faster than the cap lets them in.

More connections than the cap (the service runs with a descriptor limit of 160), each sending
ping after ping, and those the service closes opened again at once: every newcomer makes the
service close one of them. Meanwhile a client reads long logs replies at a steady pace (at most
200 KB/s), one connection each: a reply being read goes after idle connections, newcomers and
stalled replies, so every reply arrives whole. A fresh connection is served, or now and then
closed before its first request is read; a keep-alive connection idle between two requests may be
closed for a newcomer (its client retries on a fresh one): how often is printed, not asserted.

ZERLO_FRESH_CROWD sets the crowd's size (default: the cap and NATIVE_SURPLUS natively; under Wine,
whose Windows service has a fixed cap of 1024, just above it). The victim's connects are timed
apart from its pings: a connect waits for no accept, only a full listen queue makes it long."""
import collections
import multiprocessing
import os
import re
import resource
import selectors
import socket
import sys
import threading
import time

import robustness as rb

# A cap of 80 (see native_cap).
DESCRIPTOR_LIMIT = 160
# The crowd's members beyond the cap natively: each has at most one connect waiting for accept, so
# 512 wait at once at most, four times the queue the service once listened with (128; it filled and
# the system dropped the first packet of other clients' connects, a second lost each), well within
# the one it listens with now (the system's largest, 4096 by default on Linux).
NATIVE_SURPLUS = 512


def limit_constant(name):
    """A number the service has chosen, read from its limits.h, so that the cap below follows it."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "service", "hub", "limits.h")
    with open(path) as limits:
        found = re.search(r"\b%s\s*=\s*(\d+)\s*;" % name, limits.read())
    return int(found.group(1))


def native_cap(descriptor_limit):
    """The cap the service derives from its descriptor limit (connection_cap_for): the limit less a
    reserve (an eighth, at least DESCRIPTOR_RESERVE_MIN) and the files being hashed, or half the
    limit when that reserve would take more than half."""
    reserve = max(limit_constant("DESCRIPTOR_RESERVE_MIN"), descriptor_limit // limit_constant("DESCRIPTOR_RESERVE_FRACTION")) \
        + limit_constant("HASH_OPEN_JOBS")
    return descriptor_limit - reserve if descriptor_limit > 2 * reserve else descriptor_limit // 2


NATIVE_CAP = native_cap(DESCRIPTOR_LIMIT)
# The Windows service's cap on open connections (CONNECTION_CAP_MAX).
WINDOWS_CAP = 1024
CAP = WINDOWS_CAP if rb.is_windows_build(sys.argv[1]) else NATIVE_CAP
# Beyond the cap the crowd's newcomers queue for accept in front of the victim's: under Wine,
# whose accepts are slow, the surplus is scaled down as the other crowds are.
CROWD = int(os.environ.get("ZERLO_FRESH_CROWD", CAP + rb.scaled(64) if CAP == WINDOWS_CAP else CAP + NATIVE_SURPLUS))
# 100 lines of 16 KiB: a reply of 1.6 MiB takes about 8 s at the victim's pace, several times what
# the two ends' socket buffers hold, so most of it is written while the crowd churns.
LINES, LINE_LENGTH = 100, 16384
REPLIES = max(2, rb.scaled(5))
READ_BYTES, READ_EVERY_S = 20000, 0.1
# Each member's next ping follows its reply at once natively. Workers serve ready connections in
# turn, so a victim's ping waits for about one ping of each member: under Wine, whose loopback
# serves some thousands a second, a thousand members pinging flat out would alone set the
# victim's wait at a quarter of a second, so there they pause between pings.
PING_PAUSE_S = 1.0 if CAP == WINDOWS_CAP else 0.0
KEEP_ALIVE_EVERY_S = 2.0
# Fresh connections closed before their first request was read: under 1% in runs of the release
# build, up to a tenth in the sanitized one, several times slower; a crowd never locks a client out.
FRESH_CLOSED_SHARE = 0.5

PING = b"GET /ping HTTP/1.1\r\n" + rb.harness.HOST_HEADER + b"\r\n"


# --- the crowd, in a process of its own so that its busy loop does not delay the victim -------

def _pinging(selector, counts):
    """A new member of the crowd with its first ping sent. Each comes from the next of many
    loopback addresses: tens of thousands of connections a minute from one address would run
    through its ephemeral ports and meet the service's TIME_WAIT of an earlier one (refused)."""
    source = "127.0.%d.%d" % divmod(2 + counts["opened"] % 60000, 250)
    sock = socket.create_connection(rb.harness.ADDRESS, timeout=10, source_address=(source, 0))
    sock.setblocking(False)
    sock.send(PING)
    selector.register(sock, selectors.EVENT_READ, {"buffer": bytearray(), "answered": 0})
    counts["opened"] += 1
    return sock


def _ping_replies(buffer):
    """Removes the whole replies at the front of `buffer`; how many there were."""
    replies = 0
    while True:
        end = buffer.find(b"\r\n\r\n")
        if end < 0:
            return replies
        length = 0
        for line in bytes(buffer[:end]).split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(buffer) < end + 4 + length:
            return replies
        del buffer[:end + 4 + length]
        replies += 1


def _crowd(size, opened, stop, results):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    counts = {"opened": 0, "closed": 0, "closed_unanswered": 0, "pings": 0}
    selector = selectors.DefaultSelector()
    for _ in range(size):
        _pinging(selector, counts)
    opened.set()
    paused = collections.deque()  # (when, socket) of members whose next ping waits
    while not stop.is_set():
        now = time.monotonic()
        while paused and paused[0][0] <= now:
            _, sock = paused.popleft()
            try:
                sock.send(PING)
            except OSError:
                pass  # the next read sees the close
        for key, _ in selector.select(timeout=0.05):
            sock, buffer = key.fileobj, key.data["buffer"]
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                # Closed for a newcomer: open another at once, so the crowd stays above the cap.
                selector.unregister(sock)
                sock.close()
                counts["closed"] += 1
                counts["closed_unanswered"] += key.data["answered"] == 0
                _pinging(selector, counts)
                continue
            buffer += data
            answered = _ping_replies(buffer)
            if answered:
                counts["pings"] += answered
                key.data["answered"] += answered
                if PING_PAUSE_S:
                    paused.append((time.monotonic() + PING_PAUSE_S, sock))
                    continue
                try:
                    sock.send(PING)
                except OSError:
                    pass  # the next read sees the close
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    results.put(counts)


class Crowd:
    def __init__(self, size):
        context = multiprocessing.get_context("fork")
        self._opened, self._stop, self._results = context.Event(), context.Event(), context.Queue()
        self._process = context.Process(target=_crowd, args=(size, self._opened, self._stop, self._results),
                                        daemon=True)

    def __enter__(self):
        self._process.start()
        return self

    def wait_opened(self, timeout):
        return self._opened.wait(timeout)

    def __exit__(self, *exc):
        self._stop.set()
        try:
            self.counts = self._results.get(timeout=60)
        except Exception as error:
            self.counts = {"opened": 0, "closed": 0, "closed_unanswered": 0, "pings": 0, "error": repr(error)}
        self._process.join(10)


# --- the victim and the keep-alive client -------------------------------------------------------

def read_logs_steadily():
    """One logs reply over HTTP/1.1 on a connection of its own, READ_BYTES every READ_EVERY_S:
    (bytes of the body received, Content-Length announced or None, seconds, what ended it early)."""
    began = time.monotonic()
    ended = None
    sock = rb.harness.connect(timeout=30)
    # Enough for one read at once: with a receive window of a few KiB, delayed acknowledgements
    # and not the reader would set the pace.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    data = bytearray()
    head = announced = None
    try:
        sock.sendall(b"GET /logs HTTP/1.1\r\n" + rb.harness.HOST_HEADER + b"Connection: close\r\n\r\n")
        tick = time.monotonic()
        while announced is None or len(data) - head < announced:
            goal = len(data) + READ_BYTES
            while len(data) < goal:
                chunk = sock.recv(goal - len(data))
                if not chunk:
                    raise ConnectionError("closed")
                data += chunk
                if head is None and b"\r\n\r\n" in data:
                    head = data.find(b"\r\n\r\n") + 4
                    for line in bytes(data[:head]).split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            announced = int(value)
                    if announced is None:
                        raise ConnectionError("no Content-Length")
                if announced is not None and len(data) - head >= announced:
                    break
            tick += READ_EVERY_S
            time.sleep(max(0.0, tick - time.monotonic()))
    except OSError as error:
        ended = repr(error)
    finally:
        sock.close()
    return (len(data) - head if head is not None else 0), announced, time.monotonic() - began, ended


class KeepAlive:
    """Pings every KEEP_ALIVE_EVERY_S on one HTTP/1.1 connection; when the service closed it
    between two requests, retries on a fresh connection and keeps that one."""

    def __init__(self):
        self.requests = self.failed = self.retries_failed = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._sock = None

    def _ping(self):
        if self._sock is None:
            self._sock = rb.harness.connect(timeout=10)
        self._sock.settimeout(10)
        self._sock.sendall(PING)
        buffer = bytearray()
        while not _ping_replies(buffer):
            chunk = self._sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed")
            buffer += chunk

    def _drop(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def _run(self):
        while not self._stop.is_set():
            self.requests += 1
            try:
                self._ping()
            except OSError:
                self.failed += 1
                self._drop()
                try:
                    self._ping()
                except OSError:
                    self.retries_failed += 1
                    self._drop()
            self._stop.wait(KEEP_ALIVE_EVERY_S)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._drop()


def wait_for_full_ring(deadline):
    while time.monotonic() < deadline:
        if len(rb.logs()) >= LINES * LINE_LENGTH:
            return True
        time.sleep(0.2)
    return False


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    idle_kib = rb.idle_rss_kib(service)
    rb.reference_pings(service)
    checks.expect(rb.start(child, "@bulk:%d:%d" % (LINES, LINE_LENGTH)) == "", "a child fills the ring")
    checks.expect(wait_for_full_ring(time.monotonic() + 60), "the ring holds %d lines of %d bytes" % (LINES, LINE_LENGTH))
    began = time.monotonic()
    replies = []
    with Crowd(CROWD) as crowd:
        checks.expect(crowd.wait_opened(120), "%d connections opened against a cap of %d" % (CROWD, CAP))
        # Probed from here: while the crowd first opens, a burst of connects fills the listen queue
        # in front of the victim's for as long as accepting them takes (under Wine, some 100 ms
        # a hundred), which says nothing of how the cap treats it.
        with rb.PingProcess(service) as probe, KeepAlive() as keep_alive:
            while sum(announced is not None for _, announced, _, _ in replies) < REPLIES and \
                    len(replies) < 2 * REPLIES:
                replies.append(read_logs_steadily())
        checks.expect(service.alive(), "service alive during the attack")
    elapsed = time.monotonic() - began
    counts = crowd.counts
    print("     crowd of %d over %.1f s: %d connections opened, %d closed by the service (%d before their first"
          " ping was answered), %d pings answered%s"
          % (CROWD, elapsed, counts["opened"], counts["closed"], counts["closed_unanswered"], counts["pings"],
             (" (%s)" % counts["error"]) if "error" in counts else ""), flush=True)
    checks.expect(counts["closed"] > 0, "the crowd beyond the cap made room for newcomers")
    for got, announced, seconds, ended in replies:
        print("     logs reply: %d of %s bytes in %.1f s%s" % (got, announced, seconds, ", " + ended if ended else ""))
    # A request whose fresh connection was closed before the reply began is one more fresh
    # connection closed unread (below): its client asks again. A reply once begun is never cut.
    begun = [(got, announced) for got, announced, _, _ in replies if announced is not None]
    cut = [got for got, announced in begun if got < announced]
    print("     logs replies read at %d KB/s: %d of %d cut (%d more closed before the reply began)"
          % (READ_BYTES / READ_EVERY_S / 1000, len(cut), len(begun), len(replies) - len(begun)), flush=True)
    checks.expect(len(begun) >= REPLIES and not cut, "every logs reply read at a steady pace arrives whole")
    # A retry is a fresh connection, closed unread now and then as those above.
    print("     keep-alive client: %d of %d requests found their connection closed; %d retries closed too"
          % (keep_alive.failed, keep_alive.requests, keep_alive.retries_failed), flush=True)
    # Nothing tells the crowd's newcomers from the victim's: now and then a fresh connection is
    # closed for a later newcomer before its first request is read, and its client sees the
    # close before any reply (it may try again). Never a wrong answer, and rare. Its wait is the
    # listen queue, where the victim's connection waits for accept behind the crowd's surplus (about
    # 100 ms at p99 natively): printed beside the one without the attack, not held to it.
    fresh = len(probe.failures) + len(probe.latencies)
    wrong = [failure for failure in probe.failures if "answered" in failure]
    print("     fresh-connection pings: %d of %d closed before their reply%s"
          % (len(probe.failures) - len(wrong), fresh, (", %d answered wrongly" % len(wrong)) if wrong else ""), flush=True)
    print("     ping during the attack: %s" % rb.latency_text(probe.latencies), flush=True)
    # Its connect waits for no accept: only a full listen queue, which drops its first packet, makes
    # it long.
    checks.connects(probe, "fresh-connection connect", none_dropped=True)
    checks.expect(not wrong, "fresh connections: no ping answered wrongly %s" % wrong[:3])
    checks.expect(len(probe.failures) < FRESH_CLOSED_SHARE * fresh,
                  "fresh connections closed unread: fewer than %.0f%%" % (100 * FRESH_CLOSED_SHARE))
    checks.expect(bool(probe.latencies) and max(probe.latencies) <= rb.PING_LIMIT_S,
                  "ping during the attack: slowest ping within %.1f s" % rb.PING_LIMIT_S)
    rb.expect_memory_above_idle(checks, service, idle_kib)
    checks.memory(service)
    checks.back_to_idle(service, idle_threads, idle_fds)


if __name__ == "__main__":
    # Thousands of connections come and go: a sanitized build's quarantine of freed memory would
    # otherwise fill to its bound and be counted as the service's.
    sys.exit(rb.run("fresh_crowd", attack, wrapper=["prlimit", "--nofile=%d" % DESCRIPTOR_LIMIT],
                    env={"ASAN_OPTIONS": "quarantine_size_mb=4:malloc_context_size=5"}))
