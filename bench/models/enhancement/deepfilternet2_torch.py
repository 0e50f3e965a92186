#!/usr/bin/python3
"""Times the torch DeepFilterNet2 network (tools/fixtures/deepfilternet2/make_network_reference.py,
float32) on the 202 frames of a 2 s pass, on one thread, for the ratio against
BM_DeepFilterNet2Network of bench_audio_deepfilternet2_bench. Run by hand with /usr/bin/python3."""

import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tools/fixtures/deepfilternet2"))
from make_network_reference import Network, seeded_weights  # noqa: E402

FRAMES = int(sys.argv[1]) if len(sys.argv) > 1 else 202
REPEATS = 5


def main():
    torch.set_num_threads(1)
    network = Network(seeded_weights(torch.float32), torch.float32)
    feat_erb = torch.rand(1, 1, FRAMES, 32) * 2 - 1
    feat_spec = torch.rand(1, 2, FRAMES, 96) * 2 - 1
    with torch.no_grad():
        network.forward(feat_erb, feat_spec)
        start = time.perf_counter()
        for _ in range(REPEATS):
            network.forward(feat_erb, feat_spec)
        elapsed = (time.perf_counter() - start) / REPEATS
    print("torch DeepFilterNet2 network, %d frames, 1 thread: %.1f ms" % (FRAMES, elapsed * 1000.0))


if __name__ == "__main__":
    main()
