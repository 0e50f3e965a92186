#!/usr/bin/python3
"""Times the torch reference of the DiT velocity network (float32, CPU) on the benchmark's input.

    dit_torch.py <weights.safetensors> <case.json> <input directory> <threads>
The input directory holds float32 files latent.f32, frame_0.f32, frame_1.f32, vector_0.f32 and
time.f32 in the shapes the case describes. Prints the milliseconds of one forward after a
warm-up.
"""
import json
import os
import pathlib
import sys
import time

import numpy as np
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fixtures" / "dit"))
from dit_reference import DitReference, read_safetensors  # noqa: E402


def main():
    weights, case_path, directory, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    torch.set_num_threads(threads)
    with open(case_path) as f:
        case = json.load(f)
    wanted, config = case["inputs"], case["config"]
    B, T = wanted["batch"], wanted["frames"]

    def load(name, *shape):
        data = np.fromfile(os.path.join(directory, name), dtype=np.float32)
        return torch.from_numpy(data.reshape(shape))

    inputs = {
        "latent": load("latent.f32", B, T, config["out_channels"]),
        "frame_conditions": [load("frame_%d.f32" % i, B, T, w) for i, w in enumerate(wanted["frame_condition_widths"])],
        "vector_conditions": [load("vector_%d.f32" % i, B, w) for i, w in enumerate(wanted["vector_condition_widths"])],
        "time_features": load("time.f32", B, config["time_frequency_width"]),
        "positions": torch.arange(T),
    }
    reference = DitReference(case, read_safetensors(weights), dtype=torch.float32)
    with torch.no_grad():
        reference.forward(inputs)
        start = time.perf_counter()
        reference.forward(inputs)
        print("%.3f" % ((time.perf_counter() - start) * 1000.0))


if __name__ == "__main__":
    main()
