#!/usr/bin/python3
"""The torch side of bench_models_chatterbox_s3_tokenizer_bench: the same encoder (float32, the
formula weights of tools/fixtures/chatterbox/make_s3_tokenizer_fixture.py) on the same 10 s input,
and torchaudio's prompt mel and Kaldi fbank, at 1 and 8 threads.

    /usr/bin/python3 bench/models/chatterbox_s3_tokenizer_torch.py
"""
import os
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures", "chatterbox"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures", "s3_tokenizer"))
from make_frontend_fixtures import campplus_fbank, prompt_mel, signal  # noqa: E402
from make_s3_tokenizer_fixture import checkpoint  # noqa: E402
from make_s3_tokenizer_fixtures import S3TokenizerReference, log_mel  # noqa: E402


def timed(call, reps):
    call()
    start = time.perf_counter()
    for _ in range(reps):
        call()
    return (time.perf_counter() - start) / reps * 1000.0


def main():
    torch.set_num_threads(1)
    a24 = signal(240000, 24000)
    a16 = signal(160000, 16000)
    mel_ms = timed(lambda: prompt_mel(a24), 10)
    fbank_ms = timed(lambda: campplus_fbank(a16.float()), 10)
    print("prompt mel: %.2f ms per 10 s, RTF %.5f" % (mel_ms, mel_ms / 10000.0))
    print("campplus fbank (float64 reference path): %.2f ms per 10 s, RTF %.5f" % (fbank_ms, fbank_ms / 10000.0))
    reference = S3TokenizerReference(checkpoint(), 20, 64, dtype=torch.float32)
    mel = log_mel(a16.numpy()).to(torch.float32)
    for threads in (1, 8):
        torch.set_num_threads(threads)
        with torch.no_grad():
            run_ms = timed(lambda: reference.project(mel), 3)
        print("s3 tokenizer encoder, %d thread(s): %.1f ms per 10 s, RTF %.4f" % (threads, run_ms, run_ms / 10000.0))


if __name__ == "__main__":
    main()
