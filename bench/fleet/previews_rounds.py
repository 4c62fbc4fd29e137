#!/usr/bin/python3
"""The fleet's dictations beside long previews, round after round, against the fleet alone in the
same round. See bench/README.md ("Long previews beside the fleet").

    bench/fleet/previews_rounds.py [--build DIR] [--rounds 5] [--workstations 20] [--seconds 30]
        [--json FILE]

Each round is one fleet.py invocation (--addresses one64) of three runs, each with a server of its
own: the fleet alone, beside one workstation's 2 loops of 60 s previews at PRIORITY_INTERACTIVE
(previews-long), and beside four such workstations (previews-long-four). For each run it prints
the fleet's dictations, their p50 and its ratio to the round's fleet alone, how many took over
1 s, the refused and failed ones, and the previews answered. Run it under taskset to choose the
processors (and beside busy loops on them for a busy machine).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FLOODS = ["none", "previews-long", "previews-long-four"]


def previews_answered(run):
    return sum(run.get(name, {}).get("dictation", {}).get("calls", 0)
               - sum(run.get(name, {}).get("dictation", {}).get("failed", {}).values())
               for name in ["flooder"] + [f"flooder{k}" for k in range(4)])


def one_round(args):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        command = [sys.executable, os.path.join(HERE, "fleet.py"), "--build", args.build,
                   "--addresses", "one64", "--workstations", str(args.workstations),
                   "--seconds", str(args.seconds), "--json", out.name]
        for flood in FLOODS:
            command += ["--flood", flood]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        with open(out.name) as f:
            return json.load(f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("VELMARIN_BUILD", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workstations", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--json", default="")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    rounds = []
    print("| round | flood | fleet dictations | p50 ms | p50 / alone | over 1 s | refused or "
          "failed | previews answered |")
    print("|---|---|---|---|---|---|---|---|", flush=True)
    for n in range(args.rounds):
        runs = one_round(args)
        rounds.append(runs)
        alone = next(run for run in runs if run["flood"] == "none")["dictation"]["p50_ms"]
        for run in runs:
            dictation = run["dictation"]
            ok = dictation["calls"] - sum(dictation["failed"].values())
            ratio = dictation["p50_ms"] / alone if alone else float("nan")
            print(f"| {n + 1} | {run['flood']} | {dictation['calls']} | "
                  f"{dictation['p50_ms']:.0f} | {ratio:.2f}x | {dictation['over_1s']} of {ok} | "
                  f"{sum(dictation['failed'].values())} | {previews_answered(run)} |", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rounds, f, indent=1)


if __name__ == "__main__":
    main()
