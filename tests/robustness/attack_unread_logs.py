#!/usr/bin/python3
"""The logs ring full (100 lines of 64 KiB), then clients that ask for it and never read: many
HTTP/1 connections with a small receive buffer, and HTTP/2 connections with a window of 0 that
open logs streams while a child keeps changing the ring. Replies share the ring's text instead of
copying it, and the texts they pin are bounded: memory stays near idle, ping keeps answering, a
client that asks for the logs meanwhile gets them promptly (when the memory for its text is short,
the replies nobody reads make room), and everything held goes back when the clients leave."""
import os
import sys
import time

import h2.config
import h2.connection

import robustness as rb

LINES, LINE_LENGTH = 100, 65536
H1_CLIENTS = rb.scaled(300)
H2_CLIENTS = rb.scaled(5)
H2_ROUNDS = 20  # logs streams per HTTP/2 connection, one per round while the ring changes
HOLD_S = 4.0
# A victim's logs reply, several MiB, within 2 s; the sanitizers make every byte several times slower.
LOGS_LIMIT_S = 2.0 if float(os.environ.get("ZERLO_PING_P99_S", "0.010")) <= 0.010 else 6.0
# A child that writes a 64 KiB line every 20 ms for longer than the attack lasts.
CHANGING = "@" + ",".join(["bulk:1:%d,sleep:20" % LINE_LENGTH] * 1000)


def unread_h1_logs():
    sock = rb.harness.connect(small_buffer=True)
    sock.sendall(b"GET /logs HTTP/1.1\r\n" + rb.harness.HOST_HEADER + b"\r\n")
    return sock


class ZeroWindowClient:
    """An HTTP/2 connection that allows the server no DATA at all and never reads."""

    def __init__(self):
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.local_settings.initial_window_size = 0
        self.conn.initiate_connection()
        self.sock = rb.harness.connect(small_buffer=True)
        self.sock.sendall(self.conn.data_to_send())

    def ask_logs(self):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", "GET"), (":path", "/logs"), (":scheme", "http"),
                                        (":authority", "127.0.0.1:47890")], end_stream=True)
        self.sock.sendall(self.conn.data_to_send())

    def close(self):
        self.sock.close()


def wait_for_full_ring(deadline):
    while time.monotonic() < deadline:
        if len(rb.logs()) >= LINES * LINE_LENGTH:
            return True
        time.sleep(0.2)
    return False


def logs_whole():
    """The reply carries every byte its head announces, and the ring is still full. The stop may
    end the changing child in the middle of a line, which the ring keeps as its last, shorter
    line, so all lines but that one are at full length."""
    head, _, body = rb.harness.http1_exchange(b"GET", b"/logs", timeout=10.0).partition(b"\r\n\r\n")
    announced = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                 if line.lower().startswith(b"content-length:")]
    print("     logs after the attack: %d bytes, %s announced" % (len(body), announced), flush=True)
    return announced == [len(body)] and len(body) > (LINES - 1) * LINE_LENGTH


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    idle_kib = rb.idle_rss_kib(service)
    reference = rb.reference_pings(service)
    checks.expect(rb.start(child, "@bulk:%d:%d" % (LINES, LINE_LENGTH)) == "", "a child fills the ring")
    checks.expect(wait_for_full_ring(time.monotonic() + 60), "the ring holds 100 lines of 64 KiB")
    attackers = []
    with rb.PingProcess(service) as probe:
        for _ in range(H1_CLIENTS):
            attackers.append(unread_h1_logs())
        print("     %d HTTP/1 connections wait for the logs, %.1f MiB above idle"
              % (H1_CLIENTS, (service.rss_kib() - idle_kib) / 1024), flush=True)
        checks.expect(rb.start(child, CHANGING) == "", "a child keeps changing the ring")
        h2_clients = [ZeroWindowClient() for _ in range(H2_CLIENTS)]
        attackers.extend(h2_clients)
        for _ in range(H2_ROUNDS):
            for client in h2_clients:
                client.ask_logs()
            service.rss_kib()
            time.sleep(0.05)
        end = time.monotonic() + HOLD_S
        victim = []
        while time.monotonic() < end:
            service.rss_kib()
            began = time.monotonic()
            try:
                whole = len(rb.logs(timeout=30.0)) >= (LINES - 1) * LINE_LENGTH
            except OSError:
                whole = False
            victim.append((time.monotonic() - began, whole))
            time.sleep(0.25)
        during_kib = service.peak_rss_kib
        checks.expect(service.alive(), "service alive during the attack")
        print("     a victim's logs during the attack: %s s" % ", ".join("%.2f" % t for t, _ in victim), flush=True)
        checks.expect(all(whole for _, whole in victim) and max(t for t, _ in victim) <= LOGS_LIMIT_S,
                      "a victim's logs whole within %.0f s during the attack" % LOGS_LIMIT_S)
        rb.http1("POST", "/stop")
        for attacker in attackers:
            attacker.close()
    checks.pings(probe)
    checks.ping_p99(probe, reference)
    print("     peak %.1f MiB above idle with %d HTTP/1 and %d x %d HTTP/2 logs requests unread"
          % ((during_kib - idle_kib) / 1024, H1_CLIENTS, H2_CLIENTS, H2_ROUNDS), flush=True)
    rb.expect_memory_above_idle(checks, service, idle_kib)
    # Connections that waited for room learn that their client left only once they read what it
    # sent before: give them time to drain.
    rb.wait_for_descriptors(service, idle_fds)
    checks.back_to_idle(service, idle_threads, idle_fds)
    rb.expect_memory_back(checks, service, idle_kib)
    checks.expect(logs_whole(), "logs answered whole after the attack")


if __name__ == "__main__":
    os.environ.setdefault("ASAN_OPTIONS", rb.MEMORY_ASAN_OPTIONS)
    sys.exit(rb.run("unread_logs", attack))
