#!/usr/bin/python3
"""Thread creation refused by the system's process limit (RLIMIT_NPROC for the service's own user
id): a launch whose reader thread cannot start creates no child and answers with the system's
text; a runtime whose worker cannot start says so once on standard error and exits with code 4.
Needs root (to run the service under an otherwise unused user id); skipped otherwise."""
import os
import sys

import robustness as rb

UID = 47890  # no other process runs under it, so the limit counts the service's tasks only
SKIP = 77


def as_user(limit=None):
    wrapper = ["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups"]
    if limit is not None:
        wrapper = ["prlimit", "--nproc=%d" % limit] + wrapper
    return wrapper


def main():
    if os.geteuid() != 0:
        print("skipped: needs root to run the service under its own user id")
        return SKIP
    rb.skip_on_wine("a Windows service has no per-user thread limit to set")
    rb.enter_private_network()
    # The service runs under a user id that may not enter the build's folder (a clone under
    # root's home, say): it gets copies it can read, and a working directory it can enter.
    executable, child = rb.readable_copies(*sys.argv[1:3])
    os.chdir(os.path.dirname(executable))
    checks = rb.Checks("thread_limit")

    # The service's tasks at rest: the main thread and its workers.
    service = rb.Service(executable, wrapper=as_user())
    try:
        checks.expect(service.wait_accepting(), "service under its own user id accepts")
        idle = service.threads()
    finally:
        service.stop()

    # 1. Room for the blocking pool's thread, none for a reader thread.
    service = rb.Service(executable, wrapper=as_user(limit=idle + 1))
    try:
        checks.expect(service.wait_accepting(), "service under the limit accepts")
        text = rb.start(child, "@sleep:60000")
        print("     start under the limit answered %r" % text)
        checks.expect(text == "Resource temporarily unavailable (os error 11)", "the launch fails with the system's text")
        checks.expect(service.children() == [], "no child was created")
        last = rb.logs().rstrip(b"\n").split(b"\n\n")[-1].decode()
        checks.expect(last == text, "the failure is the last log line")
        checks.expect(rb.http1("GET", "/ping")[0] == 200 and service.alive(), "service alive and answering")
        checks.expect(rb.start(child, "@sleep:60000") == text, "a second launch fails the same way")
        checks.expect(service.alive() and service.children() == [], "still alive, still no child")
    finally:
        service.stop()

    # 2. A worker that cannot start after the others did.
    service = rb.Service(executable, wrapper=as_user(limit=idle - 1))
    try:
        code = service.process.wait(30)
        lines = service.stderr_text().splitlines()
        print("     %d of %d threads allowed: exit code %d, standard error %r" % (idle - 1, idle, code, lines))
        checks.expect(code == 4, "exit code 4 (no abort)")
        checks.expect(len(lines) == 1 and lines[0].startswith("failed to spawn thread: "),
                      "one message on standard error")
    finally:
        service.stop()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
