#!/usr/bin/python3
"""Reports of no body for a workstation that is away, each with a new report id of --id-bytes, on
--threads loops for --seconds, against a practice server of its own on 127.0.0.1; then the
partner comes back, attaches and answers what was queued. Prints one JSON line: the answers the
sender got (with each refusal's sentence), what was queued and handed over, the database's size
on the disk before and after against what the relay's bounds count for the envelopes it kept
(app::envelope_cost), and the server's RSS at the start, at its peak while the reports came, and
at its peak during the attach.

    taskset -c 4-7 bench/fleet/report_ids.py [--id-bytes 3993600] [--threads 8] [--seconds 60]
        [--queue-mib 256] [--build build]

--queue-mib sets the bound of one recipient's queue through the test builds' hook, so that a
short run reaches it. See bench/README.md ("Report ids").
"""

import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import types
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import grpc  # noqa: E402

import protos  # noqa: E402
from reports import RELAY, bearer, enrol, pair, sign_in, unary  # noqa: E402
from workstation import make_channel  # noqa: E402

SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
DB_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
# What the relay counts of an envelope besides its sealed bytes and kind (app::envelope_cost).
KEY_COPIES, ROW_BYTES = 3, 256


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def database_bytes(data):
    """The database and its write-ahead log (up to 4 MB before it is folded in), on the disk."""
    return sum(os.path.getsize(os.path.join(data, name)) for name in os.listdir(data)
               if name.startswith("server.db"))


class Peak(threading.Thread):
    """The server's highest RSS while it runs, sampled every 50 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.most, self.stop = pid, 0.0, threading.Event()

    def run(self):
        while not self.stop.wait(0.05):
            try:
                self.most = max(self.most, rss_mb(self.pid))
            except OSError:
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--id-bytes", type=int, default=3_993_600)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--queue-mib", type=int, default=0)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--port", type=int, default=47991)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="report-ids-")
    data, models, ca = (os.path.join(scratch, name) for name in ("data", "models", "ca.pem"))
    os.makedirs(models)
    subprocess.run([os.path.join(args.build, "testing", "whisper", "velmarin-tiny-whisper"),
                    os.path.join(models, "ggml-tiny-test.bin"), "--sure-text", "1"], check=True,
                   capture_output=True)
    env = dict(os.environ, VELMARIN_DB_KEY=DB_KEY, NO_COLOR="1")
    if args.queue_mib:
        env["VELMARIN_TEST_ENVELOPE_QUEUE_MIB"] = str(args.queue_mib)
    code = subprocess.run([os.path.join(args.build, "testing", "practice",
                                        "velmarin-practice-setup"), data, ca],
                          env=env, check=True, capture_output=True, text=True).stdout.strip()
    cache = os.environ.get("VELMARIN_CACHE", os.path.expanduser("~/.cache/velmarin"))
    target = f"127.0.0.1:{args.port}"
    server = subprocess.Popen(
        [os.path.join(args.build, "src", "server", "velmarin-server"), "--data-dir", data,
         "--model-dir", models, "--native-dir", os.path.join(cache, "native"), "--admin", "",
         "--bind", target], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.environ["VELMARIN_FLEET_PB"] = os.path.join(scratch, "pb")
    os.makedirs(os.environ["VELMARIN_FLEET_PB"])
    protos.generate(os.environ["VELMARIN_FLEET_PB"])
    pb = protos.load()
    session = pb["session"]
    relay = __import__("velmarin.v1.relay_pb2", fromlist=["x"])
    handoff = __import__("velmarin.v1.handoff_pb2", fromlist=["x"])
    peering = __import__("velmarin.v1.peering_pb2", fromlist=["x"])
    client = types.SimpleNamespace(ca=ca, code=code, target=target, enrol_within=60)
    try:
        sender_channel, partner_channel = make_channel(client), make_channel(client)
        sender_id, _, sender_token = enrol(sender_channel, client, session, "reporter")
        partner_id, partner_secret, partner_token = enrol(partner_channel, client, session,
                                                          "partner")
        pair(relay, handoff, {"id": sender_id, "token": sender_token},
             {"id": partner_id, "token": partner_token}, sender_channel, partner_channel)
        partner_channel.close()
        at_start = rss_mb(server.pid)
        db_before = database_bytes(data)
        peak = Peak(server.pid)
        peak.start()
        deliver = unary(sender_channel, RELAY + "Deliver", relay.RelayDeliverRequest,
                        handoff.DeliverResponse)
        answers, sentences, stored_ids = collections.Counter(), collections.Counter(), set()
        lock = threading.Lock()
        until = time.monotonic() + args.seconds

        def loop():
            while time.monotonic() < until:
                report_id = str(uuid.uuid4()).ljust(args.id_bytes, "x")
                request = relay.RelayDeliverRequest(peer_id=partner_id)
                request.deliver.report_id = report_id
                request.deliver.handoff_number = 1
                request.deliver.kind = "handoff"
                try:
                    answer = deliver(request, metadata=bearer(sender_token), timeout=30)
                    with lock:
                        answers["OK"] += 1
                        if answer.stored:
                            stored_ids.add(report_id)
                except grpc.RpcError as error:
                    with lock:
                        answers[error.code().name] += 1
                        sentences[error.details()] += 1

        threads = [threading.Thread(target=loop) for _ in range(args.threads)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        peak.stop.set()
        peak.join()
        flooded_peak = peak.most
        db_bytes = database_bytes(data)
        counted = len(stored_ids) * (7 + KEY_COPIES * args.id_bytes + ROW_BYTES)

        # The partner comes back and answers each envelope before the next is handed over.
        attach_peak = Peak(server.pid)
        attach_peak.start()
        channel = make_channel(client)
        token = sign_in(channel, session, partner_id, partner_secret)
        complete = unary(channel, RELAY + "CompleteDelivery", peering.CompleteDeliveryRequest,
                         peering.CompleteDeliveryResponse)
        received, began = 0, time.monotonic()
        if stored_ids:
            attach = channel.unary_stream(
                RELAY + "Attach", request_serializer=relay.AttachRequest.SerializeToString,
                response_deserializer=peering.InboundEvent.FromString)(
                    relay.AttachRequest(), metadata=bearer(token), timeout=300)
            for event in attach:
                if event.HasField("deliver"):
                    received += event.deliver.report_id in stored_ids
                    complete(peering.CompleteDeliveryRequest(call_id=event.call_id, stored=True),
                             metadata=bearer(token), timeout=30)
                if received >= len(stored_ids):
                    break
            attach.cancel()
        attach_peak.stop.set()
        attach_peak.join()
        print(json.dumps({
            "id_bytes": args.id_bytes, "threads": args.threads, "seconds": args.seconds,
            "answers": answers, "sentences": sentences, "queued": len(stored_ids),
            "received": received, "attach_s": round(time.monotonic() - began, 1),
            "db_before_mb": round(db_before / 1e6, 1), "db_mb": round(db_bytes / 1e6, 1),
            "counted_mb": round(counted / 1e6, 1),
            "rss_start_mb": round(at_start, 1), "rss_flood_peak_mb": round(flooded_peak, 1),
            "rss_attach_peak_mb": round(attach_peak.most, 1)}), flush=True)
    finally:
        server.terminate()
        server.wait()
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    main()
