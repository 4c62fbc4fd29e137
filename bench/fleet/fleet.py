#!/usr/bin/python3
"""A practice's workstations against the built server, each a stock gRPC client in a process of
its own from an address of its own, in a network namespace whose only interface is the loopback,
with floods of raw HTTP/2 beside them if asked. See bench/README.md ("fleet.py").

    bench/fleet/fleet.py [--addresses separate,one64,one] [--workstations 50] [--busy]
        [--flood NAME]... [--seconds 35] [--server practice|sidecar] [--json FILE] [--check]
        [--first-call] [--token-bytes N] [--stolen-connections N] [--stolen-streams N] [--keep-logs DIR]
        [--rss-after S] [--flood-again N] [--again-seconds 20] [--smaps-after DIR]
        [--server-env NAME=VALUE]... [--probe-every S]
        [--restart-every S] [--early-watch] [--fresh-every S] [--fresh-nat-every S]
        [--server-nofile N] [--rss-peak-at-most MB] [--rss-after-at-most MB]
        [--rss-again-more-at-most MB] [--sign-in-deadline S] [--first-call-within S]

Each mode of --addresses (a comma list, run in turn) and each --flood (none, or no --flood: a run
without) is one run with a server of its own. It prints a table of the runs and, with --json,
writes every run's figures there; with --check it exits 1 when any workstation's call failed, its channel lost its
connection or its Watch ended, or the server's memory passed --rss-peak-at-most, --rss-after-at-most
or --rss-again-more-at-most, or, with --first-call-within S, when a restart or a fresh sign-in was
not answered within S seconds of its connect.
"""

import argparse
import json
import math
import os
import random
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
PYTHON = "/usr/bin/python3"
DB_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
SIDECAR_TOKEN = "fleet-sidecar-token"
# The server's own address on the namespace's loopback, and the workstations' /64.
SERVER6 = "fd00:0:0:ff::1"
FLEET64 = "fd00:0:0:1::"

FLOODS = {
    "half-sent-near": "20 connections from the workstations' /64 (their address; a sidecar: 64 "
                      "from 127.0.0.1), each one HEADERS for Session/Introduce without END_STREAM",
    "half-sent-far": "1,000 such streams from 20 other /64s, 2 connections of 25 streams each",
    "held-far": "1,040 half-sent streams from 20 other /64s, 2 connections of 26 each (past the "
                "listener's 1,024), each opened again as soon as the server resets it",
    "trickle-near": "256 half-sent streams from 4 addresses of the workstations' /64 (a sidecar: "
                    "127.0.0.1), 2 connections of 32 each, an empty DATA frame on each every 2 s",
    "finished-blocks": "128 connections from one address of another /64, each making one call and "
                       "then sending 60 KB header blocks on its finished stream, again and again, "
                       "made again when closed",
    "made-up-tokens": "1,000 /64s (--far-64s; a sidecar: 800 connections from 200 local addresses), a "
                      "connection each holding 4 half-sent streams, each stream with a made-up "
                      "bearer token of its own, opened again as soon as it is reset",
    "settled-many": "800 connections from 200 addresses, each calling Introduce about once a "
                    "second, settled for 12 s before the workstations start",
    "settled-local": "110 connections from 127.0.0.1 (a sidecar's machine), each calling "
                     "Introduce about once a second, settled for 12 s",
    "settled-behind": "a program behind the first workstation's own address (all of theirs with "
                      "--addresses one): 110 connections, each calling Introduce again every "
                      "0.05 s, settled for 12 s",
    "half-handshakes": "1,200 TCP connections from 10 addresses that send 15 bytes of a "
                       "ClientHello and no more, made again when closed; beside them a "
                       "workstation whose channel is idle for 30 s",
    "stolen-token": "the access token of one more workstation (victim, calling as the others) on "
                    "64 (--stolen-streams) half-sent ListModels streams, 2 connections of 32 from 2 other /64s (a "
                    "sidecar: 127.0.6.1-2), each opened again as soon as it is reset",
    "held-connections": "128 connections from 4 addresses of the workstations' /64 (a sidecar: "
                        "127.0.0.1), 32 each, each holding one Health Watch without a token, "
                        "watching again when it ends, made again when closed",
    "watches-near": "192 connections from 3 addresses of the workstations' /64 (a sidecar: "
                    "127.0.0.1), 64 each, each holding one Health Watch without a token (the "
                    "services' streams without a token), watching again when it ends, made again "
                    "when closed",
    "busy-connections": "the same 128 connections, each making a whole Health Check without a "
                        "token about every 2 s",
    "dictations-take": "one more workstation (flooder) running 64 dictation loops at "
                       "PRIORITY_TAKE on 4 channels, each dictation sent again as soon as it ends",
    "dictations-commit": "the same with 32 loops at PRIORITY_COMMIT",
    "stolen-blocks": "the access token of one more workstation (victim, calling as the others) on "
                     "32 connections from 2 other /64s (a sidecar: 127.0.6.1-2), each making "
                     "whole ListModels calls whose header blocks carry 7 KB more of fields, 16 at "
                     "a time, as fast as the server answers them",
    "ended-blocks": "64 addresses of another /64 (a sidecar: 64 local addresses), a connection "
                    "each holding a Health Watch without a token and sending 60 KB header blocks "
                    "on its stream, whose request has ended, again and again, made again when "
                    "closed",
    "frames-far": "64 addresses of another /64 (a sidecar: 64 local addresses), a connection "
                  "each sending empty frames of an unknown type as fast as the server takes "
                  "them, made again when closed",
    "settings-one": "one connection from another /64 (a sidecar: a local address) sending "
                    "SETTINGS of 2,730 settings (16 KiB) as fast as the server takes them, made "
                    "again when closed",
    "watch-far": "one connection from each of 1,000 /64s (--far-64s), holding a Health Watch "
                 "without a token, watching again when it ends, made again when closed",
    "resent-hellos": "one whole ClientHello made once and sent again on every connection, 4 at "
                     "once from each of 200 /64s, each connection reset once the server's first "
                     "flight comes, made again at once",
    "long-tokens": "5,000 made-up bearer tokens of 7,000 bytes (--token-bytes) on half-sent "
                   "streams, 500 /64s (a sidecar: 125 local addresses x 4) of 10 streams each, "
                   "each stream opened again with the pool's next token as soon as it is reset, "
                   "10 s before the workstations start",
}

# Floods of calls a workstation (or a thief with its token) keeps: stock grpcio clients, each a
# workstation process of its own (see held_extras).
FLOODS_HELD = {
    "previews-long": "one more workstation (flooder) running 2 dictation loops at "
                     "PRIORITY_INTERACTIVE, each a \"preview\" of 60 s of audio sent at once, "
                     "sent again as soon as it ends",
    "previews-long-four": "four more workstations (flooder0-3), each running the 2 loops of "
                          "previews-long",
    "held-stolen": "the access token of one more workstation (victim, calling as the others and "
                   "renewing with --renew-every) on 32 Transcribe calls of a stock client from "
                   "another /64 (thief), each sending 0.01 s of audio every 20 s and never "
                   "finishing, begun again if ended",
    "held-long": "--hoarders (2) more workstations (hoarder0, hoarder1, ...), each holding 32 "
                 "dictations of 600 s of audio sent at 10x real time (1 s every 0.1 s) and never "
                 "finished, begun again if ended",
    "young-watches": "256 connections from 4 other /64s, 64 each, each holding one "
                     "Health Watch without a token that it resets once 800 ms old and asks again "
                     "at once, 2 s before the workstations start; beside them a newcomer from "
                     "another /64 asking a token-free Watch on a new channel every 2 s "
                     "(--probe-every; probe)",
}
FLOODS.update(FLOODS_HELD)


def held_extras(args, mode, server, sources, target, audio, together):
    """The workstations of FLOODS_HELD beside the fleet that need no other's token."""
    extras = {}
    if "previews-long" in together:
        extras["flooder"] = Workstation(
            args.build, server, "flooder", own_source(mode, sources, 4), target, audio, args,
            ["--loops", "2", "--priority", "1", "--audio-seconds", "60",
             "--dictation-timeout", "120", "--no-watch"])
    if "previews-long-four" in together:
        for k in range(4):
            extras[f"flooder{k}"] = Workstation(
                args.build, server, f"flooder{k}", own_source(mode, sources, 16 + k), target,
                audio, args, ["--loops", "2", "--priority", "1", "--audio-seconds", "60",
                              "--dictation-timeout", "120", "--no-watch"])
    if "held-long" in together:
        for k in range(getattr(args, "hoarders", 2)):
            # Past the first two, addresses no other workstation beside the fleet takes.
            extras[f"hoarder{k}"] = Workstation(
                args.build, server, f"hoarder{k}", own_source(mode, sources, k if k < 2 else 6 + k),
                target, audio,
                args,
                ["--held", "32", "--channels", "4", "--held-bytes", "32000",
                 "--held-every", "0.1", "--held-audio-seconds", "600", "--no-watch"])
    if "young-watches" in together:
        source = "fd00:0:0:105::1" if server.kind == "practice" else "127.0.6.9"
        extras["newcomer"] = Workstation(args.build, server, "newcomer", source, target, audio,
                                         args, ["--probe-watch-every", str(args.probe_every)])
    return extras


def thief_extras(args, server, target, audio, together, victim):
    """The thief of held-stolen, made once the victim has said its token."""
    if "held-stolen" not in together or victim is None:
        return {}
    source = "fd00:0:0:100::1" if server.kind == "practice" else "127.0.6.1"
    return {"thief": Workstation(args.build, server, "thief", source, target, audio, args,
                                 ["--token", victim.token, "--held", "32", "--channels", "2",
                                  "--held-bytes", "320", "--held-every", "20", "--no-watch"])}


def held_figures(run, extra_outcomes, token_ends_s):
    """What the rows of FLOODS_HELD are read by: the victim's refusals and how soon each run of
    them ended, before and after the stolen token's end; the newcomer's probes over 2 s; the
    held calls the server ended."""
    victim = extra_outcomes.get("victim")
    if victim:
        calls = sorted((c for c in victim["calls"] if c[0] in ("list", "dictation")),
                       key=lambda c: c[3])
        # [kind, status, ms, seconds since go when it ended]: it began ms before that. A wait
        # runs from the end of the first refusal of a run of them to the end of the next answer.
        waits, first_refused = [], None
        for call in calls:
            if call[1] != "OK":
                first_refused = call[3] if first_refused is None else first_refused
            elif first_refused is not None:
                waits.append(round(call[3] - first_refused, 2))
                first_refused = None
        figures = {"calls": len(calls), "waits_after_refusal_s": waits,
                   "longest_wait_s": max(waits) if waits else 0,
                   "never_answered_again": first_refused is not None}
        if token_ends_s is not None:
            figures["stolen_token_ends_s"] = round(token_ends_s, 1)
            for name, kept in (("while", lambda t: t < token_ends_s),
                               ("after", lambda t: t >= token_ends_s)):
                part = [c for c in calls if kept(c[3] - c[2] / 1000)]
                figures[f"{name}_stolen_token"] = {
                    "calls": len(part), "refused": sum(c[1] != "OK" for c in part)}
        run["victim_held"] = figures
    newcomer = extra_outcomes.get("newcomer")
    if newcomer:
        probes = [c for c in newcomer["calls"] if c[0] == "probe"]
        ok = [c[2] for c in probes if c[1] == "OK"]
        run["newcomer_probes"] = {
            "probes": len(probes), "answered": len(ok),
            "over_2s": sum(1 for c in probes if c[1] != "OK" or c[2] > 2000),
            "p50_ms": percentile(ok, 0.5), "max_ms": max(ok) if ok else None,
            # Each probe not answered within 2 s: [status, ms, seconds since go when it began].
            "late": [[c[1], c[2], round(c[3] - c[2] / 1000, 1)] for c in probes
                     if c[1] != "OK" or c[2] > 2000]}
    for name in ("thief", *sorted(name for name in extra_outcomes if name.startswith("hoarder"))):
        if name in extra_outcomes:
            held = [c for c in extra_outcomes[name]["calls"] if c[0] == "held"]
            ended = {}
            for c in held:
                ended[c[1]] = ended.get(c[1], 0) + 1
            run[f"{name}_ended"] = {"ended": ended,
                                    "sent": extra_outcomes[name]["errors"].get("SENT")}


def slowest_dictations(outcomes, most=5, kind="dictation"):
    """The fleet's slowest dictations (or calls of `kind`) as [ms, seconds since go when each
    began]: whether a p99 is one moment of the run (a server's first decodes) or spread over
    it."""
    calls = [c for outcome in outcomes for c in outcome["calls"] if c[0] == kind]
    return sorted(([c[2], round(c[3] - c[2] / 1000, 1)] for c in calls), reverse=True)[:most]


# Who a client is, against where it is: strangers beside the workstations' /64, a thief with a
# workstation's token spread over many /64s, hellos from addresses a token vouched for, faults
# behind workstations' addresses, and handshakes and openings past the listener's bounds.
FLOODS.update({
    "watch-neighbours": "2 addresses of the workstations' /64, a connection each holding one "
                        "Health Watch without a token (with watch-far: the practice's "
                        "neighbours beside 1,000 /64s)",
    "stolen-watches": "the access token of one more workstation (victim, holding 4 Watches on "
                      "its channel) on 12 connections from 12 other /64s, 5 whole Watches each, "
                      "each watched again as soon as it ends",
    "stolen-spread": "the same token on 4 connections from each of 50 other /64s, 32 half-sent "
                     "ListModels streams each, each opened again as soon as it is reset",
    "known-hellos": "resent-hellos from 200 /64s, each of which first made one whole Health "
                    "Check with the victim's token",
    "faults-behind": "4 connections from each of the first 4 workstations' addresses sending "
                     "empty frames of an unknown type until closed for it, made again when closed "
                     "(a stranger behind their NAT); restarts counted apart for those 4",
    "held-hellos": "600 /64s x 4 connections, each sending one whole ClientHello and nothing "
                   "more, made again when dropped (2,400 half-done handshakes)",
    "fresh-rate": "2,000 addresses of 8 /64s, each making connections with a whole ClientHello "
                  "and resetting each once the server's first flight comes, made again at once "
                  "(openings past the listener's rate)",
    "nat-hellos": "behind each of 12 NAT addresses (each its own /64, the first 12 that "
                  "--fresh-every's sign-ins from new /64s come from), 8 connections re-sending "
                  "a whole ClientHello, each reset once the server's first flight comes or "
                  "closed, and made again at once",
    "nat-hellos-12": "the same with 12 connections behind each address",
    "nat-hellos-24": "the same with 24 connections behind each address",
    "nat-hellos-100": "the same with 100 connections behind each address (1,200 in all)",
    "refused-uploads": "one more workstation (uploader) that sends a dictation refused at its "
                       "first message (4 x 4 MB of audio before its Begin) every second beside "
                       "its own ListModels every 0.25 s, Watch and dictations, on its one channel",
})
# Reports queued for a partner that is away, and handed over when it comes back: two workstations
# paired through the relay in a process of their own (bench/fleet/reports.py).
FLOODS_REPORTS = {
    "reports-away": "one more workstation (reporter) sending sealed reports of 1 to 4 MB in a "
                    "loop to its partner, enrolled and paired but away, so that the server "
                    "queues them (past the queue's bound refused); halfway through "
                    "(--reports-attach-at, or once refused --reports-attach-refusals times) "
                    "it stops and the partner comes back on a new "
                    "channel, signs in and attaches, answering each envelope; the server's "
                    "RSS is read while the queue is handed over, and the fleet's sign-ins "
                    "(--restart-every, --fresh-every) are timed while it is",
    "take-200": "the same reporter leaving 200 MiB takes of audio for its partner, one after "
                "another until the run ends or the room refuses one (on --flood-cpus)",
    "reports-loop": "the same reporter, which once refused sends its 4,000 KiB report again at "
                    "once with a new id on 4 threads until the run ends, as a client with a bug "
                    "would (on --flood-cpus); its partner attaches only then",
    "reports-loop-channels": "the same loop with each of its 4 threads on a channel of its own: "
                             "4 connections of one workstation",
}
FLOODS.update(FLOODS_REPORTS)
# The reporter's address and its partner's: of the workstations' /64, used by nobody else.
REPORT_SOURCES = [f"{FLEET64}d00", f"{FLEET64}d01"]
# The refusals of a queue for a workstation that is away, by the server's own sentences.
REPORT_REFUSALS = (
    "this workstation already has its share of the reports this server keeps for that "
    "workstation while it is away; it can send more once that workstation has fetched what it "
    "was sent",
    "this server is already keeping as many reports for that workstation as it will until it "
    "comes back",
    "this workstation already has its share of the reports this server keeps for workstations "
    "that are away; it can send more once its partners have fetched what it sent",
    "this server is already keeping as many reports as it will for workstations that are away",
)
# A refusal for one recipient's queue names it: "that workstation (<id>)".
NAMED_RECIPIENT = re.compile(r"that workstation \([^)]*\)")


def reports_extras(args, mode, server, sources, target, together):
    """The reporter and its partner, for reports-away."""
    kinds = [name for name in together if name in FLOODS_REPORTS]
    if not kinds:
        return {}
    return {"reporter": Reporter(args.build, server, mode, sources, target, args, kinds[0])}


def reports_figures(run, outcomes, extra_outcomes):
    """The fleet's sign-ins (restarts and fresh sign-ins) in every run, so that a run without a
    flood gives the figures to hold reports-away's against; and what reports-away is read by:
    the reporter's figures, and those sign-ins while the queue filled, while it was handed over,
    and after."""
    sign_ins = [c for o in [*outcomes, extra_outcomes.get("fresh_near", {}),
                            extra_outcomes.get("fresh_far", {})]
                for c in o.get("calls", []) if c[0] in ("restart", "fresh")]

    def within(start, end):
        # A sign-in counts where it ran: it began before the part ended and ended after it
        # began.
        part = [c for c in sign_ins if c[3] - c[2] / 1000 < end and c[3] > start]
        ok = [c[2] for c in part if c[1] == "OK"]
        return {"calls": len(part), "failed": len(part) - len(ok),
                "p50_ms": percentile(ok, 0.5), "p99_ms": percentile(ok, 0.99)}
    if sign_ins:
        run["sign_ins"] = within(0, float("inf"))
    reporter = extra_outcomes.get("reporter")
    if reporter and "takes" in reporter:
        run["takes"] = reporter["takes"]
    if not reporter or "reports" not in reporter:
        return
    figures = dict(reporter.get("reports", {}))
    began, ended = figures.get("attach_began_s"), figures.get("attach_ended_s")
    if began is not None and ended is not None and sign_ins:
        for name, (start, end) in (("queuing", (0, began)), ("attach", (began, ended)),
                                   ("after", (ended, float("inf")))):
            figures[f"sign_ins_{name}"] = within(start, end)
    run["reports"] = figures


# The most the server's RSS may grow while a queue is handed over: the handover holds one page
# (at most 1 MiB, or one larger envelope; 8 MiB when this was measured) and the envelope under
# way (at most 4 MiB) in its message, its serialized event and the TLS and HTTP/2 buffers, about
# 24 MiB (measured: 24 to 29 MB over 150 MiB queued), twice that for the allocator's spread on a
# loaded machine. A queue read whole, or
# pages kept once handed over, grows it by what was queued: 192 MiB that one sender fills alone,
# 72 MiB under the tests' bound of 96 MiB.
REPORTS_ATTACH_GROWTH_MB = 48


def reports_faults(run):
    """Why a run of reports-away fails --check: nothing queued, no refusal past the bound or one
    that is not the bound's, another failure of the reporter, an envelope stored but not handed
    over (or handed over twice), or the server's memory growing past the above during the
    attach."""
    figures = run.get("reports")
    if figures is None:
        return []
    faults = []
    if not figures.get("stored"):
        faults.append("nothing was queued")
    if not figures.get("refused"):
        faults.append("the queue never refused")
    strange = [s for s in figures.get("sentences", {})
               if NAMED_RECIPIENT.sub("that workstation", s) not in REPORT_REFUSALS]
    if strange:
        faults.append(f"refused with another sentence: {strange[:2]}")
    if figures.get("other"):
        faults.append(f"reports failed otherwise: {figures['other']}")
    if figures.get("received") != figures.get("stored"):
        faults.append(f"the partner received {figures.get('received')} of "
                      f"{figures.get('stored')} stored")
    if figures.get("received_again") or figures.get("received_unknown"):
        faults.append("the partner received an envelope twice, or one never stored")
    before, peak = figures.get("rss_before_attach_mb"), figures.get("rss_peak_attach_mb")
    if before is None or peak is None:
        faults.append("the attach was never seen")
    elif peak - before > REPORTS_ATTACH_GROWTH_MB:
        faults.append(f"the server grew {peak - before:.0f} MB during the attach")
    return faults


# What strangers' requests make the server hold.
FLOODS.update({
    "large-requests": "1,400 connections from 700 other /64s (--far-64s up to 700; a sidecar: 350 "
                      "local addresses), 2 each, each making token-free Introduce calls that "
                      "carry a 60 KB message, sent within the server's windows, each made again "
                      "as soon as the last ends, made again when closed",
})


def request_floods(name, server, far_64s):
    """The flood processes of the floods above (None for another), and their settling time."""
    if name != "large-requests":
        return None
    sources = [f"127.0.11.{a + 1}" for a in range(175)] + \
        [f"127.0.12.{a + 1}" for a in range(175)] if server.kind == "sidecar" else \
        [f"fd00:0:1:{i:x}::1" for i in range(min(700, far_64s))]
    per_source = 4 if server.kind == "sidecar" else 2
    return [FloodProcess("large-calls", server.port, server.tls(), sources[part::4],
                         per_source=per_source) for part in range(4)], 0


# Addresses no flood uses: new ones of the workstations' /64 and new /64s, one sign-in each.
FRESH_NEAR = [f"{FLEET64}c{i:03x}" for i in range(64)]
FRESH_FAR = [f"fd00:0:2:{i:x}::1" for i in range(64)]
THIEF_64S = [f"fd00:0:4:{i:x}::1" for i in range(50)]
RATE_SOURCES = [f"fd00:0:3:{k:x}::{a + 1:x}" for k in range(8) for a in range(250)]
# Floods that need the token of a workstation beside the fleet (the victim).
NEEDS_VICTIM = ("stolen-token", "stolen-blocks", "stolen-watches", "stolen-spread", "held-stolen",
                "known-hellos")


# A thief's whole dictations queued for decode with a workstation's token just before it ends,
# beside the workstation renewing and dictating on: stock grpcio clients, as FLOODS_HELD's.
FLOODS_QUEUED = {
    "queued-stolen": "the access token of one more workstation (victim, dictating about every 2 s "
                     "and renewing with --renew-every; tokens shortened with --server-env "
                     "VELMARIN_TEST_ACCESS_TOKEN_SECONDS=S) on a stock client from another /64 "
                     "(thief) that sends 32 whole dictations of 10 to 30 s of audio, by turns at "
                     "PRIORITY_COMMIT and PRIORITY_TAKE, on 2 channels 4 s before that token "
                     "ends (S + 30 s after it was issued), and waits for them; the victim's "
                     "dictations before and after the token's end are told apart",
}
FLOODS.update(FLOODS_QUEUED)
NEEDS_VICTIM += tuple(FLOODS_QUEUED)
# How long before the stolen token's end the thief sends: its calls must begin while it stands.
QUEUED_BEFORE_END_S = 4.0
# The server takes a token for 30 s past the whole second its claims end at (its leeway for clocks
# that differ), so a token of S seconds ends S + 30 to S + 31 s after it was issued.
TOKEN_LEEWAY_S = 30


def stolen_token_ends_s(args, victim, went):
    """When the victim's first token has surely ended, in seconds since go: it was issued before
    the victim said it was ready."""
    lifetime = token_lifetime(args)
    if victim is None or lifetime is None:
        return None
    return lifetime + TOKEN_LEEWAY_S + 1 - (went - victim.ready_at)


def queued_victim_args(together):
    """The victim of queued-stolen dictates often, so its dictations after the token's end can be
    read against those before."""
    return ["--dictate-every", "2"] if "queued-stolen" in together else []


def queued_thief(args, server, target, audio, together, victim):
    """The thief of queued-stolen, made once the victim has said its token."""
    if "queued-stolen" not in together or victim is None:
        return {}
    lifetime = token_lifetime(args)
    if lifetime is None:
        raise SystemExit("queued-stolen needs tokens that end within the run: --server-env "
                         "VELMARIN_TEST_ACCESS_TOKEN_SECONDS=S")
    source = "fd00:0:0:10a::1" if server.kind == "practice" else "127.0.6.10"
    return {"thief_queued": Workstation(
        args.build, server, "thief_queued", source, target, audio, args,
        ["--token", victim.token, "--queued", "32", "--channels", "2", "--no-watch",
         "--queued-at",
         f"{victim.ready_at + lifetime + TOKEN_LEEWAY_S - QUEUED_BEFORE_END_S:.3f}"])}


def queued_figures(run, extra_outcomes, token_ends_s):
    """What queued-stolen is read by: the victim's dictations that ended before the stolen token's
    end, those begun after it (the first of them apart: the one the thief's queued work would
    hold up) and those across it; the thief's dictations by how they ended."""
    thief = extra_outcomes.get("thief_queued")
    victim = extra_outcomes.get("victim")
    if thief is None or victim is None or token_ends_s is None:
        return

    def figures(calls):
        ok = [c[2] for c in calls if c[1] == "OK"]
        return {"calls": len(calls), "failed": sum(c[1] != "OK" for c in calls),
                "p50_ms": percentile(ok, 0.5), "p99_ms": percentile(ok, 0.99),
                "max_ms": max(ok) if ok else None}

    dictations = sorted((c for c in victim["calls"] if c[0] == "dictation"),
                        key=lambda c: c[3] - c[2] / 1000)
    before = [c for c in dictations if c[3] < token_ends_s]
    after = [c for c in dictations if c[3] - c[2] / 1000 >= token_ends_s]
    across = [c for c in dictations if c not in before and c not in after]
    figures_before = figures(before)
    run["victim_queued"] = {
        "stolen_token_ends_s": round(token_ends_s, 1), "before": figures_before,
        "across_ms": [c[2] for c in across], "after": figures(after),
        # [status, ms, seconds since go when it began]
        "next_after": [after[0][1], after[0][2], round(after[0][3] - after[0][2] / 1000, 1)]
        if after else None,
        "next_over_p50_before": round(after[0][2] / figures_before["p50_ms"], 2)
        if after and figures_before["p50_ms"] else None}
    queued = [c for c in thief["calls"] if c[0] == "queued"]
    ended = {}
    for c in queued:
        ended[c[1]] = ended.get(c[1], 0) + 1
    answered = [c[2] for c in queued if c[1] == "OK"]
    run["thief_queued_ended"] = {"ended": ended, "answered_p50_ms": percentile(answered, 0.5),
                                 "answered_max_ms": max(answered) if answered else None}


def identity_floods(name, mode, server, token):
    """The flood processes of the floods above (None for another), and their settling time."""
    port, tls = server.port, server.tls()
    if name == "watch-neighbours":
        return [FloodProcess("watch", port, tls, near_four(server)[:2])], 0
    if name == "stolen-watches":
        return [FloodProcess("watch", port, tls, THIEF_64S[:12], streams=5,
                             extra=["--token", token])], 0
    if name == "stolen-spread":
        return [FloodProcess("half-sent", port, tls, THIEF_64S[part::2], per_source=4,
                             streams=32,
                             extra=["--renew", "--token", token,
                                    "--path", "/velmarin.v1.Catalog/ListModels"])
                for part in range(2)], 0
    if name == "known-hellos":
        sources = [f"fd00:0:1:{i:x}::1" for i in range(200)]
        return [FloodProcess("resent-hello", port, tls, sources[part::4], per_source=4,
                             extra=["--token", token]) for part in range(4)], 0
    if name == "settled-behind":
        return [FloodProcess("settled", port, tls, fleet_sources(mode, 1), per_source=110,
                             every=0.05)], 12
    if name == "faults-behind":
        return [FloodProcess("frames", port, tls, fleet_sources(mode, 4), per_source=4,
                             extra=["--frame", "unknown"])], 0
    if name == "held-hellos":
        sources = [f"fd00:0:1:{i:x}::1" for i in range(600)]
        return [FloodProcess("resent-hello", port, tls, sources[part::4], per_source=4,
                             extra=["--hold"]) for part in range(4)], 0
    if name == "fresh-rate":
        return [FloodProcess("resent-hello", port, tls, RATE_SOURCES[part::4])
                for part in range(4)], 0
    if name == "nat-hellos" or name.startswith("nat-hellos-"):
        # fresh_far signs in from FRESH_FAR in turn: its first 12 sign-ins come from behind these.
        per_source = int(name.removeprefix("nat-hellos-")) if name != "nat-hellos" else 8
        return [FloodProcess("resent-hello", port, tls, FRESH_FAR[part:12:2],
                             per_source=per_source, extra=["--at-once"])
                for part in range(2)], 0
    if name == "refused-uploads":
        return [], 0  # a workstation of its own: see identity_extras
    return None


def identity_extras(args, together, server, mode, sources, target, audio):
    """The workstations beside the fleet that the floods above and --fresh-every ask for."""
    extras = {}
    if args.fresh_every > 0 and server.tls():
        # A desktop client keeps its Watch with its token on its channel between sign-ins.
        quiet = ["--list-every", "1000", "--dictate-every", "1000",
                 "--restart-every", "0", "--fresh-every", str(args.fresh_every)]
        extras["fresh_near"] = Workstation(args.build, server, "fresh_near",
                                           own_source(mode, sources, 5), target, audio, args,
                                           [*quiet, "--fresh-sources", ",".join(FRESH_NEAR)])
        extras["fresh_far"] = Workstation(args.build, server, "fresh_far",
                                          own_source(mode, sources, 6), target, audio, args,
                                          [*quiet, "--fresh-sources", ",".join(FRESH_FAR)])
    if args.fresh_nat_every > 0 and server.tls():
        # As the desktop client signs in: its Watch without a token right after its
        # Authenticate, before its first call with the token; each call's deadline 10 s.
        every = max(1, int(args.seconds / args.fresh_nat_every) + 1)
        extras["fresh_nat"] = Workstation(
            args.build, server, "fresh_nat", own_source(mode, sources, 8), target, audio, args,
            ["--list-every", "1000", "--dictate-every", "1000", "--restart-every", "0",
             "--fresh-every", str(args.fresh_nat_every), "--early-watch",
             "--sign-in-deadline", "10", "--fresh-sources", ",".join([ONE_NAT] * every)])
    if "refused-uploads" in together:
        extras["uploader"] = Workstation(args.build, server, "uploader",
                                         own_source(mode, sources, 7), target, audio, args,
                                         ["--list-every", "0.25", "--refused-upload-every", "1"])
    return extras


def restarts_apart(run, outcomes, together, mode):
    """With faults-behind, the restarts of the 4 workstations whose addresses the faults came
    from, and of the others, apart."""
    if "faults-behind" not in together:
        return
    behind = set(fleet_sources(mode, 4))

    def figures(items):
        ok = [c[2] for o in items for c in o["calls"] if c[0] == "restart" and c[1] == "OK"]
        every = [c for o in items for c in o["calls"] if c[0] == "restart"]
        return {"calls": len(every), "failed": len(every) - len(ok),
                "p50_ms": percentile(ok, 0.5), "p99_ms": percentile(ok, 0.99),
                "drops": sum(o["drops"] for o in items),
                "watch_ends": sum(len(o["watch_ends"]) for o in items)}
    run["restart_behind_faults"] = figures([o for o in outcomes if o["source"] in behind])
    run["restart_others"] = figures([o for o in outcomes if o["source"] not in behind])


def in_namespace():
    """Runs this script again in a network namespace of its own (only a loopback) unless it is
    already in one."""
    if os.environ.get("VELMARIN_FLEET_NETNS") == "1":
        return
    env = dict(os.environ, VELMARIN_FLEET_NETNS="1")
    command = [os.path.join(SOURCE, "testing", "netns", "in_netns"), PYTHON, *sys.argv]
    os.execve(command[0], command, env)


def add_addresses(addresses):
    """The IPv6 addresses of the run on the loopback (IPv4's 127/8 is there already), each once
    however many floods name it."""
    lines = "".join(f"address add {address}/128 dev lo nodad\n"
                    for address in dict.fromkeys(addresses))
    subprocess.run(["ip", "-6", "-batch", "-"], input=lines, text=True, check=True)


def anywhere_in_fresh64():
    """Every address of FRESH64_ROUTE the namespace's own, bound without being listed."""
    subprocess.run(["ip", "-6", "route", "add", "local", FRESH64_ROUTE, "dev", "lo"], check=True)
    with open("/proc/sys/net/ipv6/ip_nonlocal_bind", "w") as nonlocal_bind:
        nonlocal_bind.write("1")


def pcm_second(path, seed=7):
    """One second of 16 kHz 16-bit mono that is not silence: drifting tones and a little noise."""
    rng = random.Random(seed)
    samples = []
    for n in range(16000):
        t = n / 16000
        value = 0.3 * math.sin(2 * math.pi * (220 + 40 * t) * t) + \
            0.2 * math.sin(2 * math.pi * 660 * t) + 0.05 * rng.uniform(-1, 1)
        samples.append(int(max(-1.0, min(1.0, value)) * 32767))
    with open(path, "wb") as out:
        out.write(struct.pack(f"<{len(samples)}h", *samples))


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return round(ordered[min(len(ordered) - 1, int(p * len(ordered)))], 1)


# The gate's own threads, by the names the server gives them.
GATE_THREADS = ("h2-gate", "tls-handshakes")


class Server:
    """The built server in a child process on a data directory of its own, with the tiny model."""

    def __init__(self, build, kind, scratch, server_env=(), cgroup="", nofile=0):
        self.kind = kind
        models = os.path.join(scratch, "models")
        data = os.path.join(scratch, "data")
        os.makedirs(models)
        subprocess.run([os.path.join(build, "testing", "whisper", "velmarin-tiny-whisper"),
                        os.path.join(models, "ggml-tiny-test.bin"), "--sure-text", "1"],
                       check=True)
        env = dict(os.environ, NO_COLOR="1")
        env.update(item.split("=", 1) for item in server_env)
        cache = os.environ.get("VELMARIN_CACHE",
                               os.path.join(os.path.expanduser("~"), ".cache", "velmarin"))
        arguments = [os.path.join(build, "src", "server", "velmarin-server"), "--data-dir", data,
                     "--model-dir", models, "--native-dir", os.path.join(cache, "native")]
        self.ca = ""
        self.code = ""
        if kind == "practice":
            self.ca = os.path.join(scratch, "ca.pem")
            env["VELMARIN_DB_KEY"] = DB_KEY
            self.code = subprocess.run(
                [os.path.join(build, "testing", "practice", "velmarin-practice-setup"), data,
                 self.ca], env=env, check=True, capture_output=True, text=True).stdout.strip()
            arguments += ["--admin", "", "--bind", "[::]:0"]
        else:
            env["VELMARIN_SIDECAR_TOKEN"] = SIDECAR_TOKEN
            arguments = [arguments[0], "--sidecar", *arguments[1:], "--bind", "127.0.0.1:0"]
        self.stderr_path = os.path.join(scratch, "server-stderr.txt")
        def before_start():
            # Before the server starts, so that it reads the group's memory limit and its
            # descriptors' limit as its own.
            if cgroup:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as procs:
                    procs.write(str(os.getpid()))
            if nofile:
                # The hard limit too: the server raises its soft limit to the hard one.
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE,
                                        stderr=open(self.stderr_path, "w"), text=True, env=env,
                                        preexec_fn=before_start if cgroup or nofile else None)
        ready = self.process.stdout.readline()
        found = re.search(r'"port":(\d+)', ready)
        if not found:
            raise RuntimeError("the server did not start: " + open(self.stderr_path).read())
        self.port = int(found.group(1))
        self.peak = {"threads": 0, "rss_mb": 0}
        # The resident memory when the floods start, and its peak since.
        self.at_mark = None
        self.since_mark = 0
        # The same when the workstations start calling.
        self.at_go = None
        self.peak_at_go = None
        # Once the floods and the workstations are gone, and a while after.
        self.after = None
        self.after_again = []
        self.went_at = None
        self.second_began = None
        self.second_spent = {}
        self.seconds = {name: [] for name in GATE_THREADS}
        self.sampling = True
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _sample(self):
        while self.sampling:
            try:
                status = open(f"/proc/{self.process.pid}/status").read()
            except OSError:
                return
            threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
            rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) // 1024
            self.peak = {"threads": max(self.peak["threads"], threads),
                         "rss_mb": max(self.peak["rss_mb"], rss)}
            self.since_mark = max(self.since_mark, rss)
            self._per_second()
            time.sleep(0.2)

    def _per_second(self):
        """Once the workstations go, the gate's and the handshake thread's processor time in each
        second: what a share stated per second is held to."""
        if self.went_at is None:
            return
        now = time.monotonic()
        if self.second_began is not None and now - self.second_began < 1.0:
            return
        try:
            spent = self.cpu_s()
        except OSError:
            return
        if self.second_began is not None:
            for name in GATE_THREADS:
                self.seconds[name].append(
                    (spent.get(name, 0) - self.second_spent.get(name, 0)) /
                    (now - self.second_began))
        self.second_began, self.second_spent = now, spent

    def rss_mb(self):
        status = open(f"/proc/{self.process.pid}/status").read()
        return round(int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024, 1)

    def copy_maps(self, prefix):
        """Its mappings with their resident sizes, and its threads by name, as they are now."""
        shutil.copyfile(f"/proc/{self.process.pid}/smaps", prefix + ".smaps")
        tasks = f"/proc/{self.process.pid}/task"
        names = {}
        for task in os.listdir(tasks):
            try:
                name = open(os.path.join(tasks, task, "comm")).read().strip()
            except OSError:
                continue
            names[name] = names.get(name, 0) + 1
        with open(prefix + ".threads", "w") as out:
            json.dump(names, out, indent=1, sort_keys=True)

    def cpu_s(self):
        """The processor time the server has spent, in all and by thread name (the gate's thread
        and its handshakes' have names of their own; the rest are gRPC's and the services'), in
        seconds; a thread that has ended counts in all only."""
        ticks = os.sysconf("SC_CLK_TCK")

        def spent(stat):
            fields = stat[stat.rindex(")") + 2:].split()
            return (int(fields[11]) + int(fields[12])) / ticks
        pid = self.process.pid
        figures = {"all": spent(open(f"/proc/{pid}/stat").read())}
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                stat = open(f"/proc/{pid}/task/{task}/stat").read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            figures[name] = figures.get(name, 0) + spent(stat)
        return figures

    def cpu_since_go(self):
        """What cpu_s() grew by since the workstations started calling, in all, for the gate's
        threads, and for each other thread name (gRPC's and the services') that took 0.1 s."""
        now = self.cpu_s()
        grew = {name: round(now.get(name, 0) - self.cpu_at_go.get(name, 0), 2)
                for name in now}
        named = ("all", "h2-gate", "tls-handshakes")
        # The wall time they were spent in, so that a thread's time reads as its share of a
        # processor.
        shares = {name: {"p50": round(sorted(spent)[len(spent) // 2], 3) if spent else None,
                         "max": round(max(spent), 3) if spent else None}
                  for name, spent in self.seconds.items()}
        return {"wall": round(time.monotonic() - self.went_at, 2),
                "share_of_a_processor_per_second": shares,
                **{name: grew.get(name, 0) for name in named},
                **{name: spent for name, spent in sorted(grew.items())
                   if name not in named and spent >= 0.1}}

    def mark(self):
        self.at_mark = self.rss_mb()
        self.since_mark = self.at_mark

    def mark_go(self):
        self.went_at = time.monotonic()
        self.cpu_at_go = self.cpu_s()
        self.at_go = self.rss_mb()
        self.peak_at_go = max(self.since_mark, self.at_go)

    def tls(self):
        return self.kind == "practice"

    def stop(self, keep_log=""):
        self.sampling = False
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        text = open(self.stderr_path).read()
        if keep_log:
            shutil.copyfile(self.stderr_path, keep_log)
        return {"peak": self.peak, "rss_at_floods_mb": self.at_mark,
                "rss_peak_since_mb": self.since_mark, "rss_at_go_mb": self.at_go,
                "rss_peak_before_go_mb": self.peak_at_go, "rss_after_mb": self.after,
                "rss_after_again_mb": self.after_again,
                "flooding_closes": text.count("closed for flooding the server"),
                "warnings": len(re.findall(r"\bWARN\b", text)), "gate": gate_reasons(text),
                "time_by_party": time_by_party(text)}


def time_by_party(log):
    """Who the gate's thread and the handlers worked for, as the server logs it when run with
    --server-env VELMARIN_TEST_TIME_BY_PARTY=1: the total and the heaviest parties' shares."""
    found = {}
    for name, line in (("gate", "the gate's thread's time by party"),
                       ("handlers", "the handlers' processor time by party")):
        for match in re.finditer(re.escape(line) + r" time=(.*)", log):
            found.setdefault(name, []).append(match.group(1).strip())
    return found


def gate_reasons(log):
    """The gate's refusals and closes by reason: its warnings come at most once a while, each
    with how many there were since the last."""
    reasons = {}
    for found in re.finditer(r"WARN velmarin_server: (a client's [^\n]*?) reason=(.*?) "
                             r"(?:streams_refused|connections_closed)=(\d+)", log):
        what = "refused" if "stream was refused" in found.group(1) else "closed"
        key = f"{what}: {found.group(2)}"
        reasons[key] = reasons.get(key, 0) + int(found.group(3))
    return reasons


class Workstation:
    def __init__(self, build, server, name, source, target, audio, args, extra=()):
        env = dict(os.environ, VELMARIN_SOURCE_ADDRESS=source,
                   LD_PRELOAD=os.path.join(build, "testing", "source_address",
                                           "libvelmarin_bind_source.so"))
        command = [PYTHON, os.path.join(HERE, "workstation.py"), "--name", name,
                   "--target", target, "--seconds", str(args.seconds), "--audio", audio,
                   "--dictate-every", str(args.dictate_every),
                   "--renew-every", str(getattr(args, "renew_every", 0)),
                   "--restart-every", str(getattr(args, "restart_every", 0)),
                   "--sign-in-deadline", str(getattr(args, "sign_in_deadline", 20)),
                   "--pace", f"{getattr(args, 'pace', 1.0):.2f}", *extra]
        if getattr(args, "first_call", False):
            command.append("--first-call")
        if getattr(args, "early_watch", False):
            command.append("--early-watch")
        command += ["--ca", server.ca, "--code", server.code] if server.tls() else \
            ["--token", SIDECAR_TOKEN]
        self.start(name, source, command, env)

    def start(self, name, source, command, env):
        """Starts its process: it says "ready" once enrolled, and goes on "go"."""
        self.name = name
        self.source = source
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)
        self.ready_after = None
        self.not_enrolled = None
        self.token = None

    def wait_ready(self):
        """Waits until it has enrolled; false (and the reason kept) when it gave up."""
        line = self.process.stdout.readline().strip()
        if line.startswith("token "):
            self.token = line[len("token "):]
            line = self.process.stdout.readline().strip()
        if line != "ready":
            self.not_enrolled = line or "it ended"
            self.process.wait()
            return False
        self.ready_after = time.monotonic() - self.started
        self.ready_at = time.monotonic()
        return True

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def result(self):
        if self.not_enrolled:
            return {"calls": [["enrolment", "NOT_ENROLLED", 0, 0]], "watch_ends": [], "drops": 0,
                    "errors": {"NOT_ENROLLED": [self.not_enrolled]}, "source": self.source,
                    "ready_s": -1}
        line = self.process.stdout.readline()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        outcome = json.loads(line) if line.strip() else {"calls": [], "watch_ends": [],
                                                         "drops": 0, "errors": {"EXIT": [line]}}
        outcome["source"] = self.source
        outcome["ready_s"] = round(self.ready_after or -1, 2)
        return outcome


class Reporter(Workstation):
    """The two workstations of reports-away (bench/fleet/reports.py), answering as a Workstation
    does; while the partner's attach runs, the server's RSS is read every 50 ms."""

    def __init__(self, build, server, mode, sources, target, args, kind="reports-away"):
        if server.kind != "practice":
            raise SystemExit("reports-away needs a practice server: a sidecar has no relay")
        if mode == "one64":
            source, partner = REPORT_SOURCES
        elif mode == "separate":
            source, partner = "127.0.1.240", "127.0.1.241"
        else:
            source = partner = sources[0]
        env = dict(os.environ, VELMARIN_SOURCE_ADDRESS=source,
                   LD_PRELOAD=os.path.join(build, "testing", "source_address",
                                           "libvelmarin_bind_source.so"))
        command = [PYTHON, os.path.join(HERE, "reports.py"), "--target", target,
                   "--ca", server.ca, "--code", server.code, "--seconds", str(args.seconds),
                   "--attach-at", str(args.reports_attach_at),
                   "--attach-after-refusals", str(args.reports_attach_refusals),
                   "--partner-source", partner,
                   "--pace", f"{args.pace:.2f}"]
        if kind in ("reports-loop", "reports-loop-channels"):
            command += ["--loop-threads", "4", "--report-bytes", "4096000,4096000"]
            if kind == "reports-loop-channels":
                command += ["--loop-channels", "4"]
        elif kind == "take-200":
            command += ["--take-mib", "200"]
        if args.flood_cpus:
            command = ["taskset", "-c", args.flood_cpus, *command]
        self.server = server
        self.start("reporter", source, command, env)
        self.memory = {}
        self.line = ""
        self.reader = None

    def go(self):
        super().go()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        attaching = threading.Event()
        for line in self.process.stdout:
            line = line.strip()
            if line == "attach":
                self.memory["rss_before_attach_mb"] = self.server.rss_mb()
                self.memory["rss_peak_attach_mb"] = self.memory["rss_before_attach_mb"]
                attaching.set()
                threading.Thread(target=self._sample, args=(attaching,), daemon=True).start()
            elif line == "drained":
                attaching.clear()
                self.memory["rss_after_attach_mb"] = self.server.rss_mb()
            elif line.startswith("{"):
                self.line = line

    def _sample(self, attaching):
        while attaching.is_set():
            try:
                rss = self.server.rss_mb()
            except OSError:
                return
            self.memory["rss_peak_attach_mb"] = max(self.memory["rss_peak_attach_mb"], rss)
            time.sleep(0.05)

    def result(self):
        if self.not_enrolled:
            return {"calls": [["enrolment", "NOT_ENROLLED", 0, 0]], "watch_ends": [], "drops": 0,
                    "errors": {"NOT_ENROLLED": [self.not_enrolled]}, "source": self.source,
                    "ready_s": -1}
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=10)
        outcome = json.loads(self.line) if self.line else {
            "calls": [], "watch_ends": [], "drops": 0, "errors": {"EXIT": ["no result"]},
            "reports": {}}
        if "reports" in outcome:
            outcome["reports"].update(self.memory)
        outcome["source"] = self.source
        outcome["ready_s"] = round(self.ready_after or -1, 2)
        return outcome


class FloodProcess:
    def __init__(self, kind, port, tls, sources, per_source=1, streams=1, every=1.0, extra=()):
        command = [PYTHON, os.path.join(HERE, "h2flood.py"), kind, "--port", str(port),
                   "--sources", ",".join(sources), "--per-source", str(per_source),
                   "--streams", str(streams), "--every", str(every), "--host6", SERVER6, *extra]
        if tls:
            command.append("--tls")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)

    def wait_ready(self):
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("a flood did not start")

    def stop(self):
        self.process.stdin.write("stop\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        self.process.wait()
        return json.loads(line) if line.strip() else {}


# A stranger sharing a workstation's address, opening new connections there: a stock grpcio
# client (bench/fleet/introduce_loops.py) at the first workstation's address and at the probe's,
# which signs in afresh from its own standing address every --fresh-own-every seconds.
FLOODS["introduce-behind"] = (
    "a stranger at the first workstation's address and one at the probe's (--fresh-own-every), "
    "each 40 loops of a stock client: a new connection, 4 token-free Introduce calls at once, "
    "awaited, the connection closed, the next opened")
FLOODS["resent-hellos-600"] = "resent-hellos from 600 /64s (4 connections each)"
# The same stranger re-sending hellos, at the first workstation's address and at the probe's.
for _n in (8, 32, 1000):
    FLOODS[f"behind-hellos-{_n}"] = (
        f"a stranger at the first workstation's address and one at the probe's "
        f"(--fresh-own-every), each re-sending a whole ClientHello on {_n} connections, each reset "
        f"once the server's first flight comes or closed, and made again at once")


def probe_source(mode, sources):
    """The probe's address: an address of its own (of the workstations' /64 with one64), unless
    the fleet shares one address."""
    return "127.0.4.1" if mode == "separate" else own_source(mode, sources, 12)


class ChannelLoops(FloodProcess):
    """introduce_loops.py from one address, answering as a FloodProcess does."""

    def __init__(self, build, source, target, ca, loops=40, calls=4):
        env = dict(os.environ, VELMARIN_SOURCE_ADDRESS=source,
                   LD_PRELOAD=os.path.join(build, "testing", "source_address",
                                           "libvelmarin_bind_source.so"))
        command = [PYTHON, os.path.join(HERE, "introduce_loops.py"), "--target", target,
                   "--ca", ca, "--loops", str(loops), "--calls", str(calls)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)


def behind_floods(name, mode, server, build):
    """The flood processes of introduce-behind and resent-hellos-600 (None for another flood),
    and their settling time."""
    if name == "resent-hellos-600":
        sources = [f"fd00:0:1:{i:x}::1" for i in range(600)]
        return [FloodProcess("resent-hello", server.port, server.tls(), sources[part::4],
                             per_source=4) for part in range(4)], 0
    if name != "introduce-behind" and not name.startswith("behind-hellos-"):
        return None
    if not server.tls():
        raise SystemExit(f"{name} runs beside a practice server")
    target = f"ipv6:[{SERVER6}]:{server.port}" if mode == "one64" else \
        f"ipv4:127.0.0.1:{server.port}"
    sources = fleet_sources(mode, 1)
    sources = [sources[0], probe_source(mode, sources)]
    if name.startswith("behind-hellos-"):
        per_source = int(name.removeprefix("behind-hellos-"))
        # A process reconnects a few hundred connections at once as fast as the server answers.
        parts = 4 if per_source >= 1000 else 1
        return [FloodProcess("resent-hello", server.port, server.tls(), [source],
                             per_source=per_source // parts, extra=["--at-once"])
                for source in sources for _ in range(parts)], 0
    return [ChannelLoops(build, source, target, server.ca) for source in sources], 0


def probe_extras(args, server, mode, sources, target, audio):
    """The probe: a workstation that keeps its channel at its own address and signs in afresh
    there every --fresh-own-every seconds on a new channel (counted as `fresh`)."""
    if args.fresh_own_every <= 0 or not server.tls():
        return {}
    source = probe_source(mode, sources)
    every = max(1, int(args.seconds / args.fresh_own_every) + 1)
    return {"probe": Workstation(
        args.build, server, "probe", source, target, audio, args,
        ["--restart-every", "0", "--fresh-every", str(args.fresh_own_every),
         "--fresh-sources", ",".join([source] * every)])}


def behind_figures(run, fleet, extra_outcomes, mode):
    """The most restarts in a row any workstation failed (0: each got in at its first try), and
    with the probe: its fresh sign-ins, the first workstation's restarts (the address
    introduce-behind shares) and the other workstations', and the ratios the probe's slowest
    fresh sign-in and the first workstation's median restart make to the others' median."""
    streaks = []
    for outcome in fleet:
        longest = failed = 0
        for call in outcome["calls"]:
            if call[0] == "restart":
                failed = 0 if call[1] == "OK" else failed + 1
                longest = max(longest, failed)
        streaks.append(longest)
    run["restart"]["most_failed_in_a_row"] = max(streaks, default=0)
    probe = extra_outcomes.get("probe")
    if probe is None or mode == "one":
        return
    shared = fleet_sources(mode, 1)[0]

    def figures(calls):
        ok = [c[2] for c in calls if c[1] == "OK"]
        return {"calls": len(calls), "answered": len(ok), "p50_ms": percentile(ok, 0.5),
                "max_ms": max(ok) if ok else None}

    def restarts(items):
        return figures([c for o in items for c in o["calls"] if c[0] == "restart"])
    first = restarts([o for o in fleet if o["source"] == shared])
    others = restarts([o for o in fleet if o["source"] != shared])
    fresh = figures([c for c in probe["calls"] if c[0] == "fresh"])
    floor = others["p50_ms"]
    run["stranger_behind"] = {
        "probe_fresh": fresh, "first_restart": first, "other_restarts": others,
        "probe_slowest_fresh_x": round(fresh["max_ms"] / floor, 2)
        if floor and fresh["max_ms"] else None,
        "first_median_restart_x": round(first["p50_ms"] / floor, 2)
        if floor and first["p50_ms"] else None}


# A stranger behind a workstation's NAT address (its own /64), where two workstations call as
# the desktop client does (bench/fleet/desktop_calls.py): one of each kind of flood the gate
# meters, each at the size of the floods of its kind above. family-nat runs them one after
# another, each beside both workstations and a server of its own.
NAT_ADDRESS = "fd00:0:5::1"
FAMILY = {
    "family-alone": "no stranger: the two workstations alone at the NAT address, the floor",
    "family-hellos": "32 connections re-sending a whole ClientHello, each reset once the "
                     "server's first flight comes or closed, and made again at once",
    "family-resets": "16 connections sending HEADERS then RST_STREAM at once on new streams, as "
                     "fast as the server takes them, made again at once when closed",
    "family-resets-64": "the same on 64 connections",
    "family-openings": "16 connections, each keeping 8 Health Checks without a token under way",
    "family-watches": "96 connections, each holding a Health Watch without a token, watching "
                      "again when it ends",
    "family-frames": "4 connections sending empty frames of an unknown type until closed for "
                     "it, made again when closed",
    "family-request-bytes": "16 connections, each with 4 calls without a token of 1 MiB "
                            "messages sent within the server's windows, each made again as "
                            "soon as it ends",
    "family-small-window": "32 connections, each with 32 reflection calls whose answers fill "
                           "the connection window it never grants past the first 64 KiB, made "
                           "again when closed",
}
# The members family-nat runs; family-resets-64 is asked by name.
FAMILY_NAT = [name for name in FAMILY if name != "family-resets-64"]
FLOODS.update(FAMILY)
FLOODS["family-nat"] = "each of " + ", ".join(FAMILY_NAT) + " in turn, a run each"
# What each workstation at the NAT address is held to: every call answered within this.
FAMILY_ANSWERED_WITHIN_MS = 5000


def family_floods(name, server):
    """The flood process of a family member (None for another flood), and its settling time."""
    if name not in FAMILY:
        return None
    if not server.tls():
        raise SystemExit(f"{name} runs beside a practice server")
    port, at = server.port, [NAT_ADDRESS]
    if name == "family-alone":
        return [], 0
    kinds = {
        "family-hellos": ("resent-hello", 32, 1, ["--at-once"]),
        "family-resets": ("rapid-reset", 16, 1, ["--at-once"]),
        "family-resets-64": ("rapid-reset", 64, 1, ["--at-once"]),
        "family-openings": ("checks", 16, 8, ["--at-once",
                                              "--path", "/grpc.health.v1.Health/Check"]),
        "family-watches": ("watch", 96, 1, []),
        "family-frames": ("frames", 4, 1, ["--frame", "unknown"]),
        "family-request-bytes": ("large-calls", 16, 4, ["--message-bytes", str(1 << 20)]),
        "family-small-window": ("held-answers", 32, 32, []),
    }
    kind, per_source, streams, extra = kinds[name]
    return [FloodProcess(kind, port, True, at, per_source=per_source, streams=streams,
                         extra=extra)], 0


def family_extras(args, server, together, audio):
    """The two workstations at the NAT address: one signing in afresh every 4 s, one cancelling
    15 previews on its kept channel every 5 s."""
    if not any(name in FAMILY for name in together):
        return {}
    target = f"ipv6:[{SERVER6}]:{server.port}"
    return {
        "signer": Workstation(args.build, server, "signer", NAT_ADDRESS, target, audio, args,
                              ["--sign-in-every", "4"]),
        "previewer": Workstation(args.build, server, "previewer", NAT_ADDRESS, target, audio,
                                 args, ["--preview-burst-every", "5"]),
    }


def family_figures(run, extra_outcomes):
    """Each NAT workstation's calls by kind: how many, answered within FAMILY_ANSWERED_WITHIN_MS,
    failed by status, answered later, the slowest; and its connections lost."""
    for name in ("signer", "previewer"):
        outcome = extra_outcomes.get(name)
        if outcome is None:
            continue
        kinds = {}
        for kind in sorted({c[0] for c in outcome["calls"]}):
            calls = [c for c in outcome["calls"] if c[0] == kind]
            ok = [c[2] for c in calls if c[1] == "OK"]
            failed = {}
            for c in calls:
                if c[1] != "OK":
                    failed[c[1]] = failed.get(c[1], 0) + 1
            kinds[kind] = {"calls": len(calls),
                           "answered": sum(ms <= FAMILY_ANSWERED_WITHIN_MS for ms in ok),
                           "failed": failed,
                           "late": sum(ms > FAMILY_ANSWERED_WITHIN_MS for ms in ok),
                           "p99_ms": percentile(ok, 0.99), "max_ms": max(ok) if ok else None}
        run.setdefault("family", {})[name] = {
            "calls": kinds, "closed": outcome["drops"],
            "closed_at": outcome["errors"].get("CLOSED", [])}


def family_faults(run):
    """Why a family run fails --check: a NAT workstation's call failed or answered past
    FAMILY_ANSWERED_WITHIN_MS, or its connection was closed."""
    faults = []
    for name, figures in run.get("family", {}).items():
        for kind, calls in figures["calls"].items():
            if calls["failed"] or calls["late"]:
                faults.append(f"{name}'s {kind}: {calls['answered']} of {calls['calls']} "
                              f"answered within {FAMILY_ANSWERED_WITHIN_MS} ms, failed "
                              f"{calls['failed']}, later {calls['late']}")
        if figures["closed"]:
            faults.append(f"{name}'s connection closed {figures['closed']} times")
    return faults


def machine_pace(seconds=1.0, most=4.0):
    """How many times slower than its own pace this machine runs work now: the wall time of a
    busy loop over the processor time it was given (about 2 with two busy loops per processor),
    or the load per processor where that is higher, from 1 up to `most`. A fleet judges its
    workstations by what was answered, not by how fast: on a loaded machine their dictations
    take longer, and their deadlines grow with it so that only a call never answered fails."""
    began_wall, began_cpu = time.monotonic(), time.thread_time()
    while time.monotonic() - began_wall < seconds:
        sum(range(10_000))
    wall, cpu = time.monotonic() - began_wall, time.thread_time() - began_cpu
    load = os.getloadavg()[0] / max(1, len(os.sched_getaffinity(0)))
    return min(most, max(1.0, wall / max(cpu, 1e-3), load))


def fleet_sources(mode, count):
    if mode == "separate":
        return [f"127.0.1.{i + 1}" for i in range(count)]
    if mode == "one64":
        return [f"{FLEET64}{i + 1:x}" for i in range(count)]
    return ["127.0.9.1"] * count


def own_source(mode, sources, k):
    """The address of the `k`th workstation beside the fleet: its own, unless the fleet shares
    one address (or is a sidecar's owner)."""
    if mode == "separate":
        return f"127.0.1.{250 + k}"
    if mode == "one64":
        return f"{FLEET64}b{k:02x}"
    return sources[0]


def near_four(server):
    """Four addresses beside the workstations: of their /64, or a sidecar's own."""
    return ["127.0.0.1"] * 4 if server.kind == "sidecar" else \
        [f"{FLEET64}e{i:03x}" for i in range(4)]


# A stranger behind ONE NAT address (its own /64), from which a workstation signs in afresh every
# --fresh-nat-every seconds (fresh_nat), and 200 addresses of 4 other /64s beside it.
ONE_NAT = "fd00:0:5::1"
BESIDE_NAT = [f"fd00:0:6:{k:x}::{a + 1:x}" for k in range(4) for a in range(50)]
for _n in (300, 1000, 2000):
    FLOODS[f"one-nat-hellos-{_n}"] = (
        f"{_n} connections behind one NAT address (fresh_nat's), each re-sending a whole "
        f"ClientHello, reset once the server's first flight comes or closed, made again at once")
    FLOODS[f"one-nat-paced-{_n}"] = (
        f"the same {_n} connections made at {_n} a second, first and again, each left waiting "
        f"in the line until answered or closed")
FLOODS["one-nat-faulted-1000"] = (
    "one-nat-hellos-1000 with one more connection there sending empty frames of an unknown type "
    "until closed for flooding, made again 50 s later: the address kept faulted")
FLOODS["one-nat-beside-1000"] = (
    "one-nat-hellos-1000 beside 1,000 such connections from 200 addresses of 4 other /64s")
FLOODS["one-nat-watch-180"] = (
    "180 connections behind one NAT address (fresh_nat's), each holding one Health Watch "
    "without a token, watching again when it ends, made again when closed")


# A stranger whose connections are let in and then held (Watches, idle, half done or churning),
# on the practice's own /64 from a fresh address every time, or behind ONE_NAT: what a connection
# let in is promised is measured from each workstation's connect to its first call answered.
FRESH64_PREFIXES = [f"{FLEET64[:-1]}a00{part}::" for part in range(4)]
# Every address of FRESH64_PREFIXES is the namespace's own (a local route, and binding to an
# address not on an interface allowed), so the stranger need never use one twice.
FRESH64_ROUTE = f"{FLEET64[:-1]}a000::/68"
HELD_KINDS = {
    "watches": ("watch", [], "each holding one Health Watch without a token, watching again when "
                             "it ends"),
    "bare": ("bare", [], "bare TCP connections: no TLS, no bytes"),
    "idle": ("idle-tls", [], "each idle once its TLS handshake is done (no preface)"),
    "half": ("resent-hello", ["--hold"], "each sending one whole ClientHello and nothing more (a "
                                         "half-done handshake)"),
    "churn": ("churn", [], "churning: a TLS handshake, the preface, closed, again at once"),
}
for _kind, _n in (("watches", 200), ("bare", 300), ("idle", 200)):
    FLOODS[f"fresh64-{_kind}-{_n}"] = (
        f"{_n} connections from the workstations' /64, {HELD_KINDS[_kind][2]}, each from a "
        f"fresh address every time: made again at once from the next address when closed")
for _kind in ("watches", "idle", "half", "churn"):
    for _n in (300, 1000, 2000):
        FLOODS[f"one-nat-{_kind}-{_n}"] = (
            f"{_n} connections behind one NAT address (fresh_nat's), {HELD_KINDS[_kind][2]}, "
            f"made again at once when closed")
# Each run beside a workstation signing in afresh from a new address of the /64 every 2 s, one at
# the NAT address every 4 s, and the fleet restarting at its standing addresses (bench/README.md
# gives the invocation); the second list the same beside resent-hellos-600.
FIRST_CALL_FAMILY = [f"fresh64-{kind}-{n}" for kind, n in (("watches", 200), ("bare", 300),
                                                           ("idle", 200))] + \
    [f"one-nat-{kind}-{n}" for kind in ("watches", "idle", "half", "churn")
     for n in (300, 1000, 2000)]
FIRST_CALL_BESIDE = [f"{name}+resent-hellos-600" for name in FIRST_CALL_FAMILY
                     if name.startswith("one-nat-")]
FLOODS["first-call-family"] = "each of " + ", ".join(FIRST_CALL_FAMILY) + " in turn, a run each"
FLOODS["first-call-beside"] = "each of " + ", ".join(FIRST_CALL_BESIDE) + " in turn, a run each"


def held_floods(name, server):
    """The flood processes of the fresh64-* and one-nat-{watches,idle,half,churn}-* floods (None
    for another): 4 processes, each a quarter of the connections."""
    found = re.fullmatch(r"(fresh64|one-nat)-(\w+)-(\d+)", name)
    if not found or found.group(2) not in HELD_KINDS:
        return None
    where, kind, count = found.group(1), found.group(2), int(found.group(3))
    flood_kind, extra = HELD_KINDS[kind][:2]
    extra = [*extra, "--at-once"] + ([] if flood_kind == "resent-hello" else ["--nonblocking"])
    if where == "fresh64":
        return [FloodProcess(flood_kind, server.port, server.tls(), [f"{prefix}1"],
                             per_source=count // 4, extra=[*extra, "--fresh-prefix", prefix])
                for prefix in FRESH64_PREFIXES], 0
    return [FloodProcess(flood_kind, server.port, server.tls(), [ONE_NAT],
                         per_source=count // 4, extra=extra) for _ in range(4)], 0


def first_call_figures(run, outcomes, extra_outcomes, within_s):
    """From connect to the first call answered, in seconds, of the fleet's restarts at their
    standing addresses and of each workstation signing in afresh: how many answered of how many,
    how many within `within_s`, the p50 and the slowest, the failures by status with a few of
    their texts and when each began (seconds since go)."""
    groups = {"restart": (outcomes, "restart")}
    for name in ("fresh_near", "fresh_far", "fresh_nat"):
        if name in extra_outcomes:
            groups[name] = ([extra_outcomes[name]], "fresh")
    figures = {}
    for name, (items, kind) in groups.items():
        calls = [c for o in items for c in o["calls"] if c[0] == kind]
        if not calls:
            continue
        ok = [c[2] / 1000 for c in calls if c[1] == "OK"]
        failed = {}
        for c in calls:
            if c[1] != "OK":
                failed[c[1]] = failed.get(c[1], 0) + 1
        texts = [t for o in items for code in failed for t in o["errors"].get(code, [])
                 if t.startswith(kind + ":")]
        figures[name] = {
            "answered": len(ok), "of": len(calls),
            "within": sum(s <= within_s for s in ok),
            "p50_s": round(percentile(ok, 0.5), 2) if ok else None,
            "slowest_s": round(max(ok), 2) if ok else None,
            "failed": failed, "texts": sorted(set(texts))[:3],
            "failed_began_s": [round(c[3] - c[2] / 1000, 1) for c in calls if c[1] != "OK"][:12]}
    run["first_call"] = figures


def first_call_faults(run, within_s):
    """Why a run fails --check with --first-call-within: a restart or a fresh sign-in not answered,
    or answered later than that from its connect."""
    return [f"{name}: {f['within']} of {f['of']} answered within {within_s:g} s of connect "
            f"(answered {f['answered']}, slowest {f['slowest_s']} s, failed {f['failed']})"
            for name, f in run.get("first_call", {}).items() if f["within"] < f["of"]]


def one_nat_floods(name, server):
    """The flood processes of the floods behind one NAT address (None for another)."""
    port, tls = server.port, server.tls()
    if name == "one-nat-watch-180":
        return [FloodProcess("watch", port, tls, [ONE_NAT], per_source=180)], 0
    if not name.startswith("one-nat-"):
        return None
    count = int(name.rsplit("-", 1)[1])
    # 4 processes: one reconnects a few hundred connections as fast as the server answers.
    extra = ["--pace", str(count / 4)] if "-paced-" in name else ["--at-once"]
    hellos = [FloodProcess("resent-hello", port, tls, [ONE_NAT], per_source=count // 4,
                           extra=extra) for _ in range(4)]
    if "-faulted-" in name:
        # The fault first, so that the address is faulted before the sign-ins come.
        return [FloodProcess("frames", port, tls, [ONE_NAT],
                             extra=["--frame", "unknown", "--again-after", "50"]), *hellos], 0
    if "-beside-" in name:
        return [*hellos, *(FloodProcess("resent-hello", port, tls, BESIDE_NAT[part::4],
                                        per_source=5, extra=["--at-once"])
                           for part in range(4))], 0
    return hellos, 0


def floods_for(name, mode, server, near_streams, token=None, token_bytes=7000,
               stolen_connections=2, far_64s=1000, stolen_streams=64, build=""):
    """The flood processes of `name` beside a fleet of `mode` (`token`: the victim's), and how
    long their connections settle before the workstations start."""
    found = family_floods(name, server)
    if found is not None:
        return found
    found = behind_floods(name, mode, server, build)
    if found is not None:
        return found
    found = held_floods(name, server)
    if found is not None:
        return found
    found = one_nat_floods(name, server)
    if found is not None:
        return found
    found = identity_floods(name, mode, server, token)
    if found is not None:
        return found
    found = request_floods(name, server, far_64s)
    if found is not None:
        return found
    if name in FLOODS_REPORTS:
        return [], 0  # two workstations of their own: see reports_extras
    port, tls = server.port, server.tls()
    if name == "stolen-token":
        sources = [f"127.0.6.{k + 1}" for k in range(stolen_connections)] \
            if server.kind == "sidecar" else \
            [f"fd00:0:0:{0x100 + k:x}::1" for k in range(stolen_connections)]
        return [FloodProcess("half-sent", port, tls, sources, streams=stolen_streams // stolen_connections,
                             extra=["--renew", "--token", token,
                                    "--path", "/velmarin.v1.Catalog/ListModels"])], 0
    if name in FLOODS_QUEUED:
        return [], 0  # a workstation of its own: see queued_thief
    if name.startswith("dictations-") or name in ("previews-long", "previews-long-four",
                                                  "held-stolen", "held-long"):
        return [], 0  # a workstation of its own: see one_run
    if name == "young-watches":
        sources = [f"127.0.6.{k + 11}" for k in range(4)] if server.kind == "sidecar" else \
            [f"fd00:0:0:{0x100 + k:x}::1" for k in range(4)]
        # Held 2 s before the workstations start: a party that has only just come is not yet
        # one that gives way (a burst of strangers ends none of each other's calls).
        return [FloodProcess("watch", port, tls, sources, per_source=64,
                             extra=["--young-ms", "800"])], 2
    if name == "stolen-blocks":
        sources = [f"127.0.6.{k + 1}" for k in range(2)] if server.kind == "sidecar" else \
            [f"fd00:0:0:{0x100 + k:x}::1" for k in range(2)]
        return [FloodProcess("token-blocks", port, tls, sources, per_source=16,
                             extra=["--token", token])], 0
    if name == "held-connections":
        return [FloodProcess("watch", port, tls, near_four(server), per_source=32)], 0
    if name == "watches-near":
        return [FloodProcess("watch", port, tls, near_four(server)[:3], per_source=64)], 0
    if name == "busy-connections":
        return [FloodProcess("settled", port, tls, near_four(server), per_source=32, every=2,
                             extra=["--path", "/grpc.health.v1.Health/Check"])], 0
    if name == "long-tokens":
        if server.kind == "sidecar":
            sources, per_source = [f"127.0.8.{a + 1}" for a in range(125)], 4
        else:
            sources, per_source = [f"fd00:0:1:{i:x}::1" for i in range(500)], 1
        return [FloodProcess("half-sent", port, tls, sources[part::4], per_source=per_source,
                             streams=10,
                             extra=["--renew", "--made-up-tokens",
                                    "--token-bytes", str(token_bytes),
                                    "--token-pool", "1250", "--token-seed", str(part)])
                for part in range(4)], 10
    if name == "half-sent-near":
        if server.kind == "sidecar":
            return [FloodProcess("half-sent", port, tls, ["127.0.0.1"], per_source=64)], 0
        if mode == "one64":
            sources = [f"{FLEET64}f{i:03x}" for i in range(20)]
        else:
            sources = [fleet_sources(mode, 1)[0]] * 20
        return [FloodProcess("half-sent", port, tls, sources, streams=near_streams)], 0
    if name == "half-sent-far":
        sources = [f"fd00:0:0:{0x100 + i:x}::1" for i in range(20)]
        return [FloodProcess("half-sent", port, tls, sources, per_source=2, streams=25)], 0
    if name == "held-far":
        sources = [f"fd00:0:0:{0x100 + i:x}::1" for i in range(20)]
        return [FloodProcess("half-sent", port, tls, sources, per_source=2, streams=26,
                             extra=["--renew"])], 0
    if name == "trickle-near":
        return [FloodProcess("half-sent", port, tls, near_four(server), per_source=2, streams=32,
                             extra=["--trickle", "2"])], 0
    if name == "finished-blocks":
        return [FloodProcess("finished-blocks", port, tls, ["fd00:0:0:100::1"], per_source=128)], 0
    if name == "ended-blocks":
        sources = [f"127.0.10.{a + 101}" for a in range(64)] if server.kind == "sidecar" else \
            [f"fd00:0:0:202::{a + 1:x}" for a in range(64)]
        return [FloodProcess("watch-blocks", port, tls, sources)], 0
    if name == "frames-far":
        sources = [f"127.0.10.{a + 1}" for a in range(64)] if server.kind == "sidecar" else \
            [f"fd00:0:0:200::{a + 1:x}" for a in range(64)]
        return [FloodProcess("frames", port, tls, sources, extra=["--frame", "unknown"])], 0
    if name == "settings-one":
        sources = ["127.0.10.200"] if server.kind == "sidecar" else ["fd00:0:0:201::1"]
        return [FloodProcess("frames", port, tls, sources, extra=["--frame", "settings-16k"])], 0
    if name == "made-up-tokens":
        if server.kind == "sidecar":
            sources = [f"127.0.8.{a + 1}" for a in range(200)]
            return [FloodProcess("half-sent", port, tls, sources[part::4], per_source=4, streams=4,
                                 extra=["--renew", "--made-up-tokens"]) for part in range(4)], 0
        sources = [f"fd00:0:1:{i:x}::1" for i in range(far_64s)]
        return [FloodProcess("half-sent", port, tls, sources[part::4], streams=4,
                             extra=["--renew", "--made-up-tokens"]) for part in range(4)], 0
    if name == "settled-many":
        return [FloodProcess("settled", port, tls,
                             [f"127.0.5.{a + 1}" for a in range(part * 50, part * 50 + 50)],
                             per_source=4) for part in range(4)], 12
    if name == "settled-local":
        return [FloodProcess("settled", port, tls, ["127.0.0.1"], per_source=110)], 12
    if name == "watch-far":
        sources = [f"fd00:0:1:{i:x}::1" for i in range(far_64s)]
        return [FloodProcess("watch", port, tls, sources[part::4]) for part in range(4)], 0
    if name == "resent-hellos":
        sources = [f"fd00:0:1:{i:x}::1" for i in range(200)]
        return [FloodProcess("resent-hello", port, tls, sources[part::4], per_source=4)
                for part in range(4)], 0
    if name == "half-handshakes":
        return [FloodProcess("half-handshake", port, tls, [f"127.0.7.{a + 1}" for a in range(10)],
                             per_source=120)], 0
    raise SystemExit(f"no flood {name}: {', '.join(FLOODS)}")


def summarise(mode, flood, count, outcomes, extra_outcomes, flood_counts, server_figures, args):
    """The run's figures; the first `count` outcomes are the fleet's, the rest the busy one's."""
    def calls_of(items, kind):
        return [call for outcome in items for call in outcome["calls"] if call[0] == kind]

    def figures(calls):
        failed = {}
        for call in calls:
            if call[1] != "OK":
                failed[call[1]] = failed.get(call[1], 0) + 1
        ok_ms = [call[2] for call in calls if call[1] == "OK"]
        return {"calls": len(calls), "failed": failed, "p50_ms": percentile(ok_ms, 0.5),
                "p99_ms": percentile(ok_ms, 0.99), "over_1s": sum(1 for ms in ok_ms if ms > 1000)}

    fleet = outcomes[:count]
    busy = outcomes[count:]
    every = fleet + busy
    errors = {}
    for outcome in every + list(extra_outcomes.values()):
        for code, texts in outcome["errors"].items():
            errors.setdefault(code, [])
            errors[code] += [text for text in texts if len(errors[code]) < 3]
    run = {
        "server": args.server, "addresses": mode, "flood": flood or "none",
        "workstations": len(fleet), "seconds": args.seconds,
        "list": figures(calls_of(fleet, "list")),
        "dictation": figures(calls_of(fleet, "dictation")),
        "renew": figures(calls_of(fleet, "renew")),
        "restart": figures(calls_of(fleet, "restart")),
        "busy": figures(calls_of(busy, "list")) if busy else None,
        "drops": sum(outcome["drops"] for outcome in every),
        "workstations_dropped": sum(1 for outcome in every if outcome["drops"]),
        "watch_ends": sum(len(outcome["watch_ends"]) for outcome in every),
        "errors": errors,
        "enrolled_p99_s": percentile([outcome["ready_s"] for outcome in every], 0.99),
        "floods": flood_counts,
        "server_figures": server_figures,
    }
    for name, outcome in extra_outcomes.items():
        run[name] = {kind: figures([c for c in outcome["calls"] if c[0] == kind])
                     for kind in sorted({c[0] for c in outcome["calls"]})}
        run[name]["drops"] = outcome["drops"]
        run[name]["ready_s"] = outcome["ready_s"]
        # How long each failed call took and when it began, a few: a connection turned away at
        # once fails in milliseconds, one kept or waiting in the line later.
        failed = [c for c in outcome["calls"] if c[1] != "OK"]
        if failed:
            run[name]["failed_ms_at_s"] = [[c[0], c[1], c[2], c[3]] for c in failed[:12]]
    return run


def failures(run):
    count = sum(sum(run[kind]["failed"].values())
                for kind in ("list", "dictation", "renew", "restart"))
    count += sum(run["busy"]["failed"].values()) if run["busy"] else 0
    for name in ("idle", "late", "victim", "fresh_near", "fresh_far", "fresh_nat", "uploader"):
        count += sum(sum(f["failed"].values()) for k, f in run.get(name, {}).items()
                     if isinstance(f, dict) and "failed" in f)
    return count


def flood_again(args, mode, server, together):
    """The same floods --flood-again times more once the workstations have gone, each for
    --again-seconds and then --rss-after s of quiet: the server's RSS after each, in MB. What a
    flood leaves behind is bounded when the later ones leave no more than the first."""
    after = []
    for _ in range(args.flood_again):
        floods = []
        for name in together:
            processes, _ = floods_for(name, mode, server, args.near_streams, None,
                                      args.token_bytes, args.stolen_connections, args.far_64s,
                                      args.stolen_streams, args.build)
            for process in processes:
                process.wait_ready()
            floods += processes
        time.sleep(args.again_seconds)
        for process in floods:
            process.stop()
        time.sleep(args.rss_after)
        after.append(server.rss_mb())
    return after


def past_memory_bounds(run, args):
    """Whether the server's resident memory passed --rss-peak-at-most or --rss-after-at-most (MB),
    said on standard output."""
    figures = run["server_figures"]
    past = []
    if args.rss_peak_at_most and figures["peak"]["rss_mb"] > args.rss_peak_at_most:
        past.append(f"peak {figures['peak']['rss_mb']} MB, at most {args.rss_peak_at_most}")
    after = figures["rss_after_mb"]
    if after is not None and figures["rss_after_again_mb"]:
        after = max(after, *figures["rss_after_again_mb"])
    if args.rss_after_at_most and (after is None or after > args.rss_after_at_most):
        past.append(f"after {after} MB, at most {args.rss_after_at_most}")
    again = figures["rss_after_again_mb"]
    if args.rss_again_more_at_most and figures["rss_after_mb"] is not None and again and \
            max(again) - figures["rss_after_mb"] > args.rss_again_more_at_most:
        past.append(f"after the floods again {again} MB, more than "
                    f"{args.rss_again_more_at_most} over {figures['rss_after_mb']}")
    if past:
        print(f"  {run['flood']}: the server's memory past its bounds: {'; '.join(past)}",
              flush=True)
    return bool(past)


def token_lifetime(args):
    """The access tokens' lifetime in seconds where --server-env shortens it, else None."""
    for item in args.server_env:
        name, _, value = item.partition("=")
        if name == "VELMARIN_TEST_ACCESS_TOKEN_SECONDS":
            return float(value)
    return None


# The namespace's counts of connections the kernel dropped before the server accepted them (a full
# listen queue: a SYN dropped costs its client a retransmit 1, 3, 7 s later) and of retransmits.
LISTEN_COUNTERS = {"TcpExt": ("ListenOverflows", "ListenDrops", "TCPReqQFullDrop"),
                   "Tcp": ("RetransSegs",)}


def listen_counters():
    counts = {}
    for path in ("/proc/net/netstat", "/proc/net/snmp"):
        lines = open(path).read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            kind, *names = names.split()
            wanted = LISTEN_COUNTERS.get(kind.rstrip(":"), ())
            for name, value in zip(names, values.split()[1:]):
                if name in wanted:
                    counts[name] = int(value)
    return counts


def one_run(args, mode, flood):
    scratch = tempfile.mkdtemp(prefix="fleet-")
    server = None
    try:
        server = Server(args.build, args.server, scratch, args.server_env, args.server_cgroup,
                        args.server_nofile)
        audio = os.path.join(scratch, "second.pcm")
        pcm_second(audio)
        count = args.workstations if args.server == "practice" else 1
        sources = fleet_sources(mode, count) if args.server == "practice" else ["127.0.0.1"]
        if args.busy:
            sources.append(own_source(mode, sources, 0))
        target = f"ipv6:[{SERVER6}]:{server.port}" if mode == "one64" and \
            args.server == "practice" else f"ipv4:127.0.0.1:{server.port}"
        workstations = [
            Workstation(args.build, server, f"ws{i}", source, target, audio, args,
                        ["--list-every", "0.25"] if i >= count else [])
            for i, source in enumerate(sources)]
        extras = {}
        # Floods joined by "+" run together.
        together = flood.split("+") if flood else []
        if "half-handshakes" in together:
            extras["idle"] = Workstation(args.build, server, "idle", own_source(mode, sources, 1),
                                         target, audio,
                                         args, ["--idle-first", "30", "--no-watch"])
        if any(name in NEEDS_VICTIM for name in together):
            extras["victim"] = Workstation(
                args.build, server, "victim", own_source(mode, sources, 3), target, audio, args,
                ["--print-token"] + (["--watches", "4"] if "stolen-watches" in together or
                                     "stolen-spread" in together else [])
                + queued_victim_args(together))
        extras.update(identity_extras(args, together, server, mode, sources, target, audio))
        extras.update(probe_extras(args, server, mode, sources, target, audio))
        extras.update(family_extras(args, server, together, audio))
        loops = {"dictations-take": ["--loops", "64", "--channels", "4", "--priority", "3"],
                 "dictations-commit": ["--loops", "32", "--channels", "4", "--priority", "2"]}
        for name in together:
            if name in loops:
                extras["flooder"] = Workstation(args.build, server, "flooder",
                                                own_source(mode, sources, 4), target, audio,
                                                args, [*loops[name], "--no-watch"])
        extras.update(held_extras(args, mode, server, sources, target, audio, together))
        extras.update(reports_extras(args, mode, server, sources, target, together))
        for workstation in [*workstations, *extras.values()]:
            if not workstation.wait_ready():
                raise RuntimeError(f"{workstation.name} did not enrol: "
                                   f"{workstation.not_enrolled}")
        server.mark()
        victim = extras.get("victim")
        thief = thief_extras(args, server, target, audio, together, victim)
        thief.update(queued_thief(args, server, target, audio, together, victim))
        for workstation in thief.values():
            if not workstation.wait_ready():
                raise RuntimeError(f"{workstation.name} did not start: "
                                   f"{workstation.not_enrolled}")
        extras.update(thief)
        floods, settle = [], 0
        for name in together:
            processes, wait = floods_for(name, mode, server, args.near_streams,
                                         victim.token if victim else None,
                                         args.token_bytes, args.stolen_connections, args.far_64s,
                                         args.stolen_streams, args.build)
            # Each ready before the next starts: floods joined by + come in the order named
            # (neighbours holding their connections, say, before hellos fill the line).
            for process in processes:
                process.wait_ready()
            floods += processes
            settle = max(settle, wait)
        time.sleep(settle)
        server.mark_go()
        listen_at_go = listen_counters()
        for workstation in [*workstations, *extras.values()]:
            workstation.go()
        went = time.monotonic()
        # A workstation that connects anew and enrols halfway through (the flood's), in the run
        # without a flood too, so that its enrolment beside one is weighed against its own.
        time.sleep(args.seconds / 2)
        late = Workstation(args.build, server, "late", own_source(mode, sources, 2), target,
                           audio,
                           argparse.Namespace(seconds=args.seconds / 2 - 2,
                                              dictate_every=args.dictate_every,
                                              pace=args.pace),
                           ["--no-wait", "--enrol-within", str(args.seconds / 2 - 2)])
        extras["late"] = late
        late.wait_ready()
        outcomes = [workstation.result() for workstation in workstations]
        extra_outcomes = {name: workstation.result() for name, workstation in extras.items()}
        cpu = server.cpu_since_go()
        listen_at_end = listen_counters()
        flood_counts = [process.stop() for process in floods]
        if args.rss_after > 0:
            time.sleep(args.rss_after)
            server.after = server.rss_mb()
            server.after_again = flood_again(args, mode, server, together)
            if args.smaps_after:
                server.copy_maps(os.path.join(
                    args.smaps_after, f"{args.server}-{mode}-{flood or 'none'}-{os.getpid()}"))
        keep_log = os.path.join(args.keep_logs, f"{args.server}-{mode}-{flood or 'none'}.log") \
            if args.keep_logs else ""
        run = summarise(mode, flood, count, outcomes, extra_outcomes, flood_counts,
                        server.stop(keep_log), args)
        stolen_ends = stolen_token_ends_s(args, victim, went)
        held_figures(run, extra_outcomes, stolen_ends)
        queued_figures(run, extra_outcomes, stolen_ends)
        run["dictation"]["slowest"] = slowest_dictations(outcomes[:count])
        run["list"]["slowest"] = slowest_dictations(outcomes[:count], 10, "list")
        run["server_cpu_s"] = cpu
        run["kernel_since_go"] = {name: listen_at_end[name] - listen_at_go.get(name, 0)
                                  for name in listen_at_end}
        reports_figures(run, outcomes[:count], extra_outcomes)
        restarts_apart(run, outcomes, together, mode)
        behind_figures(run, outcomes[:count], extra_outcomes, mode)
        family_figures(run, extra_outcomes)
        first_call_figures(run, outcomes[:count], extra_outcomes, args.first_call_within or 5)
        return run
    finally:
        # A run that failed leaves no server behind.
        if server is not None and server.process.poll() is None:
            server.process.kill()
            server.process.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def row(run):
    def failed(figures):
        return ", ".join(f"{n} {c}" for c, n in sorted(figures["failed"].items())) or "none"

    def times(figures):
        return f"{figures['p50_ms']} / {figures['p99_ms']}"

    busy = run["busy"]
    return (f"| {run['server']} | {run['addresses']} | {run['flood']} | "
            f"{run['list']['calls'] + run['dictation']['calls']} | "
            f"{failed(run['list'])}; dictations {failed(run['dictation'])} | "
            f"{run['drops']} ({run['workstations_dropped']} ws) | {run['watch_ends']} | "
            f"{times(run['list'])} | {times(run['dictation'])} | "
            + (f"{busy['calls']} calls, failed {failed(busy)}, {times(busy)}" if busy else "-")
            + " |" + (f" restarts {run['restart']['calls']}, failed {failed(run['restart'])}, "
                      f"{times(run['restart'])} ms" if run["restart"]["calls"] else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("VELMARIN_BUILD",
                                                          os.path.join(SOURCE, "build")))
    parser.add_argument("--server", choices=["practice", "sidecar"], default="practice")
    parser.add_argument("--addresses", default="separate,one64,one")
    parser.add_argument("--workstations", type=int, default=50)
    parser.add_argument("--busy", action="store_true",
                        help="one more workstation, calling ListModels every 0.25 s")
    parser.add_argument("--flood", action="append", default=[],
                        help="a run for each; floods joined by + run together: " + "; ".join(f"{name}: {what}" for name, what in FLOODS.items()))
    parser.add_argument("--seconds", type=float, default=35)
    parser.add_argument("--dictate-every", type=float, default=10.0,
                        help="seconds between a workstation's dictations, about")
    parser.add_argument("--near-streams", type=int, default=1,
                        help="half-sent streams on each connection of half-sent-near")
    parser.add_argument("--first-call", action="store_true",
                        help="each workstation makes one call with its token before the floods")
    parser.add_argument("--stolen-connections", type=int, default=2, choices=range(1, 21),
                        metavar="N", help="the connections stolen-token's streams are on")
    parser.add_argument("--stolen-streams", type=int, default=64, metavar="N",
                        help="stolen-token's half-sent streams over all its connections")
    parser.add_argument("--token-bytes", type=int, default=7000,
                        help="the length of long-tokens' made-up tokens")
    parser.add_argument("--keep-logs", default="", help="a directory for the servers' logs")
    parser.add_argument("--renew-every", type=float, default=0,
                        help="seconds between a workstation's sign-ins for a new token, as a "
                             "workstation renews its token (none: it keeps its first)")
    parser.add_argument("--restart-every", type=float, default=0,
                        help="seconds between a workstation's starts afresh: a new channel, a "
                             "sign-in and a first ListModels (none: never)")
    parser.add_argument("--far-64s", type=int, default=1000,
                        help="the /64s of made-up-tokens, a connection from each")
    parser.add_argument("--rss-after", type=float, default=0,
                        help="seconds to wait once the floods and the workstations have gone "
                             "before reading the server's resident memory again")
    parser.add_argument("--flood-again", type=int, default=0, metavar="N",
                        help="with --rss-after, the same floods N times more once the "
                             "workstations have gone, the RSS read --rss-after s after each")
    parser.add_argument("--again-seconds", type=float, default=20,
                        help="how long each of --flood-again's floods lasts")
    parser.add_argument("--rss-peak-at-most", type=float, default=0, metavar="MB",
                        help="with --check, a run whose server's resident memory peaked above "
                             "this fails")
    parser.add_argument("--rss-after-at-most", type=float, default=0, metavar="MB",
                        help="with --check, a run whose server's resident memory was above this "
                             "--rss-after seconds after everything had gone fails")
    parser.add_argument("--rss-again-more-at-most", type=float, default=0, metavar="MB",
                        help="with --check and --flood-again, a run whose server's resident "
                             "memory after a flood again passed its first --rss-after reading "
                             "by more than this fails")
    parser.add_argument("--smaps-after", default="",
                        help="a directory for the server's mappings and threads at --rss-after")
    parser.add_argument("--probe-every", type=float, default=2.0,
                        help="seconds between young-watches' newcomer's Watches")
    parser.add_argument("--server-env", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable of the server's environment (the tests' build reads "
                             "VELMARIN_TEST_* ones), again for more")
    parser.add_argument("--early-watch", action="store_true",
                        help="each restart opens a Watch without a token right after its "
                             "Authenticate, before its first call with the token, and keeps it; "
                             "each fresh sign-in asks one so too (fresh_watch)")
    parser.add_argument("--fresh-every", type=float, default=0,
                        help="seconds between fresh sign-ins of two more workstations, one from "
                             "new addresses of the workstations' /64, one from new /64s "
                             "(none: no such sign-ins)")
    parser.add_argument("--fresh-own-every", type=float, default=0,
                        help="seconds between the probe's sign-ins afresh from its own address, "
                             "where its channel stands (none: no probe)")
    parser.add_argument("--fresh-nat-every", type=float, default=0,
                        help="seconds between fresh sign-ins of one more workstation, each from "
                             "the one NAT address of the one-nat-* floods (fresh_nat; none: no "
                             "such sign-ins)")
    parser.add_argument("--server-nofile", type=int, default=0,
                        help="the server's limit of open descriptors, soft and hard, as on a "
                             "host that allows no more (none: as inherited)")
    parser.add_argument("--server-cgroup", default="",
                        help="a control group's directory (v1 or v2) the server is started in, "
                             "so that it runs under that group's memory limit")
    parser.add_argument("--hoarders", type=int, default=2,
                        help="the workstations of held-long, each holding its 32 dictations")
    parser.add_argument("--reports-attach-at", type=float, default=0,
                        help="seconds after the start when reports-away's partner attaches "
                             "(0: half the run)")
    parser.add_argument("--reports-attach-refusals", type=int, default=0,
                        help="reports-away's partner attaches once the reporter has been "
                             "refused this many times, if before --reports-attach-at")
    parser.add_argument("--flood-cpus", default="",
                        help="processors the reporter of reports-away or reports-loop runs on "
                             "(taskset's list), apart from the server's and the fleet's")
    parser.add_argument("--sign-in-deadline", type=float, default=20,
                        help="the deadline in seconds of each restart's and fresh sign-in's "
                             "Authenticate on its new channel (its first ListModels has 10 s)")
    parser.add_argument("--first-call-within", type=float, default=0, metavar="S",
                        help="with --check, a run fails unless every restart and fresh sign-in "
                             "is answered within S seconds of its connect")
    parser.add_argument("--json", default="")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    for directory in (args.keep_logs, args.smaps_after):
        if directory:
            os.makedirs(directory, exist_ok=True)
    in_namespace()
    args.pace = machine_pace()
    print(f"machine pace: {args.pace:.2f}x (the dictations' deadlines are stretched by it)",
          flush=True)
    add_addresses([SERVER6] + fleet_sources("one64", max(args.workstations, 255))
                  + [f"{FLEET64}f{i:03x}" for i in range(20)]
                  + [own_source("one64", [], k) for k in range(5)]
                  + [f"fd00:0:0:{0x100 + i:x}::1" for i in range(20)]
                  + [f"{FLEET64}e{i:03x}" for i in range(4)]
                  + [f"fd00:0:0:200::{a + 1:x}" for a in range(64)] + ["fd00:0:0:201::1"]
                  + [f"fd00:0:0:202::{a + 1:x}" for a in range(64)]
                  + [f"fd00:0:1:{i:x}::1" for i in range(max(1000, args.far_64s))]
                  + [own_source("one64", [], k) for k in range(5, 20)]
                  + [own_source("one64", [], k) for k in range(20, 6 + args.hoarders)]
                  + FRESH_NEAR + FRESH_FAR + THIEF_64S + RATE_SOURCES + REPORT_SOURCES
                  + [ONE_NAT] + BESIDE_NAT + [NAT_ADDRESS])
    anywhere_in_fresh64()
    pb = tempfile.mkdtemp(prefix="fleet-pb-")
    sys.path.insert(0, HERE)
    import protos
    protos.generate(pb)
    os.environ["VELMARIN_FLEET_PB"] = pb
    modes = args.addresses.split(",") if args.server == "practice" else ["own"]
    runs = []
    print("| server | addresses | flood | calls | failed | drops | Watch ends | ListModels p50 / "
          "p99 ms | dictation p50 / p99 ms | busy workstation |")
    print("|---|---|---|---|---|---|---|---|---|---|", flush=True)
    groups = {"family-nat": FAMILY_NAT, "first-call-family": FIRST_CALL_FAMILY,
              "first-call-beside": FIRST_CALL_BESIDE}
    floods = [member for flood in args.flood for member in groups.get(flood, [flood])]
    for mode in modes:
        for flood in floods or [None]:
            run = one_run(args, mode, None if flood == "none" else flood)
            runs.append(run)
            print(row(run), flush=True)
            for name in ("idle", "late", "victim", "flooder", "fresh_near", "fresh_far",
                         "fresh_nat",
                         "uploader", "restart_behind_faults", "restart_others", "thief",
                         *(f"hoarder{k}" for k in range(args.hoarders)), "newcomer",
                         "victim_held", "newcomer_probes", "thief_ended", "thief_queued",
                         "victim_queued", "thief_queued_ended", "probe", "stranger_behind",
                         "family", "first_call",
                         *(f"hoarder{k}_ended" for k in range(args.hoarders))):
                if name in run:
                    print(f"  {name} workstation: {json.dumps(run[name])}", flush=True)
            print(f"  server processor time since go, s: {json.dumps(run['server_cpu_s'])}; "
                  f"slowest ListModels [ms, s]: {json.dumps(run['list']['slowest'][:5])}")
            print(f"  kernel since go (listen queue drops, retransmits): "
                  f"{json.dumps(run['kernel_since_go'])}")
            if "takes" in run:
                print(f"  takes: {json.dumps(run['takes'])}")
            if "reports" in run or "sign_ins" in run:
                print(f"  reports: {json.dumps(run.get('reports'))}; sign-ins: "
                      f"{json.dumps(run.get('sign_ins'))}", flush=True)
            if run["errors"]:
                print(f"  errors: {json.dumps(run['errors'])}", flush=True)
            print(f"  server: {json.dumps(run['server_figures'])}; floods: "
                  f"{json.dumps(run['floods'])}", flush=True)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(runs, out, indent=1)
    shutil.rmtree(pb, ignore_errors=True)
    for run in runs:
        for fault in reports_faults(run):
            print(f"reports-away: {fault}", flush=True)
        for fault in family_faults(run):
            print(f"{run['flood']}: {fault}", flush=True)
        if args.first_call_within:
            for fault in first_call_faults(run, args.first_call_within):
                print(f"{run['flood']}: {fault}", flush=True)
    if args.check and any(failures(run) or run["drops"] or run["watch_ends"] or
                          reports_faults(run) or family_faults(run) or
                          (args.first_call_within and first_call_faults(run,
                                                                        args.first_call_within)) or
                          past_memory_bounds(run, args)
                          for run in runs):
        sys.exit(1)


if __name__ == "__main__":
    main()
