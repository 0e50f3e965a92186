#!/usr/bin/python3
"""Times the torch reference of S3Gen's token_to_mel (float32, CPU) on the benchmark's inputs.

    s3gen_torch.py <model.safetensors> <inputs.json> <flow mode 0|1> <steps> <threads>
Prints the wall time in milliseconds, then the estimator's time per Euler step. The network is the
fixture generator's, at the default architecture.
"""
import json
import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures" / "s3gen"))
import make_s3gen_fixtures as reference  # noqa: E402


def main():
    model, inputs_path = sys.argv[1], sys.argv[2]
    mode, steps, threads = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    torch.set_num_threads(threads)
    flow = reference.S3GenFlowReference(reference.read_safetensors(model), reference.DEFAULT, mode == 1)
    inputs = json.loads(pathlib.Path(inputs_path).read_text())
    estimator_ms = []
    estimator = flow.estimator

    def timed_estimator(*args, **kwargs):
        begin = time.perf_counter()
        out = estimator(*args, **kwargs)
        estimator_ms.append((time.perf_counter() - begin) * 1000.0)
        return out

    flow.estimator = timed_estimator
    with torch.no_grad():
        start = time.perf_counter()
        flow.token_to_mel(inputs, steps, inputs["guidance"], True)
        total = (time.perf_counter() - start) * 1000.0
    print(f"{total:.3f} {sum(estimator_ms) / max(steps, 1):.3f}")


if __name__ == "__main__":
    main()
