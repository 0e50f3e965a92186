#!/usr/bin/python3
"""Times the engine's STFTs and ISTFTs against torch's on the same inputs, in one run.

Run by hand with Debian's python3-torch (CI needs no torch), after building the benchmark:
    /usr/bin/python3 bench/audio/compare_spectral_torch.py [build/bench/audio/bench_audio_spectral_bench]

Both sides process ten seconds of uniform noise per call with 1 and 4 threads. Each side is
measured in several alternating rounds and keeps its best time, so a busy machine slows both
alike. Prints, per case, torch's time, ours and the ratio torch / ours (1.0 or more: we are at
least as fast).
"""

import json
import os
import subprocess
import sys
import time

import torch

SECONDS = 10
ROUNDS = 3
THREADS = (1, 4)

# (label, sample rate, n_fft, hop, centred) of the STFTs under the mel front ends.
STFT_CASES = [
    ("STFT 16 kHz n_fft 400 hop 160 centred", 16000, 400, 160, True),
    ("STFT 24 kHz n_fft 1024 hop 256", 24000, 1024, 256, False),
    ("STFT 24 kHz n_fft 1920 hop 480", 24000, 1920, 480, False),
]


def noise(n, seed=1):
    generator = torch.Generator().manual_seed(seed)
    return torch.rand(n, generator=generator) - 0.5


def torch_cases():
    """(label, benchmark name stem, function to time) for every case."""
    cases = []
    for label, rate, n_fft, hop, center in STFT_CASES:
        x = noise(rate * SECONDS)
        window = torch.hann_window(n_fft)

        def stft_magnitude(x=x, n_fft=n_fft, hop=hop, window=window, center=center):
            return torch.stft(x, n_fft, hop, n_fft, window, center=center, pad_mode="reflect",
                              return_complex=True).abs()

        name = f"BM_STFTMagnitude/rate:{rate}/n_fft:{n_fft}/hop:{hop}/center:{int(center)}"
        cases.append((label, name, stft_magnitude))

    x = noise(16000 * SECONDS)
    window = torch.hann_window(400)

    def round_trip():
        spectrum = torch.stft(x, 400, 160, 400, window, center=True, pad_mode="reflect", return_complex=True)
        return torch.istft(spectrum, 400, 160, 400, window, center=True, length=x.numel())

    cases.append(("ISTFT round trip 16 kHz n_fft 400 hop 160", "BM_STFTRoundTrip", round_trip))

    # The vocoder's inverse: log magnitudes and phases of 9 bins, n_fft 16, hop 4, at 24 kHz.
    frames = 24000 * SECONDS // 4 + 1
    halves = noise(18 * frames, seed=2).reshape(18, frames)
    vocoder_window = torch.hann_window(16)

    def log_magnitude_phase():
        magnitude = torch.clamp(torch.exp(halves[:9]), max=100.0)
        phase = halves[9:]
        spectrum = torch.complex(magnitude * torch.cos(phase), magnitude * torch.sin(phase))
        return torch.istft(spectrum, 16, 4, 16, vocoder_window, center=True)

    cases.append(("log-magnitude/phase ISTFT 24 kHz n_fft 16 hop 4", "BM_HostLogMagnitudePhaseISTFT",
                  log_magnitude_phase))
    return cases


def time_torch(function, threads):
    torch.set_num_threads(threads)
    function()
    calls = 1
    while True:  # enough calls for about 0.2 s
        start = time.perf_counter()
        for _ in range(calls):
            function()
        elapsed = time.perf_counter() - start
        if elapsed > 0.2:
            return elapsed / calls * 1e3
        calls *= 2


def time_ours(binary, names):
    pattern = "^(" + "|".join(names) + ")/threads:(1|4)/"
    output = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                             "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    times = {}
    for run in json.loads(output)["benchmarks"]:
        stem, _, rest = run["name"].partition("/threads:")
        threads = int(rest.split("/")[0])
        times[(stem, threads)] = run["real_time"] * scale[run["time_unit"]]
    return times


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/audio/bench_audio_spectral_bench"
    cases = torch_cases()
    names = [name for _, name, _ in cases]
    best_torch = {}
    best_ours = {}
    for _ in range(ROUNDS):
        for (stem, threads), ms in time_ours(binary, names).items():
            best_ours[(stem, threads)] = min(ms, best_ours.get((stem, threads), float("inf")))
        for _, stem, function in cases:
            for threads in THREADS:
                ms = time_torch(function, threads)
                best_torch[(stem, threads)] = min(ms, best_torch.get((stem, threads), float("inf")))

    print(f"{'case':50} {'threads':>7} {'torch ms':>9} {'ours ms':>8} {'torch/ours':>10}")
    for label, stem, _ in cases:
        for threads in THREADS:
            ours = best_ours.get((stem, threads))
            theirs = best_torch[(stem, threads)]
            if ours is None:
                print(f"{label:50} {threads:>7} {theirs:>9.3f} {'missing':>8}")
                continue
            print(f"{label:50} {threads:>7} {theirs:>9.3f} {ours:>8.3f} {theirs / ours:>10.2f}")
    # Other work on the machine slows multi-threaded runs most: say how busy it was.
    print("load average %.1f %.1f %.1f on %d CPUs" % (*os.getloadavg(), os.cpu_count()))


if __name__ == "__main__":
    main()
