#!/usr/bin/python3
"""The Linux host's stop: SIGTERM or SIGINT ends the service at once with exit code 0, writes
nothing, frees the port and leaves a running child and the process it started alone.

    native_host_test.py SERVICE SAMPLE_CHILD ALLOWED_DIGEST_HEADER

Runs in a private network namespace when the system allows one, so that the machine's port 47890
stays free for others; otherwise it needs that port, and is skipped (exit code 77) when it is taken.
"""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_harness as harness  # noqa: E402

HOST, PORT = "127.0.0.1", 47890


def reexec_in_private_network():
    if os.environ.get("ZERLO_HOST_TEST_ISOLATED") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, ZERLO_HOST_TEST_ISOLATED="1")
    probe = subprocess.run(["unshare", "-rn", "ip", "link", "set", "lo", "up"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode == 0:
        os.execvpe("unshare", ["unshare", "-rn", sys.executable, *sys.argv], env)
    if accepting():
        print("skipped: port 47890 is taken by another program and no network namespace of its own can be made here")
        sys.exit(77)


def wait_for(condition, what, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def accepting():
    # Connecting before anything listens could take the service's address (harness.listening).
    if harness.listening() is False:
        return False
    try:
        with socket.create_connection((HOST, PORT), timeout=1):
            return True
    except OSError:
        return False


def request(method, target, body=None):
    connection = http.client.HTTPConnection(HOST, PORT, timeout=10)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    connection.request(method, target, body=body, headers=headers)
    reply = connection.getresponse()
    result = (reply.status, reply.read().decode("utf-8"))
    connection.close()
    return result


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            # The state follows the command name in parentheses; Z is a zombie.
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def created_by(parent):
    """The pids of the processes whose parent is `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == parent:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def port_free():
    with socket.socket() as probe:
        try:
            probe.bind((HOST, PORT))
            return True
        except OSError:
            return False


def check_stop_signal(service, sample_child, digest, stop_signal):
    with tempfile.TemporaryFile() as stderr:
        process = subprocess.Popen([service], stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
        child = grandchild = None
        try:
            wait_for(accepting, "the service to accept connections")
            assert request("GET", "/ping") == (200, digest)

            marker = "native host child"
            # The child leaves a process of its own: the host's stop leaves that one alone too.
            arg = "@pid,grandchild:30000,err:" + (marker + "\n").encode().hex() + ",sleep:30000"
            status, text = request("POST", "/start", json.dumps({"path": sample_child, "arg": arg}))
            assert (status, text) == (200, ""), (status, text)

            def child_pid():
                logs = request("GET", "/logs")[1]
                found = re.search(r"^pid=(\d+)$", logs, re.M)
                return int(found.group(1)) if found and marker in logs else None

            child = wait_for(child_pid, "the child's pid and line in the logs")
            assert process_alive(child)
            grandchild = wait_for(lambda: created_by(child), "the child's own process")[0]
            assert process_alive(grandchild)

            process.send_signal(stop_signal)
            assert process.wait(timeout=10) == 0, f"exit code {process.returncode}"
            stderr.seek(0)
            assert stderr.read() == b"", "the host wrote to standard error"
            # The child outlives the host and holds no copy of the listening socket.
            assert process_alive(child), "the child ended with the host"
            assert process_alive(grandchild), "the child's own process ended with the host"
            assert port_free(), "port 47890 still bound after the host ended"
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            for pid in (child, grandchild):
                if pid is not None and process_alive(pid):
                    os.kill(pid, signal.SIGKILL)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    reexec_in_private_network()
    service, sample_child, header = sys.argv[1:]
    with open(header) as text:
        digest = re.search(r'ALLOWED_SHA256\[\] = "([0-9a-f]{64})"', text.read()).group(1)
    wait_for(port_free, "port 47890 to be free", seconds=120)
    for stop_signal in (signal.SIGTERM, signal.SIGINT):
        check_stop_signal(service, sample_child, digest, stop_signal)
        print(f"{stop_signal.name}: exit code 0, child and its own process still running, port free")


if __name__ == "__main__":
    main()
