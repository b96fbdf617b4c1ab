#!/usr/bin/python3
"""HTTP/2 error paths of the control API at frame level.

Usage: h2_frames.py SERVICE_EXECUTABLE
Starts the service itself (in a private network namespace when `unshare -rn` works), unless
ZERLO_E2E_EXTERNAL=1, which tests the service already listening on 127.0.0.1:47890.
Every case ends by checking that the server still answers on a new connection.
"""
import os
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_harness as harness  # noqa: E402
from service_harness import H2_PREFACE as PREFACE, connect  # noqa: E402

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0x0, 0x1, 0x2, 0x3
STREAM_CLOSED, FRAME_SIZE_ERROR, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 0x5, 0x6, 0x9, 0xb


def client():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    return conn


def request_headers(method="GET", path="/ping", extra=()):
    return [(":method", method), (":path", path), (":scheme", "http"), (":authority", "127.0.0.1:47890")] + list(extra)


def read_frames(sock, until, timeout=10.0):
    """Reads raw frames until until(frames) is true, the peer closes, or the time is up. The socket
    keeps its own timeout afterwards: a large send after this must not inherit the short poll."""
    previous = sock.gettimeout()
    try:
        return _read_frames(sock, until, timeout)
    finally:
        sock.settimeout(previous)


def _read_frames(sock, until, timeout):
    sock.settimeout(0.5)
    data = b""
    frames = []
    closed = False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not until(frames):
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
        while len(data) >= 9:
            frame, length = Frame.parse_frame_header(memoryview(data[:9]))
            if len(data) < 9 + length:
                break
            frame.parse_body(memoryview(data[9:9 + length]))
            frames.append(frame)
            data = data[9 + length:]
    return frames, closed


def goaway_of(frames):
    for frame in frames:
        if isinstance(frame, GoAwayFrame):
            return frame
    return None


def has_goaway(frames):
    return goaway_of(frames) is not None


def rst_of(frames, stream_id):
    for frame in frames:
        if isinstance(frame, RstStreamFrame) and frame.stream_id == stream_id:
            return frame
    return None


def open_raw():
    """A connection past the preface and the SETTINGS exchange, with raw frames from here on."""
    sock = connect()
    settings = SettingsFrame(0)
    sock.sendall(PREFACE + settings.serialize())
    frames, _ = read_frames(sock, lambda fs: any(isinstance(f, SettingsFrame) and "ACK" not in f.flags for f in fs))
    ack = SettingsFrame(0)
    ack.flags.add("ACK")
    sock.sendall(ack.serialize())
    return sock


def encoded_headers(headers):
    conn = client()
    conn.clear_outbound_data_buffer()
    return conn.encoder.encode(headers)


def ping_over_h2(path="/ping"):
    """One GET on a fresh connection through the h2 state machine: (status, headers, body)."""
    sock = connect()
    conn = client()
    sock.sendall(conn.data_to_send())
    conn.send_headers(1, request_headers(path=path), end_stream=True)
    sock.sendall(conn.data_to_send())
    status, headers, body = None, {}, b""
    deadline = time.monotonic() + 10
    done = False
    while not done and time.monotonic() < deadline:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                headers = dict(event.headers)
                status = headers.get(":status")
            elif isinstance(event, h2.events.DataReceived):
                body += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                done = True
        sock.sendall(conn.data_to_send())
    sock.close()
    return status, headers, body


def server_alive():
    status, _, body = ping_over_h2()
    assert status == "200" and len(body) == 64, (status, body)


# --- cases -------------------------------------------------------------------------------------

def case_ping_and_settings():
    sock = connect()
    sock.sendall(PREFACE + SettingsFrame(0).serialize())
    frames, _ = read_frames(sock, lambda fs: any(isinstance(f, SettingsFrame) and "ACK" not in f.flags for f in fs))
    settings = next(f for f in frames if isinstance(f, SettingsFrame) and "ACK" not in f.flags).settings
    assert settings.get(SettingsFrame.INITIAL_WINDOW_SIZE) == 1 << 20, settings
    assert settings.get(SettingsFrame.MAX_FRAME_SIZE) == 16384, settings
    # The HTTP/1 head limit: 8192 + 100 x 4096.
    assert settings.get(SettingsFrame.MAX_HEADER_LIST_SIZE) == 417792, settings
    assert settings.get(SettingsFrame.MAX_CONCURRENT_STREAMS) == 100, settings
    sock.close()
    status, headers, body = ping_over_h2()
    assert status == "200"
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["content-length"] == "64"
    assert len(headers["date"]) == 29
    assert len(body) == 64


def case_concurrent_streams():
    sock = connect()
    conn = client()
    paths = ["/ping", "/logs", "/nothing"] * 10
    for index, path in enumerate(paths):
        conn.send_headers(1 + 2 * index, request_headers(path=path), end_stream=True)
    sock.sendall(conn.data_to_send())
    statuses = {}
    ended = set()
    deadline = time.monotonic() + 10
    while len(ended) < len(paths) and time.monotonic() < deadline:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                statuses[event.stream_id] = dict(event.headers)[":status"]
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                ended.add(event.stream_id)
        sock.sendall(conn.data_to_send())
    sock.close()
    assert len(ended) == len(paths), (len(ended), statuses)
    for index, path in enumerate(paths):
        assert statuses[1 + 2 * index] == ("405" if path == "/nothing" else "200"), (path, statuses)


def case_bad_preface():
    for preface in (b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00" * 9):
        sock = connect()
        sock.sendall(preface)
        frames, closed = read_frames(sock, has_goaway, timeout=5)
        if preface.endswith(b"\x00" * 9):
            # A DATA frame on stream 0 instead of SETTINGS.
            goaway = goaway_of(frames)
            assert goaway is not None and goaway.error_code == PROTOCOL_ERROR, frames
        else:
            assert closed, "a connection with a broken preface must be closed"
        sock.close()


def case_frames_on_idle_streams():
    for frame in (DataFrame(1, b"x"), WindowUpdateFrame(3, window_increment=1), RstStreamFrame(5)):
        sock = open_raw()
        sock.sendall(frame.serialize())
        frames, _ = read_frames(sock, has_goaway, timeout=5)
        goaway = goaway_of(frames)
        assert goaway is not None and goaway.error_code == PROTOCOL_ERROR, (type(frame).__name__, frames)
        sock.close()


def case_frames_on_closed_stream():
    # DATA after the client's END_STREAM, while the stream waits for its handler: STREAM_CLOSED.
    sock = open_raw()
    headers = HeadersFrame(1, encoded_headers(request_headers("POST", "/stop")))
    headers.flags.add("END_HEADERS")
    headers.flags.add("END_STREAM")
    sock.sendall(headers.serialize() + DataFrame(1, b"late").serialize())
    frames, _ = read_frames(sock, lambda fs: has_goaway(fs) or rst_of(fs, 1) is not None, timeout=5)
    goaway, rst = goaway_of(frames), rst_of(frames, 1)
    code = goaway.error_code if goaway is not None else (rst.error_code if rst is not None else None)
    assert code == STREAM_CLOSED, frames
    sock.close()

    # Frames on a stream that is over and forgotten are ignored or refused, never answered.
    sock = open_raw()
    headers = HeadersFrame(1, encoded_headers(request_headers()))
    headers.flags.add("END_HEADERS")
    headers.flags.add("END_STREAM")
    sock.sendall(headers.serialize())
    read_frames(sock, lambda fs: any(isinstance(f, DataFrame) and "END_STREAM" in f.flags for f in fs))
    sock.sendall(DataFrame(1, b"late").serialize() + PingFrame(0, opaque_data=b"87654321").serialize())
    frames, _ = read_frames(sock, lambda fs: any(isinstance(f, PingFrame) for f in fs) or has_goaway(fs), timeout=5)
    assert not any(isinstance(f, (HeadersFrame, DataFrame)) for f in frames), frames
    goaway = goaway_of(frames)
    assert goaway is None or goaway.error_code == STREAM_CLOSED, frames
    sock.close()


def headers_frame(stream_id, headers, end_stream):
    frame = HeadersFrame(stream_id, encoded_headers(headers))
    frame.flags.add("END_HEADERS")
    if end_stream:
        frame.flags.add("END_STREAM")
    return frame


def answered_on(frames, stream_id):
    return [f for f in frames if isinstance(f, (HeadersFrame, DataFrame)) and f.stream_id == stream_id]


def refusal_code(frames, stream_id):
    """The STREAM_CLOSED-or-other code of a stream error (RST_STREAM) or a connection error (GOAWAY)."""
    goaway, rst = goaway_of(frames), rst_of(frames, stream_id)
    if rst is not None:
        return "stream", rst.error_code
    if goaway is not None:
        return "connection", goaway.error_code
    return None, None


def late_frame(kind, stream_id):
    if kind == "DATA":
        return DataFrame(stream_id, b"late")
    return headers_frame(stream_id, request_headers(), end_stream=True)


def case_stream_states():
    """Frames that a stream's state does not allow, one table row each (stream states of HTTP/2).

    Every row opens stream 1 in some state, sends one late frame, and expects either a stream
    error (RST_STREAM) or a connection error (GOAWAY) with the row's code; never an answer."""
    start = request_headers("POST", "/start")
    rows = []
    for kind in ("DATA", "HEADERS"):
        # Half-closed (remote): the client ended the stream; the reply may or may not be out yet.
        rows.append(("half-closed " + kind, [headers_frame(1, request_headers("POST", "/stop"), True)],
                     None, kind, 1, {("stream", STREAM_CLOSED), ("connection", STREAM_CLOSED)}))
        # Closed by the client's RST_STREAM: a stream error.
        rows.append(("reset by client " + kind, [headers_frame(1, start, False), RstStreamFrame(1, error_code=8)],
                     None, kind, 1, {("stream", STREAM_CLOSED)}))
        # Closed after the whole reply was sent: a connection error.
        rows.append(("closed " + kind, [headers_frame(1, request_headers(), True)], "reply", kind, 1,
                     {("connection", STREAM_CLOSED)}))
    # A stream id below one already opened: the skipped id is closed, a connection error.
    rows.append(("smaller id HEADERS", [headers_frame(5, request_headers(), True)], None, "HEADERS", 3,
                 {("connection", PROTOCOL_ERROR)}))
    failures = []
    for name, opening, wait, kind, stream_id, expected in rows:
        sock = open_raw()
        sock.sendall(b"".join(f.serialize() for f in opening))
        if wait == "reply":
            read_frames(sock, lambda fs: any(isinstance(f, DataFrame) and "END_STREAM" in f.flags for f in fs))
        sock.sendall(late_frame(kind, stream_id).serialize() + PingFrame(0, opaque_data=b"87654321").serialize())
        frames, _ = read_frames(sock, lambda fs: has_goaway(fs) or rst_of(fs, stream_id) is not None, timeout=5)
        sock.close()
        got = refusal_code(frames, stream_id)
        if got not in expected:
            failures.append((name, got))
        # Only a half-closed stream may still get its reply.
        if not name.startswith("half-closed") and answered_on(frames, stream_id):
            failures.append((name, "answered"))
    assert not failures, failures


REFUSED_STREAM = 0x7


def case_held_bodies_are_bounded():
    """Unfinished start bodies: one connection makes the server hold at most 4 MiB of them. Streams
    beyond are refused (REFUSED_STREAM), the connection stays up and the held streams still work."""
    sock = open_raw()
    body = b" " * (900 * 1024)
    ids = [1 + 2 * i for i in range(8)]
    data = b""
    for stream_id in ids:
        data += headers_frame(stream_id, request_headers("POST", "/start"), end_stream=False).serialize()
        data += b"".join(DataFrame(stream_id, body[i:i + 16384]).serialize() for i in range(0, len(body), 16384))
    sock.sendall(data + PingFrame(0, opaque_data=b"held4mib").serialize())
    frames, closed = read_frames(sock, lambda fs: any(isinstance(f, PingFrame) for f in fs), timeout=10)
    assert not closed and not has_goaway(frames), frames[-3:]
    refused = [f.stream_id for f in frames if isinstance(f, RstStreamFrame) and f.error_code == REFUSED_STREAM]
    assert refused and set(refused) <= set(ids[4:]), refused
    # A held stream ends its body and gets its answer.
    end = DataFrame(1, b"")
    end.flags.add("END_STREAM")
    sock.sendall(end.serialize())
    frames, _ = read_frames(sock, lambda fs: bool(answered_on(fs, 1)), timeout=10)
    replies = [f for f in frames if isinstance(f, HeadersFrame) and f.stream_id == 1]
    assert replies and tuple(client().decoder.decode(replies[0].data)[0]) == (":status", "400"), frames[-3:]
    sock.close()


def case_window_overflow():
    sock = open_raw()
    sock.sendall(WindowUpdateFrame(0, window_increment=(1 << 31) - 1).serialize())
    frames, _ = read_frames(sock, has_goaway, timeout=5)
    goaway = goaway_of(frames)
    assert goaway is not None and goaway.error_code == FLOW_CONTROL_ERROR, frames
    sock.close()

    # The same on a stream: the stream is reset.
    sock = open_raw()
    headers = HeadersFrame(1, encoded_headers(request_headers("POST", "/start")))
    headers.flags.add("END_HEADERS")
    sock.sendall(headers.serialize() + WindowUpdateFrame(1, window_increment=(1 << 31) - 1).serialize())
    frames, _ = read_frames(sock, lambda fs: rst_of(fs, 1) is not None or has_goaway(fs), timeout=5)
    rst = rst_of(frames, 1)
    assert rst is not None and rst.error_code == FLOW_CONTROL_ERROR, frames
    sock.close()

    # A body far over the start bound: refused with 413 without holding it.
    sock = open_raw()
    headers = HeadersFrame(1, encoded_headers(request_headers("POST", "/start")))
    headers.flags.add("END_HEADERS")
    chunk = DataFrame(1, b" " * 16384).serialize()
    try:
        sock.sendall(headers.serialize() + chunk * ((2 << 20) // 16384))
    except (BrokenPipeError, ConnectionResetError):
        pass
    frames, closed = read_frames(sock, lambda fs: any(isinstance(f, HeadersFrame) for f in fs), timeout=5)
    replies = [f for f in frames if isinstance(f, HeadersFrame) and f.stream_id == 1]
    assert replies and tuple(client().decoder.decode(replies[0].data)[0]) == (":status", "413"), frames
    sock.close()


def case_oversized_headers():
    # A frame over the advertised 16 KiB maximum.
    sock = open_raw()
    block = encoded_headers(request_headers(extra=[("x-filler", "~" * 20000)]))
    headers = HeadersFrame(1, block)
    headers.flags.add("END_HEADERS")
    headers.flags.add("END_STREAM")
    sock.sendall(headers.serialize())
    frames, closed = read_frames(sock, has_goaway, timeout=5)
    goaway = goaway_of(frames)
    assert goaway is not None and goaway.error_code == FRAME_SIZE_ERROR, frames
    sock.close()



def flood(frames_bytes, read_first=False):
    sock = open_raw()
    try:
        sock.sendall(frames_bytes)
    except (BrokenPipeError, ConnectionResetError):
        pass
    frames, closed = read_frames(sock, has_goaway, timeout=10)
    sock.close()
    return frames, closed


def case_rst_stream_flood():
    data = b""
    for index in range(3000):
        stream_id = 1 + 2 * index
        headers = HeadersFrame(stream_id, encoded_headers(request_headers("POST", "/start")))
        headers.flags.add("END_HEADERS")
        data += headers.serialize() + RstStreamFrame(stream_id, error_code=8).serialize()
    frames, closed = flood(data)
    goaway = goaway_of(frames)
    assert goaway is not None and goaway.error_code in (ENHANCE_YOUR_CALM, INTERNAL_ERROR), frames[-3:]


def case_settings_flood():
    frames, closed = flood(SettingsFrame(0, settings={SettingsFrame.ENABLE_PUSH: 0}).serialize() * 50000)
    goaway = goaway_of(frames)
    # Either every SETTINGS was acknowledged in time, or the flood ended the connection.
    assert goaway is None or goaway.error_code == ENHANCE_YOUR_CALM, goaway


def case_settings_with_too_many_entries():
    frame = SettingsFrame(0, settings={SettingsFrame.ENABLE_PUSH: 0})
    body = frame.serialize_body() * 40
    header = len(body).to_bytes(3, "big") + b"\x04\x00" + (0).to_bytes(4, "big")
    frames, closed = flood(header + body)
    goaway = goaway_of(frames)
    assert goaway is not None and goaway.error_code == ENHANCE_YOUR_CALM, frames


def case_ping_flood():
    frames, closed = flood(PingFrame(0, opaque_data=b"12345678").serialize() * 100000)
    goaway = goaway_of(frames)
    assert goaway is None or goaway.error_code == ENHANCE_YOUR_CALM, goaway


def case_continuation_flood():
    # Empty CONTINUATION frames cost their 9-byte headers: a block is bounded by its bytes
    # (twice the header list limit), past which the connection ends.
    headers = HeadersFrame(1, encoded_headers(request_headers()))
    data = headers.serialize() + ContinuationFrame(1, b"").serialize() * 100000
    frames, closed = flood(data)
    goaway = goaway_of(frames)
    assert goaway is not None and goaway.error_code == ENHANCE_YOUR_CALM, frames[-3:]


def block_frames(stream_id, block, piece=1024, end_stream=True):
    """A header block as HEADERS and CONTINUATION frames of `piece` bytes."""
    pieces = [block[i:i + piece] for i in range(0, len(block), piece)]
    frames = [HeadersFrame(stream_id, pieces[0])] + [ContinuationFrame(stream_id, p) for p in pieces[1:]]
    frames[-1].flags.add("END_HEADERS")
    if end_stream:
        frames[0].flags.add("END_STREAM")
    return b"".join(frame.serialize() for frame in frames)


def varied(size, seed):
    """`size` printable characters that Huffman coding does not shorten much."""
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~!#$%&'*+^`|"
    return "".join(alphabet[(i * 7 + seed * 13 + i // 71) % len(alphabet)] for i in range(size))


def ended_on(stream_id):
    return lambda fs: any(f.stream_id == stream_id and ("END_STREAM" in f.flags or isinstance(f, RstStreamFrame))
                          for f in fs)


def case_header_lists_within_the_limit_are_served_however_split():
    # 240 KB and 400 KB lists (the limit is 417792 as SETTINGS_MAX_HEADER_LIST_SIZE counts it) in
    # 1 KB frames: served, and the connection goes on.
    for fields in (60, 100):
        sock = open_raw()
        conn = client()
        headers = request_headers(extra=[("x-filler-%d" % i, varied(4000, i)) for i in range(fields)])
        assert sum(len(n) + len(v) + 32 for n, v in headers) < 417792
        sock.sendall(block_frames(1, conn.encoder.encode(headers)))
        frames, closed = read_frames(sock, ended_on(1))
        assert not closed and not has_goaway(frames) and rst_of(frames, 1) is None, (fields, frames[-3:])
        decoder = hpack.Decoder()
        assert statuses(decoder, frames) == {1: "200"}, (fields, frames[-3:])
        sock.sendall(block_frames(3, conn.encoder.encode(request_headers())))
        frames, closed = read_frames(sock, ended_on(3))
        assert statuses(decoder, frames) == {3: "200"}, (fields, frames)
        sock.close()


def case_header_list_over_the_limit_in_continuations():
    # 440 KB in 1 KB frames: the stream is reset (ENHANCE_YOUR_CALM) without a reply, the
    # connection serves on.
    sock = open_raw()
    conn = client()
    headers = request_headers(extra=[("x-filler-%d" % i, varied(4000, i)) for i in range(110)])
    sock.sendall(block_frames(1, conn.encoder.encode(headers)))
    frames, closed = read_frames(sock, ended_on(1))
    assert not closed and not has_goaway(frames), frames[-3:]
    assert rst_of(frames, 1).error_code == ENHANCE_YOUR_CALM and not answered_on(frames, 1), frames
    sock.sendall(block_frames(3, conn.encoder.encode(request_headers())))
    frames, closed = read_frames(sock, ended_on(3))
    assert statuses(hpack.Decoder(), frames) == {3: "200"} and not has_goaway(frames), frames
    sock.close()


def case_single_long_field():
    # One field of varied characters: served while its value as sent (Huffman-coded) fits the
    # decoder's 64 KiB; past that the connection ends (GOAWAY COMPRESSION_ERROR) and the stream
    # that carried it is left out of the GOAWAY's last stream, or reset: either way not processed.
    for size, served in ((60000, True), (100000, False)):
        sock = open_raw()
        conn = client()
        sock.sendall(block_frames(1, conn.encoder.encode(request_headers())))
        frames, _ = read_frames(sock, ended_on(1))
        decoder = hpack.Decoder()
        assert statuses(decoder, frames) == {1: "200"}, frames
        sock.sendall(block_frames(3, conn.encoder.encode(request_headers(extra=[("x-long", varied(size, 3))]))))
        frames, closed = read_frames(sock, ended_on(3) if served else has_goaway)
        if served:
            assert statuses(decoder, frames) == {3: "200"} and not has_goaway(frames), (size, frames[-3:])
        else:
            goaway = goaway_of(frames)
            assert goaway is not None and goaway.error_code == COMPRESSION_ERROR, (size, frames)
            assert goaway.last_stream_id == 1 or rst_of(frames, 3).error_code == REFUSED_STREAM, (size, frames)
            assert not answered_on(frames, 3), frames
        sock.close()


def case_field_repeated_by_reference_on_every_request():
    # A client library sends a 1000-byte header it sent before as a reference to its table: on
    # 10,000 requests of one connection, every one is answered.
    sock = connect()
    conn = client()
    sock.sendall(conn.data_to_send())
    extra = [("x-session", varied(1000, 1))]
    answered = 0
    sizes = []
    batch = 50
    for first in range(0, 10000, batch):
        for index in range(first, first + batch):
            conn.send_headers(1 + 2 * index, request_headers(extra=extra), end_stream=True)
            sizes.append(len(conn.data_to_send(0)))
        sock.sendall(conn.data_to_send())
        ended = 0
        while ended < batch:
            data = sock.recv(65536)
            assert data, "closed after %d replies" % answered
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.StreamEnded):
                    ended += 1
                elif isinstance(event, h2.events.DataReceived):
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, (h2.events.ConnectionTerminated, h2.events.StreamReset)):
                    raise AssertionError("%r after %d replies" % (event, answered))
            sock.sendall(conn.data_to_send())
        answered += batch
    # The header went by reference: every request after the first is a few bytes.
    assert max(sizes[1:]) < 40, max(sizes[1:])
    sock.close()


# Header compression: one field put in the server's table, then blocks of one-byte references to
# it. GET / from the static table, the authority (literal, not indexed), then the field (literal,
# incremental indexing). A 4000-byte field amplifies far beyond what any client needs; a 55-byte
# one, moderately (about 90 times).
STATIC_GET_ROOT = b"\x82\x86\x84\x01\x0f127.0.0.1:47890"
BIG_FIELD = b"\x40\x05x-big\x7f\xa1\x1e" + b"a" * 4000  # length 4000: 127 + 3873 in 7-bit groups
SMALL_FIELD = b"\x40\x05x-mid\x37" + b"m" * 55
TABLE_REFERENCE = b"\xbe"  # index 62, the newest entry of the dynamic table
# POST and http from the static table, then a :path literal (name index 4, not indexed) and the
# authority.
STATIC_POST = b"\x83\x86"
AUTHORITY = b"\x01\x0f127.0.0.1:47890"


def reference_block(stream_id, references):
    frame = HeadersFrame(stream_id, STATIC_GET_ROOT + TABLE_REFERENCE * references)
    frame.flags.add("END_HEADERS")
    frame.flags.add("END_STREAM")
    return frame.serialize()


def table_primed(field):
    """A connection whose server-side table holds `field`, and the decoder of its replies."""
    sock = open_raw()
    frame = HeadersFrame(1, STATIC_GET_ROOT + field)
    frame.flags.add("END_HEADERS")
    frame.flags.add("END_STREAM")
    sock.sendall(frame.serialize())
    frames, _ = read_frames(sock, lambda fs: any(f.stream_id == 1 and "END_STREAM" in f.flags for f in fs))
    assert answered_on(frames, 1), frames
    decoder = hpack.Decoder()
    statuses(decoder, frames)
    return sock, decoder


def statuses(decoder, frames):
    """The :status of every reply HEADERS in `frames`, decoded in order: {stream: status}."""
    found = {}
    for frame in frames:
        if isinstance(frame, HeadersFrame):
            found[frame.stream_id] = dict(decoder.decode(frame.data))[":status"]
    return found


def case_header_list_over_the_limit():
    # 16000 references to the 55-byte field (16 KB sent) would decode to about 1.5 MB: the stream
    # is reset with ENHANCE_YOUR_CALM as soon as its list passes the limit; the connection serves on.
    sock, decoder = table_primed(SMALL_FIELD)
    begin = time.monotonic()
    sock.sendall(reference_block(3, 16000))
    frames, closed = read_frames(sock, lambda fs: rst_of(fs, 3) is not None, timeout=5)
    elapsed = time.monotonic() - begin
    assert not closed and not has_goaway(frames), frames
    assert rst_of(frames, 3).error_code == ENHANCE_YOUR_CALM and not answered_on(frames, 3), frames
    assert elapsed < 1.0, elapsed
    # The same connection still answers an ordinary request.
    sock.sendall(headers_frame(5, request_headers(), True).serialize())
    frames, closed = read_frames(sock, lambda fs: any(f.stream_id == 5 and "END_STREAM" in f.flags for f in fs))
    assert statuses(decoder, frames) == {5: "200"} and not has_goaway(frames), frames
    sock.close()


def case_header_lists_refused_again_end_the_connection():
    # Streams opened before: a stop (its work under way when the connection ends) and a start
    # whose body has not come. The GOAWAY names the last stream the client opened, and every
    # stream up to it gets its word: the stop its reply, the start a reset (REFUSED_STREAM: not
    # processed), the refused lists theirs.
    sock, decoder = table_primed(SMALL_FIELD)
    stop = HeadersFrame(3, STATIC_POST + b"\x04\x05/stop" + AUTHORITY)
    stop.flags.add("END_HEADERS")
    stop.flags.add("END_STREAM")
    start = HeadersFrame(5, STATIC_POST + b"\x04\x06/start" + AUTHORITY)
    start.flags.add("END_HEADERS")
    data = stop.serialize() + start.serialize()
    for index in range(6):
        data += reference_block(7 + 2 * index, 16000)
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    frames, closed = read_frames(sock, lambda fs: False, timeout=5)
    goaway = goaway_of(frames)
    assert goaway is not None and goaway.error_code == ENHANCE_YOUR_CALM, frames
    refused = [f.stream_id for f in frames if isinstance(f, RstStreamFrame) and f.error_code == ENHANCE_YOUR_CALM]
    assert refused == [7, 9, 11], frames
    assert goaway.last_stream_id == 11, goaway
    assert statuses(decoder, frames) == {3: "200"}, frames
    assert rst_of(frames, 5).error_code == REFUSED_STREAM, frames
    assert closed, frames
    sock.close()


def case_amplified_header_lists_end_the_connection():
    # Each list stays under the limit (90 references, about 360 KB) yet decodes to thousands of
    # times what was sent: the connection ends within a few of them.
    sock, _ = table_primed(BIG_FIELD)
    streams = 40
    try:
        for index in range(streams):
            sock.sendall(reference_block(3 + 2 * index, 90))
    except (BrokenPipeError, ConnectionResetError):
        pass
    frames, closed = read_frames(sock, has_goaway, timeout=5)
    goaway = goaway_of(frames)
    assert goaway is not None and goaway.error_code == ENHANCE_YOUR_CALM, frames
    answered = {f.stream_id for f in frames if isinstance(f, HeadersFrame)}
    assert len(answered) < 5, sorted(answered)
    sock.close()


CASES = [
    case_ping_and_settings,
    case_concurrent_streams,
    case_bad_preface,
    case_frames_on_idle_streams,
    case_frames_on_closed_stream,
    case_stream_states,
    case_held_bodies_are_bounded,
    case_window_overflow,
    case_oversized_headers,
    case_rst_stream_flood,
    case_settings_flood,
    case_settings_with_too_many_entries,
    case_ping_flood,
    case_continuation_flood,
    case_header_lists_within_the_limit_are_served_however_split,
    case_header_list_over_the_limit_in_continuations,
    case_field_repeated_by_reference_on_every_request,
    case_single_long_field,
    case_header_list_over_the_limit,
    case_header_lists_refused_again_end_the_connection,
    case_amplified_header_lists_end_the_connection,
]


def main():
    def run_cases(_pid):
        failed = 0
        for case in CASES:
            try:
                case()
                server_alive()
                print("ok   %s" % case.__name__)
            except Exception as error:  # report every case, then fail
                failed += 1
                print("FAIL %s: %r" % (case.__name__, error))
        return 1 if failed else 0

    return harness.serve(run_cases)


if __name__ == "__main__":
    sys.exit(main())
