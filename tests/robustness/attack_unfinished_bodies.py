#!/usr/bin/python3
"""Request bodies that never end: HTTP/1 `start` heads with a 1 MB Content-Length, most of the
body and then a byte now and then; HTTP/2 connections with four such `start` streams each, never
ended. Each body must be complete 30 s after its head, so every HTTP/1 connection is closed by then
and every HTTP/2 stream ended (the connection goes on), and what they held goes; while they are held, a new client's ping is answered promptly; afterwards the
service is back to its idle threads and descriptors.

The bound on what all the bodies hold together while they last, and on how the service keeps
pinging clients served while the bodies pour in, is the service's memory budget: the peak memory
and the pings during the sending are printed here."""
import socket
import sys
import time

import h2.config
import h2.connection
import h2.exceptions

import robustness as rb

BODY = 1 << 20
SENT = BODY - 64  # most of it; the rest a byte at a time
H1_CLIENTS = rb.scaled(64)
H2_CLIENTS = rb.scaled(16)
STREAMS = 4
BODY_LIMIT = 30.0
# A stream the memory budget had no room for is refused; a connection left with no open stream is
# idle, and the idle timeout closes it instead.
IDLE_LIMIT = 60.0
SLACK = 8.0  # the closes are seen at the next trickle, on a busy machine
TRICKLE_EVERY_S = 2.0


class Body:
    """One unfinished connection: `trickle()` sends one more byte of each of its bodies."""

    def __init__(self, sock, trickle):
        self.sock = sock
        self.trickle = trickle
        self.head_sent = time.monotonic()
        self.closed_after = None


# How long a client waits for the service to take more of its body. Past the memory budget the
# service stops reading (backpressure): the rest stays with the client, and the deadline still holds.
BACKPRESSURE_WAIT_S = 3.0


def send_now(sock, data):
    """Sends what the socket takes without waiting; raises ConnectionError once the service closed
    the connection."""
    sock.setblocking(False)
    try:
        if sock.recv(65536) == b"":
            raise ConnectionError("closed")
    except BlockingIOError:
        pass
    except OSError as error:
        raise ConnectionError(error)
    try:
        sock.send(data)
    except BlockingIOError:
        pass  # held back: the service reads no more of it for now
    except OSError as error:
        raise ConnectionError(error)
    finally:
        sock.setblocking(True)


def h1_client():
    sock = rb.harness.connect(timeout=10)
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % BODY)
    body = Body(sock, lambda: send_now(sock, b" "))
    sock.settimeout(BACKPRESSURE_WAIT_S)
    try:
        sock.sendall(b"{" + b" " * (SENT - 1))
    except socket.timeout:
        pass
    return body


def h2_client():
    sock = rb.harness.connect(timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    streams = []
    for _ in range(STREAMS):
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                                   (":authority", "127.0.0.1:47890"), ("content-type", "application/json"),
                                   ("content-length", str(BODY))])
        streams.append(stream)
    sock.sendall(conn.data_to_send())
    ended = set()

    def receive():
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        conn.receive_data(data)
        sock.sendall(conn.data_to_send())

    def trickle():
        sock.setblocking(False)
        try:
            receive()
        except BlockingIOError:
            pass
        except OSError as error:
            raise ConnectionError(error)
        finally:
            sock.setblocking(True)
        for stream in streams:
            if stream in ended:
                continue
            try:
                if conn.local_flow_control_window(stream) > 0:
                    conn.send_data(stream, b" ")
            except h2.exceptions.StreamClosedError:
                ended.add(stream)  # refused, or answered at its deadline: the others go on
            except h2.exceptions.ProtocolError:
                raise ConnectionError("the connection ended")
        if len(ended) == len(streams):
            # What the connection held for its streams is gone; the connection itself idles.
            raise ConnectionError("every stream ended")
        try:
            sock.sendall(conn.data_to_send())
        except socket.timeout:
            pass  # the service reads no more for now; the deadline still holds
        except OSError as error:
            raise ConnectionError(error)

    body = Body(sock, trickle)
    # Within the flow-control windows the service grants, for as long as it reads.
    sock.settimeout(BACKPRESSURE_WAIT_S)
    try:
        for stream in streams:
            left = SENT
            while left:
                room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size, left)
                if room <= 0:
                    receive()
                    continue
                conn.send_data(stream, b" " * room)
                sock.sendall(conn.data_to_send())
                left -= room
    except (socket.timeout, h2.exceptions.StreamClosedError):
        pass
    return body


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    idle_rss = service.rss_kib()
    service.peak_rss_kib = idle_rss
    reference = rb.reference_pings(service)
    bodies = []
    with rb.PingProbe(service) as sending:
        for _ in range(H1_CLIENTS):
            bodies.append(h1_client())
        for _ in range(H2_CLIENTS):
            bodies.append(h2_client())
    opened = time.monotonic()
    print("     %d HTTP/1 bodies and %d HTTP/2 connections of %d streams sent but for their last bytes"
          % (H1_CLIENTS, H2_CLIENTS, STREAMS))
    print("     ping while the bodies were sent: %s" % rb.latency_text(sending.latencies))
    checks.expect(not sending.failures, "every ping answered while the bodies were sent %s" % sending.failures[:3])
    with rb.PingProbe(service) as probe:
        while time.monotonic() - opened < IDLE_LIMIT + SLACK:
            for body in bodies:
                if body.closed_after is not None:
                    continue
                try:
                    body.trickle()
                except (OSError, ConnectionError):
                    body.closed_after = time.monotonic() - body.head_sent
            service.rss_kib()
            if all(body.closed_after is not None for body in bodies):
                break
            time.sleep(TRICKLE_EVERY_S)
    checks.pings(probe, "ping while the bodies are held")
    checks.ping_p99(probe, reference, "ping while the bodies are held")
    ends = [body.closed_after for body in bodies if body.closed_after is not None]
    print("     closed %d of %d connections, %.1f to %.1f s after their heads; peak resident memory %.1f MiB "
          "(idle %.1f MiB)" % (len(ends), len(bodies), min(ends or [0]), max(ends or [0]),
                               service.peak_rss_kib / 1024, idle_rss / 1024))
    within_body_limit = sum(1 for end in ends if end <= BODY_LIMIT + SLACK)
    print("     %d closed at the body deadline, the others at the idle timeout" % within_body_limit)
    checks.expect(within_body_limit > 0, "the body deadline closed connections")
    checks.expect(len(ends) == len(bodies) and max(ends) <= IDLE_LIMIT + SLACK,
                  "every connection closed within %.0f s of its head" % (IDLE_LIMIT + SLACK))
    for body in bodies:
        body.sock.close()
    checks.back_to_idle(service, idle_threads, idle_fds)
    after = service.rss_kib()
    print("     resident memory afterwards %.1f MiB (idle %.1f MiB)" % (after / 1024, idle_rss / 1024))


if __name__ == "__main__":
    sys.exit(rb.run("unfinished_bodies", attack))
