"""The BLAS a torch companion script runs on, printed to standard error: with the reference BLAS
torch's products are many times slower and every ratio flatters the engine."""
import re
import sys

import torch


def report_blas():
    torch.zeros(2, 2) @ torch.zeros(2, 2)  # loads the BLAS
    chosen = re.findall(r"(?:BLAS_INFO|USE_MKLDNN)=\w+", torch.__config__.show())
    with open("/proc/self/maps") as maps:
        loaded = sorted({line.split()[-1] for line in maps if "blas" in line.lower() and "/" in line})
    print(f"torch {torch.__version__}, {', '.join(chosen)}, BLAS loaded: {' '.join(loaded) or 'none'}",
          file=sys.stderr)
