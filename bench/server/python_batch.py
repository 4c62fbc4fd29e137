#!/usr/bin/python3
"""N dictations sent at once to a sidecar by the stock Python gRPC client (Debian's python3-grpcio),
one channel per call, each streaming its audio in 100 ms chunks as a workstation does.

    python_batch.py --port P --token T --model M --pcm FILE --streams N [--beam B]

Prints "wall_ms <ms>": from the moment every channel is connected until the last result, and
"sent_ms <ms>": from the same moment until gRPC took the last chunk of the last dictation. The
messages are written by hand (a few protobuf fields), so no generated modules are needed.
"""

import argparse
import sys
import threading
import time

import grpc

CHUNK = 3200  # 100 ms of 16 kHz 16-bit audio
PRIORITY_TAKE = 3


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, payload):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def number_field(number, value):
    return varint(number << 3) + varint(value)


def begin(model, beam):
    context = field(1, b"bench") + number_field(2, PRIORITY_TAKE)
    options = field(1, b"en") + (number_field(4, beam) if beam else b"")
    return field(1, field(1, context) + field(2, model.encode()) + field(4, options))


def requests(model, beam, pcm, sent):
    yield begin(model, beam)
    for at in range(0, len(pcm), CHUNK):
        yield field(2, field(1, pcm[at:at + CHUNK]))
    yield field(4, b"")
    # gRPC asks for the next message once it has taken the last one.
    sent.append(time.monotonic())


def has_result(event):
    """Whether a TranscribeEvent holds its result (field 5) among its top-level fields."""
    at = 0
    while at < len(event):
        key = 0
        shift = 0
        while True:
            byte = event[at]
            at += 1
            key |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        if key & 7 == 2:
            length = 0
            shift = 0
            while True:
                byte = event[at]
                at += 1
                length |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
            if key >> 3 == 5:
                return True
            at += length
        elif key & 7 == 0:
            while event[at] & 0x80:
                at += 1
            at += 1
        else:
            return False
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--pcm", required=True)
    parser.add_argument("--streams", type=int, required=True)
    parser.add_argument("--beam", type=int, default=0)
    args = parser.parse_args()
    with open(args.pcm, "rb") as f:
        pcm = f.read()

    channels = []
    for _ in range(args.streams):
        # Options of its own, so the channel gets a connection of its own.
        channel = grpc.insecure_channel(f"127.0.0.1:{args.port}",
                                        options=[("grpc.use_local_subchannel_pool", 1)])
        grpc.channel_ready_future(channel).result(timeout=30)
        channels.append(channel)

    failures = []
    sent = []
    start = threading.Barrier(args.streams + 1)

    def call(channel):
        transcribe = channel.stream_stream("/velmarin.v1.Transcription/Transcribe",
                                           request_serializer=lambda message: message,
                                           response_deserializer=lambda message: message)
        start.wait()
        try:
            events = transcribe(requests(args.model, args.beam, pcm, sent),
                                metadata=(("authorization", "Bearer " + args.token),), timeout=600)
            if not any(has_result(event) for event in events):
                failures.append("no result")
        except grpc.RpcError as error:
            failures.append(f"{error.code().name}: {error.details()}")

    threads = [threading.Thread(target=call, args=(channel,)) for channel in channels]
    for thread in threads:
        thread.start()
    start.wait()
    started = time.monotonic()
    for thread in threads:
        thread.join()
    wall = (time.monotonic() - started) * 1000.0
    for channel in channels:
        channel.close()
    if failures:
        sys.exit("a stream failed: " + failures[0])
    print(f"sent_ms {(max(sent) - started) * 1000.0:.1f}")
    print(f"wall_ms {wall:.1f}")


if __name__ == "__main__":
    main()
