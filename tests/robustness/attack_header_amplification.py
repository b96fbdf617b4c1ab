#!/usr/bin/python3
"""HTTP/2 header compression as an amplifier: each connection puts one 4000-byte field in the
server's table, then sends header blocks of one-byte references to it (16 KB that would decode to
about 64 MB, and blocks under the header list limit that still decode to thousands of times what
they carry), reconnecting whenever the server ends the connection. While it runs, ping stays
quick, the service's CPU time stays within one core, and each attacking connection costs it
little before it is ended.

ZERLO_AMPLIFIER_CONNECTIONS (4 unless given) and ZERLO_AMPLIFIER_SECONDS (10) scale it."""
import multiprocessing
import os
import socket
import sys
import threading
import time

import robustness as rb

CONNECTIONS = int(os.environ.get("ZERLO_AMPLIFIER_CONNECTIONS", "4"))
SECONDS = float(os.environ.get("ZERLO_AMPLIFIER_SECONDS", "10"))
# Service CPU time over the attack, as a share of the time it lasted (two cores: 2.0 is all): at
# most one core, whatever the attack does, so the other stays for everyone else.
CPU_SHARE_LIMIT = float(os.environ.get("ZERLO_AMPLIFIER_CPU_SHARE", "1.0"))
# What one attacking connection costs before the server ends it: its decoding is bounded (a few
# refused lists, one full list plus a multiple of what it sent); the rest is accepting it. Without
# the bound one connection could cost seconds.
CPU_PER_CONNECTION_LIMIT_S = float(os.environ.get("ZERLO_AMPLIFIER_CPU_PER_CONNECTION", "0.010"))

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# GET / with the authority (static table, literal not indexed), then one literal field added to
# the table (4000 bytes: 127 + 3873 in 7-bit groups), then references to it (index 62).
REQUEST = b"\x82\x86\x84\x01\x0f127.0.0.1:47890"
TABLE_FIELD = b"\x40\x05x-big\x7f\xa1\x1e" + b"a" * 4000
REFERENCE = b"\xbe"


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def headers(stream, block):
    return frame(0x1, 0x4 | 0x1, stream, block)  # END_HEADERS | END_STREAM


class Amplifier(multiprocessing.Process):
    """One attacking client, a process of its own so that the ping probe never waits for it."""

    def __init__(self, stop):
        super().__init__(daemon=True)
        self.stop = stop
        self.sent = multiprocessing.Value("q", 0)
        self.opened = multiprocessing.Value("q", 0)

    @property
    def blocks(self):
        return self.sent.value

    @property
    def connections(self):
        return self.opened.value

    def run(self):
        # What is measured is the server's decoding, not the clients' own use of the two cores,
        # which would also slow whatever else runs beside this test.
        os.nice(10)
        while not self.stop.is_set():
            try:
                self.one_connection()
            except OSError:
                pass

    def one_connection(self):
        sock = socket.create_connection(rb.ADDRESS, timeout=5)
        self.opened.value += 1
        reader = threading.Thread(target=self.drain, args=(sock,), daemon=True)
        reader.start()
        try:
            sock.sendall(PREFACE + frame(0x4, 0, 0, b"") + frame(0x4, 0x1, 0, b"") + headers(1, REQUEST + TABLE_FIELD))
            stream = 3
            while not self.stop.is_set() and reader.is_alive() and stream < 1 << 30:
                # Alternately a block far over the limit and a few under it, each amplified.
                references = 16000 if stream % 8 == 3 else 90
                sock.sendall(headers(stream, REQUEST + REFERENCE * references))
                self.sent.value += 1
                stream += 2
        finally:
            sock.close()
            reader.join(5)

    @staticmethod
    def drain(sock):
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    reference = rb.reference_pings(service)
    stop = multiprocessing.Event()
    amplifiers = [Amplifier(stop) for _ in range(CONNECTIONS)]
    with rb.PingProbe(service) as probe:
        cpu_before, begin = service.cpu_seconds(), time.monotonic()
        for amplifier in amplifiers:
            amplifier.start()
        time.sleep(SECONDS)
        cpu_used = service.cpu_seconds() - cpu_before
        cpu_share = cpu_used / (time.monotonic() - begin)
        stop.set()
        for amplifier in amplifiers:
            amplifier.join(10)
    for amplifier in amplifiers:
        if amplifier.is_alive():
            amplifier.terminate()
    blocks = sum(a.blocks for a in amplifiers)
    connections = sum(a.connections for a in amplifiers)
    print("     %d amplifying connections for %.0f s: %d header blocks over %d connections; service CPU %.2f s per second"
          % (CONNECTIONS, SECONDS, blocks, connections, cpu_share))
    checks.expect(blocks > 0, "the attack sent its header blocks")
    checks.expect(cpu_share <= CPU_SHARE_LIMIT,
                  "service CPU time %.2f of the time passed, within %.2f" % (cpu_share, CPU_SHARE_LIMIT))
    per_connection = cpu_used / max(1, connections)
    checks.expect(per_connection <= CPU_PER_CONNECTION_LIMIT_S, "service CPU per attacking connection %.1f ms, within %.0f ms"
                  % (per_connection * 1000, CPU_PER_CONNECTION_LIMIT_S * 1000))
    checks.pings(probe)
    checks.ping_p99(probe, reference)
    checks.expect(rb.http1("GET", "/ping")[0] == 200, "ping after the attack")
    checks.memory(service)
    checks.back_to_idle(service, idle_threads, idle_fds)


if __name__ == "__main__":
    sys.exit(rb.run("header_amplification", attack))
