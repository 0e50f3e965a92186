#!/usr/bin/python3
"""torchaudio's cost for the CosyVoice3 front end's prompt mel and speaker filterbank.

Builds the 5 s 44.1 kHz stereo recording of bench_models_cosyvoice3_frontend_bench, mixes and
resamples it as the front end does (not timed), then times, on one thread, the prompt mel
(reflection padding, torch.stft 1920/480, sqrt(|X|^2 + 1e-9), 80 Slaney bands, log) and the
Kaldi filterbank with mean removal, and prints the ratio to the engine's figures when given.

  /usr/bin/python3 bench/models/cosyvoice3_frontend_torch.py [--mel-ms X] [--fbank-ms Y] [--runs N]
"""
import argparse
import math
import time

import torch
import torchaudio

RATE = 44100


def recording():
    n = int(RATE * 5.0)
    i = torch.arange(n, dtype=torch.float64)
    t = i / RATE
    x = torch.sin(i * 12.9898) * 43758.5453
    left = 0.3 * torch.sin(2 * math.pi * 220.0 * t) + 0.2 * torch.sin(2 * math.pi * 1234.5 * t + 0.3) + \
        0.05 * torch.sin(2 * math.pi * (100.0 + 1500.0 * t) * t) + 0.1 * (x - torch.floor(x) - 0.5)
    right = 0.5 * left + 0.1 * torch.sin(2 * math.pi * 440.0 * t)
    return torch.stack([left, right]).float()


def resample(mono, target):
    return torchaudio.functional.resample(mono.double(), RATE, target, lowpass_filter_width=6, rolloff=0.99).float()


FBANK = torchaudio.functional.melscale_fbanks(961, 0.0, 12000.0, 80, 24000, norm="slaney", mel_scale="slaney").T
WINDOW = torch.hann_window(1920, periodic=True)


def prompt_mel(samples):
    padded = torch.nn.functional.pad(samples[None, None, :], (720, 720), mode="reflect")[0, 0]
    spec = torch.stft(padded, 1920, hop_length=480, win_length=1920, window=WINDOW, center=False,
                      return_complex=True)
    magnitude = torch.sqrt(spec.real ** 2 + spec.imag ** 2 + 1e-9)
    return (FBANK @ magnitude).clamp(min=1e-5).log()


def speaker_fbank(samples):
    feats = torchaudio.compliance.kaldi.fbank(samples[None, :], num_mel_bins=80, dither=0.0, sample_frequency=16000)
    return feats - feats.mean(dim=0, keepdim=True)


def median_ms(runs, call):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1000.0)
    times.sort()
    return times[len(times) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mel-ms", type=float)
    parser.add_argument("--fbank-ms", type=float)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    torch.set_num_threads(1)
    mono = recording().mean(dim=0)
    mono16k, mono24k = resample(mono, 16000), resample(mono, 24000)
    prompt_mel(mono24k)
    speaker_fbank(mono16k)
    mel = median_ms(args.runs, lambda: prompt_mel(mono24k))
    fbank = median_ms(args.runs, lambda: speaker_fbank(mono16k))
    print("torchaudio prompt mel: %.2f ms" % mel)
    print("torchaudio speaker fbank: %.2f ms" % fbank)
    if args.mel_ms:
        print("engine / torchaudio prompt mel: %.2f" % (args.mel_ms / mel))
    if args.fbank_ms:
        print("engine / torchaudio speaker fbank: %.2f" % (args.fbank_ms / fbank))


if __name__ == "__main__":
    main()
