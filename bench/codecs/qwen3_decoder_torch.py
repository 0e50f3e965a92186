#!/usr/bin/python3
"""Times the torch reference of the Qwen3 speech decoder (float32, CPU) on the benchmark's codes.

    qwen3_decoder_torch.py <model dir> <codes file: int32 frame-major> <codebooks> <threads> <repeats>
                           [<chunk frames> <left context frames>]
Prints the best wall time in milliseconds, and on standard error the BLAS torch runs on (with
the reference BLAS its products are many times slower and every ratio flatters the engine).
With a chunk size it decodes as a windowed stream does: every chunk afresh together with up to
the given number of frames before it, keeping the chunk's samples. The network is the fixture
generator's.
"""
import pathlib
import sys
import time

import numpy as np
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures" / "qwen3_tts"))
import make_decoder_fixtures as reference  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import torch_blas  # noqa: E402


def main():
    model, codes_path = pathlib.Path(sys.argv[1]), sys.argv[2]
    codebooks, threads, repeats = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    torch.set_num_threads(threads)
    torch_blas.report_blas()
    import json
    config = json.loads((model / "speech_tokenizer" / "config.json").read_text())["decoder_config"]
    tensors = reference.read_safetensors(model / "speech_tokenizer" / "model.safetensors", np.float32)
    codes = np.fromfile(codes_path, dtype="<i4").reshape(-1, codebooks)
    chunk = int(sys.argv[6]) if len(sys.argv) > 6 else len(codes)
    context = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    best = float("inf")
    with torch.no_grad():
        for _ in range(repeats):
            start = time.perf_counter()
            for first in range(0, len(codes), chunk):
                before = min(first, context)
                samples = reference.decode(tensors, config, codes[first - before:first + chunk])
                samples = samples[before * 1920:]
            best = min(best, (time.perf_counter() - start) * 1000.0)
    print(f"{best:.3f}")


if __name__ == "__main__":
    main()
