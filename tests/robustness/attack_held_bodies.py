#!/usr/bin/python3
"""Many connections send most of a 1 MB start body and then one byte now and then, never the end:
over HTTP/1 and over HTTP/2 (four such streams per connection). The bodies the service holds are
counted in one budget; beyond it, it stops reading them: memory stays near idle, ping keeps
answering, a well-behaved start still gets its answer, and everything goes back when the clients
leave."""
import os
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

import robustness as rb

BODY = 1000 * 1000
MOST = BODY - 1000
H1_CLIENTS = rb.scaled(300)
H2_CLIENTS = rb.scaled(50)
H2_STREAMS = 4
HOLD_S = 6.0
ROUND_S = 0.25


class Outbox:
    """A socket written without blocking: what it does not take now waits for the next round."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.setblocking(False)
        self.pending = b""

    def push(self, data=b""):
        self.pending += data
        try:
            while self.pending:
                sent = self.sock.send(self.pending[:1 << 20])
                self.pending = self.pending[sent:]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.pending = b""

    def close(self):
        self.sock.close()


class H1Body:
    def __init__(self):
        self.out = Outbox(rb.harness.connect())
        head = (b"POST /start HTTP/1.1\r\n" + rb.harness.HOST_HEADER +
                b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % BODY)
        self.out.push(head + b'{"path":"' + b"x" * (MOST - 9))

    def trickle(self):
        if not self.out.pending:
            self.out.push(b"x")
        else:
            self.out.push()

    def close(self):
        self.out.close()


class H2Bodies:
    """Four start streams whose bodies never end; the server's window updates are read so that the
    client can go on sending."""

    def __init__(self):
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.out = Outbox(rb.harness.connect())
        self.left = {}
        for _ in range(H2_STREAMS):
            stream = self.conn.get_next_available_stream_id()
            self.conn.send_headers(stream, [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                                            (":authority", "127.0.0.1:47890"), ("content-type", "application/json"),
                                            ("content-length", str(BODY))])
            self.left[stream] = MOST
        self.trickle()

    def trickle(self):
        try:
            while True:
                data = self.out.sock.recv(65536)
                if not data:
                    break
                self.conn.receive_data(data)
        except (BlockingIOError, InterruptedError):
            pass
        except (OSError, h2.exceptions.ProtocolError):
            return
        for stream, left in list(self.left.items()):
            try:
                window = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
                size = min(window, left) if left > 0 else min(window, 1)
                if size > 0:
                    self.conn.send_data(stream, b"x" * size)
                    self.left[stream] = left - size if left > 0 else 0
            except h2.exceptions.StreamClosedError:
                del self.left[stream]  # refused by the server
        self.out.push(self.conn.data_to_send())

    def close(self):
        self.out.close()


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    idle_kib = rb.idle_rss_kib(service)
    reference = rb.reference_pings(service)
    attackers = []
    small_starts = []
    with rb.PingProcess(service) as probe:
        for _ in range(H1_CLIENTS):
            attackers.append(H1Body())
        for _ in range(H2_CLIENTS):
            attackers.append(H2Bodies())
        end = time.monotonic() + HOLD_S
        while time.monotonic() < end:
            for attacker in attackers:
                attacker.trickle()
            service.rss_kib()
            # A well-behaved start among them: its small body is read and answered.
            began = time.monotonic()
            reply = rb.start(child, "@exit:0", timeout=10)
            small_starts.append(time.monotonic() - began)
            if reply != "":
                checks.expect(False, "a small start answered during the attack: %r" % reply[:200])
            time.sleep(ROUND_S)
        checks.expect(service.alive(), "service alive during the attack")
        for attacker in attackers:
            attacker.close()
    checks.pings(probe)
    checks.ping_p99(probe, reference)
    print("     small starts during the attack: %s" % rb.latency_text(small_starts), flush=True)
    checks.expect(max(small_starts) <= 2.0, "every small start answered within 2 s")
    print("     peak %.1f MiB above idle with %d HTTP/1 and %d x %d HTTP/2 unfinished 1 MB bodies"
          % ((service.peak_rss_kib - idle_kib) / 1024, H1_CLIENTS, H2_CLIENTS, H2_STREAMS), flush=True)
    rb.expect_memory_above_idle(checks, service, idle_kib)
    rb.http1("POST", "/stop")
    # Connections that waited for room learn that their client left only once they read what it
    # sent before: give them time to drain.
    rb.wait_for_descriptors(service, idle_fds)
    checks.back_to_idle(service, idle_threads, idle_fds)
    rb.expect_memory_back(checks, service, idle_kib)


if __name__ == "__main__":
    os.environ.setdefault("ASAN_OPTIONS", rb.MEMORY_ASAN_OPTIONS)
    sys.exit(rb.run("held_bodies", attack))
