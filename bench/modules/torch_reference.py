#!/usr/bin/python3
"""Times torch's CPU forms of the benchmarked modules on the benchmark's own inputs.

Usage: torch_reference.py <directory> <threads>
The directory holds cases.txt, one case a line:
    conv1d <name> <batch> <in> <frames> <out> <kernel>
    conv_transpose1d <name> <batch> <in> <frames> <out> <kernel> <stride> <padding>
    conv2d <name> <batch> <in> <height> <width> <out> <kernel_h> <kernel_w> <padding_h> <padding_w>
    rms_norm <name> <rows> <hidden>
and the raw float32 files <name>.input, <name>.weight and <name>.bias (not for rms_norm) in
logical row-major order, channel-first. Prints "<name> <milliseconds>" per case, the
median of repeated runs after a warm-up. Exits with 3 when torch cannot be imported.
"""
import pathlib
import statistics
import sys
import time

try:
    import numpy as np
    import torch
    import torch.nn.functional as F
except ImportError:
    sys.exit(3)


def median_ms(fn, min_runs=5, min_seconds=0.5):
    with torch.no_grad():
        fn()
        fn()
        times = []
        start = time.perf_counter()
        while len(times) < min_runs or time.perf_counter() - start < min_seconds:
            t0 = time.perf_counter()
            fn()
            times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def load(directory, name, suffix, shape):
    return torch.from_numpy(np.fromfile(directory / (name + suffix), dtype=np.float32).reshape(shape))


def main():
    directory = pathlib.Path(sys.argv[1])
    torch.set_num_threads(int(sys.argv[2]))
    for line in (directory / "cases.txt").read_text().splitlines():
        kind, name, *dims = line.split()
        dims = [int(d) for d in dims]
        if kind == "conv1d":
            batch, cin, frames, cout, kernel = dims
            x = load(directory, name, ".input", (batch, cin, frames))
            w = load(directory, name, ".weight", (cout, cin, kernel))
            b = load(directory, name, ".bias", (cout,))
            ms = median_ms(lambda: F.conv1d(x, w, b))
        elif kind == "conv_transpose1d":
            batch, cin, frames, cout, kernel, stride, padding = dims
            x = load(directory, name, ".input", (batch, cin, frames))
            w = load(directory, name, ".weight", (cin, cout, kernel))
            b = load(directory, name, ".bias", (cout,))
            ms = median_ms(lambda: F.conv_transpose1d(x, w, b, stride=stride, padding=padding))
        elif kind == "conv2d":
            batch, cin, height, width, cout, kh, kw, ph, pw = dims
            x = load(directory, name, ".input", (batch, cin, height, width))
            w = load(directory, name, ".weight", (cout, cin, kh, kw))
            b = load(directory, name, ".bias", (cout,))
            ms = median_ms(lambda: F.conv2d(x, w, b, padding=(ph, pw)))
        else:
            rows, hidden = dims
            x = load(directory, name, ".input", (rows, hidden))
            w = load(directory, name, ".weight", (hidden,))
            # torch 1.13 has no RMSNorm module; this is the usual hand-written form.
            ms = median_ms(lambda: x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * w)
        print(name, "%.4f" % ms, flush=True)


if __name__ == "__main__":
    main()
