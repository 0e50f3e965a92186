#!/usr/bin/python3
"""Times one T3 decode step in torch on the full-width shape with the tests' formula weights
(value i of a tensor: 0.01 * (((7 i + len(name)) mod 13) - 6)), for comparison with
bench_models_chatterbox_t3_generation_bench. Run by hand with Debian's torch:

    /usr/bin/python3 bench/models/chatterbox_t3_torch.py [--threads N] [--layers 30] [--cache 94]
"""
import argparse
import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures" / "chatterbox"))
from make_t3_conditioning_fixture import formula  # noqa: E402


def rms_norm(x, w, eps=1e-5):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rope(x, pos, inv_freq):
    # neox pairing: dimension i with i + half
    ang = pos * inv_freq
    cos, sin = torch.cos(ang), torch.sin(ang)
    half = x.shape[-1] // 2
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--layers", type=int, default=30)
    parser.add_argument("--cache", type=int, default=94)
    parser.add_argument("--steps", type=int, default=16)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    D, H, I, V = 1024, 16, 4096, 8194
    hd = D // H
    layers = []
    for n in range(args.layers):
        p = f"tfmr.layers.{n}."
        layers.append({k: formula(p + k, *s) for k, s in [
            ("input_layernorm.weight", (D,)), ("post_attention_layernorm.weight", (D,)),
            ("self_attn.q_proj.weight", (D, D)), ("self_attn.k_proj.weight", (D, D)),
            ("self_attn.v_proj.weight", (D, D)), ("self_attn.o_proj.weight", (D, D)),
            ("mlp.gate_proj.weight", (I, D)), ("mlp.up_proj.weight", (I, D)), ("mlp.down_proj.weight", (D, I))]})
    norm = formula("tfmr.norm.weight", D)
    head = formula("speech_head.weight", V, D)
    inv_freq = 1.0 / (500000.0 ** (torch.arange(0, hd, 2, dtype=torch.float32) / hd))
    caches = [(torch.zeros(1, H, args.cache + args.steps, hd), torch.zeros(1, H, args.cache + args.steps, hd))
              for _ in layers]
    x0 = torch.full((1, 1, D), 0.05)
    times = []
    with torch.no_grad():
        for step in range(args.steps):
            pos = args.cache + step
            start = time.perf_counter()
            x = x0
            for w, (kc, vc) in zip(layers, caches):
                h = rms_norm(x, w["input_layernorm.weight"])
                q = (h @ w["self_attn.q_proj.weight"].T).view(1, 1, H, hd).transpose(1, 2)
                k = (h @ w["self_attn.k_proj.weight"].T).view(1, 1, H, hd).transpose(1, 2)
                v = (h @ w["self_attn.v_proj.weight"].T).view(1, 1, H, hd).transpose(1, 2)
                q, k = rope(q, float(pos), inv_freq), rope(k, float(pos), inv_freq)
                kc[:, :, pos:pos + 1], vc[:, :, pos:pos + 1] = k, v
                att = torch.softmax((q @ kc[:, :, :pos + 1].transpose(-1, -2)) / hd ** 0.5, dim=-1) @ vc[:, :, :pos + 1]
                x = x + att.transpose(1, 2).reshape(1, 1, D) @ w["self_attn.o_proj.weight"].T
                u = rms_norm(x, w["post_attention_layernorm.weight"])
                x = x + (torch.nn.functional.silu(u @ w["mlp.gate_proj.weight"].T) * (u @ w["mlp.up_proj.weight"].T)) \
                    @ w["mlp.down_proj.weight"].T
            logits = rms_norm(x, norm) @ head.T
            times.append((time.perf_counter() - start) * 1000.0)
    steady = sorted(times[1:])[len(times[1:]) // 2]
    print(f"torch f32 decode step, {args.layers} layers, {args.threads} threads: median {steady:.2f} ms "
          f"(logit[0] {logits[0, 0, 0].item():.6f})")


if __name__ == "__main__":
    main()
