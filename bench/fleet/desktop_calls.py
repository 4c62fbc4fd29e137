"""What a workstation's desktop client calls, timed call by call, for a workstation of the fleet
(bench/fleet/workstation.py) sharing its NAT address with a stranger:

- signing in afresh every --sign-in-every seconds: a new channel, Authenticate, a Health Watch
  without a token asked at once and cancelled once answered, then ListModels with the new token
  (recorded as `authenticate`, `early_watch` and `list`); the channel is kept until the next
  sign-in, as the desktop client keeps it;
- on its one kept channel, every --preview-burst-every seconds: --previews Transcribe calls at
  PRIORITY_INTERACTIVE begun and cancelled together (a burst of previews the doctor talked past),
  then a Health Watch without a token cancelled once answered, then ListModels (`preview`,
  `watch`, `list`).

A preview is answered when it ends by its own cancel; a call the server ends or refuses is
recorded with its status. A channel that loses its connection while in use (a GOAWAY, a close)
is a drop.
"""

import threading
import time
import uuid

import grpc

HEALTH_WATCH = "/grpc.health.v1.Health/Watch"
LIST_MODELS = "/velmarin.v1.Catalog/ListModels"
TRANSCRIBE = "/velmarin.v1.Transcription/Transcribe"
# Each call's deadline: twice what the workstations are held to, so that a late answer is
# measured rather than cut off.
DEADLINE_S = 10.0
# How long a burst's previews run before they are cancelled: long enough that their streams
# have reached the server.
PREVIEW_RUNS_S = 0.2


def code_of(error):
    return error.code().name if isinstance(error, grpc.RpcError) else type(error).__name__


def detail_of(error):
    return error.details() if isinstance(error, grpc.RpcError) else str(error)


def watched_for_drops(channel, record):
    """Counts a drop, and when it came (as CLOSED, seconds since go), when `channel` leaves READY
    before the function given back is called (the channel then closed by its owner)."""
    state = {"last": None, "ours": True}

    def on_state(now):
        if state["ours"] and state["last"] == grpc.ChannelConnectivity.READY and \
                now != grpc.ChannelConnectivity.READY:
            with record.lock:
                record.drops += 1
                record.errors.setdefault("CLOSED", []).append(
                    f"at {time.monotonic() - record.began:.2f} s")
        state["last"] = now
    channel.subscribe(on_state, try_to_connect=False)

    def close():
        state["ours"] = False
        channel.close()
    return close


def first_answer(record, kind, call):
    """Waits for `call`'s first message (a Watch's first status), records it as `kind`, and
    cancels the call."""
    began = time.monotonic()
    try:
        next(iter(call))
        code, detail = "OK", ""
    except StopIteration:
        code, detail = "ENDED", "the server ended it without an answer"
    except grpc.RpcError as error:
        code, detail = code_of(error), detail_of(error)
    record.call(kind, code, (time.monotonic() - began) * 1000, detail)
    call.cancel()


def listing(record, channel, pb, token):
    catalog = pb["catalog"]
    began = time.monotonic()
    try:
        channel.unary_unary(
            LIST_MODELS, request_serializer=catalog.ListModelsRequest.SerializeToString,
            response_deserializer=catalog.ListModelsResponse.FromString)(
                catalog.ListModelsRequest(), metadata=(("authorization", f"Bearer {token}"),),
                timeout=DEADLINE_S)
        record.call("list", "OK", (time.monotonic() - began) * 1000)
    except grpc.RpcError as error:
        record.call("list", code_of(error), (time.monotonic() - began) * 1000, detail_of(error))


def signing_in_afresh(args, make_channel, sign_in_on, pb, record, stop):
    """A sign-in afresh every --sign-in-every seconds until `stop`."""
    kept = {"close": None}

    def once():
        if kept["close"]:
            kept["close"]()
        fresh = make_channel(args)
        kept["close"] = watched_for_drops(fresh, record)
        began = time.monotonic()
        try:
            token = sign_in_on(fresh)
            record.call("authenticate", "OK", (time.monotonic() - began) * 1000)
        except grpc.RpcError as error:
            record.call("authenticate", code_of(error), (time.monotonic() - began) * 1000,
                        detail_of(error))
            return
        # The desktop client watches at once, before its first call with the token: the Watch
        # and its cancel are the connection's, without a token, until ListModels comes.
        first_answer(record, "early_watch",
                     fresh.unary_stream(HEALTH_WATCH)(b"", timeout=DEADLINE_S))
        listing(record, fresh, pb, token)

    at = time.monotonic()
    while not stop.wait(max(0.0, at - time.monotonic())):
        once()
        at += args.sign_in_every
    if kept["close"]:
        kept["close"]()


def preview_bursts(args, channel, token, pb, record, stop):
    """A burst of cancelled previews, a Watch without a token and ListModels, every
    --preview-burst-every seconds on `channel` until `stop`."""
    transcription = pb["transcription"]
    transcribe = channel.stream_stream(
        TRANSCRIBE, request_serializer=transcription.TranscribeRequest.SerializeToString,
        response_deserializer=transcription.TranscribeEvent.FromString)
    metadata = (("authorization", f"Bearer {token}"),)

    def requests(cancelled):
        begin = transcription.TranscribeRequest()
        begin.begin.context.request_id = str(uuid.uuid4())
        begin.begin.context.priority = 1  # PRIORITY_INTERACTIVE
        begin.begin.model_id = args.model
        begin.begin.options.language = "en"
        yield begin
        chunk = transcription.TranscribeRequest()
        chunk.chunk.data = bytes(3200)
        yield chunk
        cancelled.wait()

    def preview(call, cancelled, began):
        try:
            for _ in call:
                pass
            code, detail = "OK", ""
        except grpc.RpcError as error:
            ours = cancelled.is_set() and error.code() == grpc.StatusCode.CANCELLED
            code, detail = ("OK", "") if ours else (code_of(error), detail_of(error))
        record.call("preview", code, (time.monotonic() - began) * 1000, detail)

    def once():
        began = time.monotonic()
        cancelled = threading.Event()
        calls = [transcribe(requests(cancelled), metadata=metadata, timeout=DEADLINE_S)
                 for _ in range(args.previews)]
        waiters = [threading.Thread(target=preview, args=(call, cancelled, began))
                   for call in calls]
        for waiter in waiters:
            waiter.start()
        # As long as ever, the run's end aside: previews cancelled at once are another pattern.
        time.sleep(PREVIEW_RUNS_S)
        cancelled.set()
        for call in calls:
            call.cancel()
        for waiter in waiters:
            waiter.join()
        first_answer(record, "watch", channel.unary_stream(HEALTH_WATCH)(b"", timeout=DEADLINE_S))
        listing(record, channel, pb, token)

    at = time.monotonic()
    while not stop.wait(max(0.0, at - time.monotonic())):
        once()
        at += args.preview_burst_every


def add_options(parser):
    parser.add_argument("--sign-in-every", type=float, default=0,
                        help="only this: sign in afresh every S seconds as the desktop client "
                             "does (a new channel, Authenticate, an early Watch, ListModels)")
    parser.add_argument("--preview-burst-every", type=float, default=0,
                        help="only this: every S seconds on the kept channel, --previews "
                             "previews begun and cancelled together, a Watch without a token, "
                             "ListModels")
    parser.add_argument("--previews", type=int, default=15)
