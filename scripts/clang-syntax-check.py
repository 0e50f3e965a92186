#!/usr/bin/env python3
"""Checks that clang accepts every C++ source of the tree, without building anything.

The tree is built with GCC; clang (Debian 12's clang 14 among them) refuses some constructs GCC
takes, such as a lambda capturing a name bound by a structured binding, and warns about others
(the project's targets build with -Werror, so a clang warning fails too). This runs clang++
-fsyntax-only over the C++ sources of a build's compile_commands.json with that build's flags,
in parallel, the files compiled in batches through those batches. A source passes once and
is checked again only when it or a file it includes has changed since: passed checks are kept by
the contents clang read (see PassedChecks), in $QUILLMARSH_CLANG_CHECK_CACHE or else
$XDG_CACHE_HOME/quillmarsh/clang-syntax-check, so a second run, or a run in another checkout of
the same sources, costs little. Parsing standard and GoogleTest headers is most of a source's
cost, so sources share a precompiled prelude of them per set of flags, made once in the stamp
folder; a source the prelude fails for is checked again without it, so a stale one never fails a
check.

usage: clang-syntax-check.py BUILD_DIR STAMP_DIR [--clang CLANG++] [--jobs N] [--only DIR ...]
--only keeps the sources under the named top-level folders of the tree (all of them by default).
Exit status 0 when every source passes, 1 when one fails, 77 when no clang++ is found.
"""

import argparse
import hashlib
import threading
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
        if not path.endswith(".cpp"):
            continue
        if path.startswith(build_dir + os.sep):
            # Third-party code (fetched sources, generated files) lives under the build directory,
            # beside the batches the tree's own sources are compiled in, in the build folders that
            # mirror the tree's.
            relative = os.path.relpath(path, build_dir)
            top = relative.split(os.sep)[0]
            if not (BATCH.search(relative) and os.path.isdir(os.path.join(source_dir, top))):
                continue
        elif path.startswith(source_dir + os.sep) and os.sep + ".deps" + os.sep not in path:
            top = os.path.relpath(path, source_dir).split(os.sep)[0]
        else:
            continue
        if only and top not in only:
            continue
        yield path, entry


BATCH = re.compile(r"_batch_[0-9]+\.cpp$")
GTEST_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]gtest/gtest\.h[>"]', re.MULTILINE)


def compile_flags(entry, path):
    """The entry's compiler arguments without the compiler, the source and what names outputs."""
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
    return kept


# What the check adds to a source's own flags; part of a passed check's key, so a change here
# checks every source again.
CHECK_OPTIONS = ["-fsyntax-only", "-Wno-unknown-warning-option"]


def clang_command(clang, flags, path, depfile, pch=None):
    # The build's own warning flags come along (-Werror included for the project's targets), so
    # what clang warns about fails the check as it would fail a clang build; flags only GCC knows
    # are passed over. A precompiled header must come before any other included file (such as a
    # forced -include).
    prefix = ["-include-pch", pch] if pch else []
    return [clang] + CHECK_OPTIONS + ["-MD", "-MF", depfile] + prefix + flags + [path]


# Standard headers nearly every source reads: parsed once per set of flags into a precompiled
# prelude instead of once per source. A prelude only adds declarations in front of a source, so
# a source it hides a missing include of still fails the GCC build, which checks includes.
PRELUDE = ["algorithm", "array", "atomic", "chrono", "cmath", "cstddef", "cstdint", "cstdio", "cstring",
           "filesystem", "fstream", "functional", "map", "memory", "mutex", "optional", "sstream", "stdexcept",
           "string", "string_view", "thread", "unordered_map", "utility", "variant", "vector"]


def includes_gtest(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return GTEST_INCLUDE.search(f.read()) is not None
    except OSError:
        return False


class PreludeHeaders:
    """One precompiled prelude per set of flags (with <gtest/gtest.h> for test sources), made when
    a source first needs it."""

    def __init__(self, clang, stamp_dir):
        self.clang = clang
        self.stamp_dir = stamp_dir
        self.lock = threading.Lock()
        self.made = {}  # flag-set key -> (lock, path or None)

    @staticmethod
    def header_flags(flags):
        """The flags a prelude is made with: a source's own without what the standard and GoogleTest
        headers never read, so the sources of many targets share one prelude. A forced -include
        belongs to the source; the project's own macros (paths of generated models and fixtures)
        and warning options (the prelude is made with -w) change nothing it declares."""
        kept = []
        skip = False
        for arg in flags:
            if skip:
                skip = False
            elif arg == "-include":
                skip = True
            elif not (arg.startswith("-include") or arg.startswith("-DQUILLMARSH_") or
                      (arg.startswith("-W") and not arg.startswith("-Wp,"))):
                kept.append(arg)
        return kept

    def key(self, flags, directory, gtest):
        return hashlib.sha1(" ".join([self.clang, directory, str(gtest)] +
                                     self.header_flags(flags)).encode()).hexdigest()[:16]

    def for_flags(self, flags, directory, gtest):
        key = self.key(flags, directory, gtest)
        with self.lock:
            slot = self.made.setdefault(key, [threading.Lock(), None, False])
        with slot[0]:
            if not slot[2]:
                slot[2] = True
                slot[1] = self.make(key, self.header_flags(flags), directory, gtest)
            return slot[1]

    def make(self, key, header_flags, directory, gtest):
        header = os.path.join(self.stamp_dir, "prelude-" + key + ".h")
        pch = header + ".pch"
        if os.path.exists(pch):
            return pch
        with open(header, "w", encoding="utf-8") as f:
            f.write("".join(f"#include <{name}>\n" for name in PRELUDE))
            if gtest:
                f.write("#include <gtest/gtest.h>\n")
        run = subprocess.run([self.clang, "-x", "c++-header", "-w", "-Wno-unknown-warning-option"] + header_flags +
                             [header, "-o", pch + ".tmp"], cwd=directory, capture_output=True, text=True)
        if run.returncode != 0:
            return None
        os.replace(pch + ".tmp", pch)
        return pch

    def forget(self, pch):
        try:
            os.remove(pch)
        except OSError:
            pass


def dependencies(depfile):
    """The files a check read, from clang's Makefile-style dependency file."""
    try:
        with open(depfile, encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
    except OSError:
        return None
    _, _, rest = text.partition(": ")
    return [p.replace("\\ ", " ") for p in re.split(r"(?<!\\)\s+", rest.strip()) if p]


class PassedChecks:
    """Checks that passed, keyed by what clang read rather than by where it lay: the command with
    the tree's and the build's folders written as placeholders, and the contents of every file
    the check read. Kept outside the build tree, so another checkout of the same sources (a CI
    clone beside the working tree) finds its checks passed already."""

    def __init__(self, cache_dir, source_dir, build_dir, stamp_dir):
        self.cache_dir = cache_dir
        self.stamp_dir = os.path.realpath(stamp_dir) + os.sep
        # The build folder first: it usually lies inside the tree. A folder is replaced where its
        # name ends (at a separator, a space or the end), never inside a longer name.
        self.roots = [(re.compile(re.escape(os.path.realpath(build_dir)) + r"(?=[/\s]|$)"), "@BUILD@"),
                      (re.compile(re.escape(source_dir) + r"(?=[/\s]|$)"), "@SOURCE@")]
        self.local_roots = [("@BUILD@", os.path.realpath(build_dir)), ("@SOURCE@", source_dir)]
        self.lock = threading.Lock()
        self.digests = {}
        try:
            os.makedirs(cache_dir, exist_ok=True)
        except OSError:  # no writable cache home: keep them beside the stamps
            self.cache_dir = os.path.join(stamp_dir, "passed")
            os.makedirs(self.cache_dir, exist_ok=True)

    def portable(self, text):
        for root, name in self.roots:
            text = root.sub(name, text)
        return text

    def local(self, text):
        for name, root in self.local_roots:
            text = text.replace(name, root)
        return text

    def digest(self, path):
        with self.lock:
            if path in self.digests:
                return self.digests[path]
        try:
            with open(path, "rb") as f:
                value = hashlib.sha1(f.read()).hexdigest()
        except OSError:
            value = None
        with self.lock:
            self.digests[path] = value
        return value

    def entry_path(self, command, directory):
        key = hashlib.sha1(self.portable(" ".join([directory] + command)).encode()).hexdigest()
        return os.path.join(self.cache_dir, key + ".json")

    def passed(self, command, directory):
        try:
            with open(self.entry_path(command, directory), encoding="utf-8") as f:
                recorded = json.load(f)
        except (OSError, ValueError):
            return False
        # A damaged entry (cut short, or not a list of pairs) only means a fresh check.
        try:
            return bool(recorded) and all(
                self.digest(os.path.join(directory, self.local(path))) == digest for path, digest in recorded)
        except (TypeError, ValueError):
            return False

    def record(self, command, directory, depfile):
        deps = dependencies(depfile)
        if not deps:
            return
        recorded = []
        for path in deps:
            # The prelude is made per checkout (its name and its precompiled form hold the
            # checkout's paths); the standard headers it reads are recorded on their own.
            if path.endswith(".pch") or os.path.realpath(os.path.join(directory, path)).startswith(self.stamp_dir):
                continue
            digest = self.digest(os.path.join(directory, path))
            if digest is None:
                return
            recorded.append([self.portable(path), digest])
        target = self.entry_path(command, directory)
        temporary = f"{target}.{os.getpid()}.{threading.get_ident()}"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(recorded, f)
        os.replace(temporary, target)


QUOTED_SOURCE_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+\.cpp)"', re.MULTILINE)


def unit_size(path):
    """The bytes of a source and of the sources it includes (a batch includes its members)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return 0
    size = len(text)
    for name in QUOTED_SOURCE_INCLUDE.findall(text):
        member = os.path.join(os.path.dirname(path), name)
        try:
            size += os.path.getsize(member)
        except OSError:
            pass
    return size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("stamp_dir")
    parser.add_argument("--clang", default=shutil.which("clang++-14") or shutil.which("clang++"))
    # The processors this process may run on (a CI job confined to two cores sees two), not the
    # machine's.
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)) or 1)
    parser.add_argument("--only", nargs="*", default=[])
    options = parser.parse_args()
    if not options.clang:
        print("no clang++ found; skipped")
        return 77
    source_dir = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    os.makedirs(options.stamp_dir, exist_ok=True)
    preludes = PreludeHeaders(options.clang, options.stamp_dir)
    # One compiler however it is named (clang++-14, /usr/bin/clang++-14, ...).
    compiler = os.path.realpath(shutil.which(options.clang) or options.clang)
    cache_home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    passed = PassedChecks(os.environ.get("QUILLMARSH_CLANG_CHECK_CACHE") or
                          os.path.join(cache_home, "quillmarsh", "clang-syntax-check"),
                          source_dir, options.build_dir, options.stamp_dir)

    counts_lock = threading.Lock()
    counts = {"without prelude": 0}

    def check(item):
        path, entry = item
        key = hashlib.sha1(path.encode()).hexdigest()[:16] + "-" + os.path.basename(path)
        depfile = os.path.join(options.stamp_dir, key + ".d")
        flags = compile_flags(entry, path)
        plain = clang_command(options.clang, flags, path, depfile)
        identity = [compiler] + CHECK_OPTIONS + flags + [path]
        if passed.passed(identity, entry["directory"]):
            return path, None, True
        pch = preludes.for_flags(flags, entry["directory"], includes_gtest(path)) if shared_prelude(item) else None
        run = None
        if pch:
            run = subprocess.run(clang_command(options.clang, flags, path, depfile, pch), cwd=entry["directory"],
                                 capture_output=True, text=True)
            if run.returncode != 0 and "precompiled" in run.stderr:
                preludes.forget(pch)
        if run is None or run.returncode != 0:
            if pch:
                with counts_lock:
                    counts["without prelude"] += 1
            run = subprocess.run(plain, cwd=entry["directory"], capture_output=True, text=True)
        if run.returncode != 0:
            return path, run.stderr, False
        passed.record(identity, entry["directory"], depfile)
        return path, None, False

    # Longest first, so that no long source is checked alone at the end: a batch costs about the
    # bytes of the sources it includes.
    items = sorted(project_sources(options.build_dir, source_dir, set(options.only)),
                   key=lambda item: -unit_size(item[0]))

    # A prelude pays for itself only when sources share it: made for one source alone it costs
    # more than that source's headers. Sources whose checks are kept do not count.
    prelude_users = {}
    pending = {}
    for item in items:
        path, entry = item
        flags = compile_flags(entry, path)
        if path.endswith(".c") or passed.passed([compiler] + CHECK_OPTIONS + flags + [path], entry["directory"]):
            continue
        key = preludes.key(flags, entry["directory"], includes_gtest(path))
        pending[path] = key
        prelude_users[key] = prelude_users.get(key, 0) + 1

    def shared_prelude(item):
        key = pending.get(item[0])
        return key is not None and prelude_users[key] > 1

    failed = 0
    reused = 0
    with ThreadPoolExecutor(max(1, options.jobs)) as pool:
        for path, errors, cached in pool.map(check, items):
            reused += cached
            if errors is not None:
                failed += 1
                print(f"clang rejects {os.path.relpath(path, source_dir)}:\n{errors}")
    print(f"{len(items)} sources, {len(items) - reused} checked, {reused} unchanged, {failed} rejected by {options.clang}"
          f" ({len([k for k in prelude_users.values() if k > 1])} preludes, {counts['without prelude']} checked"
          f" again without one)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
