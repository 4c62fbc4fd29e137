#!/usr/bin/python3
"""N dictations at once from one workstation (a sidecar's owner) on two builds of the server, in
the same run: a sidecar of each build on its own data directory with the tiny model of fleet.py,
and bench/server/python_batch.py (stock grpcio, a channel per dictation) sending N dictations of
`--seconds-of-audio` s to each in turn, the first build first in odd rounds and second in even
ones.

    bench/fleet/builds_batch.py --build DIR --compare-build DIR [--streams 8] [--rounds 10]
        [--seconds-of-audio 10]

Prints each round's wall times (every channel connected until the last result) and the medians,
with the median of the rounds' own ratios (this build / the other): the machine's pace drifts
from round to round more than the builds differ.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from fleet import SIDECAR_TOKEN, pcm_second  # noqa: E402


class Sidecar:
    def __init__(self, build, scratch, model_build):
        models = os.path.join(scratch, "models")
        os.makedirs(models)
        # One model for both builds: the one the first build's maker writes.
        subprocess.run([os.path.join(model_build, "testing", "whisper", "velmarin-tiny-whisper"),
                        os.path.join(models, "ggml-tiny-test.bin"), "--sure-text", "1"],
                       check=True)
        cache = os.environ.get("VELMARIN_CACHE",
                               os.path.join(os.path.expanduser("~"), ".cache", "velmarin"))
        env = dict(os.environ, NO_COLOR="1", VELMARIN_SIDECAR_TOKEN=SIDECAR_TOKEN)
        self.log = open(os.path.join(scratch, "stderr.txt"), "w")
        self.process = subprocess.Popen(
            [os.path.join(build, "src", "server", "velmarin-server"), "--sidecar", "--data-dir",
             os.path.join(scratch, "data"), "--model-dir", models, "--native-dir",
             os.path.join(cache, "native"), "--bind", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        found = re.search(r'"port":(\d+)', self.process.stdout.readline())
        if not found:
            raise RuntimeError(f"the server of {build} did not start")
        self.port = int(found.group(1))

    def batch(self, pcm, streams):
        out = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "bench", "server",
                                                           "python_batch.py"),
                              "--port", str(self.port), "--token", SIDECAR_TOKEN, "--model",
                              "tiny-test", "--pcm", pcm, "--streams", str(streams)],
                             capture_output=True, text=True, check=True).stdout  # a failed dictation raises
        return float(re.search(r"wall_ms ([\d.]+)", out).group(1))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--compare-build", required=True)
    parser.add_argument("--streams", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--seconds-of-audio", type=int, default=10)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="builds-batch-")
    sides = []
    try:
        second = os.path.join(scratch, "second.pcm")
        pcm_second(second)
        pcm = os.path.join(scratch, "dictation.pcm")
        with open(pcm, "wb") as out:
            out.write(open(second, "rb").read() * args.seconds_of_audio)
        for n, build in enumerate((args.build, args.compare_build)):
            sides.append(Sidecar(os.path.abspath(build), os.path.join(scratch, f"side{n}"),
                                 os.path.abspath(args.build)))
        # One batch each first: the model is read and the decode states made.
        for side in sides:
            side.batch(pcm, args.streams)
        times = [[], []]
        for r in range(args.rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for n in order:
                time.sleep(1.2)
                times[n].append(sides[n].batch(pcm, args.streams))
            print(f"round {r + 1}: this build {times[0][-1]:.1f} ms, the other "
                  f"{times[1][-1]:.1f} ms", flush=True)
        ratios = [a / b for a, b in zip(*times)]
        print(f"{args.streams} dictations of {args.seconds_of_audio} s at once, {args.rounds} "
              f"rounds: this build median {statistics.median(times[0]):.1f} ms (min "
              f"{min(times[0]):.1f}, max {max(times[0]):.1f}), the other "
              f"{statistics.median(times[1]):.1f} ms (min {min(times[1]):.1f}, max "
              f"{max(times[1]):.1f}); median of the rounds' ratios "
              f"{statistics.median(ratios):.3f}")
    finally:
        for side in sides:
            side.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
