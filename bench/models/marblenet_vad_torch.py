#!/usr/bin/python3
"""Times the network of bench_models_marblenet_vad_bench (the 3x2x64 MarbleNet layout, random
weights, batch norm in eval mode, float32) in PyTorch on log-mel features of the same shape, and
its log-mel front end (torch.stft + filterbank + log), for 10 s and 60 s of 16 kHz audio.
Given the engine's figures, prints the ratios. Run by hand with Debian's python3-torch:

    /usr/bin/python3 bench/models/marblenet_vad_torch.py [threads] [engine ms 10 s] [engine ms 60 s]

The engine figures are features + graph compute in ms, as the bench prints them.
"""
import sys
import time

import torch
import torch.nn as nn

# (filters, repeat, kernel, dilation, residual); every block separable.
BLOCKS = [(128, 1, 11, 1, False), (64, 2, 13, 1, True), (64, 2, 15, 1, True), (64, 2, 17, 1, True),
          (128, 1, 29, 2, False), (128, 1, 1, 1, False)]
MELS = 80


class Block(nn.Module):
    def __init__(self, channels, filters, repeat, kernel, dilation, residual):
        super().__init__()
        layers = []
        padding = dilation * (kernel - 1) // 2
        for j in range(repeat):
            c_in = channels if j == 0 else filters
            layers += [nn.Conv1d(c_in, c_in, kernel, padding=padding, dilation=dilation, groups=c_in, bias=False),
                       nn.Conv1d(c_in, filters, 1, bias=False), nn.BatchNorm1d(filters, eps=1e-3)]
            if j + 1 < repeat:
                layers.append(nn.ReLU())
        self.main = nn.Sequential(*layers)
        self.res = nn.Sequential(nn.Conv1d(channels, filters, 1, bias=False),
                                 nn.BatchNorm1d(filters, eps=1e-3)) if residual else None

    def forward(self, x):
        y = self.main(x)
        if self.res is not None:
            y = y + self.res(x)
        return torch.relu(y)


def network():
    blocks, channels = [], MELS
    for filters, repeat, kernel, dilation, residual in BLOCKS:
        blocks.append(Block(channels, filters, repeat, kernel, dilation, residual))
        channels = filters
    return nn.Sequential(*blocks, nn.Conv1d(channels, 2, 1)).eval()


def best_ms(call, runs=5):
    call()
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        call()
        best = min(best, (time.perf_counter() - start) * 1000.0)
    return best


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    engine_ms = [float(v) for v in sys.argv[2:4]]
    torch.set_num_threads(threads)
    torch.set_grad_enabled(False)
    net = network()
    window = torch.hann_window(400, periodic=False)
    fb = torch.rand(MELS, 257) * 0.01
    for i, seconds in enumerate((10, 60)):
        audio = torch.randn(16000 * seconds) * 0.1

        def features():
            spec = torch.stft(audio, 512, 160, 400, window, center=True, pad_mode="constant", return_complex=True)
            return torch.log(fb @ spec.abs().pow(2) + 2.0 ** -24)

        mel = features()
        feature_ms = best_ms(features)
        net_ms = best_ms(lambda: net(mel.unsqueeze(0)))
        total = feature_ms + net_ms
        line = (f"torch {seconds:2d} s ({mel.shape[1]} frames, {threads} thread(s)): features {feature_ms:.2f} ms, "
                f"network {net_ms:.2f} ms, RTF {total / (1000.0 * seconds):.5f}")
        if i < len(engine_ms):
            line += f", engine/torch {engine_ms[i] / total:.2f}"
        print(line)


if __name__ == "__main__":
    main()
