#!/usr/bin/python3
"""One workstation of the fleet, in a process of its own with one stock gRPC channel, as a
practice's workstation runs: enrols (or takes a sidecar's token), says "ready" on standard output,
waits for "go" on standard input, then for `--seconds` holds a Health Watch, calls Catalog
ListModels every `--list-every` seconds and sends a dictation of `--audio` about every
`--dictate-every` seconds, every call with its token as `authorization: Bearer` metadata (or, with
`--loops N`, N dictations at once, each sent again as soon as it ends, on `--channels` channels).
At the end it prints one JSON line: every call's outcome and time, the Watch streams that ended,
and how often the channel lost its connection.

With `--watches N` it holds N Watches on its channel; with `--early-watch` each restart opens a
Watch without a token on its new channel right after Authenticate, before the channel's first
call with the token, and keeps that channel and its Watch until the next restart, as the desktop
client does; with `--fresh-sources` it signs in every `--fresh-every` seconds on a new channel
from the next of those addresses, as a workstation seen there for the first time; with
`--refused-upload-every S` it sends, on its own channel, a dictation the server refuses at its
first message (4 MB of audio before its Begin, four times) every S seconds; with
`--sign-in-every` or `--preview-burst-every` it calls only as bench/fleet/desktop_calls.py says.

Where it connects from is chosen outside: bench/fleet/fleet.py runs it with
libvelmarin_bind_source.so preloaded and VELMARIN_SOURCE_ADDRESS set.
"""

import argparse
import json
import os
import random
import sys
import threading
import time
import uuid

import grpc

import desktop_calls
import protos

HEALTH_WATCH = "/grpc.health.v1.Health/Watch"
LIST_MODELS = "/velmarin.v1.Catalog/ListModels"
TRANSCRIBE = "/velmarin.v1.Transcription/Transcribe"
ENROLL = "/velmarin.v1.Session/Enroll"
AUTHENTICATE = "/velmarin.v1.Session/Authenticate"
# What a recorder sends at once: 100 ms of 16 kHz 16-bit mono.
CHUNK_BYTES = 3200


class Record:
    """What the workstation saw, kept under one lock: its threads write, the end reads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []  # [kind, status name, ms, seconds since go]
        self.watch_ends = []  # [status name, seconds since go]
        self.drops = 0
        self.errors = {}  # a few failure texts by status
        self.began = time.monotonic()

    def call(self, kind, code, ms, detail=""):
        with self.lock:
            self.calls.append([kind, code, round(ms, 2), round(time.monotonic() - self.began, 2)])
            if code != "OK" and len(self.errors.get(code, [])) < 3:
                self.errors.setdefault(code, []).append(f"{kind}: {detail}")

    def watch_ended(self, code, detail):
        with self.lock:
            self.watch_ends.append([code, round(time.monotonic() - self.began, 2)])
            if len(self.errors.get(code, [])) < 3:
                self.errors.setdefault(code, []).append(f"watch: {detail}")


def code_of(error):
    return error.code().name if isinstance(error, grpc.RpcError) else type(error).__name__


def detail_of(error):
    return error.details() if isinstance(error, grpc.RpcError) else str(error)


def make_channel(args):
    options = [("grpc.use_local_subchannel_pool", 1)]
    if not args.ca:
        return grpc.insecure_channel(args.target, options=options)
    with open(args.ca, "rb") as ca:
        credentials = grpc.ssl_channel_credentials(root_certificates=ca.read())
    options.append(("grpc.ssl_target_name_override", "localhost"))
    return grpc.secure_channel(args.target, credentials, options=options)


def enrolled_and_signed_in(channel, args, session, name):
    """Enrols `name` as a new workstation and signs it in, tried again while the server is busy,
    as a workstation's client would: its enrolment, its sign-in request and its access token."""
    enroll = channel.unary_unary(ENROLL, request_serializer=session.EnrollRequest.SerializeToString,
                                 response_deserializer=session.EnrollResponse.FromString)
    authenticate = channel.unary_unary(
        AUTHENTICATE, request_serializer=session.AuthenticateRequest.SerializeToString,
        response_deserializer=session.AuthenticateResponse.FromString)
    until = time.monotonic() + args.enrol_within
    while True:
        try:
            enrolled = enroll(session.EnrollRequest(enrolment_code=args.code,
                                                    hwid=f"fleet-{name}",
                                                    device_name=name), timeout=20)
            request = session.AuthenticateRequest(device_id=enrolled.device_id,
                                                  device_secret=enrolled.device_secret)
            return enrolled, request, authenticate(request, timeout=20).access_token
        except grpc.RpcError as error:
            if time.monotonic() > until:
                raise
            print(f"{name}: enrolment failed ({code_of(error)}), again", file=sys.stderr)
            time.sleep(0.5)


def enrol(channel, args, pb):
    """Enrols as a new workstation and signs in: its access token, and how it signs in again on
    another channel."""
    session = pb["session"]
    _, request, token = enrolled_and_signed_in(channel, args, session, args.name)

    def sign_in_on(on):
        return on.unary_unary(
            AUTHENTICATE, request_serializer=session.AuthenticateRequest.SerializeToString,
            response_deserializer=session.AuthenticateResponse.FromString)(
                request, timeout=args.sign_in_deadline).access_token
    return token, sign_in_on


def watch_loop(channel, metadata, record, stop):
    watch = channel.unary_stream(HEALTH_WATCH)
    while not stop.is_set():
        call = watch(b"", metadata=metadata())
        stop_watch = threading.Thread(target=lambda: (stop.wait(), call.cancel()), daemon=True)
        stop_watch.start()
        try:
            for _ in call:
                pass
            if not stop.is_set():
                record.watch_ended("OK", "the server ended the watch")
        except grpc.RpcError as error:
            if stop.is_set():
                return
            record.watch_ended(code_of(error), detail_of(error))
        # A workstation watches again after a pause.
        stop.wait(1.0)


def paced(every, stop, action, first=None):
    """`action` every `every` seconds from a random phase (or `first`), until `stop`."""
    at = time.monotonic() + (first if first is not None else random.uniform(0, every))
    while not stop.wait(max(0.0, at - time.monotonic())):
        action()
        at += every

# Dictations that are never finished, and Watches asked afresh, each in one place so that the
# rest of the workstation stays as a practice's is.

def add_held_options(parser):
    parser.add_argument("--held", type=int, default=0,
                        help="Transcribe calls held at once, each sending --held-bytes of audio "
                             "every --held-every seconds up to --held-audio-seconds and never "
                             "finishing, each begun again if the server ends it (in place of "
                             "the dictations and the listing)")
    parser.add_argument("--held-bytes", type=int, default=320,
                        help="the bytes of each held call's chunk (320: 0.01 s)")
    parser.add_argument("--held-every", type=float, default=20.0)
    parser.add_argument("--held-audio-seconds", type=float, default=0,
                        help="the audio a held call sends before it goes quiet (0: no end)")
    parser.add_argument("--probe-watch-every", type=float, default=0,
                        help="only this: every S seconds a new channel asks one Health Watch "
                             "without a token, timed to its first answer, and cancels it")


def held_dictations(args, transcriber, audio, transcription, metadata, record, stop, threads):
    """--held calls that send a little audio now and then and never finish: one workstation's
    (or a thief's) dictations kept open. Each call's end is recorded as `held` with how long it
    lived; a call the server ended is begun again at once."""
    channels = [transcriber(make_channel(args)) for _ in range(max(1, args.channels))]
    pattern = audio or bytes(args.held_bytes)
    chunk_bytes = max(2, args.held_bytes - args.held_bytes % 2)
    most = int(args.held_audio_seconds * 32000) if args.held_audio_seconds > 0 else None
    sent_total = {"bytes": 0}

    def requests(call_stop):
        begin = transcription.TranscribeRequest()
        begin.begin.context.request_id = str(uuid.uuid4())
        begin.begin.context.priority = args.priority
        begin.begin.model_id = args.model
        begin.begin.options.language = "en"
        yield begin
        sent = 0
        while not call_stop.is_set() and (most is None or sent < most):
            chunk = transcription.TranscribeRequest()
            at = sent % len(pattern)
            data = (pattern[at:] + pattern)[:chunk_bytes]
            chunk.chunk.data = data
            chunk.chunk.first_sample = sent // 2
            sent += len(data)
            with record.lock:
                sent_total["bytes"] += len(data)
            yield chunk
            call_stop.wait(args.held_every)
        # Quiet from here on, never finishing, until the run ends.
        call_stop.wait()

    def one(n):
        transcribe = channels[n % len(channels)]
        while not stop.is_set():
            began = time.monotonic()
            call_stop = threading.Event()
            call = transcribe(requests(call_stop), metadata=metadata(),
                              timeout=args.seconds + 60)
            cancel = threading.Thread(target=lambda: (stop.wait(), call_stop.set(),
                                                      call.cancel()), daemon=True)
            cancel.start()
            try:
                for _ in call:
                    pass
                code, detail = "ENDED", "the server ended a held dictation"
            except grpc.RpcError as error:
                code, detail = code_of(error), detail_of(error)
            call_stop.set()
            if stop.is_set():
                return
            record.call("held", code, (time.monotonic() - began) * 1000, detail)
            stop.wait(0.5)

    for n in range(args.held):
        threads.append(threading.Thread(name=f"held {n}", target=one, args=(n,)))
        threads[-1].start()

    def say_sent():
        # How much audio went out: the held calls' pace, as the server took it.
        stop.wait()
        with record.lock:
            record.errors.setdefault("SENT", []).append(f"bytes: {sent_total['bytes']}")
    threads.append(threading.Thread(name="held sent", target=say_sent))
    threads[-1].start()


# Whole dictations sent all at once at a given moment and then left waiting for their decodes: a
# thief's queued work, in one place of its own.

def add_queued_options(parser):
    parser.add_argument("--queued", type=int, default=0,
                        help="whole dictations sent at once at --queued-at, each once, of "
                             "--queued-audio seconds of audio each, then waited for (in place of "
                             "the dictations and the listing)")
    parser.add_argument("--queued-at", type=float, default=0,
                        help="when to send them: the system's monotonic clock in seconds (as "
                             "Python's time.monotonic reads it in any process), at once if past")
    parser.add_argument("--queued-audio", default="10,30",
                        help="the shortest and longest audio of a queued dictation, seconds; "
                             "each call's lies between, spread evenly")
    parser.add_argument("--queued-priorities", default="2,3",
                        help="the Priorities the queued dictations take in turn (2 commit, "
                             "3 take)")


def queued_dictations(args, transcriber, second, transcription, metadata, record, stop, threads):
    """--queued whole dictations, all sent at --queued-at on --channels channels and each waited
    for until the run ends: recorded as `queued` with the status and the time from its send to its
    answer (UNANSWERED: still waiting when the run ended)."""
    channels = [transcriber(make_channel(args)) for _ in range(max(1, args.channels))]
    shortest, longest = (float(s) for s in args.queued_audio.split(","))
    priorities = [int(p) for p in args.queued_priorities.split(",")]
    # Whole seconds of audio in messages of a second each: a recorder's chunks would take the
    # thief longer to send than the moment before its token ends allows.
    step = (longest - shortest) / max(1, args.queued - 1)

    def requests(n):
        begin = transcription.TranscribeRequest()
        begin.begin.context.request_id = str(uuid.uuid4())
        begin.begin.context.priority = priorities[n % len(priorities)]
        begin.begin.model_id = args.model
        begin.begin.options.language = "en"
        yield begin
        for at in range(max(1, round(shortest + n * step))):
            chunk = transcription.TranscribeRequest()
            chunk.chunk.data = second
            chunk.chunk.first_sample = at * len(second) // 2
            yield chunk
        finish = transcription.TranscribeRequest()
        finish.finish.SetInParent()
        yield finish

    def one(n):
        if stop.wait(max(0.0, args.queued_at - time.monotonic())):
            return
        began = time.monotonic()
        call = channels[n % len(channels)](requests(n), metadata=metadata(),
                                           timeout=args.seconds + 60)
        cancel = threading.Thread(target=lambda: (stop.wait(), call.cancel()), daemon=True)
        cancel.start()
        try:
            results = sum(event.HasField("result") for event in call)
            code, detail = ("OK", "") if results else ("NO_RESULT", "no result")
        except grpc.RpcError as error:
            code, detail = code_of(error), detail_of(error)
            if stop.is_set() and error.code() == grpc.StatusCode.CANCELLED:
                code = "UNANSWERED"
        record.call("queued", code, (time.monotonic() - began) * 1000, detail)

    for n in range(args.queued):
        threads.append(threading.Thread(name=f"queued {n}", target=one, args=(n,)))
        threads[-1].start()


def probe_watches(args):
    """A newcomer's token-free Watch, again and again: every --probe-watch-every seconds a new
    channel (so a new connection) asks one Health Watch without a token; the time to its first
    answer is recorded as `probe`, a Watch not answered within 10 s as DEADLINE_EXCEEDED."""
    record = Record()
    print("ready", flush=True)
    if not args.no_wait and sys.stdin.readline().strip() != "go":
        return
    record.began = time.monotonic()
    until = record.began + args.seconds
    at = record.began
    while time.monotonic() < until:
        channel = make_channel(args)
        began = time.monotonic()
        call = channel.unary_stream(HEALTH_WATCH)(b"", timeout=10)
        try:
            next(iter(call))
            record.call("probe", "OK", (time.monotonic() - began) * 1000)
        except StopIteration:
            record.call("probe", "ENDED", (time.monotonic() - began) * 1000, "no answer")
        except grpc.RpcError as error:
            record.call("probe", code_of(error), (time.monotonic() - began) * 1000,
                        detail_of(error))
        call.cancel()
        channel.close()
        at += args.probe_watch_every
        time.sleep(max(0.0, at - time.monotonic()))
    with record.lock:
        print(json.dumps({"name": args.name, "calls": record.calls, "watch_ends": [],
                          "drops": 0, "errors": record.errors}), flush=True)
    os._exit(0)


def desktop_only(args, channel, token, sign_in_on, pb, record, stop):
    """--sign-in-every or --preview-burst-every alone (bench/fleet/desktop_calls.py) for
    --seconds, then the JSON line; the enrolment's channel is closed where each sign-in makes its
    own."""
    if args.sign_in_every > 0:
        channel.close()
        work = threading.Thread(target=desktop_calls.signing_in_afresh,
                                args=(args, make_channel, sign_in_on, pb, record, stop))
    else:
        desktop_calls.watched_for_drops(channel, record)
        work = threading.Thread(target=desktop_calls.preview_bursts,
                                args=(args, channel, token, pb, record, stop))
    work.start()
    stop.wait(args.seconds)
    stop.set()
    work.join(timeout=15 + 2 * desktop_calls.DEADLINE_S)
    if work.is_alive():
        record.call("stuck", "STUCK", 0, work.name)
    with record.lock:
        print(json.dumps({"name": args.name, "calls": record.calls, "watch_ends": [],
                          "drops": record.drops, "errors": record.errors}), flush=True)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--target", required=True, help="gRPC target, e.g. ipv4:127.0.0.1:5000")
    parser.add_argument("--ca", default="", help="the authority to trust; none: plain HTTP/2")
    parser.add_argument("--code", default="", help="enrolment code (practice server)")
    parser.add_argument("--token", default="", help="the token to send (sidecar)")
    parser.add_argument("--seconds", type=float, default=35)
    parser.add_argument("--list-every", type=float, default=2.0)
    parser.add_argument("--dictate-every", type=float, default=10.0)
    parser.add_argument("--audio", default="", help="16 kHz 16-bit mono PCM; none: no dictations")
    parser.add_argument("--model", default="tiny-test")
    parser.add_argument("--priority", type=int, default=3,
                        help="the dictations' Priority: 1 interactive, 2 commit, 3 take, 4 batch")
    parser.add_argument("--loops", type=int, default=0,
                        help="dictation loops at once, each sending again as soon as one ends, "
                             "in place of a dictation every --dictate-every seconds")
    parser.add_argument("--channels", type=int, default=1,
                        help="the channels the loops are spread over")
    parser.add_argument("--no-watch", action="store_true")
    parser.add_argument("--idle-first", type=float, default=0,
                        help="after one ListModels, say nothing for this long before the rest")
    parser.add_argument("--no-wait", action="store_true", help="start at once, without 'go'")
    parser.add_argument("--first-call", action="store_true",
                        help="one ListModels with its token before 'ready', as a workstation "
                        "makes once it has signed in")
    parser.add_argument("--renew-every", type=float, default=0,
                        help="seconds between signing in again for a new token (none: never)")
    parser.add_argument("--restart-every", type=float, default=0,
                        help="seconds between starting afresh, as a workstation restarting does: "
                        "a new channel, a sign-in on it (a practice server) and a first "
                        "ListModels (none: never)")
    parser.add_argument("--watches", type=int, default=1,
                        help="the Watches held on its channel at once")
    parser.add_argument("--early-watch", action="store_true",
                        help="each restart opens a Watch without a token right after its "
                        "Authenticate and keeps the new channel until the next restart")
    parser.add_argument("--fresh-sources", default="",
                        help="addresses to sign in from, each once, in turn (a comma list)")
    parser.add_argument("--fresh-every", type=float, default=5.0,
                        help="seconds between sign-ins from --fresh-sources")
    parser.add_argument("--sign-in-deadline", type=float, default=20,
                        help="the deadline in seconds of a sign-in on a new channel (a restart's "
                        "or a fresh one's)")
    parser.add_argument("--refused-upload-every", type=float, default=0,
                        help="seconds between uploads the server refuses (none: never)")
    parser.add_argument("--print-token", action="store_true",
                        help="say 'token T' with its access token before 'ready'")
    parser.add_argument("--enrol-within", type=float, default=120,
                        help="seconds to keep trying to enrol")
    parser.add_argument("--audio-seconds", type=int, default=1,
                        help="the dictations' audio: --audio sent this many times over")
    parser.add_argument("--dictation-timeout", type=float, default=30,
                        help="each dictation's deadline, seconds, on a machine at its own pace")
    parser.add_argument("--pace", type=float, default=1.0,
                        help="how many times slower than its own pace the machine runs now "
                        "(fleet.py measures it): the dictations' deadlines are stretched by it")
    add_held_options(parser)
    add_queued_options(parser)
    desktop_calls.add_options(parser)
    args = parser.parse_args()
    pb = protos.load()
    catalog, transcription = pb["catalog"], pb["transcription"]
    if args.probe_watch_every > 0:
        probe_watches(args)
        return

    channel = make_channel(args)
    record = Record()
    states = []

    def on_state(state):
        if states and states[-1] == grpc.ChannelConnectivity.READY and \
                state != grpc.ChannelConnectivity.READY:
            with record.lock:
                record.drops += 1
        states.append(state)

    try:
        token, sign_in_on = (args.token, None) if args.token else enrol(channel, args, pb)
    except grpc.RpcError as error:
        print(f"not enrolled: {code_of(error)} {detail_of(error)}", flush=True)
        return
    sign_in = (lambda: sign_in_on(channel)) if sign_in_on else None
    # The token the calls carry, renewed as a workstation renews it.
    auth = {"token": token}

    def metadata():
        return (("authorization", f"Bearer {auth['token']}"),)
    list_models = channel.unary_unary(
        LIST_MODELS, request_serializer=catalog.ListModelsRequest.SerializeToString,
        response_deserializer=catalog.ListModelsResponse.FromString)
    if args.first_call:
        list_models(catalog.ListModelsRequest(), metadata=metadata(), timeout=20)
    desktop = args.sign_in_every > 0 or args.preview_burst_every > 0
    if not desktop:
        # desktop_calls watches its own channels.
        channel.subscribe(on_state, try_to_connect=True)
    if args.print_token:
        print(f"token {token}", flush=True)
    print("ready", flush=True)
    if not args.no_wait and sys.stdin.readline().strip() != "go":
        return
    record.began = time.monotonic()
    stop = threading.Event()
    if desktop:
        desktop_only(args, channel, token, sign_in_on, pb, record, stop)

    def transcriber(on):
        return on.stream_stream(
            TRANSCRIBE, request_serializer=transcription.TranscribeRequest.SerializeToString,
            response_deserializer=transcription.TranscribeEvent.FromString)
    transcribers = [transcriber(channel)] + \
        [transcriber(make_channel(args)) for _ in range(1, args.channels)]
    audio = (open(args.audio, "rb").read() if args.audio else b"") * args.audio_seconds

    def one_listing(kind="list"):
        began = time.monotonic()
        try:
            list_models(catalog.ListModelsRequest(), metadata=metadata(), timeout=10)
            record.call(kind, "OK", (time.monotonic() - began) * 1000)
        except grpc.RpcError as error:
            record.call(kind, code_of(error), (time.monotonic() - began) * 1000,
                        detail_of(error))

    def requests():
        begin = transcription.TranscribeRequest()
        begin.begin.context.request_id = str(uuid.uuid4())
        begin.begin.context.priority = args.priority
        begin.begin.model_id = args.model
        begin.begin.options.language = "en"
        yield begin
        for at in range(0, len(audio), CHUNK_BYTES):
            chunk = transcription.TranscribeRequest()
            chunk.chunk.data = audio[at:at + CHUNK_BYTES]
            chunk.chunk.first_sample = at // 2
            yield chunk
        finish = transcription.TranscribeRequest()
        finish.finish.SetInParent()
        yield finish

    def one_dictation(transcribe=transcribers[0]):
        began = time.monotonic()
        try:
            results = 0
            for event in transcribe(requests(), metadata=metadata(),
                                    timeout=args.dictation_timeout * args.pace):
                results += event.HasField("result")
            if results == 0:
                record.call("dictation", "NO_RESULT", (time.monotonic() - began) * 1000)
            else:
                record.call("dictation", "OK", (time.monotonic() - began) * 1000)
        except grpc.RpcError as error:
            record.call("dictation", code_of(error), (time.monotonic() - began) * 1000,
                        detail_of(error))

    def dictations():
        # About every `dictate-every` seconds: a doctor does not dictate on a clock.
        at = time.monotonic() + random.uniform(0, args.dictate_every)
        while not stop.wait(max(0.0, at - time.monotonic())):
            one_dictation()
            at += random.uniform(0.8, 1.2) * args.dictate_every

    threads = []
    watchers = []
    if not args.no_watch:
        for _ in range(args.watches):
            watchers.append(threading.Thread(target=watch_loop,
                                             args=(channel, metadata, record, stop), daemon=True))
            watchers[-1].start()
    if args.idle_first > 0:
        one_listing("before idle")
        if not stop.wait(args.idle_first):
            one_listing("after idle")
    if args.held == 0 and args.queued == 0:
        threads.append(threading.Thread(name="listing", target=paced,
                                        args=(args.list_every, stop, one_listing)))
        threads[-1].start()

    def renew():
        began = time.monotonic()
        try:
            auth["token"] = sign_in()
            record.call("renew", "OK", (time.monotonic() - began) * 1000)
        except grpc.RpcError as error:
            record.call("renew", code_of(error), (time.monotonic() - began) * 1000,
                        detail_of(error))

    kept = {"channel": None, "stop": None}

    def first_list(on, with_token):
        """A new channel's first ListModels with its token, as a workstation makes it."""
        on.unary_unary(
            LIST_MODELS, request_serializer=catalog.ListModelsRequest.SerializeToString,
            response_deserializer=catalog.ListModelsResponse.FromString)(
                catalog.ListModelsRequest(),
                metadata=(("authorization", f"Bearer {with_token}"),), timeout=10)

    def early_watch(on):
        """A Watch without a token on `on`, kept until the next restart; its end before then is
        a Watch end of this workstation."""
        ended = threading.Event()
        call = on.unary_stream(HEALTH_WATCH)(b"")

        def hold():
            try:
                for _ in call:
                    pass
                if not ended.is_set():
                    record.watch_ended("OK", "the server ended the early watch")
            except grpc.RpcError as error:
                if not ended.is_set():
                    record.watch_ended(code_of(error), "early watch: " + detail_of(error))
        threading.Thread(target=hold, daemon=True).start()
        return lambda: (ended.set(), call.cancel())

    def restart():
        if args.early_watch and kept["channel"] is not None:
            kept["stop"]()
            kept["channel"].close()
            kept["channel"] = None
        began = time.monotonic()
        fresh = make_channel(args)
        try:
            fresh_token = sign_in_on(fresh) if sign_in_on else args.token
            if args.early_watch:
                kept["stop"], kept["channel"] = early_watch(fresh), fresh
            first_list(fresh, fresh_token)
            record.call("restart", "OK", (time.monotonic() - began) * 1000)
        except grpc.RpcError as error:
            record.call("restart", code_of(error), (time.monotonic() - began) * 1000,
                        detail_of(error))
        finally:
            if kept["channel"] is not fresh:
                fresh.close()

    def first_message_of(call):
        """Waits for `call`'s first message in a thread of its own; what it gives back tells its
        outcome and time once asked (the call cancelled then)."""
        began, outcome = time.monotonic(), {}

        def first():
            try:
                next(iter(call))
                outcome["code"] = "OK"
            except grpc.RpcError as error:
                outcome["code"], outcome["detail"] = code_of(error), detail_of(error)
            except StopIteration:
                outcome["code"], outcome["detail"] = "OK", "ended without a message"
            outcome["ms"] = (time.monotonic() - began) * 1000
        waiter = threading.Thread(target=first, daemon=True)
        waiter.start()

        def told():
            waiter.join(10 * args.pace)
            call.cancel()
            waiter.join()
            return (outcome.get("code", "DEADLINE_EXCEEDED"), outcome.get("ms", 0.0),
                    outcome.get("detail", ""))
        return told

    fresh_sources = [a for a in args.fresh_sources.split(",") if a]

    def fresh_sign_in():
        """A sign-in and a first ListModels on a new channel from the next fresh address (its
        connection binds to the address the preloaded library reads at each connect)."""
        if not fresh_sources:
            return
        os.environ["VELMARIN_SOURCE_ADDRESS"] = fresh_sources.pop(0)
        began = time.monotonic()
        fresh = make_channel(args)
        try:
            fresh_token = sign_in_on(fresh)
            # With --early-watch, as the desktop client does: its Watch asked without a token
            # right after the sign-in, before its first call with the token.
            watched = first_message_of(fresh.unary_stream(HEALTH_WATCH)(b"")) \
                if args.early_watch else None
            first_list(fresh, fresh_token)
            record.call("fresh", "OK", (time.monotonic() - began) * 1000)
            if watched:
                record.call("fresh_watch", *watched())
        except grpc.RpcError as error:
            record.call("fresh", code_of(error), (time.monotonic() - began) * 1000,
                        detail_of(error))
        finally:
            fresh.close()

    if fresh_sources and sign_in_on:
        threads.append(threading.Thread(name="fresh sign-ins", target=paced,
                                        args=(args.fresh_every, stop, fresh_sign_in)))
        threads[-1].start()

    def refused_upload():
        """Audio before its Begin: the server refuses the dictation at its first message, while
        the client is still sending the rest. Refused so, it counts as answered."""
        def chunks():
            for _ in range(4):
                chunk = transcription.TranscribeRequest()
                chunk.chunk.data = b"a" * 4_000_000
                yield chunk
        began = time.monotonic()
        try:
            for _ in transcribers[0](chunks(), metadata=metadata(), timeout=10):
                pass
            record.call("refused-upload", "NOT_REFUSED", (time.monotonic() - began) * 1000)
        except grpc.RpcError as error:
            code = "OK" if error.code() == grpc.StatusCode.INVALID_ARGUMENT else code_of(error)
            record.call("refused-upload", code, (time.monotonic() - began) * 1000,
                        detail_of(error))

    if args.refused_upload_every > 0:
        threads.append(threading.Thread(name="refused uploads", target=paced,
                                        args=(args.refused_upload_every, stop, refused_upload)))
        threads[-1].start()

    if args.restart_every > 0:
        threads.append(threading.Thread(name="restarting", target=paced,
                                        args=(args.restart_every, stop, restart)))
        threads[-1].start()
    if sign_in and args.renew_every > 0:
        threads.append(threading.Thread(name="renewing", target=paced,
                                        args=(args.renew_every, stop, renew)))
        threads[-1].start()
    def loop(transcribe):
        while not stop.is_set():
            one_dictation(transcribe)

    if args.held > 0:
        held_dictations(args, transcriber, audio, transcription, metadata, record, stop, threads)
    elif args.queued > 0:
        queued_dictations(args, transcriber, open(args.audio, "rb").read(), transcription,
                          metadata, record, stop, threads)
    elif audio and args.loops > 0:
        for n in range(args.loops):
            threads.append(threading.Thread(name=f"loop {n}", target=loop,
                                            args=(transcribers[n % len(transcribers)],)))
            threads[-1].start()
    elif audio:
        threads.append(threading.Thread(name="dictations", target=dictations))
        threads[-1].start()
    stop.wait(max(0.0, args.seconds - (time.monotonic() - record.began)))
    stop.set()
    # Every call has a deadline; a thread still busy well after the last of them is reported,
    # not waited for.
    for thread in threads:
        thread.join(timeout=15 + args.dictation_timeout * args.pace)
        if thread.is_alive():
            record.call("stuck", "STUCK", 0, thread.name)
    # A Watch whose call stays in its iteration once cancelled (stock grpcio does so at times
    # while its channel reconnects) is left behind and said, not waited for.
    for watching in watchers:
        watching.join(timeout=15)
        if watching.is_alive():
            record.watch_ended("WATCH_NOT_ENDED", "the Watch did not end once cancelled")
    with record.lock:
        print(json.dumps({"name": args.name, "calls": record.calls,
                          "watch_ends": record.watch_ends, "drops": record.drops,
                          "errors": record.errors}), flush=True)
    # Closing the channel, or grpcio's finalizers at the interpreter's exit, can wait on its
    # threads for ever once the workstation has said all it had to say: it ends here instead.
    os._exit(0)


if __name__ == "__main__":
    main()
