#!/usr/bin/python3
"""Connections the service closed first leave TIME_WAIT behind; a service started right after the
previous one ended must still bind its port."""
import socket
import sys

import robustness as rb


def main():
    rb.enter_private_network()
    executable = sys.argv[1]
    checks = rb.Checks("restart_time_wait")
    first = rb.Service(executable)
    try:
        checks.expect(first.wait_accepting(), "first service accepts")
        for _ in range(20):
            # HTTP/1.0 without keep-alive: the server closes first, so TIME_WAIT is on its side.
            with socket.create_connection(rb.ADDRESS, timeout=10) as sock:
                sock.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
                while sock.recv(65536):
                    pass
    finally:
        first.stop()
    second = rb.Service(executable)
    try:
        accepting = second.wait_accepting()
        checks.expect(accepting, "restarted service binds over TIME_WAIT and accepts (%s)" % second.stderr_text().strip())
        if accepting:
            checks.expect(rb.http1("GET", "/ping")[0] == 200, "and answers")
        # Never two listeners: a second service while one runs is refused.
        third = rb.Service(executable)
        code = third.process.wait(30)
        checks.expect(code == 3 and "Address already in use" in third.stderr_text(),
                      "a second service beside a live one still fails to bind (exit %d)" % code)
        third.stop()
    finally:
        second.stop()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
