#!/usr/bin/python3
"""Times the torch reference of the CosyVoice3 flow decoder's token graph and one DiT step.

    cosyvoice3_flow_torch.py <threads> <frames> [<engine token-graph ms> <engine step ms>]

Float32 on the CPU, weights from the synthetic package's value formula (seed 1, full shape), on
the input of bench_models_cosyvoice3_synthesis_bench: frames / 2 tokens (the first half prompt
tokens), a prompt mel of as many frames, both guidance branches in one batch. Prints the
milliseconds of the token graph and of one step (median of three after a warm-up) and, given the
engine's figures for the same frame count, the ratios engine / torch. Run by hand.
"""
import math
import os
import pathlib
import statistics
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures" / "cosyvoice3"))
from make_flow_reference import MEL, Estimator, TokenGraph, speaker_vector  # noqa: E402


def median_ms(call, runs=3):
    call()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def main():
    if len(sys.argv) not in (3, 5):
        print(__doc__)
        return 2
    threads, frames = int(sys.argv[1]), int(sys.argv[2])
    torch.set_num_threads(threads)
    tokens = frames // 2
    ids = [(i * 1229 + 77) % 6561 for i in range(tokens)]
    prompt_frames = 2 * (tokens // 2)
    graph = TokenGraph(torch.float32)
    estimator = Estimator(torch.float32)
    with torch.no_grad():
        mu = graph(ids)[None]
        cond = torch.zeros(1, frames, MEL)
        cond[0, :prompt_frames] = torch.tensor([0.6 * math.cos(0.113 * i) for i in range(prompt_frames * MEL)],
                                               dtype=torch.float32).reshape(prompt_frames, MEL)
        spk = speaker_vector([0.3 * math.sin(0.7 * i + 0.1) for i in range(192)]).float()[None]
        x = torch.randn(1, frames, MEL)
        batch = (torch.cat([x, x]), torch.cat([cond, torch.zeros_like(cond)]), torch.cat([mu, torch.zeros_like(mu)]),
                 torch.cat([spk, torch.zeros_like(spk)]))
        token_ms = median_ms(lambda: graph(ids))
        step_ms = median_ms(lambda: estimator(*batch, 0.3))
    print("torch, %d threads, T=%d: token graph %.1f ms, DiT step %.1f ms" % (threads, frames, token_ms, step_ms))
    if len(sys.argv) == 5:
        engine_token, engine_step = float(sys.argv[3]), float(sys.argv[4])
        print("engine / torch: token graph %.2f, DiT step %.2f" % (engine_token / token_ms, engine_step / step_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
