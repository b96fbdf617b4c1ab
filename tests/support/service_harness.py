"""What the scripts that talk to the service share: its address, a private network namespace to
run it in, the service started for a script (or one already running outside it), and a plain
HTTP/1 client.

ZERLO_E2E_EXTERNAL=1: the service is already listening (the Windows build under Wine, say);
nothing is started and no namespace is entered. ZERLO_E2E_SHARED_NETWORK=1: stay in the
machine's network namespace.
"""
import os
import shutil
import socket
import subprocess
import sys
import time

ADDRESS = ("127.0.0.1", 47890)
HOST_HEADER = b"Host: 127.0.0.1:47890\r\n"
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EXTERNAL = os.environ.get("ZERLO_E2E_EXTERNAL") == "1"
_IN_PRIVATE_NETWORK = "ZERLO_PRIVATE_NETNS"
SKIP = 77  # the exit code of a script that cannot run here (ctest's SKIP_RETURN_CODE)


def enter_private_network(required=False):
    """Re-runs this script once in a new network namespace with loopback up, so that it has the
    service's port to itself. As root without a user namespace, so that a script may run the
    service under another user id. When namespaces are unavailable: exits if `required`, else
    stays in the machine's network when the port is free there, and is skipped (exit code SKIP)
    when it is not."""
    if EXTERNAL or os.environ.get(_IN_PRIVATE_NETWORK) == "1" or os.environ.get("ZERLO_E2E_SHARED_NETWORK") == "1":
        return
    unshare = shutil.which("unshare")
    ip = shutil.which("ip") or "/usr/sbin/ip"
    flags = "-n" if os.geteuid() == 0 else "-rn"
    if not unshare or not os.path.exists(ip) or subprocess.run([unshare, flags, "true"], capture_output=True).returncode != 0:
        if required:
            sys.exit("needs unshare and ip for a private network namespace")
        if port_taken():
            print("skipped: port 47890 is taken by another program and no network namespace of its own can be made here")
            sys.exit(SKIP)
        return
    env = dict(os.environ, **{_IN_PRIVATE_NETWORK: "1"})
    command = "%s link set lo up && exec %s %s" % (ip, sys.executable, " ".join(map(repr, sys.argv)))
    os.execve(unshare, [unshare, flags, "sh", "-c", command], env)


def listening():
    """Whether a socket of this network namespace listens on the service's address, from the
    kernel's table (no connection is made); None when the table cannot be read."""
    wanted = "%s:%04X" % ("".join("%02X" % int(part) for part in reversed(ADDRESS[0].split("."))), ADDRESS[1])
    try:
        with open("/proc/net/tcp") as table:
            next(table)  # the column names
            for line in table:
                fields = line.split()
                if fields[1] == wanted and fields[3] == "0A":  # LISTEN
                    return True
    except OSError:
        return None
    return False


def port_taken():
    """Whether something already listens on the service's address."""
    taken = listening()
    if taken is not None:
        return taken
    try:
        socket.create_connection(ADDRESS, timeout=1).close()
        return True
    except OSError:
        return False


def small_quarantine_env(base=None):
    """The environment for a service whose resident memory is measured: a sanitizer build keeps
    freed memory in quarantine, so keep that small."""
    env = dict(os.environ if base is None else base)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"
    return env


def connect(timeout=10.0, small_buffer=False):
    sock = socket.create_connection(ADDRESS, timeout=timeout)
    if sock.getsockname()[1] == ADDRESS[1]:
        # The port lies in the ephemeral range: with nothing listening, a connect can be given it
        # as its own port and meet itself (TCP simultaneous open). That is no service.
        sock.close()
        raise ConnectionRefusedError("connected to itself: nothing listens on %s:%d" % ADDRESS)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if small_buffer:
        # What the client does not read stays with the server.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return sock


def closed_by_peer(sock):
    """True once the service has closed the connection; reads (and drops) what it sent. Leaves the
    socket non-blocking."""
    sock.setblocking(False)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def wait_until_accepting(limit=10.0, process=None):
    """Waits until the service accepts a connection; False after `limit` seconds, or as soon as
    `process` (the service's subprocess.Popen, when this script started it) has ended. Connects
    only once the service listens: before that, a connect to the service's address may be given
    that address as its own (the port lies in the ephemeral range) and, while it lasts, make the
    service's bind fail with "Address already in use"."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        if listening() is not False:
            try:
                connect(timeout=1).close()
                return True
            except OSError:
                pass
        time.sleep(0.02)
    return False


def resident_kib(pid):
    """VmRSS of a process, or None (no pid: the service runs outside this script)."""
    if pid is None:
        return None
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def http1_exchange(method, target, body=b"", timeout=10.0, headers=()):
    """One request with `Connection: close` on a new connection; every byte of the answer."""
    head = b"%s %s HTTP/1.1\r\n" % (method, target) + HOST_HEADER + b"Connection: close\r\n"
    for header in headers:
        head += header + b"\r\n"
    if body:
        head += b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    data = b""
    with connect(timeout) as sock:
        sock.sendall(head + b"\r\n" + body)
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    return data


def serve(run, env=None):
    """The body of a script's main(): unless EXTERNAL, starts the service named by argv[1] (in a
    private network namespace when there is one) and stops it at the end. `run(pid)` gets the
    service's pid (None when EXTERNAL) and returns the exit code."""
    enter_private_network()
    service = None if EXTERNAL else subprocess.Popen([sys.argv[1]], env=env)
    try:
        if not wait_until_accepting(process=service):
            print("the service does not accept connections")
            return 1
        return run(None if service is None else service.pid)
    finally:
        if service is not None:
            service.terminate()
            service.wait()


def serve_attack(attack):
    """serve() for a script that measures the service's memory: `attack(pid)` returns the checks
    that failed; each is printed, and any of them fails the script."""

    def run(pid):
        failures = attack(pid)
        for failure in failures:
            print("FAIL " + failure)
        return 1 if failures else 0

    return serve(run, env=small_quarantine_env())
