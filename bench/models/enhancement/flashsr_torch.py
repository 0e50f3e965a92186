#!/usr/bin/python3
"""The torch side of bench_audio_flashsr_bench: the FlashSR network of
tools/fixtures/flashsr/make_flashsr_fixture.py (float32, the writer's seed-1 checkpoint) on the
same 16000 input samples (seed 7, uniform in [-0.5, 0.5)), at 1 and 8 threads, for the ratios
against BM_FlashSrHost and BM_FlashSrGraph. Run by hand:

    /usr/bin/python3 bench/models/enhancement/flashsr_torch.py build/tools/model_writers/write_tiny_model [samples]
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures", "flashsr"))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures", "hift"))
import make_flashsr_fixture as reference  # noqa: E402
from make_hift_fixtures import SeededValues, read_safetensors  # noqa: E402

SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 16000
REPEATS = 3


def depthwise_activation(x, alpha, inv_beta, f):
    """The fixture's anti-aliased Snake with its channel-diagonal filters run as grouped
    convolutions: the same arithmetic on the diagonal, without the 31 zero taps per channel."""
    channels = x.shape[1]
    up = (2.0 * torch.flip(f, [0])).reshape(1, 1, 12).repeat(channels, 1, 1)
    down = f.reshape(1, 1, 12).repeat(channels, 1, 1)
    frames = x.shape[2]
    u = F.conv_transpose1d(F.pad(x, (5, 5), mode="replicate"), up, stride=2, groups=channels)
    v = u[:, :, 15:15 + 2 * frames]
    a = alpha.reshape(1, channels, 1)
    b = inv_beta.reshape(1, channels, 1)
    v = v + b * torch.sin(a * v) ** 2
    return F.conv1d(F.pad(v, (5, 6), mode="replicate"), down, stride=2, groups=channels)


def timed(call):
    call()
    start = time.perf_counter()
    for _ in range(REPEATS):
        call()
    return (time.perf_counter() - start) / REPEATS


def main():
    writer = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "flashsr.safetensors")
        subprocess.run([writer, "flashsr", path, "--seed", "1"], check=True)
        weights = {name: t.float() for name, t in read_safetensors(path).items()}
    x = torch.from_numpy(SeededValues(reference.INPUT_SEED).uniform(SAMPLES, 0.5).astype(np.float32))

    with torch.no_grad():
        # The grouped form must be the fixture's network, not a faster different one.
        short = x[:1000]
        dense = reference.flashsr(short, weights)
        reference.activation = depthwise_activation
        grouped = reference.flashsr(short, weights)
        assert torch.allclose(dense, grouped, atol=1e-5), float((dense - grouped).abs().max())
        for threads in (1, 8):
            torch.set_num_threads(threads)
            seconds = timed(lambda: reference.flashsr(x, weights))
            print("torch FlashSR network, %d samples, %d thread(s): %.1f ms, RTF %.4f"
                  % (SAMPLES, threads, seconds * 1000.0, seconds * 16000.0 / SAMPLES))


if __name__ == "__main__":
    main()
