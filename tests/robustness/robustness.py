"""Shared pieces of the robustness attacks: the service under test in a private network
namespace, its resources as the kernel counts them, and small HTTP/1 and HTTP/2 clients.

Every attack script is `attack_<name>.py SERVICE SAMPLE_CHILD DIGEST_HEADER` and exits non-zero
when a bound does not hold. Each prints what it measured, the ceilings it asserts included.
Environment: ZERLO_RSS_CEILING_MIB (the resident-memory ceiling), ZERLO_ROBUSTNESS_SCALE (a factor
on the crowds' sizes, below 1 for a slower service such as the Windows build under Wine),
ZERLO_PING_P99_S (the p99 target), ZERLO_ROBUSTNESS_REPORT=FILE (bench/attack_bench.sh: also
measure ping without the attack and write the figures to FILE as JSON).
"""
import json
import os
import re
import shutil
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
# Resident memory an attack may add to the idle figure (ring included), and what may stay once it
# is over. Under Wine every attack's ceiling is counted from the idle figure.
ABOVE_IDLE_MIB = float(os.environ.get("ZERLO_ABOVE_IDLE_MIB", "64"))
BACK_WITHIN_MIB = float(os.environ.get("ZERLO_BACK_WITHIN_MIB", "16"))
SKIP = 77
# What a ping may take while an attack runs, and how long an idle count may take to come back
# (the blocking pool's threads end after 5 s without work).
PING_LIMIT_S = float(os.environ.get("ZERLO_PING_LIMIT_S", "1.0"))
SETTLE_S = 15.0
# What a ping may take at the 99th percentile while an attack runs.
PING_P99_S = float(os.environ.get("ZERLO_PING_P99_S", "0.010"))
# What a fresh connection's connect may take while an attack runs. A connect waits for no accept:
# it takes long only when the service's listen queue was full and its first packet was dropped,
# which costs a second before it is sent again. Half of that at the 99th percentile is crossed only
# when more than one connect in a hundred lost its first packet; a crowd that fits the queue loses
# none, so there not one connect may take SYN_RESEND_S. The figure itself (about a millisecond
# under the crowds natively) is bench/attack_bench.sh's.
CONNECT_P99_S = float(os.environ.get("ZERLO_CONNECT_P99_S", "0.5"))
SYN_RESEND_S = 1.0
# Crowd sizes and counts of an attack are multiplied by this (Wine serves loopback 15-20x slower
# than Linux, so its runs are scaled down to keep the test command's time).
SCALE = float(os.environ.get("ZERLO_ROBUSTNESS_SCALE", "1"))


def scaled(count):
    """An attack's crowd size for this run (at least one)."""
    return max(1, int(count * SCALE))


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


class _Measured:
    """What the kernel counts of the service's process (`self.pid`)."""

    peak_rss_kib = 0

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


class Service(_Measured):
    """The native service, started by this script. `wrapper` runs before it (setpriv, prlimit)."""

    wine = False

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
        self.rss_ceiling_kib = RSS_CEILING_MIB * 1024

    def wait_accepting(self, timeout=20.0):
        return harness.wait_until_accepting(timeout, process=self.process)

    def alive(self):
        return self.process.poll() is None

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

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

    def path(self, linux_path):
        """How the service names a file of this machine."""
        return linux_path

    def launchable(self, program):
        """How the service names `program` where a start may launch it: where it is, natively."""
        return self.path(program)

    def stop(self):
        if self.process.poll() is not None:
            # Ended on its own: what it said is all there is to tell why.
            print("the service ended with %s: %s" % (self.process.returncode, self.stderr_text()[-4000:]), flush=True)
        else:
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


def windows_path(linux_path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(linux_path).replace("/", "\\")


class WineService(_Measured):
    """The Windows build, registered and started as a service by Wine's service manager, in a
    prefix of its own (<build dir>/robustness/wineprefix) whose wineserver runs in this script's
    network namespace. Its process is an ordinary Linux process, so the kernel's counts apply.
    Wine's server keeps a descriptor for each of the service's handles and sockets: those are
    `server_fds()`."""

    wine = True
    CTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-service-ctl.sh")

    def __init__(self, executable):
        self.executable = os.path.abspath(executable)
        self.rss_ceiling_kib = RSS_CEILING_MIB * 1024
        self.dir = os.path.join(os.path.dirname(self.executable), "robustness")
        self.prefix = os.path.join(self.dir, "wineprefix")
        os.makedirs(self.dir, exist_ok=True)
        self.windows_executable = windows_path(self.executable)
        self.pid = None
        self.server_pid = None
        self.peak_rss_kib = 0
        self.probe = os.path.join(os.path.dirname(self.executable), "tests", "host", "service_probe.exe")
        self.reported = ""
        self.started = self._ctl("up", self.executable) == 0

    def _ctl(self, *args):
        with open(os.path.join(self.dir, "ctl.out"), "ab") as out:
            return subprocess.run([self.CTL, args[0], self.dir] + list(args[1:]), stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=out).returncode

    def _state(self):
        """The state Wine's service manager reports for the service (1 stopped, 2 start pending,
        4 running; None when it cannot be asked), its line kept in `reported`."""
        status = os.path.join(self.dir, "service-status")
        if self._ctl("status", self.probe) != 0:
            return None
        with open(status) as f:
            self.reported = f.read().strip()
        fields = dict(field.split("=", 1) for field in self.reported.split() if "=" in field)
        return int(fields["state"]) if fields.get("state", "").isdigit() else None

    def _prefix_processes(self):
        """(pid, command line) of the processes of this prefix."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if b"WINEPREFIX=" + self.prefix.encode() + b"\0" not in f.read():
                        continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    found.append((int(entry), f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()))
            except OSError:
                pass
        return found

    def wait_accepting(self, limit=240.0):
        """Waits by what the service reports, as long as it takes Wine: the service manager's state
        until the service is RUNNING, then its process until it listens. A stopped service or an
        ended process fails at once; `limit` only ends a start that never finishes, before the
        test's own timeout does."""
        if not os.path.exists(self.probe):
            print("no %s to ask the service manager with" % self.probe)
            return False
        deadline = time.monotonic() + limit
        state = None
        while self.started and time.monotonic() < deadline:
            state = self._state()
            if state in (1, 4):
                break
            time.sleep(0.2)
        if state != 4:
            print("the service manager reports: %s" % (self.reported or "nothing"))
            return False
        while time.monotonic() < deadline:
            for pid, command in self._prefix_processes():
                if command.startswith(self.windows_executable):
                    self.pid = pid
                elif "wineserver" in command:
                    self.server_pid = pid
            if self.pid is None or not self.alive():
                print("the service reported RUNNING, but its process is gone: %s" % self.reported)
                return False
            if harness.listening() is not False:
                try:
                    harness.connect(timeout=2).close()
                    return True
                except OSError:
                    pass
            time.sleep(0.2)
        print("the service reported RUNNING but did not listen within %d s" % limit)
        return False

    def alive(self):
        return self.pid is not None and os.path.exists("/proc/%d" % self.pid)

    def stderr_text(self):
        return "(a service has no standard error under Wine; see %s)" % os.path.join(self.dir, "service-ctl.log")

    def server_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.server_pid)) if self.server_pid else 0

    def children(self):
        """Processes of the prefix other than the service, the server and Wine's own services
        (Wine starts a child through a double fork, so it is not a Linux child of the service)."""
        return [pid for pid, command in self._prefix_processes()
                if pid not in (self.pid, self.server_pid) and not command.lower().startswith("c:\\windows\\")]

    def path(self, linux_path):
        return windows_path(linux_path)

    def launchable(self, program):
        """A copy of `program` in C:\\zerlo-robustness of the prefix. The service starts a program
        only from folders that others cannot change; the build folder may lie anywhere (under /tmp,
        which Wine shows as writable by everyone), C:\\ is the prefix's own drive_c."""
        drive = os.path.join(self.prefix, "drive_c")
        folder = os.path.join(drive, "zerlo-robustness")
        os.chmod(drive, os.stat(drive).st_mode & ~0o022)
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        name = os.path.basename(program)
        shutil.copyfile(program, os.path.join(folder, name))
        os.chmod(os.path.join(folder, name), 0o755)
        return "C:\\zerlo-robustness\\" + name

    def stop(self):
        with open(os.path.join(self.dir, "ctl.out"), "ab") as out:
            subprocess.run([self.CTL, "down", self.dir], stdin=subprocess.DEVNULL, stdout=out, stderr=out)


def is_windows_build(executable):
    return executable.lower().endswith(".exe")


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


def send_start(path, arg="x"):
    """A connection that has sent a whole `start` request and waits for its reply (the caller keeps
    it open, or closes it to leave)."""
    sock = harness.connect(timeout=10)
    body = start_body(path, arg)
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return sock


def logs(timeout=10.0):
    return http1("GET", "/logs", timeout=timeout)[1]


def timed_connect(timeout, connects=None):
    """A new connection; how long its connect took is added to `connects` (a list) when given."""
    begin = time.monotonic()
    sock = harness.connect(timeout)
    if connects is not None:
        connects.append(time.monotonic() - begin)
    return sock


def ping_h1(timeout=PING_LIMIT_S * 5, connects=None):
    begin = time.monotonic()
    data = b""
    with timed_connect(timeout, connects) as sock:
        sock.sendall(b"GET /ping HTTP/1.1\r\n" + harness.HOST_HEADER + b"Connection: close\r\n\r\n")
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data:
        raise ConnectionError("closed before the reply")
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 ") or len(body) != 64:
        raise RuntimeError("ping answered %r %r" % (head[:40], body[:80]))
    return time.monotonic() - begin


class H2Client:
    """One HTTP/2 connection (prior knowledge) with a blocking request helper."""

    def __init__(self, timeout=10.0, connects=None):
        self.sock = timed_connect(timeout, connects)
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


def ping_h2(client=None, timeout=PING_LIMIT_S * 5, connects=None):
    own = client is None
    client = client or H2Client(timeout, connects)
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

    def __init__(self, service, interval=0.05, reference=False):
        self.service = service
        self.reference = reference
        self.interval = interval
        self.latencies = []
        self.failures = []
        self.connects = []  # how long each ping's connect took
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        if not self.reference:
            PingProbe.during += self.latencies
            PingProbe.failed += len(self.failures)
            PingProbe.connects_during += self.connects

    # The pings of every probe of this script that ran during its attack, for the report.
    during = []
    failed = 0
    connects_during = []

    def _run(self):
        use_h2 = False
        while not self._stop.is_set():
            try:
                self.latencies.append(ping_h2(connects=self.connects) if use_h2 else ping_h1(connects=self.connects))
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

    def ping_p99(self, probe, reference, what="ping during the attack"):
        """The 99th percentile within PING_P99_S, or within twice that of `reference` (pings
        without the attack in the same run) on a machine too busy for PING_P99_S itself."""
        limit = max(PING_P99_S, 2 * percentile(reference.latencies, 0.99))
        self.expect(bool(probe.latencies) and percentile(probe.latencies, 0.99) <= limit,
                    "%s: p99 within %.1f ms" % (what, limit * 1000))

    def connects(self, probe, what="connect of a fresh connection", none_dropped=False):
        """The 99th percentile of the probe's connects within CONNECT_P99_S: no more than one in a
        hundred lost its first packet to a full listen queue; with `none_dropped` (a crowd that
        fits the queue), not one."""
        print("     %s: %s" % (what, latency_text(probe.connects)), flush=True)
        self.expect(bool(probe.connects) and percentile(probe.connects, 0.99) <= CONNECT_P99_S,
                    "%s: p99 within %.0f ms" % (what, CONNECT_P99_S * 1000))
        if none_dropped:
            self.expect(bool(probe.connects) and max(probe.connects) < SYN_RESEND_S,
                        "%s: none waited %.0f s for its first packet to be sent again" % (what, SYN_RESEND_S))

    def memory(self, service):
        service.rss_kib()
        self.expect(service.peak_rss_kib <= service.rss_ceiling_kib,
                    "peak resident memory %.1f MiB within the ceiling of %.0f MiB" % (
                        service.peak_rss_kib / 1024, service.rss_ceiling_kib / 1024))

    def back_to_idle(self, service, idle_threads, idle_fds):
        deadline = time.monotonic() + SETTLE_S
        while time.monotonic() < deadline and (service.threads() > idle_threads or service.fds() > idle_fds):
            time.sleep(0.1)
        self.expect(service.threads() <= idle_threads,
                    "threads back to idle: %d (idle %d)" % (service.threads(), idle_threads))
        self.expect(service.fds() <= idle_fds, "descriptors back to idle: %d (idle %d)" % (service.fds(), idle_fds))
        if service.fds() > idle_fds:
            print("     what the service holds: %s" % " ".join(_descriptor_targets(service.pid)))

    def finish(self):
        if self.failed:
            print("%s: %d check(s) failed" % (self.name, len(self.failed)))
            return 1
        print("%s: all checks passed" % self.name)
        return 0


def reference_pings(service, seconds=3.0):
    """Pings without an attack for a while, to print beside the figures measured during it."""
    with PingProbe(service, reference=True) as probe:
        time.sleep(seconds)
    print("     ping without the attack: %s" % latency_text(probe.latencies), flush=True)
    return probe


def _descriptor_targets(pid):
    """What each descriptor of `pid` refers to, for a count that does not come back to tell which."""
    targets = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            targets.append("%s=%s" % (fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except OSError:
            pass
    return targets


def idle_counts(service):
    """Threads and descriptors of the service at rest (no blocking work, no connection), after
    every worker has served a connection (each worker's reactor opens its descriptors on first use)."""
    for _ in range(2 * os.cpu_count()):
        ping_h1()
        ping_h2()
    time.sleep(0.5)
    print("     at rest the service holds: %s" % " ".join(_descriptor_targets(service.pid)))
    return service.threads(), service.fds()


def start_service(executable, wrapper=(), env=None):
    """The service under test: the native build (`wrapper` runs before it, with `env` added to its
    environment), or the Windows build under Wine's service manager."""
    return WineService(executable) if is_windows_build(executable) else Service(executable, wrapper=wrapper, env=env)


def skip_on_wine(reason):
    """Ends a script that cannot run against the Windows build with the skip code."""
    if is_windows_build(sys.argv[1]):
        print("skipped under Wine: %s" % reason)
        sys.exit(SKIP)


def run(name, attack, wrapper=(), env=None):
    """Runs attack(service, sample_child, digest, checks) against a freshly started service. The
    sample child is passed as the service names it where it may be launched (under Wine a copy in
    the prefix's C: drive). Natively `wrapper` runs
    before the service (prlimit, say), with `env` added to its environment."""
    enter_private_network()
    executable, sample_child, digest_header = sys.argv[1:4]
    checks = Checks(name)
    service = start_service(executable, wrapper, env)
    try:
        if not service.wait_accepting():
            print("the service does not accept connections: %s" % service.stderr_text())
            return 1
        if service.wine:
            # Wine's own libraries make its idle figure: the ceiling is counted from there.
            idle_counts(service)
            service.rss_ceiling_kib = service.rss_kib() + ABOVE_IDLE_MIB * 1024
            print("     under Wine: idle resident memory %.1f MiB, ceiling %.1f MiB" % (
                service.rss_kib() / 1024, service.rss_ceiling_kib / 1024))
        report = os.environ.get("ZERLO_ROBUSTNESS_REPORT")
        if report:
            rest, idle_kib = _pings_at_rest(service)
        attack(service, service.launchable(sample_child), digest_from_header(digest_header), checks)
        checks.expect(service.alive(), "service alive at the end")
        if report:
            with open(report, "w") as f:
                json.dump({"name": name, "reference": rest, "during": PingProbe.during,
                           "connects": PingProbe.connects_during,
                           "ping_failures": PingProbe.failed, "idle_kib": idle_kib,
                           "peak_kib": service.peak_rss_kib, "after_kib": service.rss_kib(),
                           "failed_checks": checks.failed}, f)
    finally:
        service.stop()
    return checks.finish()


def _pings_at_rest(service, seconds=4.0):
    """Ping latencies of the service at rest, and its resident memory then (for the bench)."""
    idle_counts(service)
    with PingProbe(service, reference=True) as probe:
        time.sleep(seconds)
    service.peak_rss_kib = 0
    return probe.latencies, service.rss_kib()


# --- the process tree of launched children ----------------------------------------------------

def _proc_stat(pid):
    """(state, parent pid) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def _program_name(pid):
    """The last path element of a process's first argument (Linux or Windows separators)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            first = f.read().split(b"\0", 1)[0].decode("utf-8", "replace")
    except OSError:
        return ""
    return re.split(r"[/\\]", first)[-1]


def _network_namespace(pid):
    try:
        return os.readlink("/proc/%d/ns/net" % pid)
    except OSError:
        return None


def tree_processes(service, sample_child):
    """Pids of what the service's children left: the service's descendants (zombies included)
    and every process of this network namespace (the attack's private one, which the service and
    all it starts share; other programs of the machine are elsewhere) whose program is the sample
    child, wherever it now belongs (orphans, or processes that Wine starts outside the Linux
    process tree)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _proc_stat(int(entry))
            if stat is not None:
                parents[int(entry)] = stat[1]
    found = set()
    frontier = [service.pid] if getattr(service, "pid", None) else []
    while frontier:
        parent = frontier.pop()
        for pid, its_parent in parents.items():
            if its_parent == parent and pid not in found:
                found.add(pid)
                frontier.append(pid)
    name = re.split(r"[/\\]", sample_child)[-1]
    stem = name[:-4] if name.lower().endswith(".exe") else name
    namespace = _network_namespace(os.getpid())
    for pid in parents:
        if _network_namespace(pid) != namespace:
            continue
        program = _program_name(pid)
        if program == name or program == stem or program.lower() == stem.lower() + ".exe":
            found.add(pid)
    found.discard(os.getpid())
    return sorted(found)


# --- memory above the idle figure, crowd sizes ---------------------------------------------------

def idle_rss_kib(service, settle=1.0):
    """The resident memory at rest (after idle_counts), the smallest of a few samples."""
    samples = []
    for _ in range(5):
        samples.append(service.rss_kib())
        time.sleep(settle / 5)
    return min(samples)


def expect_memory_above_idle(checks, service, idle_kib, limit_mib=None):
    limit_mib = ABOVE_IDLE_MIB if limit_mib is None else limit_mib
    service.rss_kib()
    above = (service.peak_rss_kib - idle_kib) / 1024
    checks.expect(above <= limit_mib, "peak resident memory %.1f MiB above idle (%.1f MiB), at most %.0f MiB"
                  % (above, idle_kib / 1024, limit_mib))


def expect_memory_back(checks, service, idle_kib, within_mib=None, settle=SETTLE_S):
    """Waits up to `settle` seconds for the resident memory to come back near the idle figure."""
    within_mib = BACK_WITHIN_MIB if within_mib is None else within_mib
    deadline = time.monotonic() + settle
    now = service.rss_kib()
    while time.monotonic() < deadline and now - idle_kib > within_mib * 1024:
        time.sleep(0.2)
        now = service.rss_kib()
    checks.expect(now - idle_kib <= within_mib * 1024, "resident memory back to %.1f MiB above idle, within %.0f MiB"
                  % ((now - idle_kib) / 1024, within_mib))


# Sanitized builds, for attacks that measure memory coming back: a small quarantine, and freed
# pages returned to the system as the release build's allocator does. With an interval, the
# sanitizer's allocator returns a block size's free pages only when a later block of that size is
# freed after the interval, so the last ones freed after an attack would stay: 0 returns them at once.
MEMORY_ASAN_OPTIONS = "quarantine_size_mb=1:malloc_context_size=5:allocator_release_to_os_interval_ms=0"


def _ping_loop(stop, results, interval):
    latencies, failures, connects = [], [], []
    use_h2 = False
    while not stop.is_set():
        try:
            latencies.append(ping_h2(connects=connects) if use_h2 else ping_h1(connects=connects))
        except Exception as error:  # every failure is a finding
            failures.append(repr(error))
        use_h2 = not use_h2
        stop.wait(interval)
    results.put((latencies, failures, connects))


class PingProcess(PingProbe):
    """PingProbe with its pings sent from a process of its own: an attack that keeps this
    interpreter busy (it runs one thread at a time) does not delay them. Memory is still sampled
    from here."""

    def __enter__(self):
        import multiprocessing
        context = multiprocessing.get_context("fork")
        self._process_stop = context.Event()
        self._results = context.Queue()
        self._process = context.Process(target=_ping_loop, args=(self._process_stop, self._results, self.interval),
                                         daemon=True)
        self._process.start()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._process_stop.set()
        self._stop.set()
        try:
            self.latencies, self.failures, self.connects = self._results.get(timeout=30)
        except Exception as error:
            self.failures.append("the ping process gave no results: %r" % error)
        self._process.join(10)
        self._thread.join()
        PingProbe.during += self.latencies
        PingProbe.failed += len(self.failures)
        PingProbe.connects_during += self.connects

    def _sample(self):
        while not self._stop.is_set():
            try:
                self.service.rss_kib()
            except OSError:
                pass
            self._stop.wait(self.interval)


def settled_cpu_share(service, settle_s=1.0, seconds=2.0):
    """The share of a core the service uses over `seconds`, measured after `settle_s` (work that
    the clients who just left had queued ends at its next step meanwhile)."""
    time.sleep(settle_s)
    before = service.cpu_seconds()
    time.sleep(seconds)
    return (service.cpu_seconds() - before) / seconds


def wait_for_descriptors(service, idle_fds, limit_s=60.0):
    """Waits up to `limit_s` for the service's descriptors to come back to `idle_fds`."""
    began = time.monotonic()
    while time.monotonic() - began < limit_s and service.fds() > idle_fds:
        time.sleep(0.2)
    print("     descriptors back to %d %.1f s after the clients left" % (service.fds(), time.monotonic() - began), flush=True)


# --- files of a FUSE file system --------------------------------------------------------------

class FuseFiles:
    """fuse_files.py mounted on a new folder (`self.folder`) for the length of a `with`; the
    script ends with the skip code, saying why, where no FUSE file system can be mounted (no
    python3-fusepy, no /dev/fuse, no right to mount). Its daemon is killed at the end, which
    fails the reads it still holds, and the mount is taken away."""

    HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuse_files.py")

    def __enter__(self):
        import importlib.util
        import tempfile
        if importlib.util.find_spec("fusepy") is None:
            print("skipped: no fusepy module (Debian's python3-fusepy) to mount a FUSE file system with")
            sys.exit(SKIP)
        if not os.path.exists("/dev/fuse"):
            print("skipped: no /dev/fuse here, so no FUSE file system can be mounted")
            sys.exit(SKIP)
        self.folder = tempfile.mkdtemp(prefix="zerlo-fuse-")
        self.log = self.folder + ".log"
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([sys.executable, self.HELPER, self.folder], stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None and not os.path.ismount(self.folder):
            time.sleep(0.05)
        if not os.path.ismount(self.folder):
            with open(self.log, "rb") as log:
                reason = log.read().decode("utf-8", "replace").strip()[-300:]
            self.__exit__()
            print("skipped: a FUSE file system cannot be mounted here: %s" % (reason or "no mount within 10 s"))
            sys.exit(SKIP)
        return self

    def path(self, name):
        return os.path.join(self.folder, name)

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        # Whether or not it still looks mounted (a dead daemon's mount answers nothing).
        subprocess.run(["umount", "-l", self.folder], capture_output=True)
        for remove, path in ((os.rmdir, self.folder), (os.unlink, self.log)):
            try:
                remove(path)
            except OSError:
                pass


def victim_file(size=16 << 20):
    """An ordinary file of `size` random bytes, removed when the script ends, and its digest: the
    service hashes it and refuses it, naming the digest."""
    import atexit
    import hashlib
    import tempfile
    handle, path = tempfile.mkstemp(prefix="zerlo-victim-")
    data = os.urandom(size)
    with os.fdopen(handle, "wb") as f:
        f.write(data)
    atexit.register(os.unlink, path)
    return path, hashlib.sha256(data).hexdigest()


def victim_at_rest(service):
    """The victim's ordinary file and its digest, its start timed once before an attack."""
    victim, victim_digest = victim_file()
    at_rest, _ = timed_victim_start(service, victim, victim_digest)
    print("     victim's 16 MiB start at rest: %.0f ms" % (at_rest * 1000))
    return victim, victim_digest


def timed_victim_start(service, path, digest, timeout=30.0):
    """A victim's `start` of `path` on a new connection: (seconds taken, whether the reply was a 200
    naming the file's digest); (timeout, False) when no reply came."""
    begin = time.monotonic()
    try:
        status, body = http1("POST", "/start", start_body(service.path(path), "x"), timeout=timeout)
    except OSError:
        return timeout, False
    return time.monotonic() - begin, status == 200 and digest.encode() in body
