#!/usr/bin/env python3
"""How much of the CPU kernels runs as NEON on arm64, counted instruction by instruction under
qemu-user: the flow products, the frame attention node, a Qwen3-TTS talker step, SnakeBeta and the
frame transposition (bench/models/lane_share_workloads.cpp, from an arm64 tree) run one thread
each under `qemu-aarch64 -d in_asm,exec,nochain`, which logs every translated block's instructions
and every execution of a block. Between the program's two marks the script adds up, per workload:

  instructions      the instructions executed in the CPU back end's code (libggml-cpu: the
                    kernels and their dispatch) and in the C library (libm, memcpy); the rest of
                    the program is not logged, which keeps the emulated model writing and loading
                    fast, so the engine's own steps around a compute are not in the figures
  per MAC           instructions per multiply-add of the workload (its count is the program's:
                    the products' m x n x k, the attention's scores and weighted values)
  SIMD              the share of instructions on vector registers (arrangements such as v0.4s,
                    lanes such as v1.s[2], q registers): NEON
  scalar FP         the share on scalar floating-point registers (s, d, h)
  MAC in vector     the share of the workload's multiply-adds that vector multiply-add and dot
                    instructions did (fmla lanes, sdot/udot 4 bytes a lane, smlal, smmla); the
                    rest ran as scalar fmadd or as separate multiplies and additions

and, with --functions N, the N functions with the most instructions, each with its SIMD share: the
kernels still scalar show as the functions with many instructions and a low share.

Usage (from the source tree, an arm64 tree configured as the README says, the program built with
`cmake --build build-arm64 --target bench_models_lane_share_workloads`):

  scripts/lane-share.py [--build build-arm64] [--only NAME] [--functions N] [--model DIR]

--only runs the workloads whose names start with NAME ("flow", "frame attention", "talker step",
"snake", "frame transpose"; for these last two the MACs column counts values, so per MAC is per
value, and MAC in vector says nothing).
--model is where the talker's model is written once (about 230 MB, under emulation the first time;
kept for later runs). The log goes through a pipe, never to disk. A full run takes about six
minutes on this machine (the talker step three of them).

qemu's disassembler prints the dot products and half-precision arithmetic as bytes; those are
decoded from their encodings here. Figures with the CPU back end built for arm64 before the NEON
forms of the engine's kernels (one thread, small shapes):

  workload                         MACs  instructions  per MAC   SIMD scalar FP MAC in vector
  flow frame-linear            4.19e+06     3,715,015     0.89  33.3%     38.8%        100.0%
  flow feed-forward            3.36e+07    38,453,368     1.15  26.0%     47.1%        100.0%
  flow mul_mat q8_0            4.19e+06     1,893,887     0.45  55.2%     17.5%        100.0%
  frame attention              1.68e+07    24,046,945     1.43  15.5%     67.6%         56.2%
  talker step                  3.27e+07    20,369,032     0.62  51.9%     25.8%        100.2%
"""

import argparse
import bisect
import collections
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading

VECTOR = re.compile(r"\bv\d+\.(\d*)([bhsd])\b|\bq\d+\b")
SCALAR_FP = re.compile(r"\b[hsd]\d+\b")
ARRANGEMENT = re.compile(r"\bv\d+\.(\d+)([bhsd])\b")


NM = "nm" if os.uname().machine.startswith("aarch64") else "aarch64-linux-gnu-nm"
# Where qemu-user loads a position-independent arm64 program (checked against its own report).
PROGRAM_BASE = 0x5500000000


def text_symbols(path, sizes=True):
    """(address, size, mangled name) of the functions defined in a program or archive."""
    out = subprocess.run([NM, "-S", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(" ")
        if len(parts) == 4 and parts[2] in ("t", "T", "W", "w"):
            symbols.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    return sorted(symbols)


def logged_ranges(symbols, kernels, marks):
    """qemu's -dfilter: the CPU back end's functions, the marks, and everything outside the
    program (the C library's functions the kernels call); the rest of the program (model writing,
    loading, graph building) runs unlogged, which keeps a run to minutes."""
    spans = []
    for address, size, name in symbols:
        if name in kernels or name in marks:
            start = PROGRAM_BASE + address
            if spans and start - spans[-1][1] <= 64:
                spans[-1][1] = max(spans[-1][1], start + size)
            else:
                spans.append([start, start + size])
    program_end = PROGRAM_BASE + max(address + size for address, size, _ in symbols)
    ranges = [f"0x{a:x}..0x{b - 1:x}" for a, b in spans if b > a]
    ranges += [f"0x{program_end:x}..0xffffffffffffffff", f"0x0..0x{PROGRAM_BASE - 1:x}"]
    return ",".join(ranges)


def multiply_adds(mnemonic, operands):
    """Multiply-adds one instruction does, and whether on vector lanes."""
    lanes = ARRANGEMENT.search(operands)
    if mnemonic in ("fmla", "fmls", "mla", "mls") and lanes:
        return int(lanes.group(1) or 1), True
    if mnemonic in ("sdot", "udot", "usdot", "sudot") and lanes:
        return 4 * int(lanes.group(1) or 1), True
    if mnemonic in ("smlal", "smlal2", "umlal", "umlal2", "smlsl", "smlsl2", "umlsl", "umlsl2",
                    "fmlal", "fmlal2") and lanes:
        return int(lanes.group(1) or 1), True
    if mnemonic in ("smmla", "ummla", "usmmla"):
        return 32, True
    if mnemonic == "bfmmla":
        return 16, True
    if mnemonic in ("fmadd", "fmsub", "fnmadd", "fnmsub", "madd", "msub"):
        return 1, False
    return 0, False


def undecoded(word):
    """(simd, scalar_fp, multiply-adds, on vector lanes) of an instruction qemu's disassembler
    prints as .byte (it knows neither the dot products nor half-precision arithmetic)."""
    q = 4 if word & 0x40000000 else 2
    if (word & 0xbf20fc00) == 0x0e009400:             # sdot, udot (vector)
        return True, False, 4 * q, True
    if (word & 0xbf00f400) == 0x0f00e000:             # sdot, udot (by element)
        return True, False, 4 * q, True
    if (word & 0xbfe0fc00) == 0x0e400c00 or (word & 0xbfc0f400) == 0x0f001000:  # fmla, half precision
        return True, False, 2 * q, True
    if (word & 0xdfe0fc00) == 0x4e80a400:             # smmla, ummla
        return True, False, 32, True
    if (word >> 25) & 0xf == 0b0010:                  # SVE (the C library's string functions)
        return True, False, 0, False
    if (word >> 25) & 0x7 == 0b111:                   # SIMD and floating point
        vector = (word & 0x9e000000) == 0x0e000000
        return vector, not vector, 0, False
    return False, False, 0, False


class Block:
    __slots__ = ("instructions", "simd", "scalar_fp", "vector_macs", "scalar_macs")

    def __init__(self, lines):
        self.instructions = len(lines)
        self.simd = self.scalar_fp = self.vector_macs = self.scalar_macs = 0
        for word, mnemonic, operands in lines:
            if mnemonic == ".byte":
                simd, scalar_fp, macs, vector = undecoded(word)
            else:
                simd = bool(VECTOR.search(operands))
                scalar_fp = not simd and bool(SCALAR_FP.search(operands))
                macs, vector = multiply_adds(mnemonic, operands)
            self.simd += simd
            self.scalar_fp += scalar_fp
            if vector:
                self.vector_macs += macs
            else:
                self.scalar_macs += macs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-arm64")
    parser.add_argument("--only", default="")
    parser.add_argument("--functions", type=int, default=4)
    parser.add_argument("--model", default=os.path.join(tempfile.gettempdir(), "quillmarsh_lane_share_talker"))
    args = parser.parse_args()

    program = os.path.join(args.build, "bench", "models", "bench_models_lane_share_workloads")
    with open(program, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF" or struct.unpack_from("<H", header, 18)[0] != 183:
        sys.exit(f"{program}: not an arm64 program (build it in an arm64 tree)")
    symbols = text_symbols(program)
    starts = [s[0] for s in symbols]
    marks = {name: address for address, _, name in symbols if name in ("lane_share_begin", "lane_share_end")}
    if len(marks) != 2:
        sys.exit(f"{program}: lane_share_begin and lane_share_end not found")
    archive = os.path.join(args.build, "_ggml", "build", "src", "libggml-cpu.a")
    kernels = {name for _, _, name in text_symbols(archive)}

    folder = tempfile.mkdtemp(prefix="lane-share-")
    log_path = os.path.join(folder, "log")
    os.mkfifo(log_path)
    command = ["qemu-aarch64", "-L", "/", "-d", "page,in_asm,exec,nochain", "-D", log_path,
               "-dfilter", logged_ranges(symbols, kernels, marks), program, "--model", args.model]
    if args.only:
        command += ["--only", args.only]
    runner = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    names = []
    reader = threading.Thread(target=lambda: names.extend(
        line.split(" ", 1)[1].rsplit(" ", 1) for line in runner.stdout if line.startswith("workload ")))
    reader.start()

    blocks = {}           # guest address of a block -> Block
    regions = []          # per workload: Counter of block executions
    counts = None
    base = None
    begin = end = None
    pending_pc = None
    pending = []
    with open(log_path, "r", errors="replace") as log:
        for line in log:
            if line.startswith("Trace "):
                if pending_pc is not None:
                    blocks[pending_pc] = Block(pending)
                    pending_pc = None
                pc = int(line[line.index("[") + 1:].split("/", 2)[1], 16)
                if counts is not None:
                    if pc == end:
                        regions.append(counts)
                        counts = None
                    else:
                        counts[pc] += 1
                elif pc == begin:
                    counts = collections.Counter()
            elif line.startswith("0x"):
                # 0x0000005500123454:  4e20cc20  fmla     v0.4s, v1.4s, v0.4s
                parts = line.split(None, 3)
                if len(parts) >= 3:
                    if pending_pc is None:
                        pending_pc = int(parts[0].rstrip(":"), 16)
                        pending = []
                    pending.append((int(parts[1], 16), parts[2], parts[3].strip() if len(parts) > 3 else ""))
            elif line.startswith("start_code") and base is None:
                base = int(line.split()[1], 16)
                if base != PROGRAM_BASE:
                    runner.kill()
                    sys.exit(f"qemu loaded the program at 0x{base:x}, not 0x{PROGRAM_BASE:x}")
                begin = base + marks["lane_share_begin"]
                end = base + marks["lane_share_end"]
            elif line.startswith("----") and pending_pc is not None:
                blocks[pending_pc] = Block(pending)
                pending_pc = None
    runner.wait()
    reader.join()
    os.unlink(log_path)
    os.rmdir(folder)
    if runner.returncode != 0:
        sys.exit(f"the workloads program failed ({runner.returncode})")
    if len(regions) != len(names):
        sys.exit(f"{len(names)} workloads printed, {len(regions)} marked regions logged")

    def function_of(pc):
        i = bisect.bisect_right(starts, pc - base) - 1
        if i >= 0 and pc - base < symbols[i][0] + max(symbols[i][1], 1):
            return symbols[i][2]
        return "(outside the program: C library)"

    print(f"{'workload':26} {'MACs':>10} {'instructions':>13} {'per MAC':>8} {'SIMD':>6} {'scalar FP':>9} "
          f"{'MAC in vector':>13}")
    details = []
    for (name, macs_text), counts in zip(names, regions):
        macs = float(macs_text)
        total = simd = scalar_fp = vector_macs = 0
        per_function = collections.defaultdict(lambda: [0, 0])
        for pc, executed in counts.items():
            block = blocks.get(pc)
            if block is None:
                continue
            total += executed * block.instructions
            simd += executed * block.simd
            scalar_fp += executed * block.scalar_fp
            vector_macs += executed * block.vector_macs
            entry = per_function[function_of(pc)]
            entry[0] += executed * block.instructions
            entry[1] += executed * block.simd
        share = lambda part, whole: 100.0 * part / whole if whole else 0.0
        print(f"{name:26} {macs:10.3g} {total:13,d} {total / macs if macs else 0:8.2f} {share(simd, total):5.1f}% "
              f"{share(scalar_fp, total):8.1f}% {share(vector_macs, macs):12.1f}%")
        top = sorted(per_function.items(), key=lambda item: -item[1][0])[:args.functions]
        details.append((name, total, top))
    if args.functions > 0:
        mangled = sorted({function for _, _, top in details for function, _ in top})
        demangled = dict(zip(mangled, subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True,
                                                     text=True).stdout.splitlines()))
        for name, total, top in details:
            print(f"\n{name}: the functions with the most instructions")
            for function, (instructions, simd) in top:
                print(f"  {100.0 * instructions / total if total else 0:5.1f}% of instructions, "
                      f"{100.0 * simd / instructions if instructions else 0:5.1f}% SIMD  {demangled.get(function, function)[:110]}")


if __name__ == "__main__":
    main()
