#!/usr/bin/python3
"""Two workstations of a practice paired through the relay, in a process of their own, for
bench/fleet/fleet.py's `reports-away` flood: one (reporter) sends sealed reports of 1 to 4 MB in a
loop to the other (partner), which is enrolled but away, so that the server queues them; at
`--attach-at` seconds (or once refused `--attach-after-refusals` times) the reporter stops and the
partner comes back (a new channel, a sign-in, an Attach) and takes what was queued, answering
each envelope as a workstation does.

Like workstation.py it says "ready" once both are enrolled and paired, waits for "go", and at
the end prints one JSON line (its calls, and `reports`: what was stored and refused, what the
partner received and how long the attach took). Around the attach it says "attach" and
"drained" on standard output, so that fleet.py can read the server's memory while the queue is
handed over. The reporter's channel leaves from the address the preloaded
libvelmarin_bind_source.so is given; the partner's from `--partner-source`.
"""

import argparse
import importlib
import json
import os
import queue
import random
import sys
import threading
import time
import uuid

import grpc

import protos
from workstation import Record, code_of, detail_of, enrolled_and_signed_in, make_channel

RELAY = "/velmarin.v1.Relay/"
AUTHENTICATE = "/velmarin.v1.Session/Authenticate"


def unary(channel, method, request_type, response_type):
    return channel.unary_unary(method, request_serializer=request_type.SerializeToString,
                               response_deserializer=response_type.FromString)


def enrol(channel, args, session, name):
    """Enrols `name` and signs it in: (device id, device secret, access token)."""
    enrolled, _, token = enrolled_and_signed_in(channel, args, session, name)
    return enrolled.device_id, enrolled.device_secret, token


def sign_in(channel, session, device_id, secret):
    return unary(channel, AUTHENTICATE, session.AuthenticateRequest,
                 session.AuthenticateResponse)(
        session.AuthenticateRequest(device_id=device_id, device_secret=secret),
        timeout=20).access_token


def bearer(token):
    return (("authorization", f"Bearer {token}"),)


def requests_of(items):
    """A request stream fed from a queue; None ends it."""
    while True:
        item = items.get()
        if item is None:
            return
        yield item


def partner_row(relay, channel, token, partner_id, field):
    """Whether the reporter's directory shows the partner with `field` set (its window open,
    or paired), as its sharing page would."""
    rows = channel.unary_stream(
        RELAY + "Directory", request_serializer=relay.DirectoryRequest.SerializeToString,
        response_deserializer=relay.DirectoryEvent.FromString)(
            relay.DirectoryRequest(), metadata=bearer(token), timeout=20)
    return any(row.peer_id == partner_id and getattr(row, field) for row in rows)


def wait_for(what, check):
    until = time.monotonic() + 30
    while not check():
        if time.monotonic() > until:
            raise RuntimeError(what)
        time.sleep(0.05)


def pair(relay, handoff, sender, partner, sender_channel, partner_channel):
    """Pairs the two through an offer of the partner's, as their clients would: the relay passes
    the exchange on unread and records the pair at the joiner's confirm of an accepted proof."""
    offers, joins = queue.Queue(), queue.Queue()
    open_window = relay.OfferRequest()
    open_window.open.window_id = "7K3Q"
    open_window.open.ttl_seconds = 60
    open_window.open.max_attempts = 3
    offers.put(open_window)
    offer = partner_channel.stream_stream(
        RELAY + "Offer", request_serializer=relay.OfferRequest.SerializeToString,
        response_deserializer=relay.OfferEvent.FromString)(
            requests_of(offers), metadata=bearer(partner["token"]), timeout=60)
    wait_for("the partner's offer never opened", lambda: partner_row(
        relay, sender_channel, sender["token"], partner["id"], "window_id"))
    confirm = relay.JoinRequest(peer_id=partner["id"])
    confirm.step.confirm.SetInParent()
    joins.put(confirm)
    join = sender_channel.stream_stream(
        RELAY + "Join", request_serializer=relay.JoinRequest.SerializeToString,
        response_deserializer=handoff.PairEvent.FromString)(
            requests_of(joins), metadata=bearer(sender["token"]), timeout=60)
    next(offer)
    accepted = relay.OfferRequest()
    accepted.event.accepted.SetInParent()
    offers.put(accepted)
    next(join)
    joins.put(confirm)
    next(offer)
    # The confirm reaches the offer before the pair is recorded, and closing the offer first
    # would leave the pair unmade.
    wait_for("the pair was never recorded", lambda: partner_row(
        relay, sender_channel, sender["token"], partner["id"], "paired"))
    offers.put(None)
    joins.put(None)
    for _ in offer:
        pass
    for _ in join:
        pass


def put_takes(relay, channel, token, partner_id, size, until, record):
    """Takes of `size` bytes left for the partner one after another, each a new take, in
    messages of 256 KiB as a workstation's client sends them, until the run ends or the room
    refuses one; how long each took."""
    chunk = os.urandom(256 * 1024)
    put = channel.stream_unary(RELAY + "PutAudio",
                               request_serializer=relay.PutAudioRequest.SerializeToString,
                               response_deserializer=relay.PutAudioResponse.FromString)
    figures = {"done_ms": [], "refused": {}, "other": {}}
    number = 0
    while time.monotonic() < until:
        number += 1

        def messages():
            for sent in range(0, size, len(chunk)):
                message = relay.PutAudioRequest(peer_id=partner_id, report_id=f"take-{number}",
                                                take_id=f"take-{number}", digest=f"d{number}",
                                                sealed=chunk[:min(len(chunk), size - sent)])
                if sent == 0:
                    message.total_bytes = size
                yield message
        began = time.monotonic()
        try:
            put(messages(), metadata=bearer(token), timeout=600)
            ms = (time.monotonic() - began) * 1000
            record.call("take", "OK", ms)
            figures["done_ms"].append(round(ms, 1))
        except grpc.RpcError as error:
            code = code_of(error)
            record.call("take", code, (time.monotonic() - began) * 1000, detail_of(error))
            into = figures["refused"] if code == "RESOURCE_EXHAUSTED" else figures["other"]
            into[code] = into.get(code, 0) + 1
            if code == "RESOURCE_EXHAUSTED":
                break
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", default="reporter")
    parser.add_argument("--target", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--code", required=True)
    parser.add_argument("--seconds", type=float, default=35)
    parser.add_argument("--attach-at", type=float, default=0,
                        help="seconds after go when the reporter stops and the partner attaches "
                             "(0: half the run)")
    parser.add_argument("--attach-after-refusals", type=int, default=0,
                        help="the partner attaches as soon as the reporter has been refused this "
                             "many times, if before --attach-at (0: at --attach-at)")
    parser.add_argument("--report-bytes", default="1000000,4000000",
                        help="the smallest and largest sealed report, bytes")
    parser.add_argument("--partner-source", default="",
                        help="the address the partner's channels leave from")
    parser.add_argument("--loop-threads", type=int, default=0,
                        help="once refused, send the largest report again at once with a new id "
                             "on this many threads until the run ends, and attach only then")
    parser.add_argument("--loop-channels", type=int, default=1,
                        help="the loop's threads take turns on this many channels of their own, "
                             "each its own connection")
    parser.add_argument("--take-mib", type=int, default=0,
                        help="instead of reports, takes of this many MiB left for the partner one "
                             "after another until the run ends")
    parser.add_argument("--pace", type=float, default=1.0)
    parser.add_argument("--enrol-within", type=float, default=120)
    args = parser.parse_args()
    pb = protos.load()
    session = pb["session"]
    relay = importlib.import_module("velmarin.v1.relay_pb2")
    handoff = importlib.import_module("velmarin.v1.handoff_pb2")
    peering = importlib.import_module("velmarin.v1.peering_pb2")

    own_source = os.environ.get("VELMARIN_SOURCE_ADDRESS", "")

    def from_partner():
        if args.partner_source:
            os.environ["VELMARIN_SOURCE_ADDRESS"] = args.partner_source

    def from_reporter():
        if own_source:
            os.environ["VELMARIN_SOURCE_ADDRESS"] = own_source

    sender_channel = make_channel(args)
    try:
        sender_id, _, sender_token = enrol(sender_channel, args, session, args.name)
        from_partner()
        partner_channel = make_channel(args)
        partner_id, partner_secret, partner_token = enrol(partner_channel, args, session,
                                                          args.name + "-partner")
        pair(relay, handoff, {"id": sender_id, "token": sender_token},
             {"id": partner_id, "token": partner_token}, sender_channel, partner_channel)
    except (grpc.RpcError, RuntimeError, StopIteration) as error:
        detail = detail_of(error) if isinstance(error, grpc.RpcError) else str(error)
        print(f"not enrolled: {code_of(error)} {detail}", flush=True)
        return
    finally:
        from_reporter()
    # The partner goes away: its channel is closed, and it comes back on a new one.
    partner_channel.close()
    record = Record()
    until = time.monotonic() + 120
    smallest, largest = (int(n) for n in args.report_bytes.split(","))
    rng = random.Random(11)
    # One block of random bytes, sliced: a sealed report looks random, and making 4 MB afresh for
    # each would be the client's work, not the server's.
    block = os.urandom(largest)
    deliver = unary(sender_channel, RELAY + "Deliver", relay.RelayDeliverRequest,
                    handoff.DeliverResponse)
    figures = {"stored": 0, "stored_bytes": 0, "refused": {}, "sentences": {},
               "other": {}, "first_refused_s": None}
    stored_ids = set()
    lock = threading.Lock()

    def send(size, deliver=deliver):
        """One report of `size` bytes with an id of its own; whether it was refused."""
        report_id = str(uuid.uuid4())
        request = relay.RelayDeliverRequest(peer_id=partner_id)
        request.deliver.report_id = report_id
        request.deliver.handoff_number = 1
        request.deliver.kind = "handoff"
        request.deliver.sealed = block[:size]
        began = time.monotonic()
        try:
            answer = deliver(request, metadata=bearer(sender_token), timeout=30 * args.pace)
            record.call("report", "OK", (time.monotonic() - began) * 1000)
            with lock:
                if answer.stored:
                    figures["stored"] += 1
                    figures["stored_bytes"] += size
                    stored_ids.add(report_id)
            return False
        except grpc.RpcError as error:
            code, detail = code_of(error), detail_of(error)
            record.call("report", code, (time.monotonic() - began) * 1000, detail)
            with lock:
                into = figures["refused"] if code == "RESOURCE_EXHAUSTED" else figures["other"]
                into[code] = into.get(code, 0) + 1
                if code == "RESOURCE_EXHAUSTED":
                    figures["sentences"][detail] = figures["sentences"].get(detail, 0) + 1
                    if figures["first_refused_s"] is None:
                        figures["first_refused_s"] = round(time.monotonic() - record.began, 2)
            return code == "RESOURCE_EXHAUSTED"

    if args.loop_threads:
        # A client with a bug, already refused its share: the queue is filled before the run.
        while time.monotonic() < until and not send(largest):
            pass
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    record = Record()
    attach_at = record.began + (args.attach_at or args.seconds / 2)
    until = record.began + args.seconds

    if args.take_mib:
        takes = put_takes(relay, sender_channel, sender_token, partner_id, args.take_mib << 20,
                          until, record)
        with record.lock:
            print(json.dumps({"name": args.name, "calls": record.calls, "watch_ends": [],
                              "drops": 0, "errors": record.errors, "takes": takes}), flush=True)
        os._exit(0)

    if args.loop_threads:
        # Once refused, the same largest report again at once with a new id, on several threads,
        # until the run ends; its partner comes back only then.
        channels = [sender_channel] + [make_channel(args)
                                       for _ in range(args.loop_channels - 1)]
        delivers = [unary(channel, RELAY + "Deliver", relay.RelayDeliverRequest,
                          handoff.DeliverResponse) for channel in channels]

        def loop(deliver):
            while time.monotonic() < until:
                send(largest, deliver)
        threads = [threading.Thread(target=loop, args=(delivers[i % len(delivers)],))
                   for i in range(args.loop_threads)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    while not args.loop_threads and time.monotonic() < attach_at and not (
            args.attach_after_refusals and
            sum(figures["refused"].values()) >= args.attach_after_refusals):
        send(rng.randint(smallest, largest))
    figures["queued_mib"] = round(figures["stored_bytes"] / 2**20, 1)

    # The partner comes back: a new channel, a sign-in, an Attach, and an answer for each
    # envelope before the server hands over the next.
    from_partner()
    channel = make_channel(args)
    from_reporter()
    print("attach", flush=True)
    began = time.monotonic()
    figures["attach_began_s"] = round(began - record.began, 2)
    received, received_bytes, unknown, again = 0, 0, 0, 0
    seen = set()
    attach = None
    try:
        token = sign_in(channel, session, partner_id, partner_secret)
        complete = unary(channel, RELAY + "CompleteDelivery", peering.CompleteDeliveryRequest,
                         peering.CompleteDeliveryResponse)
        attach = channel.unary_stream(
            RELAY + "Attach", request_serializer=relay.AttachRequest.SerializeToString,
            response_deserializer=peering.InboundEvent.FromString)(
                relay.AttachRequest(), metadata=bearer(token),
                timeout=max(60.0, until - time.monotonic()) + 60 * args.pace)
        for event in attach:
            if event.HasField("deliver"):
                report_id = event.deliver.report_id
                if report_id in seen:
                    again += 1
                elif report_id in stored_ids:
                    seen.add(report_id)
                    received += 1
                    received_bytes += len(event.deliver.sealed)
                else:
                    unknown += 1
                complete(peering.CompleteDeliveryRequest(call_id=event.call_id, stored=True),
                         metadata=bearer(token), timeout=30 * args.pace)
            if received >= figures["stored"]:
                break
        code = "OK" if received >= figures["stored"] else "ENDED"
        record.call("attach", code, (time.monotonic() - began) * 1000)
    except grpc.RpcError as error:
        record.call("attach", code_of(error), (time.monotonic() - began) * 1000,
                    detail_of(error))
    drained = time.monotonic()
    if attach is not None:
        attach.cancel()
    print("drained", flush=True)
    figures.update({"received": received, "received_bytes": received_bytes,
                    "received_again": again, "received_unknown": unknown,
                    "attach_ms": round((drained - began) * 1000, 1),
                    "attach_ended_s": round(drained - record.began, 2)})
    channel.close()
    time.sleep(max(0.0, until - time.monotonic()))
    with record.lock:
        print(json.dumps({"name": args.name, "calls": record.calls, "watch_ends": [],
                          "drops": 0, "errors": record.errors, "reports": figures}), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
