#!/usr/bin/python3
"""Times the torch RNNoise network (tools/fixtures/rnnoise/make_network_reference.py) on the
frames of bench_audio_rnnoise_bench's default run (60 s, 6000 frames), on one thread: whole
sequence in one call, and frame by frame with carried state. Run by hand with /usr/bin/python3."""

import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tools/fixtures/rnnoise"))
from make_network_reference import Rnnoise  # noqa: E402

FRAMES = int(sys.argv[1]) if len(sys.argv) > 1 else 6000


def main():
    torch.set_num_threads(1)
    model = Rnnoise().eval()
    features = torch.rand(1, FRAMES, 65) * 4 - 2
    with torch.no_grad():
        model(features[:, :64])
        start = time.perf_counter()
        model(features)
        whole = time.perf_counter() - start
        # Frame by frame: the convolutions over the last three frames, the GRUs with carried state.
        x = torch.nn.functional.pad(features.transpose(1, 2), (2, 0))
        states = [None, None, None]
        start = time.perf_counter()
        c1_hist = torch.zeros(1, 128, 2)
        for t in range(FRAMES):
            c1 = torch.tanh(model.conv1(x[:, :, t:t + 3]))
            window = torch.cat([c1_hist, c1], dim=2)
            c1_hist = window[:, :, 1:]
            c2 = torch.tanh(model.conv2(window)).transpose(1, 2)
            h1, states[0] = model.gru1(c2, states[0])
            h2, states[1] = model.gru2(h1, states[1])
            h3, states[2] = model.gru3(h2, states[2])
            cat = torch.cat([c2, h1, h2, h3], dim=-1)
            torch.sigmoid(model.dense_out(cat))
            torch.sigmoid(model.vad_dense(cat))
        frame = time.perf_counter() - start
    print(f"torch network, {FRAMES} frames, 1 thread: whole sequence {whole / FRAMES * 1e6:.1f} us/frame, "
          f"frame by frame {frame / FRAMES * 1e6:.1f} us/frame")


if __name__ == "__main__":
    main()
