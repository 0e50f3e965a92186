#!/usr/bin/python3
"""Times the torch reference of the Qwen3 speech decoder (float32, CPU) on the benchmark's codes.

    qwen3_decoder_torch.py <model dir> <codes file: int32 frame-major> <codebooks> <threads> <repeats>
                           [<chunk frames> <left context frames> [windowed|stateful] [fixed|grow]]
Prints the best wall time in milliseconds and, for a stream, the first event's time of that run
after it; on standard error the BLAS torch runs on (with the reference BLAS its products are many
times slower and every ratio flatters the engine).

With a chunk size it decodes as a stream does, chunk by chunk in the streaming controller's
order: the fixed policy's chunks all have the chunk size, the grow policy's start at one frame
and double up to it. Windowed (the default): every chunk afresh together with up to the given
number of frames before it, keeping the chunk's samples. Stateful: every chunk once, the decoder
carrying its own history from chunk to chunk (the convolutions' last input frames, the
transposed convolutions' overlapping tails, the attention's keys and values of the last
sliding-window frames); its joined output is checked against one whole decode of the same
codes (the difference goes to standard error, and a stream that strays fails the script). The
network is the fixture generator's, written again here in its stateful form.
"""
import json
import math
import pathlib
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures" / "qwen3_tts"))
import make_decoder_fixtures as reference  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import torch_blas  # noqa: E402

# The stateful stream's largest difference from the whole decode: float32 rounding of the same
# sums in another grouping, far below what a wrong history gives.
STATEFUL_TOLERANCE = 1e-4


class StatefulDecoder:
    """The reference decoder run chunk by chunk with carried state; its chunks joined equal one
    whole decode of the same codes (the network is causal)."""

    def __init__(self, t, c):
        self.t, self.c = t, c
        self.history = {}  # a convolution's last input frames, a transposed one's tail, by name
        self.keys, self.values = {}, {}  # per layer, at most sliding_window frames
        self.position = 0

    def conv(self, name, x, w, b, dilation=1, groups=1):
        pad = dilation * (w.shape[-1] - 1)
        if pad == 0:
            return F.conv1d(x, w, b, groups=groups)
        joined = torch.cat([self.history.get(name, x.new_zeros(x.shape[0], x.shape[1], pad)), x], dim=-1)
        self.history[name] = joined[..., -pad:]
        return F.conv1d(joined, w, b, dilation=dilation, groups=groups)

    def conv_transpose(self, name, x, w, b, stride):
        y = F.conv_transpose1d(x, w, None, stride=stride)
        kept = x.shape[-1] * stride
        overlap = y.shape[-1] - kept
        if overlap > 0:
            tail = self.history.get(name)
            if tail is not None:
                y[..., :overlap] += tail
            self.history[name] = y[..., kept:].clone()
        return y[..., :kept] + b[None, :, None]

    def attention(self, j, a, frames):
        t, c = self.t, self.c
        p = f"decoder.pre_transformer.layers.{j}."
        heads, kv_heads, d = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        window = c["sliding_window"]
        positions = torch.arange(self.position, self.position + frames)
        q = (a @ t[p + "self_attn.q_proj.weight"].T).reshape(frames, heads, d).transpose(0, 1)
        k = (a @ t[p + "self_attn.k_proj.weight"].T).reshape(frames, kv_heads, d).transpose(0, 1)
        v = (a @ t[p + "self_attn.v_proj.weight"].T).reshape(frames, kv_heads, d).transpose(0, 1)
        q = reference.rope_neox(q, positions, c["rope_theta"])
        k = reference.rope_neox(k, positions, c["rope_theta"])
        if j in self.keys:
            k = torch.cat([self.keys[j], k], dim=1)
            v = torch.cat([self.values[j], v], dim=1)
        self.keys[j], self.values[j] = k[:, -window:], v[:, -window:]
        # key frame i stands for position position + frames - keys + i
        first_key = self.position + frames - k.shape[1]
        key_positions = torch.arange(first_key, self.position + frames)
        visible = (key_positions[None, :] <= positions[:, None]) & (key_positions[None, :] > positions[:, None] - window)
        mask = torch.zeros(visible.shape, dtype=a.dtype).masked_fill(~visible, float("-inf"))
        k = k.repeat_interleave(heads // kv_heads, dim=0)
        v = v.repeat_interleave(heads // kv_heads, dim=0)
        scores = q @ k.transpose(1, 2) / math.sqrt(d) + mask
        return (torch.softmax(scores, dim=-1) @ v).transpose(0, 1).reshape(frames, heads * d)

    def decode(self, codes):
        t, c = self.t, self.c
        frames = codes.shape[0]
        x = reference.quantizer_sum(t, c, codes)
        h = self.conv("pre", x.T[None], t["decoder.pre_conv.conv.weight"], t["decoder.pre_conv.conv.bias"])[0].T
        h = h @ t["decoder.pre_transformer.input_proj.weight"].T + t["decoder.pre_transformer.input_proj.bias"]
        eps = c["rms_norm_eps"]
        for j in range(c["num_hidden_layers"]):
            p = f"decoder.pre_transformer.layers.{j}."
            attended = self.attention(j, reference.rms_norm(h, t[p + "input_layernorm.weight"], eps), frames)
            h = h + (attended @ t[p + "self_attn.o_proj.weight"].T) * t[p + "self_attn_layer_scale.scale"]
            a = reference.rms_norm(h, t[p + "post_attention_layernorm.weight"], eps)
            m = F.silu(a @ t[p + "mlp.gate_proj.weight"].T) * (a @ t[p + "mlp.up_proj.weight"].T)
            h = h + (m @ t[p + "mlp.down_proj.weight"].T) * t[p + "mlp_layer_scale.scale"]
        h = reference.rms_norm(h, t["decoder.pre_transformer.norm.weight"], eps)
        h = h @ t["decoder.pre_transformer.output_proj.weight"].T + t["decoder.pre_transformer.output_proj.bias"]
        x = h.T[None]

        for j, ratio in enumerate(c["upsampling_ratios"]):
            p = f"decoder.upsample.{j}."
            x = self.conv_transpose(p + "0", x, t[p + "0.conv.weight"], t[p + "0.conv.bias"], ratio)
            y = self.conv(p + "1", x, t[p + "1.dwconv.conv.weight"], t[p + "1.dwconv.conv.bias"], groups=x.shape[1])
            y = F.layer_norm(y[0].T, (y.shape[1],), t[p + "1.norm.weight"], t[p + "1.norm.bias"], eps=1e-6)
            y = F.gelu(y @ t[p + "1.pwconv1.weight"].T + t[p + "1.pwconv1.bias"])
            y = (y @ t[p + "1.pwconv2.weight"].T + t[p + "1.pwconv2.bias"]) * t[p + "1.gamma"]
            x = x + y.T[None]

        x = self.conv("decoder.0", x, t["decoder.decoder.0.conv.weight"], t["decoder.decoder.0.conv.bias"])
        for i, rate in enumerate(c["upsample_rates"]):
            p = f"decoder.decoder.{i + 1}.block."
            x = reference.snake(x, t[p + "0.alpha"], t[p + "0.beta"])
            x = self.conv_transpose(p + "1", x, t[p + "1.conv.weight"], t[p + "1.conv.bias"], rate)
            for k, dilation in enumerate((1, 3, 9)):
                u = p + f"{k + 2}."
                y = reference.snake(x, t[u + "act1.alpha"], t[u + "act1.beta"])
                y = self.conv(u + "conv1", y, t[u + "conv1.conv.weight"], t[u + "conv1.conv.bias"], dilation=dilation)
                y = reference.snake(y, t[u + "act2.alpha"], t[u + "act2.beta"])
                y = self.conv(u + "conv2", y, t[u + "conv2.conv.weight"], t[u + "conv2.conv.bias"])
                x = x + y
        x = reference.snake(x, t["decoder.decoder.5.alpha"], t["decoder.decoder.5.beta"])
        x = self.conv("decoder.6", x, t["decoder.decoder.6.conv.weight"], t["decoder.decoder.6.conv.bias"])
        self.position += frames
        return torch.clamp(x, -1.0, 1.0)[0, 0]


def chunk_sizes(frames, chunk, grow):
    """The streaming controller's chunks: all `chunk` frames, or under grow 1, 2, 4, ... up to it."""
    sizes, size, done = [], 1 if grow else chunk, 0
    while done < frames:
        sizes.append(min(size, frames - done))
        done += sizes[-1]
        size = min(chunk, size * 2)
    return sizes


def main():
    model, codes_path = pathlib.Path(sys.argv[1]), sys.argv[2]
    codebooks, threads, repeats = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    torch.set_num_threads(threads)
    torch_blas.report_blas()
    config = json.loads((model / "speech_tokenizer" / "config.json").read_text())["decoder_config"]
    tensors = reference.read_safetensors(model / "speech_tokenizer" / "model.safetensors", np.float32)
    codes = np.fromfile(codes_path, dtype="<i4").reshape(-1, codebooks)
    stream = len(sys.argv) > 6
    chunk = int(sys.argv[6]) if stream else len(codes)
    context = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    stateful = len(sys.argv) > 8 and sys.argv[8] == "stateful"
    grow = len(sys.argv) > 9 and sys.argv[9] == "grow"
    best, best_first = float("inf"), 0.0
    with torch.inference_mode():
        for _ in range(repeats):
            decoder = StatefulDecoder(tensors, config) if stateful else None
            pieces, first_event, done = [], None, 0
            start = time.perf_counter()
            for size in chunk_sizes(len(codes), chunk, grow):
                if stateful:
                    pieces.append(decoder.decode(codes[done:done + size]))
                else:
                    before = min(done, context)
                    samples = reference.decode(tensors, config, codes[done - before:done + size])
                    pieces.append(samples[before * 1920:])
                done += size
                if first_event is None:
                    first_event = (time.perf_counter() - start) * 1000.0
            total = (time.perf_counter() - start) * 1000.0
            if total < best:
                best, best_first = total, first_event
        if stateful:
            whole = reference.decode(tensors, config, codes)
            difference = (torch.cat(pieces) - whole).abs().max().item()
            print(f"stateful stream vs whole decode: max |difference| {difference:.3g}", file=sys.stderr)
            if not difference <= STATEFUL_TOLERANCE:
                sys.exit(f"the stateful stream strays from the whole decode by {difference}")
    print(f"{best:.3f} {best_first:.3f}" if stream else f"{best:.3f}")


if __name__ == "__main__":
    main()
