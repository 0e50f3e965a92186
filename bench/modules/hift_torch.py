#!/usr/bin/python3
"""Times the torch reference of the HiFT vocoder (float32, CPU) on the benchmark's mel.

    hift_torch.py <weights.safetensors> <mel file: float32, mel-bin major> <frames> <threads>
Prints the wall time in milliseconds of F0 prediction, source, STFT, generator and ISTFT. The
network is the fixture generator's; its source is the step-by-step form, so for timing the
source is computed here in vectorised numpy with the same per-sample phase.
"""
import pathlib
import sys
import time

import numpy as np
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures" / "hift"))
import make_hift_fixtures as reference  # noqa: E402


def fast_sine_gen(model, f0, noise):
    per_frame = reference.HOP * int(np.prod(reference.RATES))
    h = reference.HARMONICS
    length = per_frame * f0.shape[0]
    w, b = model.merge_params()
    phase = np.float32(-np.pi) + np.float32(6.2831855) * noise[:h]
    phase[0] = 0
    f_rep = np.repeat(f0.astype(np.float32), per_frame)
    uv = (f_rep > reference.THRESHOLD).astype(np.float32)
    amp = uv * reference.NOISE_STD + (1 - uv) * reference.AMPLITUDE / 3
    mult = np.arange(1, h + 1, dtype=np.float32)
    cycle = np.cumsum(f_rep[:, None] * mult[None, :] / reference.RATE, axis=0) % 1.0
    x = reference.AMPLITUDE * np.sin(np.float32(6.2831855) * cycle + phase) * uv[:, None]
    x += amp[:, None] * noise[h:].reshape(h, length).T
    return np.tanh(b + x @ w).astype(np.float32)


def main():
    weights, mel_path = sys.argv[1], sys.argv[2]
    frames, threads = int(sys.argv[3]), int(sys.argv[4])
    torch.set_num_threads(threads)
    model = reference.HiftReference(reference.read_safetensors(weights), "s3gen")
    mel_values = np.fromfile(mel_path, dtype="<f4")
    per_frame = reference.HOP * int(np.prod(reference.RATES))
    noise = np.random.default_rng(1).random(reference.HARMONICS * (1 + per_frame * frames), dtype=np.float32)
    mel = torch.from_numpy(mel_values.reshape(1, reference.NUM_MELS, frames))
    with torch.no_grad():
        start = time.perf_counter()
        f0 = model.f0(mel)[0].numpy()
        source = fast_sine_gen(model, f0, noise)
        model.generator(mel, torch.from_numpy(source).unsqueeze(0))
        elapsed = (time.perf_counter() - start) * 1000.0
    print(f"{elapsed:.3f}")


if __name__ == "__main__":
    main()
