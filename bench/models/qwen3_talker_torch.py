#!/usr/bin/python3
"""Times the per-frame loop of the Qwen3-TTS talker in torch (float32, eager, inference mode, CPU):
one cached talker step, then the code predictor's two-row prefill and its single-row passes, at
the sizes of a model's config.json (random weights: the time does not depend on them).

    qwen3_talker_torch.py <model dir> [frames] [threads,...]
Prints, per thread count, ms per frame of the talker step and of the code predictor's passes, to
set beside bench_models_qwen3_tts_bench; on standard error the BLAS torch runs on (with the
reference BLAS its products are many times slower and every ratio flatters the engine).
The layers are those of tools/fixtures/qwen3_tts/make_talker_fixtures.py, with a key/value cache.
"""
import json
import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import torch_blas  # noqa: E402

PROMPT_ROWS = 40


def rms_norm(x, w, eps):
    return x * torch.rsqrt((x * x).mean(dim=-1, keepdim=True) + eps) * w


def rope_neox(x, positions, theta):
    # x [heads, T, D] at the given positions; the two halves of every head rotate together.
    d = x.shape[-1]
    inv = 1.0 / (theta ** (torch.arange(0, d, 2, dtype=torch.float32) / d))
    angles = positions[:, None].float() * inv[None, :]
    cos, sin = torch.cos(angles), torch.sin(angles)
    a, b = x[..., : d // 2], x[..., d // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], dim=-1)


class Decoder:
    """A Qwen3 causal decoder with a preallocated key/value cache, random float32 weights."""

    def __init__(self, c, vocab_heads, capacity):
        self.c = c
        h, heads, kv, d, inter = (c["hidden_size"], c["num_attention_heads"], c["num_key_value_heads"],
                                  c["head_dim"], c["intermediate_size"])
        r = lambda *shape: torch.randn(*shape) * 0.02  # noqa: E731
        self.layers = [dict(inn=torch.ones(h), q=r(heads * d, h), k=r(kv * d, h), v=r(kv * d, h), o=r(h, heads * d),
                            qn=torch.ones(d), kn=torch.ones(d), post=torch.ones(h), gate=r(inter, h), up=r(inter, h),
                            down=r(h, inter)) for _ in range(c["num_hidden_layers"])]
        self.norm = torch.ones(h)
        self.heads = [r(c["vocab_size"], h) for _ in range(vocab_heads)]
        self.keys = torch.zeros(len(self.layers), kv, capacity, d)
        self.values = torch.zeros(len(self.layers), kv, capacity, d)
        self.length = 0

    def forward(self, x, head=0):
        """Rows x [T, H] after the cached ones; logits of the last row."""
        c = self.c
        heads, kv, d, eps = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"], c["rms_norm_eps"]
        steps, start = x.shape[0], self.length
        end = start + steps
        positions = torch.arange(start, end)
        causal = torch.triu(torch.full((steps, end), float("-inf")), diagonal=start + 1)
        for i, w in enumerate(self.layers):
            h = rms_norm(x, w["inn"], eps)
            q = (h @ w["q"].T).reshape(steps, heads, d).transpose(0, 1)
            k = (h @ w["k"].T).reshape(steps, kv, d).transpose(0, 1)
            self.values[i, :, start:end] = (h @ w["v"].T).reshape(steps, kv, d).transpose(0, 1)
            q = rope_neox(rms_norm(q, w["qn"], eps), positions, c["rope_theta"])
            self.keys[i, :, start:end] = rope_neox(rms_norm(k, w["kn"], eps), positions, c["rope_theta"])
            keys = self.keys[i, :, :end].repeat_interleave(heads // kv, dim=0)
            values = self.values[i, :, :end].repeat_interleave(heads // kv, dim=0)
            scores = q @ keys.transpose(1, 2) / (d ** 0.5) + causal
            attended = torch.softmax(scores, dim=-1) @ values
            x = x + attended.transpose(0, 1).reshape(steps, heads * d) @ w["o"].T
            h = rms_norm(x, w["post"], eps)
            x = x + (torch.nn.functional.silu(h @ w["gate"].T) * (h @ w["up"].T)) @ w["down"].T
        self.length = end
        return rms_norm(x[-1:], self.norm, eps) @ self.heads[head].T


def main():
    model = pathlib.Path(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    thread_counts = [int(t) for t in (sys.argv[3] if len(sys.argv) > 3 else "1,4,8").split(",")]
    torch_blas.report_blas()
    config = json.loads((model / "config.json").read_text())["talker_config"]
    predictor_config = config["code_predictor_config"]
    groups = config["num_code_groups"]
    torch.manual_seed(0)
    talker = Decoder(config, 1, PROMPT_ROWS + frames)
    predictor = Decoder(predictor_config, groups - 1, groups)
    hidden = config["hidden_size"]
    print(f"{'threads':>7} {'talker step ms':>15} {'predictor ms':>13} {'frame ms':>9}")
    with torch.inference_mode():
        for threads in thread_counts:
            torch.set_num_threads(threads)
            talker.length = 0
            talker.forward(torch.randn(PROMPT_ROWS, hidden))
            step_s = predictor_s = 0.0
            for _ in range(frames):
                start = time.perf_counter()
                talker.forward(torch.randn(1, hidden))
                middle = time.perf_counter()
                predictor.length = 0
                predictor.forward(torch.randn(2, hidden), 0)
                for j in range(1, groups - 1):
                    predictor.forward(torch.randn(1, hidden), j)
                step_s += middle - start
                predictor_s += time.perf_counter() - middle
            per = 1000.0 / frames
            print(f"{threads:>7} {step_s * per:>15.2f} {predictor_s * per:>13.2f} {(step_s + predictor_s) * per:>9.2f}")


if __name__ == "__main__":
    main()
