#!/usr/bin/python3
"""Times the torch references of the CAM++ encoder and the S3 tokenizer (float32, CPU) on the
benchmark's own inputs.

    campplus_s3_torch.py campplus <weights.safetensors> <features: float32 [frames][80]> <frames> <threads>
    campplus_s3_torch.py s3 <weights.safetensors> <audio: float32 16 kHz> <heads> <head_dim> <threads>
Prints the wall time in milliseconds of the second of two runs (the first warms torch up). The
networks are the fixture generators'.
"""
import pathlib
import sys
import time

import numpy as np
import torch

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures"
sys.path.insert(0, str(FIXTURES / "campplus"))
sys.path.insert(0, str(FIXTURES / "s3_tokenizer"))
import make_campplus_fixtures as campplus  # noqa: E402
import make_s3_tokenizer_fixtures as s3  # noqa: E402


def timed(run):
    run()
    start = time.perf_counter()
    run()
    return (time.perf_counter() - start) * 1000.0


def main():
    kind, weights, data = sys.argv[1], sys.argv[2], sys.argv[3]
    values = np.fromfile(data, dtype="<f4")
    torch.set_num_threads(int(sys.argv[-1]))
    tensors = campplus.read_safetensors(weights)
    with torch.no_grad():
        if kind == "campplus":
            frames = int(sys.argv[4])
            model = campplus.CampplusReference(tensors, merged=False, zero_padded=False, dtype=torch.float32)
            ms = timed(lambda: model.embed(values, frames))
        else:
            model = s3.S3TokenizerReference(tensors, int(sys.argv[4]), int(sys.argv[5]), dtype=torch.float32)
            ms = timed(lambda: s3.quantize(model.project(s3.log_mel(values).to(torch.float32)).numpy()))
    print("%.3f" % ms)


if __name__ == "__main__":
    main()
