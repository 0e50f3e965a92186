#!/usr/bin/python3
"""Times the torch references of the Qwen3-TTS reference encoders (float32, CPU) on the benchmark's input.

    qwen3_reference_encoders_torch.py <speech-encoder weights> <base model dir> <samples> <threads> <repeats>
Prints two best wall times in milliseconds: the speech-tokenizer encoder with its quantiser on the
fixture formula's audio of that many samples, and the speaker network on features of the frame count
the speaker front end gives for them. The networks are the fixture generators'.
"""
import pathlib
import sys
import time

import numpy as np
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures" / "qwen3_tts"))
import make_decoder_fixtures as tensors_reader  # noqa: E402
import make_speaker_encoder_fixtures as speaker  # noqa: E402
import make_speech_encoder_fixtures as speech  # noqa: E402


def best_ms(repeats, run):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, (time.perf_counter() - start) * 1000.0)
    return best


def main():
    weights, model = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    samples, threads, repeats = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    torch.set_num_threads(threads)
    encoder = tensors_reader.read_safetensors(weights, np.float32)
    audio = speech.audio(samples)
    network = speaker.Network(tensors_reader.read_safetensors(model / "model.safetensors", np.float32))
    frames = 1 + (samples + 768 - 1024) // 256
    features = torch.randn(1, 128, frames, dtype=torch.float32)
    with torch.no_grad():
        speech_ms = best_ms(repeats, lambda: speech.quantise(encoder, *speech.encoder(encoder, audio)))
        speaker_ms = best_ms(repeats, lambda: network.forward(features))
    print(f"{speech_ms:.3f} {speaker_ms:.3f}")


if __name__ == "__main__":
    main()
