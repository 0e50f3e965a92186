#!/usr/bin/python3
"""Times the engine's torchaudio-compatible sinc resampling against torchaudio's own, in one run.

Run by hand with Debian's python3-torchaudio (CI needs no torch), after building the benchmark:
    /usr/bin/python3 bench/audio/compare_resample_torchaudio.py [build/bench/audio/bench_audio_resample_bench]

Both sides resample ten seconds of float32 uniform noise on one thread, with torchaudio's
defaults (width 6, rolloff 0.99, Hann window), for the rate pairs the model families use. Each
side is measured in alternating rounds and keeps its best time. Prints, per pair, torchaudio's
time, ours and the ratio torchaudio / ours (1.0 or more: we are at least as fast).
"""

import json
import os
import subprocess
import sys

import torch
import torchaudio

from compare_spectral_torch import ROUNDS, SECONDS, noise, time_torch

PAIRS = [(44100, 16000), (48000, 16000), (22050, 24000), (16000, 24000)]


def time_ours(binary):
    output = subprocess.run([binary, "--benchmark_filter=^BM_SincFloat32/", "--benchmark_format=json",
                             "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    times = {}
    for run in json.loads(output)["benchmarks"]:
        fields = dict(part.split(":") for part in run["name"].split("/")[1:])
        times[(int(fields["in"]), int(fields["out"]))] = run["real_time"] * scale[run["time_unit"]]
    return times


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/audio/bench_audio_resample_bench"
    best_torch = {}
    best_ours = {}
    for _ in range(ROUNDS):
        for pair, ms in time_ours(binary).items():
            best_ours[pair] = min(ms, best_ours.get(pair, float("inf")))
        for source, target in PAIRS:
            x = noise(source * SECONDS)
            ms = time_torch(lambda: torchaudio.functional.resample(x, source, target), 1)
            best_torch[(source, target)] = min(ms, best_torch.get((source, target), float("inf")))

    print(f"torch {torch.__version__}, torchaudio {torchaudio.__version__}")
    print(f"{'pair':>16} {'torchaudio ms':>14} {'ours ms':>8} {'torchaudio/ours':>16}")
    for pair in PAIRS:
        theirs = best_torch[pair]
        ours = best_ours.get(pair)
        label = f"{pair[0]} -> {pair[1]}"
        if ours is None:
            print(f"{label:>16} {theirs:>14.3f} {'missing':>8}")
            continue
        print(f"{label:>16} {theirs:>14.3f} {ours:>8.3f} {theirs / ours:>16.2f}")
    print("load average %.1f %.1f %.1f on %d CPUs" % (*os.getloadavg(), os.cpu_count()))


if __name__ == "__main__":
    main()
