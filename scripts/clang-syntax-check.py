#!/usr/bin/env python3
"""Checks that clang accepts every C++ source of the tree, without building anything.

The tree is built with GCC; clang (Debian 12's clang 14 among them) refuses some constructs GCC
takes, such as a lambda capturing a name bound by a structured binding. This runs clang++
-fsyntax-only over the C++ sources of a build's compile_commands.json with that build's flags,
in parallel. A source passes once and is checked again only when it or a file it includes has
changed since (clang writes the dependencies beside a stamp), so a second run costs little.

usage: clang-syntax-check.py BUILD_DIR STAMP_DIR [--clang CLANG++] [--jobs N] [--only DIR ...]
--only keeps the sources under the named top-level folders of the tree (all of them by default).
Exit status 0 when every source passes, 1 when one fails, 77 when no clang++ is found.
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# Arguments of GCC's command lines that a syntax check does without (with their values).
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD"}


def project_sources(build_dir, source_dir, only):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    build_dir = os.path.realpath(build_dir)
    for entry in entries:
        path = os.path.realpath(entry["file"])
        # Third-party code (fetched sources, generated files) lives under the build directory.
        if not path.endswith(".cpp") or path.startswith(build_dir + os.sep):
            continue
        if not path.startswith(source_dir + os.sep) or os.sep + ".deps" + os.sep in path:
            continue
        if only and os.path.relpath(path, source_dir).split(os.sep)[0] not in only:
            continue
        yield path, entry


def clang_command(clang, entry, path, depfile):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept = []
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in DROPPED_WITH_VALUE:
            skip = True
        elif arg not in DROPPED and arg != entry["file"] and os.path.realpath(arg) != path:
            kept.append(arg)
    # Warnings are GCC's business here; only what clang cannot compile fails.
    return [clang, "-fsyntax-only", "-w", "-Wno-unknown-warning-option", "-MD", "-MF", depfile] + kept + [path]


def dependencies(depfile):
    """The files a previous check read, from its Makefile-style dependency file."""
    try:
        with open(depfile, encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
    except OSError:
        return None
    _, _, rest = text.partition(": ")
    return [p.replace("\\ ", " ") for p in re.split(r"(?<!\\)\s+", rest.strip()) if p]


def up_to_date(stamp, depfile, command):
    try:
        with open(stamp, encoding="utf-8") as f:
            if f.read() != " ".join(command):
                return False
        stamped = os.path.getmtime(stamp)
    except OSError:
        return False
    deps = dependencies(depfile)
    if not deps:
        return False
    try:
        return all(os.path.getmtime(p) <= stamped for p in deps)
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("stamp_dir")
    parser.add_argument("--clang", default=shutil.which("clang++-14") or shutil.which("clang++"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--only", nargs="*", default=[])
    options = parser.parse_args()
    if not options.clang:
        print("no clang++ found; skipped")
        return 77
    source_dir = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    os.makedirs(options.stamp_dir, exist_ok=True)

    def check(item):
        path, entry = item
        key = hashlib.sha1(path.encode()).hexdigest()[:16] + "-" + os.path.basename(path)
        stamp = os.path.join(options.stamp_dir, key + ".ok")
        depfile = os.path.join(options.stamp_dir, key + ".d")
        command = clang_command(options.clang, entry, path, depfile)
        if up_to_date(stamp, depfile, command):
            return path, None, True
        if os.path.exists(stamp):
            os.remove(stamp)
        run = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
        if run.returncode != 0:
            return path, run.stderr, False
        with open(stamp, "w", encoding="utf-8") as f:
            f.write(" ".join(command))
        return path, None, False

    items = list(project_sources(options.build_dir, source_dir, set(options.only)))
    failed = 0
    reused = 0
    with ThreadPoolExecutor(max(1, options.jobs)) as pool:
        for path, errors, cached in pool.map(check, items):
            reused += cached
            if errors is not None:
                failed += 1
                print(f"clang rejects {os.path.relpath(path, source_dir)}:\n{errors}")
    print(f"{len(items)} sources, {len(items) - reused} checked, {reused} unchanged, {failed} rejected by {options.clang}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
