#!/usr/bin/python3
"""Reflection streams held open without a token against a practice server, as a stranger on the
practice's network would hold them: each asks once, then keeps its stream open without a word;
one that ends, refused or not, is opened again 50 ms later. Prints, each second, the server's
threads and how many streams it holds, and at the end the peak and the server's refusal warnings.

    bench/server/token_free_flood.py build/src/server/velmarin-server [streams] [connections] [seconds]

Starts the server itself (a practice server in the clear on loopback, a data directory of its own,
no model) and stops it at the end; the flood ends by itself after `seconds`. Run it as root for the
server without a task limit, or under `prlimit --nproc=N setpriv --reuid=U ...` for one with.
Needs Debian's python3-grpcio (/usr/bin/python3).
"""

import asyncio
import os
import re
import subprocess
import sys
import tempfile
import time

import grpc
import grpc.aio

# ServerReflectionRequest with list_services "*" (field 7).
LIST_SERVICES = b"\x3a\x01*"
METHOD = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


async def hold_one(channel, stop, counts):
    while not stop.is_set():
        call = channel.stream_stream(METHOD)()
        opened = False
        try:
            await call.write(LIST_SERVICES)
            await call.read()
            opened = True
            counts["open"] += 1
            await call.read()  # until the server ends it
        except grpc.aio.AioRpcError as error:
            key = "refused" if error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED else "ended"
            counts[key] += 1
        finally:
            if opened:
                counts["open"] -= 1
            call.cancel()
        await asyncio.sleep(0.05)


async def flood(port, pid, streams, connections, seconds):
    channels = [
        grpc.aio.insecure_channel(f"127.0.0.1:{port}",
                                  options=[("grpc.use_local_subchannel_pool", 1)])
        for _ in range(connections)
    ]
    stop = asyncio.Event()
    counts = {"open": 0, "refused": 0, "ended": 0}
    tasks = [asyncio.create_task(hold_one(channels[i % connections], stop, counts))
             for i in range(streams)]
    began = time.monotonic()
    peak = threads_of(pid)
    while time.monotonic() - began < seconds:
        await asyncio.sleep(1)
        threads = threads_of(pid)
        peak = max(peak, threads)
        print(f"{time.monotonic() - began:5.1f}s threads={threads} open={counts['open']} "
              f"refused={counts['refused']} ended={counts['ended']}", flush=True)
    stop.set()
    return peak


def main():
    server = sys.argv[1]
    streams = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 30
    with tempfile.TemporaryDirectory() as data:
        os.makedirs(f"{data}/models")
        log = open(f"{data}/stderr.txt", "w+")
        child = subprocess.Popen(
            [server, "--data-dir", data, "--model-dir", f"{data}/models", "--admin", "",
             "--bind", "127.0.0.1:0", "--insecure-no-tls"],
            stdout=subprocess.PIPE, stderr=log, text=True,
            env=dict(os.environ, NO_COLOR="1", VELMARIN_DB_KEY="00" * 32))
        try:
            ready = child.stdout.readline()
            port = int(re.search(r'"port":(\d+)', ready).group(1))
            print("idle threads", threads_of(child.pid))
            # The streams are left to the process's end: winding them down one by one takes
            # longer than the flood.
            loop = asyncio.new_event_loop()
            peak = loop.run_until_complete(flood(port, child.pid, streams, connections, seconds))
            print("peak threads", peak, flush=True)
        finally:
            stopping = time.monotonic()
            child.terminate()
            child.wait(timeout=30)
            print(f"the server stopped in {time.monotonic() - stopping:.1f}s", flush=True)
        log.seek(0)
        for line in log:
            if "gRPC calls may hold" in line or "refused for want of threads" in line:
                print(line.rstrip())


if __name__ == "__main__":
    main()
