"""Shared pieces of the robustness attacks: the service under test in a private network
namespace, its resources as the kernel counts them, and small HTTP/1 and HTTP/2 clients.

Every attack script is `attack_<name>.py SERVICE SAMPLE_CHILD DIGEST_HEADER` and exits non-zero
when a bound does not hold. Each prints what it measured, the ceilings it asserts included.
Environment: ZERLO_RSS_CEILING_MIB (the resident-memory ceiling; 64 unless the build is
sanitized), ZERLO_ROBUSTNESS_BENCH=1 (also used by bench/attack_bench.sh: report, no asserts).
"""
import os
import re
import statistics
import subprocess
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_harness as harness  # noqa: E402

ADDRESS = harness.ADDRESS
RSS_CEILING_MIB = float(os.environ.get("ZERLO_RSS_CEILING_MIB", "64"))
# What a ping may take while an attack runs, and how long an idle count may take to come back
# (the blocking pool's threads end after 5 s without work).
PING_LIMIT_S = float(os.environ.get("ZERLO_PING_LIMIT_S", "1.0"))
SETTLE_S = 15.0


# --- the process and its namespace -------------------------------------------------------------

def enter_private_network():
    """Re-runs this script once in a new network namespace with loopback up."""
    harness.enter_private_network(required=True)


def readable_copies(*paths):
    """Copies of the given files in a new folder that every user may enter and read, removed when
    the script ends: a service run under another user id may find the build in a folder only its
    owner can enter. A copy has the same bytes, so the sample child keeps its digest."""
    import atexit
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="zerlo-copies-")
    atexit.register(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    copies = []
    for path in paths:
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755)
        copies.append(copy)
    return copies


def digest_from_header(path):
    with open(path) as header:
        return re.search(r'"([0-9a-f]{64})"', header.read()).group(1)


class Service:
    """The native service, started by this script. `wrapper` runs before it (setpriv, prlimit)."""

    def __init__(self, executable, wrapper=(), env=None):
        self.executable = executable
        self.stderr_path = "/tmp/zerlo-robustness-stderr-%d" % os.getpid()
        stderr = open(self.stderr_path, "wb")
        environment = dict(os.environ)
        # Sanitized builds: keep the allocator's quarantine small so that resident memory shows
        # what the service holds.
        environment.setdefault("ASAN_OPTIONS", "quarantine_size_mb=16:malloc_context_size=5")
        environment.update(env or {})
        self.process = subprocess.Popen(list(wrapper) + [executable], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=stderr, env=environment)
        stderr.close()
        self.pid = self.process.pid
        self.peak_rss_kib = 0

    def wait_accepting(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                harness.connect(timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def alive(self):
        return self.process.poll() is None

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _status(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def rss_kib(self):
        value = self._status("VmRSS")
        self.peak_rss_kib = max(self.peak_rss_kib, value)
        return value

    def threads(self):
        return self._status("Threads")

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def children(self):
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == self.pid:
                            found.append(int(entry))
                except OSError:
                    pass
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        try:
            os.unlink(self.stderr_path)
        except OSError:
            pass


# --- clients ----------------------------------------------------------------------------------

def http1(method, target, body=b"", timeout=10.0, headers=()):
    """One request on a new connection; returns (status, body bytes)."""
    data = harness.http1_exchange(method.encode(), target.encode(), body, timeout, [h.encode() for h in headers])
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, rest


def start_body(path, arg):
    import json
    return json.dumps({"path": path, "arg": arg}).encode()


def start(path, arg, timeout=60.0):
    return http1("POST", "/start", start_body(path, arg), timeout=timeout)[1].decode("utf-8", "replace")


def logs(timeout=10.0):
    return http1("GET", "/logs", timeout=timeout)[1]


def ping_h1(timeout=PING_LIMIT_S * 5):
    begin = time.monotonic()
    status, body = http1("GET", "/ping", timeout=timeout)
    if status != 200 or len(body) != 64:
        raise RuntimeError("ping answered %d %r" % (status, body[:80]))
    return time.monotonic() - begin


class H2Client:
    """One HTTP/2 connection (prior knowledge) with a blocking request helper."""

    def __init__(self, timeout=10.0):
        self.sock = harness.connect(timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.flush()
        self.bodies = {}
        self.ended = set()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def send(self, method, path, body=b""):
        stream = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":path", path), (":scheme", "http"), (":authority", "127.0.0.1:47890")]
        if body:
            headers += [("content-type", "application/json"), ("content-length", str(len(body)))]
        self.conn.send_headers(stream, headers, end_stream=not body)
        if body:
            self.conn.send_data(stream, body, end_stream=True)
        self.flush()
        return stream

    def reset(self, stream):
        self.conn.reset_stream(stream)
        self.flush()

    def wait(self, stream, timeout):
        deadline = time.monotonic() + timeout
        while stream not in self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no HTTP/2 reply in %.1f s" % timeout)
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("HTTP/2 connection closed")
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    self.bodies[event.stream_id] = self.bodies.get(event.stream_id, b"") + event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                    self.ended.add(event.stream_id)
            self.flush()
        return self.bodies.pop(stream, b"")

    def close(self):
        self.sock.close()


def ping_h2(client=None, timeout=PING_LIMIT_S * 5):
    own = client is None
    client = client or H2Client(timeout)
    try:
        begin = time.monotonic()
        body = client.wait(client.send("GET", "/ping"), timeout)
        if len(body) != 64:
            raise RuntimeError("HTTP/2 ping answered %r" % body[:80])
        return time.monotonic() - begin
    finally:
        if own:
            client.close()


class PingProbe:
    """Pings over HTTP/1 and HTTP/2 in turn every `interval` seconds on a thread of its own and
    samples the service's resident memory, until stopped."""

    def __init__(self, service, interval=0.05):
        self.service = service
        self.interval = interval
        self.latencies = []
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        use_h2 = False
        while not self._stop.is_set():
            try:
                self.latencies.append(ping_h2() if use_h2 else ping_h1())
            except Exception as error:  # every failure is a finding
                self.failures.append(repr(error))
            use_h2 = not use_h2
            try:
                self.service.rss_kib()
            except OSError:
                pass
            self._stop.wait(self.interval)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def latency_text(values):
    if not values:
        return "no pings"
    return "%d pings, median %.1f ms, p99 %.1f ms, max %.1f ms" % (
        len(values), statistics.median(values) * 1000, percentile(values, 0.99) * 1000, max(values) * 1000)


# --- verdicts ---------------------------------------------------------------------------------

class Checks:
    def __init__(self, name):
        self.name = name
        self.failed = []

    def expect(self, condition, what):
        print("%s %s" % ("ok  " if condition else "FAIL", what), flush=True)
        if not condition:
            self.failed.append(what)

    def pings(self, probe, what="ping during the attack"):
        print("     %s: %s" % (what, latency_text(probe.latencies)), flush=True)
        self.expect(not probe.failures, "%s: every ping answered %s" % (what, probe.failures[:3] if probe.failures else ""))
        self.expect(bool(probe.latencies) and max(probe.latencies) <= PING_LIMIT_S,
                    "%s: slowest ping within %.1f s" % (what, PING_LIMIT_S))

    def memory(self, service):
        service.rss_kib()
        self.expect(service.peak_rss_kib <= RSS_CEILING_MIB * 1024,
                    "peak resident memory %.1f MiB within the ceiling of %.0f MiB" % (service.peak_rss_kib / 1024, RSS_CEILING_MIB))

    def back_to_idle(self, service, idle_threads, idle_fds):
        deadline = time.monotonic() + SETTLE_S
        while time.monotonic() < deadline and (service.threads() > idle_threads or service.fds() > idle_fds):
            time.sleep(0.1)
        self.expect(service.threads() <= idle_threads,
                    "threads back to idle: %d (idle %d)" % (service.threads(), idle_threads))
        self.expect(service.fds() <= idle_fds, "descriptors back to idle: %d (idle %d)" % (service.fds(), idle_fds))

    def finish(self):
        if self.failed:
            print("%s: %d check(s) failed" % (self.name, len(self.failed)))
            return 1
        print("%s: all checks passed" % self.name)
        return 0


def idle_counts(service):
    """Threads and descriptors of the service at rest (no blocking work, no connection), after
    every worker has served a connection (each worker's reactor opens its descriptors on first use)."""
    for _ in range(2 * os.cpu_count()):
        ping_h1()
        ping_h2()
    time.sleep(0.5)
    return service.threads(), service.fds()


def run(name, attack):
    """Runs attack(service, sample_child, digest, checks) against a freshly started service."""
    enter_private_network()
    executable, sample_child, digest_header = sys.argv[1:4]
    checks = Checks(name)
    service = Service(executable)
    try:
        if not service.wait_accepting():
            print("the service does not accept connections: %s" % service.stderr_text())
            return 1
        attack(service, sample_child, digest_from_header(digest_header), checks)
        checks.expect(service.alive(), "service alive at the end")
    finally:
        service.stop()
    return checks.finish()
