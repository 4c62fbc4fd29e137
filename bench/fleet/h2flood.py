#!/usr/bin/python3
"""Raw HTTP/2 connections beside the fleet, as a stranger on a practice's network would hold them
(no token), each from a loopback address the fleet's namespace has:

    h2flood.py half-sent --port P [--tls] --sources A,B,... [--per-source N] [--streams K]
            [--renew] [--trickle S] [--made-up-tokens [--token-bytes B] [--token-pool N]]
            [--token T] [--path P]
        each connection sends one HEADERS for Session/Introduce (or --path) per stream, without
        END_STREAM, and never a DATA frame, then holds them; with --renew it opens a new one
        whenever the server resets one, with --trickle it sends an empty DATA frame on each
        every S seconds, with --made-up-tokens each stream carries a bearer token of B
        characters (160) that nobody issued, its own or, with --token-pool, one of N drawn from
        --token-seed, and with --token every stream carries the bearer token T;
    h2flood.py settled ... [--every S] [--path P]
        each connection makes a whole Introduce call (or --path, an empty message) about every
        S seconds (1), answering the server's PINGs and SETTINGS as a client does;
    h2flood.py watch ... [--streams K] [--token T] [--young-ms M]
        each connection holds K gRPC Health Watches (1; each request whole, with END_STREAM, and
        with --token carrying the bearer token T), and opens another whenever the server ends or
        resets one; with --young-ms it resets each Watch itself once it is M ms old and opens
        another at once, so that none is ever older;
    h2flood.py finished-blocks ...
        each connection makes one whole Introduce call on stream 1, then sends header blocks of
        about 60 KB (one-byte indexed fields, a HEADERS and three CONTINUATIONs) on stream 1
        again and again;
    h2flood.py half-handshake ... [--hello-bytes B]
        each TCP connection sends the first B bytes (15) of a TLS ClientHello and nothing more;
    h2flood.py watch-blocks ...
        each connection holds one gRPC Health Watch (its request whole) and sends header blocks
        of about 60 KB on its stream again and again, as finished-blocks does;
    h2flood.py token-blocks ... --token T
        each connection sends whole ListModels calls with the bearer token T whose header blocks
        carry 7 KB more of fields (within the 8 KiB gRPC takes), 16 at a time, as fast as the
        server answers them;
    h2flood.py frames ... --frame F
        each connection sends frames that open nothing, as fast as the server takes them: F is
        unknown (empty frames of an unknown type), unknown-16k (16 KiB ones), settings-16k
        (SETTINGS of 2,730 settings), ping, window-update (+1 on the connection) or data-closed
        (empty DATA on the stream of a call it made first); the JSON line gives how long each
        connection lived until the server closed it (lived_max_ms).
    h2flood.py resent-hello ...
        each TCP connection sends one whole TLS ClientHello, made once and sent again on every
        connection (the sender does no cryptography, the server its key exchange and signature
        each time), and resets the connection once the server's first flight comes; with --hold
        it sends nothing more and holds the half-done handshake until the server drops it; with
        --token T each address first makes one whole Health Check with the bearer token T over a
        handshake of its own, as a client the token's workstation vouched for; with --at-once a
        connection that ended is made again at once, with --pace R at R a second.
    h2flood.py large-calls ... [--streams K] [--message-bytes B]
        each connection makes K (1) whole Introduce calls (or --path) at once without a token,
        each carrying a message of B bytes (61,440: an unknown field the server's parser keeps
        aside), sent within the windows the server grants as a gRPC client sends it, and makes
        another as soon as one ends, answered or reset.
    h2flood.py rapid-reset ...
        each connection sends HEADERS for Session/Introduce (or --path) and at once RST_STREAM
        (CANCEL) on new streams, as fast as the server takes them;
    h2flood.py checks ... [--streams K] --path P
        each connection keeps K (1) whole calls of --path without a token (an empty message: a
        Health Check with --path /grpc.health.v1.Health/Check) under way, making another as soon
        as one ends, answered or reset;
    h2flood.py held-answers ... [--streams K]
        each connection makes K (1) whole reflection calls without a token, whose answers (the
        session service's descriptors, several KiB each) outgrow the connection window it never
        grants past the first 64 KiB, and holds them.
    h2flood.py bare ...
        each TCP connection sends nothing (no TLS, no bytes) and holds;
    h2flood.py idle-tls ...
        each connection finishes its TLS handshake and then sends nothing, not even the preface;
    h2flood.py churn ...
        each connection finishes its TLS handshake, sends the preface and its SETTINGS, is closed
        and made again at once.
With --fresh-prefix A each connection, the first time and every time again, comes from the next
address after A (a stranger that never reuses an address of its /64).

A connection the server closes is made again (with --again-after S, S seconds after it closed).
With --pace R, connections are made, the first time and again, at R a second in all, evenly, each
left waiting until it ends: a stranger opening connections at a steady pace, not one waiting for
the last to end. It prints "ready" once every connection has been made and has sent what it
holds, runs until standard input closes (or says "stop"), then prints one JSON line of counts.
"""

import argparse
import errno
import ipaddress
import json
import random
import selectors
import socket
import ssl
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = \
    0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE, SETTINGS_MAX_FRAME_SIZE = 4, 5
# What a peer may send before the other's SETTINGS and WINDOW_UPDATEs say more (RFC 9113).
DEFAULT_WINDOW, DEFAULT_FRAME_SIZE = 65535, 16384
INTRODUCE = b"/velmarin.v1.Session/Introduce"
HEALTH_WATCH = b"/grpc.health.v1.Health/Watch"
HEALTH_CHECK = b"/grpc.health.v1.Health/Check"
REFLECTION = b"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
# A ServerReflectionRequest asking for the file that declares the session service.
REFLECTION_REQUEST = b"\x22\x13velmarin.v1.Session"
# Stream identifiers end at 2^31; a connection near the end is made again.
LAST_STREAM = (1 << 31) - 1
# The first bytes of a TLS record carrying a ClientHello of 508 bytes: the record's head, the
# handshake's type and length, and the client version.
HELLO_START = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]) + bytes(32)


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream & 0x7fffffff) + payload


def integer(value, prefix_bits):
    """HPACK's integer form with an N-bit prefix (the prefix's flag bits left 0)."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([value])
    out = [top]
    value -= top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def literal(index, value, name=b""):
    """A header field not indexed, its name from the static table's `index` (0: `name`)."""
    out = integer(index, 4)
    if index == 0:
        out += integer(len(name), 7) + name
    return out + integer(len(value), 7) + value


def request_headers(stream, tls, end_stream=False, token=b"", path=INTRODUCE):
    block = bytes([0x83, 0x87 if tls else 0x86])  # :method POST, :scheme
    block += literal(4, path) + literal(1, b"localhost") + \
        literal(31, b"application/grpc") + literal(0, b"trailers", b"te")
    if token:
        # authorization (static index 23), not indexed
        block += literal(23, b"Bearer " + token)
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, block)


def big_block_on_one():
    """A header block of 60 KB of one-byte indexed fields (":method: GET") on stream 1, split at
    the frame size."""
    pieces = [b"\x82" * 16384] * 3 + [b"\x82" * (60 * 1024 - 3 * 16384)]
    out = frame(HEADERS, 0, 1, pieces[0])
    for k, piece in enumerate(pieces[1:]):
        out += frame(CONTINUATION, END_HEADERS if k == len(pieces) - 2 else 0, 1, piece)
    return out


def padded_call(stream, tls, token):
    """A whole ListModels call with `token` whose header block carries 7 KB more of fields, just
    within the 8 KiB of headers gRPC takes."""
    block = request_headers(stream, tls, token=token, path=b"/velmarin.v1.Catalog/ListModels")[9:]
    block += literal(0, b"p" * 1000, b"x-pad") * 7
    return frame(HEADERS, END_HEADERS, stream, block) + empty_message(stream)


def client_hello():
    """A whole ClientHello (TLS 1.3, a key share, ALPN h2), made once."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    outgoing = ssl.MemoryBIO()
    tls = context.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def made_up_token(characters, rng=random):
    return rng.randbytes((characters + 1) // 2).hex()[:characters].encode()


def large_message(size):
    """A gRPC message of `size` bytes whose protobuf is one length-delimited field of a number no
    request has (15): any request type parses it, keeping the field aside as unknown."""
    body_length = size - 1
    while True:
        head = bytes([15 << 3 | 2]) + varint(body_length)
        if len(head) + body_length == size:
            break
        body_length -= 1
    message = head + b"x" * body_length
    return b"\x00" + struct.pack(">I", len(message)) + message


def varint(value):
    out = b""
    while value >= 0x80:
        out += bytes([value & 0x7f | 0x80])
        value >>= 7
    return out + bytes([value])


def empty_message(stream):
    return frame(DATA, END_STREAM, stream, b"\x00\x00\x00\x00\x00")


def message(stream, body):
    return frame(DATA, END_STREAM, stream, b"\x00" + struct.pack(">I", len(body)) + body)


def open_nothing(kind):
    """About 64 KiB of one kind of frame that opens nothing."""
    one = {
        "unknown": frame(0xfa, 0, 0),
        "unknown-16k": frame(0xfa, 0, 0, bytes(16384)),
        "settings-16k": frame(SETTINGS, 0, 0, struct.pack(">HI", 1, 4096) * 2730),
        "ping": frame(PING, 0, 0, bytes(8)),
        "window-update": frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)),
        "data-closed": frame(DATA, 0, 1),
    }[kind]
    return one * max(1, 65536 // len(one))


class Connection:
    def __init__(self, flood, source):
        self.flood = flood
        self.source = source
        self.sock = None
        self.buffer = b""
        self.out = b""
        self.next_stream = 1
        self.started = {}  # stream -> when its call was sent
        self.held = set()  # half-sent streams not yet reset
        self.watches = set()  # the Health Watch streams held
        self.watch_began = {}  # each of them: when it was asked
        self.next_call = 0.0
        self.flight_seen = False
        self.closed_at = 0.0
        # A non-blocking connection's stage: connecting, handshaking, then open; and whether its
        # first try has come to an end either way (it says when the flood is ready).
        self.stage = "open"
        self.first_done = False
        # large-calls: what is left to send of each call's message, and the windows it waits on.
        self.unsent = {}
        self.stream_windows = {}
        self.window = DEFAULT_WINDOW
        self.initial_window = DEFAULT_WINDOW
        self.frame_size = DEFAULT_FRAME_SIZE

    def connect(self):
        if self.flood.fresh is not None:
            self.source = self.flood.fresh_address()
        if self.flood.nonblocking:
            return self.connect_nonblocking()
        family = socket.AF_INET6 if ":" in self.source else socket.AF_INET
        host = self.flood.host6 if family == socket.AF_INET6 else "127.0.0.1"
        raw = socket.socket(family, socket.SOCK_STREAM)
        raw.settimeout(10)
        try:
            raw.bind((self.source, 0))
            raw.connect((host, self.flood.port))
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.flood.kind == "half-handshake":
                raw.sendall(HELLO_START[:self.flood.hello_bytes])
                self.sock = raw
            elif self.flood.kind == "resent-hello":
                raw.sendall(self.flood.hello)
                self.sock = raw
                self.flight_seen = False
            else:
                self.sock = self.flood.context.wrap_socket(
                    raw, server_hostname="localhost") if self.flood.tls else raw
                self.sock.sendall(self.opening())
            self.sock.setblocking(False)
        except (OSError, ssl.SSLError):
            raw.close()
            self.sock = None
            self.flood.counts["connect_failed"] += 1
            return False
        self.flood.counts["connected"] += 1
        self.connected_at = time.monotonic()
        self.next_call = time.monotonic() + random.uniform(0, self.flood.every)
        self.flood.selector.register(self.sock, selectors.EVENT_READ, self)
        if self.flood.kind == "large-calls":
            self.send_unsent()
        return True

    def opening(self):
        """What a connection sends once its TLS handshake is done: the preface, its SETTINGS and
        what its kind holds."""
        # held-answers: streams may take any amount, the connection never more than its first
        # 64 KiB, which the answers soon fill.
        settings = struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff) \
            if self.flood.kind == "held-answers" else b""
        opening = PREFACE + frame(SETTINGS, 0, 0, settings)
        if self.flood.kind in ("settled", "watch", "watch-blocks", "large-calls"):
            # Room for every answer of the run: a client that reads what it is sent.
            opening += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30))
        if self.flood.kind in ("watch", "watch-blocks"):
            for _ in range(self.flood.streams):
                opening += self.watch()
        elif self.flood.kind == "finished-blocks" or self.flood.frame == "data-closed":
            opening += request_headers(self._stream(), self.flood.tls) + empty_message(1)
        elif self.flood.kind in ("frames", "token-blocks", "checks"):
            opening += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30))
        elif self.flood.kind == "held-answers":
            for _ in range(self.flood.streams):
                opening += self.whole_call(REFLECTION, REFLECTION_REQUEST)
        elif self.flood.kind == "large-calls":
            for _ in range(self.flood.streams):
                opening += self.large_call()
        elif self.flood.kind not in ("rapid-reset", "churn"):
            for _ in range(self.flood.streams):
                opening += self.half_sent()
        return opening

    def connect_nonblocking(self):
        """The TCP connect and the TLS handshake without waiting on either (--nonblocking, and
        the kinds that hold only a connection or a handshake): a stranger's thousands of
        connections each take what the server's line gives them, none waiting for another's."""
        family = socket.AF_INET6 if ":" in self.source else socket.AF_INET
        host = self.flood.host6 if family == socket.AF_INET6 else "127.0.0.1"
        raw = socket.socket(family, socket.SOCK_STREAM)
        raw.setblocking(False)
        try:
            raw.bind((self.source, 0))
            failed = raw.connect_ex((host, self.flood.port))
        except OSError:
            failed = -1
        if failed not in (0, errno.EINPROGRESS):
            raw.close()
            self.flood.counts["connect_failed"] += 1
            self.closed_at = time.monotonic()
            self.first_done = True
            return False
        self.sock = raw
        self.stage = "connecting"
        self.flood.selector.register(raw, selectors.EVENT_WRITE, self)
        return True

    def advance(self):
        """The next step of a non-blocking connect or handshake, as the socket allows it."""
        if self.stage == "connecting":
            if self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                self.flood.counts["connect_failed"] += 1
                self.ended_early()
                return
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.flood.counts["connected"] += 1
            self.connected_at = time.monotonic()
            if self.flood.kind == "bare" or not self.flood.tls:
                self.opened()
                return
            self.flood.selector.unregister(self.sock)
            self.sock = self.flood.context.wrap_socket(self.sock, server_hostname="localhost",
                                                       do_handshake_on_connect=False)
            self.flood.selector.register(self.sock, selectors.EVENT_WRITE, self)
            self.stage = "handshaking"
        try:
            self.sock.do_handshake()
        except ssl.SSLWantReadError:
            self.flood.selector.modify(self.sock, selectors.EVENT_READ, self)
            return
        except ssl.SSLWantWriteError:
            self.flood.selector.modify(self.sock, selectors.EVENT_WRITE, self)
            return
        except (OSError, ssl.SSLError):
            self.ended_early()
            return
        self.flood.counts["handshakes"] += 1
        self.opened()

    def ended_early(self):
        """A connect or a handshake the server refused or ended: made again as any other."""
        self.first_done = True
        # One never connected has lived no time the server gave it.
        self.close(self.stage != "connecting")
        self.again_at_once()

    def opened(self):
        """A non-blocking connection's TCP connect (bare) or TLS handshake is done."""
        self.stage = "open"
        self.first_done = True
        self.flood.selector.modify(self.sock, selectors.EVENT_READ, self)
        if self.flood.kind in ("bare", "idle-tls"):
            return
        self.send(self.opening())
        if self.flood.kind == "churn":
            # Its handshake and preface done, the connection is closed and made again at once.
            self.flood.counts["churned"] += 1
            self.close(False)
            self.connect()
            return
        if self.flood.kind == "large-calls":
            self.send_unsent()

    def _stream(self):
        stream = self.next_stream
        self.next_stream += 2
        return stream

    def half_sent(self):
        stream = self._stream()
        self.held.add(stream)
        return request_headers(stream, self.flood.tls, token=self.flood.token_for_stream(),
                               path=self.flood.path)

    def watch(self):
        """A Health Watch whose request is whole (an empty HealthCheckRequest: every service)."""
        stream = self._stream()
        self.watches.add(stream)
        self.watch_began[stream] = time.monotonic()
        self.flood.counts["watches"] += 1
        return request_headers(stream, self.flood.tls, token=self.flood.token,
                               path=HEALTH_WATCH) + empty_message(stream)

    def whole_call(self, path, body=b""):
        """A whole call without a token, timed to its answer."""
        stream = self._stream()
        self.started[stream] = time.monotonic()
        self.flood.counts["calls"] += 1
        return request_headers(stream, self.flood.tls, path=path) + message(stream, body)

    def reset_at_once(self, count):
        """HEADERS and at once RST_STREAM (CANCEL) on `count` new streams; a connection near the
        end of its stream identifiers is made again."""
        if self.next_stream + 2 * count > LAST_STREAM:
            self.close(False)
            self.connect()
            return
        out = []
        for _ in range(count):
            stream = self._stream()
            out.append(request_headers(stream, self.flood.tls, path=self.flood.path) +
                       frame(RST_STREAM, 0, stream, struct.pack(">I", 8)))
        self.flood.counts["calls"] += count
        self.send(b"".join(out))

    def large_call(self):
        """The HEADERS of a new call; its message goes out as the windows let it (send_unsent)."""
        stream = self._stream()
        self.started[stream] = time.monotonic()
        self.unsent[stream] = self.flood.message
        self.stream_windows[stream] = self.initial_window
        self.flood.counts["calls"] += 1
        return request_headers(stream, self.flood.tls, path=self.flood.path)

    def send_unsent(self):
        """As much of the calls' messages as the connection's and their streams' windows take,
        each ending its request with its last frame."""
        out = []
        for stream in list(self.unsent):
            rest = self.unsent[stream]
            while rest and self.window > 0 and self.stream_windows[stream] > 0:
                size = min(len(rest), self.window, self.stream_windows[stream], self.frame_size)
                piece, rest = rest[:size], rest[size:]
                self.window -= size
                self.stream_windows[stream] -= size
                out.append(frame(DATA, 0 if rest else END_STREAM, stream, piece))
            if rest:
                self.unsent[stream] = rest
            else:
                del self.unsent[stream]
                del self.stream_windows[stream]
        if out:
            self.send(b"".join(out))

    def call_ended(self, stream):
        """large-calls: a call answered or reset is made again at once."""
        self.unsent.pop(stream, None)
        self.stream_windows.pop(stream, None)
        if self.sock is not None:
            self.send(self.large_call())
            self.send_unsent()

    def settings(self, payload):
        for at in range(0, len(payload) - 5, 6):
            setting, value = struct.unpack(">HI", payload[at:at + 6])
            if setting == SETTINGS_INITIAL_WINDOW_SIZE:
                for stream in self.stream_windows:
                    self.stream_windows[stream] += value - self.initial_window
                self.initial_window = value
            elif setting == SETTINGS_MAX_FRAME_SIZE:
                self.frame_size = value

    def trickle(self):
        if self.sock is not None:
            self.send(b"".join(frame(DATA, 0, stream) for stream in sorted(self.held)))

    def close(self, by_server):
        if self.sock is None:
            return
        self.flood.selector.unregister(self.sock)
        self.sock.close()
        self.sock = None
        self.buffer = b""
        self.out = b""
        self.flood.counts["calls_lost"] += len(self.started)
        self.started.clear()
        self.held.clear()
        self.watches.clear()
        self.watch_began.clear()
        self.unsent.clear()
        self.stream_windows.clear()
        self.window = self.initial_window = DEFAULT_WINDOW
        self.frame_size = DEFAULT_FRAME_SIZE
        self.next_stream = 1
        self.stage = "open"
        self.closed_at = time.monotonic()
        if by_server:
            self.flood.counts["closed_by_server"] += 1
            self.flood.lived.append((time.monotonic() - self.connected_at) * 1000)

    def send(self, data):
        self.out += data
        self.flush()

    def flush(self):
        while self.out and self.sock is not None:
            try:
                sent = self.sock.send(self.out)
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                return
            except OSError:
                self.close(True)
                return
            self.out = self.out[sent:]

    def readable(self):
        if self.stage != "open":
            self.advance()
            return
        while self.sock is not None:
            try:
                got = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return
            except OSError:
                got = b""
            if not got:
                self.close(True)
                self.again_at_once()
                return
            if self.flood.kind in ("bare", "idle-tls"):
                # Idle: what the server sends (its SETTINGS, tickets) is read and dropped.
                continue
            if self.flood.kind == "resent-hello" and self.flood.hold:
                # The handshake is left half done: what the server sends is read and dropped.
                if not self.flight_seen:
                    self.flight_seen = True
                    self.flood.counts["first_flights"] += 1
                continue
            if self.flood.kind == "resent-hello":
                # The server's first flight: its work is done, and the handshake is cut off.
                self.flood.counts["first_flights"] += 1
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close(False)
                self.again_at_once()
                return
            self.buffer += got
            self.frames()

    def again_at_once(self):
        """With --at-once, a connection that ended is made again now, not at the next round."""
        if self.flood.at_once:
            self.connect()

    def frames(self):
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + length:
                return
            kind, flags = self.buffer[3], self.buffer[4]
            stream = int.from_bytes(self.buffer[5:9], "big") & 0x7fffffff
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            counts = self.flood.counts
            if kind == SETTINGS and not flags & ACK:
                self.settings(payload)
                self.send(frame(SETTINGS, ACK, 0))
                self.send_unsent()
            elif kind == WINDOW_UPDATE and length == 4:
                increment = int.from_bytes(payload, "big") & 0x7fffffff
                if stream == 0:
                    self.window += increment
                elif stream in self.stream_windows:
                    self.stream_windows[stream] += increment
                self.send_unsent()
            elif kind == PING and not flags & ACK:
                self.send(frame(PING, ACK, 0, payload))
            elif kind == GOAWAY:
                counts["goaway"] += 1
            elif kind == RST_STREAM:
                counts["reset_by_server"] += 1
                if self.started.pop(stream, None) is not None and self.flood.kind == "large-calls":
                    counts["calls_reset"] += 1
                    self.call_ended(stream)
                if stream in self.watches:
                    self.watches.discard(stream)
                    counts["watch_ended"] += 1
                    self.send(self.watch())
                if stream in self.held:
                    self.held.discard(stream)
                    if self.flood.renew:
                        counts["renewed"] += 1
                        self.send(self.half_sent())
            elif kind == DATA and stream in self.watches and not flags & END_STREAM:
                counts["watch_messages"] += 1
            elif kind in (HEADERS, DATA) and flags & END_STREAM:
                began = self.started.pop(stream, None)
                if stream in self.watches:
                    self.watches.discard(stream)
                    counts["watch_ended"] += 1
                    self.send(self.watch())
                elif began is not None:
                    counts["answered"] += 1
                    self.flood.times.append((time.monotonic() - began) * 1000)
                    if self.flood.kind == "large-calls":
                        self.call_ended(stream)
                else:
                    counts["ended_by_server"] += 1

    def call_if_due(self, now):
        if self.sock is None or now < self.next_call:
            return
        self.next_call += self.flood.every
        stream = self._stream()
        self.started[stream] = now
        self.flood.counts["calls"] += 1
        self.send(request_headers(stream, self.flood.tls, path=self.flood.path) +
                  empty_message(stream))


class Flood:
    def __init__(self, args):
        self.kind = args.kind
        self.port = args.port
        self.tls = args.tls
        self.host6 = args.host6
        self.streams = args.streams
        self.every = args.every
        self.hello_bytes = args.hello_bytes
        self.frame = args.frame
        self.lived = []
        self.renew = args.renew
        self.trickle = args.trickle
        self.made_up_tokens = args.made_up_tokens
        self.token_bytes = args.token_bytes
        self.token = args.token.encode()
        self.path = args.path.encode()
        self.message = large_message(args.message_bytes) if self.kind == "large-calls" else b""
        # A pool of made-up tokens, its own for each --token-seed, taken in turn.
        pool_rng = random.Random(args.token_seed)
        self.pool = [made_up_token(args.token_bytes, pool_rng) for _ in range(args.token_pool)]
        self.pool_next = 0
        self.selector = selectors.DefaultSelector()
        self.counts = {name: 0 for name in (
            "connected", "connect_failed", "closed_by_server", "goaway", "reset_by_server",
            "ended_by_server", "calls", "answered", "calls_lost", "renewed", "watches",
            "watch_messages", "watch_ended", "first_flights", "token_checks",
            "token_checks_answered", "young_resets", "calls_reset", "handshakes",
            "churned")}
        self.young_ms = args.young_ms
        self.hold = args.hold
        self.at_once = args.at_once
        self.pace = args.pace
        self.again_after = args.again_after
        self.hello = client_hello() if self.kind == "resent-hello" else b""
        self.nonblocking = args.nonblocking or self.kind in ("bare", "idle-tls", "churn")
        # --fresh-prefix: every connection, the first time and again, from the next address.
        self.fresh = ipaddress.IPv6Address(args.fresh_prefix) if args.fresh_prefix else None
        self.fresh_used = 0
        self.times = []
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.context.set_alpn_protocols(["h2"])
        self.connections = [Connection(self, source) for source in args.sources.split(",")
                            for _ in range(args.per_source)]

    def fresh_address(self):
        self.fresh_used += 1
        return str(self.fresh + self.fresh_used)

    def until_each_tried(self, most_s=20.0):
        """With non-blocking connections: the server's answers read until each connection's first
        try has come to an end (its handshake done, or refused), `most_s` at most."""
        until = time.monotonic() + most_s
        while time.monotonic() < until and not all(c.first_done for c in self.connections):
            for key, _ in self.selector.select(timeout=0.05):
                key.data.readable()

    def check_with_token(self, source):
        """One whole Health Check with the bearer token from `source`, over a TLS connection of
        its own, waited for (5 s at most) and then closed."""
        family = socket.AF_INET6 if ":" in source else socket.AF_INET
        raw = socket.socket(family, socket.SOCK_STREAM)
        raw.settimeout(5)
        self.counts["token_checks"] += 1
        try:
            raw.bind((source, 0))
            raw.connect((self.host6 if family == socket.AF_INET6 else "127.0.0.1", self.port))
            sock = self.context.wrap_socket(raw, server_hostname="localhost") if self.tls else raw
            sock.sendall(PREFACE + frame(SETTINGS, 0, 0) +
                         request_headers(1, self.tls, token=self.token, path=HEALTH_CHECK) +
                         empty_message(1))
            buffer = b""
            until = time.monotonic() + 5
            while time.monotonic() < until:
                got = sock.recv(65536)
                if not got:
                    break
                buffer += got
                while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
                    length = int.from_bytes(buffer[:3], "big")
                    kind, flags = buffer[3], buffer[4]
                    stream = int.from_bytes(buffer[5:9], "big") & 0x7fffffff
                    buffer = buffer[9 + length:]
                    if kind == SETTINGS and not flags & ACK:
                        sock.sendall(frame(SETTINGS, ACK, 0))
                    if kind == HEADERS and stream == 1 and flags & END_STREAM:
                        self.counts["token_checks_answered"] += 1
                        sock.close()
                        return
            sock.close()
        except (OSError, ssl.SSLError):
            raw.close()

    def make_due(self, now):
        """With --pace: the connections due by now at the pace, of those not open, the one closed
        longest first (never made yet: first of all)."""
        due = int((now - self.paced_from) * self.pace) - self.paced_made
        if due <= 0:
            return
        closed = sorted((c for c in self.connections if c.sock is None),
                        key=lambda c: c.closed_at)
        for connection in closed[:due]:
            connection.connect()
        # A pace the closed connections could not fill is not saved up for later.
        self.paced_made += due

    def paced_until_each_made(self):
        """With --pace: every connection made once, at the pace, the server's answers read
        meanwhile (a first flight ends its connection, made again in its turn)."""
        self.paced_from = time.monotonic()
        self.paced_made = 0
        while self.paced_made < len(self.connections):
            for key, _ in self.selector.select(timeout=0.01):
                key.data.readable()
            self.make_due(time.monotonic())

    def renew_young(self, now):
        """Every Watch held past --young-ms is reset by the client and asked again at once."""
        for connection in self.connections:
            if connection.sock is None:
                continue
            stale = [stream for stream in connection.watches
                     if (now - connection.watch_began[stream]) * 1000 >= self.young_ms]
            for stream in stale:
                connection.watches.discard(stream)
                del connection.watch_began[stream]
                self.counts["young_resets"] += 1
                # RST_STREAM with CANCEL (8), and another Watch at once.
                connection.send(frame(RST_STREAM, 0, stream, struct.pack(">I", 8)) +
                                connection.watch())

    def token_for_stream(self):
        if self.token:
            return self.token
        if not self.made_up_tokens:
            return b""
        if not self.pool:
            return made_up_token(self.token_bytes)
        token = self.pool[self.pool_next % len(self.pool)]
        self.pool_next += 1
        return token

    def run(self):
        if self.kind == "resent-hello" and self.token:
            for source in dict.fromkeys(c.source for c in self.connections):
                self.check_with_token(source)
        if self.pace > 0:
            self.paced_until_each_made()
        else:
            for connection in self.connections:
                connection.connect()
            if self.nonblocking:
                self.until_each_tried()
        print("ready", flush=True)
        self.selector.register(sys.stdin, selectors.EVENT_READ, None)
        held_peak = 0
        stopping = False
        renewed = time.monotonic()
        trickled = renewed
        while not stopping:
            for key, _ in self.selector.select(timeout=0.01 if self.pace > 0 else 0.05):
                if key.data is None:
                    line = sys.stdin.readline()
                    stopping = not line or line.strip() == "stop"
                else:
                    key.data.readable()
            now = time.monotonic()
            if self.kind == "settled":
                for connection in self.connections:
                    connection.call_if_due(now)
            if self.kind in ("finished-blocks", "watch-blocks"):
                for connection in self.connections:
                    if connection.sock is not None and len(connection.out) < 256 * 1024:
                        connection.send(big_block_on_one())
                        self.counts["calls"] += 1
            if self.kind == "token-blocks":
                for connection in self.connections:
                    # A few calls under way at once, within the connection's 32 streams.
                    while connection.sock is not None and len(connection.out) < 256 * 1024 and \
                            len(connection.started) < 16:
                        stream = connection._stream()
                        connection.started[stream] = now
                        connection.send(padded_call(stream, self.tls, self.token))
                        self.counts["calls"] += 1
            if self.kind == "rapid-reset":
                for connection in self.connections:
                    if connection.sock is not None and len(connection.out) < 64 * 1024:
                        connection.reset_at_once(500)
            if self.kind == "checks":
                for connection in self.connections:
                    while connection.sock is not None and \
                            len(connection.started) < self.streams:
                        connection.send(connection.whole_call(self.path))
            if self.kind == "frames":
                batch = open_nothing(self.frame)
                for connection in self.connections:
                    if connection.sock is not None and len(connection.out) < 256 * 1024:
                        connection.send(batch)
                        self.counts["calls"] += 1
            if self.young_ms > 0:
                self.renew_young(now)
            if self.trickle and now - trickled >= self.trickle:
                trickled = now
                for connection in self.connections:
                    connection.trickle()
            for connection in self.connections:
                connection.flush()
            held_peak = max(held_peak, sum(c.sock is not None for c in self.connections))
            if self.pace > 0:
                self.make_due(now)
            # What the server closed is made again, a few a round so the loop keeps reading
            # (and hears "stop" while the server's line makes each connect slow).
            elif now - renewed >= 0.05:
                renewed = now
                closed = [c for c in self.connections
                          if c.sock is None and now - c.closed_at >= self.again_after]
                for connection in closed[:50]:
                    connection.connect()
                    if time.monotonic() - now >= 1.0:
                        break
        held = sum(c.sock is not None for c in self.connections)
        for connection in self.connections:
            connection.close(False)
        times = sorted(self.times)
        percentile = lambda p: round(times[min(len(times) - 1, int(p * len(times)))], 1) \
            if times else None
        if self.pool:
            self.counts["distinct_tokens"] = min(self.pool_next, len(self.pool))
        if self.fresh is not None:
            self.counts["fresh_addresses"] = self.fresh_used
        print(json.dumps({**self.counts, "connections": len(self.connections), "held_end": held,
                          "held_peak": held_peak, "p50_ms": percentile(0.5),
                          "p99_ms": percentile(0.99),
                          "lived_max_ms": round(max(self.lived), 1) if self.lived else None}),
              flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind",
                        choices=["half-sent", "settled", "half-handshake", "finished-blocks",
                                 "watch", "frames", "token-blocks", "watch-blocks",
                                 "resent-hello", "large-calls", "rapid-reset", "checks",
                                 "held-answers", "bare", "idle-tls", "churn"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--host6", default="fd00:0:0:ff::1", help="the server's IPv6 address")
    parser.add_argument("--sources", required=True)
    parser.add_argument("--per-source", type=int, default=1)
    parser.add_argument("--streams", type=int, default=1)
    parser.add_argument("--every", type=float, default=1.0)
    parser.add_argument("--hello-bytes", type=int, default=15)
    parser.add_argument("--frame", default="unknown",
                        choices=["unknown", "unknown-16k", "settings-16k", "ping", "window-update",
                                 "data-closed"])
    parser.add_argument("--renew", action="store_true")
    parser.add_argument("--young-ms", type=float, default=0,
                        help="watch: reset each Watch this old and open another at once")
    parser.add_argument("--hold", action="store_true",
                        help="resent-hello: hold the half-done handshake instead of resetting it")
    parser.add_argument("--at-once", action="store_true",
                        help="make each connection again as soon as it ends, not at the next "
                             "round (a loop that reconnects at once)")
    parser.add_argument("--pace", type=float, default=0.0,
                        help="connections made a second, the first time and again, evenly, each "
                             "left waiting until it ends (none: all at once, then as they end)")
    parser.add_argument("--again-after", type=float, default=0.0,
                        help="seconds a connection the server closed waits before it is made "
                             "again")
    parser.add_argument("--trickle", type=float, default=0.0)
    parser.add_argument("--nonblocking", action="store_true",
                        help="connect and shake hands without waiting (bare, idle-tls and churn "
                             "always do)")
    parser.add_argument("--fresh-prefix", default="",
                        help="each connection, the first time and again, from the next address "
                             "after this IPv6 one (bound with the namespace's nonlocal bind), "
                             "--sources giving only how many")
    parser.add_argument("--made-up-tokens", action="store_true")
    parser.add_argument("--token-bytes", type=int, default=160)
    parser.add_argument("--token-pool", type=int, default=0)
    parser.add_argument("--token-seed", type=int, default=0)
    parser.add_argument("--token", default="", help="the bearer token of every half-sent stream")
    parser.add_argument("--path", default=INTRODUCE.decode())
    parser.add_argument("--message-bytes", type=int, default=60 * 1024,
                        help="large-calls: each request message's length, its 5-byte prefix "
                             "aside")
    Flood(parser.parse_args()).run()


if __name__ == "__main__":
    main()
