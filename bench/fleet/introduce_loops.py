#!/usr/bin/python3
"""A stranger at one address opening new connections, as a program sharing a workstation's
address may: --loops loops, each again and again a new stock gRPC channel (a new connection), its
--calls token-free Session/Introduce calls asked at once, awaited, and the channel closed.

    introduce_loops.py --target T [--ca FILE] [--loops 40] [--calls 4] [--deadline 10]

Where it connects from is chosen outside, as for workstation.py (libvelmarin_bind_source.so
preloaded, VELMARIN_SOURCE_ADDRESS). It says "ready" once its loops have begun, runs until standard
input closes (or says "stop"), lets each loop finish the connection it is on, then prints one JSON
line of counts: connections, calls, answered, failed by status, and the answered calls' p50 / p99.
"""

import argparse
import json
import os
import sys
import threading
import time

import grpc

import protos
# A channel of its own for each loop, made as a workstation makes its own.
from workstation import make_channel

INTRODUCE = "/velmarin.v1.Session/Introduce"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True, help="gRPC target, e.g. ipv4:127.0.0.1:5000")
    parser.add_argument("--ca", default="", help="the authority to trust; none: plain HTTP/2")
    parser.add_argument("--loops", type=int, default=40)
    parser.add_argument("--calls", type=int, default=4)
    parser.add_argument("--deadline", type=float, default=10)
    args = parser.parse_args()
    session = protos.load()["session"]
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"connections": 0, "calls": 0, "answered": 0, "failed": {}}
    times = []

    def loop():
        while not stop.is_set():
            channel = make_channel(args)
            introduce = channel.unary_unary(
                INTRODUCE, request_serializer=session.IntroduceRequest.SerializeToString,
                response_deserializer=session.IntroduceResponse.FromString)
            began = time.monotonic()
            calls = [introduce.future(session.IntroduceRequest(), timeout=args.deadline)
                     for _ in range(args.calls)]
            outcomes = []
            for call in calls:
                try:
                    call.result()
                    outcomes.append(("OK", (time.monotonic() - began) * 1000))
                except grpc.RpcError as error:
                    outcomes.append((error.code().name, 0))
            channel.close()
            with lock:
                counts["connections"] += 1
                counts["calls"] += len(outcomes)
                for code, ms in outcomes:
                    if code == "OK":
                        counts["answered"] += 1
                        times.append(ms)
                    else:
                        counts["failed"][code] = counts["failed"].get(code, 0) + 1

    began = time.monotonic()
    loops = [threading.Thread(target=loop, daemon=True) for _ in range(args.loops)]
    for thread in loops:
        thread.start()
    print("ready", flush=True)
    while True:
        line = sys.stdin.readline()
        if not line or line.strip() == "stop":
            break
    stop.set()
    for thread in loops:
        thread.join(timeout=args.deadline + 5)
    seconds = time.monotonic() - began
    with lock:
        ordered = sorted(times)
        percentile = lambda p: round(ordered[min(len(ordered) - 1, int(p * len(ordered)))], 1) \
            if ordered else None
        print(json.dumps({**counts, "loops": args.loops,
                          "connections_per_s": round(counts["connections"] / seconds, 1),
                          "p50_ms": percentile(0.5), "p99_ms": percentile(0.99),
                          "loops_not_ended": sum(thread.is_alive() for thread in loops)}),
              flush=True)
    # grpcio's finalizers can wait on its threads for ever at the interpreter's exit.
    os._exit(0)


if __name__ == "__main__":
    main()
