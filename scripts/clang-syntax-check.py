#!/usr/bin/env python3
"""Checks that clang accepts every C++ source of the tree, without building anything.

The tree is built with GCC; clang (Debian 12's clang 14 among them) refuses some constructs GCC
takes, such as a lambda capturing a name bound by a structured binding, and warns about others
(the project's targets build with -Werror, so a clang warning fails too). This runs clang++
-fsyntax-only over the C++ sources of a build's compile_commands.json with that build's flags,
in parallel, the files compiled in batches through those batches. Sources with the same flags
whose file-scope names do not meet are checked together in shared units, so the tree's headers are
parsed once per unit; a unit clang rejects is checked source by source, so a fault is reported
against its own source only. A source passes once and
is checked again only when it or a file it includes has changed since: passed checks are kept by
the contents clang read (see PassedChecks), in $QUILLMARSH_CLANG_CHECK_CACHE or else
$XDG_CACHE_HOME/quillmarsh/clang-syntax-check, so a second run, or a run in another checkout of
the same sources, costs little. Parsing standard and GoogleTest headers is much of a source's
cost, so sources share a precompiled prelude of them (see PreludeHeaders), made once in the stamp
folder with the templates they use already instantiated; a source the prelude fails for is
checked again without it, so a stale one never fails a check.

usage: clang-syntax-check.py BUILD_DIR STAMP_DIR [--clang CLANG++] [--jobs N] [--unit-bytes N] [--only DIR ...]
--only keeps the sources under the named top-level folders of the tree (all of them by default).
Exit status 0 when every source passes, 1 when one fails, 77 when no clang++ is found.
"""

import argparse
import functools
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
GTEST_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]g(test/gtest|mock/gmock)\.h[>"]', re.MULTILINE)


_compile_flags = {}


def compile_flags(entry, path):
    """The entry's compiler arguments without the compiler, the source and what names outputs
    (worked out once per entry: the check asks for them many times)."""
    key = (entry.get("command") or tuple(entry["arguments"]), entry["file"], path)
    if key not in _compile_flags:
        _compile_flags[key] = tuple(read_flags(entry, path))
    return list(_compile_flags[key])


def read_flags(entry, path):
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


def clang_environment(environment):
    """The environment clang runs in: malloc backed by transparent huge pages where the kernel gives
    them on request. A unit allocates a few hundred megabytes in small pieces; on huge pages it takes
    half the page faults and about a fifth less time. A tunable the caller set stays as set."""
    tunables = [tunable for tunable in environment.get("GLIBC_TUNABLES", "").split(":") if tunable]
    if not any(tunable.startswith("glibc.malloc.hugetlb=") for tunable in tunables):
        tunables.append("glibc.malloc.hugetlb=1")
    return dict(environment, GLIBC_TUNABLES=":".join(tunables))


CLANG_ENVIRONMENT = clang_environment(os.environ)


def run_quietly(command, directory):
    return subprocess.run(command, cwd=directory, env=CLANG_ENVIRONMENT, capture_output=True, text=True)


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
PRELUDE = ["algorithm", "array", "atomic", "charconv", "chrono", "cmath", "complex", "condition_variable",
           "cstddef", "cstdint", "cstdio", "cstring", "deque", "filesystem", "fstream", "functional", "future",
           "map", "memory", "mutex", "optional", "random", "span", "sstream", "stdexcept", "string",
           "string_view", "thread", "unordered_map", "unordered_set", "utility", "variant", "vector"]
TEST_PRELUDE = ["gtest/gtest.h", "gmock/gmock.h"]
# Templates the headers use are instantiated once in the prelude rather than at the end of every
# source that loads it.
PRELUDE_OPTIONS = ["-x", "c++-header", "-w", "-Wno-unknown-warning-option", "-fpch-instantiate-templates"]


def prelude_text(gtest):
    return "".join(f"#include <{name}>\n" for name in PRELUDE + (TEST_PRELUDE if gtest else []))

INCLUDE_DIR_OPTIONS = ("-I", "-isystem", "-iquote", "-idirafter")
MACRO_OPTIONS = ("-D", "-U")
SPELLED_INCLUDE = re.compile(r'(?:#\s*include(?:_next)?\s*|__has_include(?:_next)?\s*\(\s*)[<"]([^>"\n]+)[>"]')


def option_value(flags, index, options):
    """(option, value, arguments used) when flags[index] is one of `options`, written joined
    (-Ifoo) or apart (-I foo); else None."""
    arg = flags[index]
    for option in options:
        if arg == option and index + 1 < len(flags):
            return option, flags[index + 1], 2
        if arg.startswith(option) and arg != option:
            return option, arg[len(option):], 1
    return None


def macro_name(definition):
    return re.match(r"[A-Za-z0-9_]*", definition).group(0)


def library_macro(name, gtest):
    """Whether a prelude is made with this macro of a source's: the standard library reads reserved
    names and NDEBUG, GoogleTest its own. Others are left out; what the prelude read shows whether
    that holds (see PreludeHeaders.sees)."""
    return name.startswith("_") or name == "NDEBUG" or (gtest and name.startswith(("GTEST_", "GMOCK_")))


class PreludeHeaders:
    """Precompiled preludes (with GoogleTest and GoogleMock for test sources), made before the
    sources are checked. Only what those headers can see decides which prelude a source shares:
    its optimisation, code-model and language options, and the macros the standard library and
    GoogleTest read. A source's own include folders and project macros are left out when nothing
    the prelude read is found in those folders or names those macros (checked on what it read;
    where either holds, the source gets a prelude made with them)."""

    def __init__(self, clang, stamp_dir):
        self.clang = clang
        self.stamp_dir = stamp_dir
        self.lock = threading.Lock()
        self.made = {}  # flag-set key -> [lock, what make() returned, made]
        self.seen = {}  # (prelude, macros, folders) -> whether the prelude sees them

    @staticmethod
    def split_flags(flags, gtest, shared=True):
        """A source's flags as (those its prelude is made with, the macros and include folders left
        out, which are none unless `shared`). A forced -include belongs to the source, and warnings
        are the source's (the prelude is made with -w)."""
        kept, macros, folders = [], [], []
        index = 0
        while index < len(flags):
            arg = flags[index]
            folder = option_value(flags, index, INCLUDE_DIR_OPTIONS)
            macro = option_value(flags, index, MACRO_OPTIONS)
            used = (folder or macro or (None, None, 1))[2]
            if arg == "-include":
                used = 2
            elif arg.startswith("-include") or (arg.startswith("-W") and not arg.startswith("-Wp,")):
                pass
            elif shared and folder:
                folders.append(folder[1])
            elif shared and macro and not library_macro(macro_name(macro[1]), gtest):
                macros.append(macro_name(macro[1]))
            else:
                kept += flags[index:index + used]
            index += used
        return kept, macros, folders

    def key(self, header_flags, directory, gtest):
        return hashlib.sha1("\n".join([self.clang, directory, prelude_text(gtest)] + PRELUDE_OPTIONS +
                                       header_flags).encode()).hexdigest()[:16]

    def shared_key(self, flags, directory, gtest):
        return self.key(self.split_flags(flags, gtest)[0], directory, gtest)

    def for_flags(self, flags, directory, gtest):
        """The prelude a source with these flags is checked with, or None."""
        kept, macros, folders = self.split_flags(flags, gtest)
        made = self.get(kept, directory, gtest)
        if made and self.sees(made, macros, folders, directory):
            made = self.get(self.split_flags(flags, gtest, shared=False)[0], directory, gtest)
        return made[0] if made else None

    def get(self, header_flags, directory, gtest):
        key = self.key(header_flags, directory, gtest)
        with self.lock:
            slot = self.made.setdefault(key, [threading.Lock(), None, False])
        with slot[0]:
            if not slot[2]:
                slot[2] = True
                slot[1] = self.make(key, header_flags, directory, gtest)
            return slot[1]

    def make(self, key, header_flags, directory, gtest):
        """(precompiled prelude, names its files mention, includes they spell), or None."""
        header = os.path.join(self.stamp_dir, "prelude-" + key + ".h")
        pch = header + ".pch"
        depfile = header + ".d"
        if not (os.path.exists(pch) and os.path.exists(depfile)):
            with open(header, "w", encoding="utf-8") as f:
                f.write(prelude_text(gtest))
            run = run_quietly([self.clang] + PRELUDE_OPTIONS + ["-MD", "-MF", depfile] + header_flags +
                              [header, "-o", pch + ".tmp"], directory)
            if run.returncode != 0:
                return None
            os.replace(pch + ".tmp", pch)
        files = dependencies(depfile)
        if not files:
            return None
        mentioned, spelled = set(), set()
        for path in files:
            text = read_text(os.path.join(directory, path))
            mentioned.update(re.findall(IDENTIFIER, text))
            spelled.update(SPELLED_INCLUDE.findall(text))
        return pch, mentioned, spelled

    def sees(self, made, macros, folders, directory):
        """True when a file the prelude read names one of the macros or includes a header one of
        the folders holds."""
        key = (made[0], tuple(macros), tuple(folders))
        with self.lock:
            if key in self.seen:
                return self.seen[key]
        _, mentioned, spelled = made
        found = bool(mentioned.intersection(macros)) or any(
            os.path.isfile(os.path.join(directory, folder, name)) for folder in folders for name in spelled)
        with self.lock:
            self.seen[key] = found
        return found

    def forget(self, pch):
        try:
            os.remove(pch)
        except OSError:
            pass


@functools.cache
def real_path(path):
    # Units read the same few thousand headers, each resolved once rather than once per unit.
    return os.path.realpath(path)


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
            if path.endswith(".pch") or real_path(os.path.join(directory, path)).startswith(self.stamp_dir):
                continue
            digest = self.digest(os.path.join(directory, path))
            if digest is None:
                return
            recorded.append([self.portable(path), digest])
        target = self.entry_path(command, directory)
        temporary = f"{target}.{os.getpid()}.{threading.get_ident()}"
        with open(temporary, "w", encoding="utf-8") as f:
            # One write: json.dump writes each piece of the list on its own.
            f.write(json.dumps(recorded))
        os.replace(temporary, target)


QUOTED_SOURCE_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+\.cpp)"', re.MULTILINE)


def members(path):
    """The source files a unit consists of: a batch's included sources, else the unit itself."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return [path]
    included = [os.path.normpath(os.path.join(os.path.dirname(path), name))
                for name in QUOTED_SOURCE_INCLUDE.findall(text)]
    return included or [path]


def unit_size(path):
    """The bytes of a source and of the sources it includes (a batch includes its members)."""
    size = 0
    for member in members(path):
        try:
            size += os.path.getsize(member)
        except OSError:
            pass
    return size


@functools.cache
def includes_gtest(path):
    return any(GTEST_INCLUDE.search(read_text(member)) for member in members(path))


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# Names a source declares at namespace scope, read from lines that start in the first column
# (the tree's sources indent everything else): its helpers, types and constants, and the classes
# its test macros define.
IDENTIFIER = r"[A-Za-z_][A-Za-z0-9_]*"
TEST_CLASS = re.compile(rf"^[A-Z_]*TEST[A-Z_]*\(\s*({IDENTIFIER})\s*,\s*({IDENTIFIER})")
DECLARATION_LINES = [
    re.compile(rf"^MATCHER[_P0-9]*\(({IDENTIFIER})"),
    re.compile(rf"^using ({IDENTIFIER}) *="),
    re.compile(rf"(?:^|[^A-Za-z0-9_])(?:struct|class|union|enum)(?: +class| +struct)? +({IDENTIFIER})"),
    re.compile(rf"^(?:[^(=]*[^A-Za-z0-9_:])?({IDENTIFIER}) *[(=\[{{;]"),
]
SKIPPED_LINES = re.compile(r'^(TEST|TYPED_TEST|INSTANTIATE_|REGISTER_|GTEST_|namespace|using namespace|template|'
                           r'static_assert|extern "C" *\{?$)')
# A program's entry: its own main, or one a library's macro writes.
PROGRAM_ENTRY = re.compile(r"^([A-Z_]+_MAIN\b|int main *\()")
USING_DECLARATION = re.compile(rf"^using (?:::)?((?:[A-Za-z0-9_]+::)+({IDENTIFIER})) *;")
# What reaches past the end of a source in a shared unit: a macro or pragma changes how every
# later source reads (and one meant to precede an include may come too late), a using-directive
# changes their lookup.
REACHING = re.compile(r"^(using namespace|#[ \t]*(pragma|define|undef))", re.MULTILINE)


def declared_names(text, used=None):
    """The names a text declares at namespace scope (see above); the names its using-declarations
    bring in go into `used` (short name -> qualified name) when given."""
    declared = set()
    for line in text.splitlines():
        using = USING_DECLARATION.match(line)
        if using:
            if used is not None:
                used[using.group(2)] = using.group(1)
            continue
        test = TEST_CLASS.match(line)
        if test:
            declared.add("_".join(test.groups()))
            continue
        if PROGRAM_ENTRY.match(line):
            declared.add("main")
            continue
        line = line.removeprefix('extern "C" ')
        if not re.match(r"^([A-Za-z_]|\[\[)", line) or SKIPPED_LINES.match(line):
            continue
        for pattern in DECLARATION_LINES:
            found = pattern.search(line)
            if found:
                declared.add(found.group(1))
                break
    return declared


QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
_header_names = {}
_header_lock = threading.Lock()


def tree_headers(path, root, seen):
    """The test headers of the tree a file includes, directly or through each other, into `seen`
    (found beside the file or from the tree's root, as the build's include folders find them).
    Test helpers live at namespace scope in them; the engine's headers declare their names in
    their own namespaces, often more than once (forward declarations), and stay out."""
    for name in QUOTED_INCLUDE.findall(read_text(path)):
        for base in (os.path.dirname(path), root):
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(candidate):
                break
        else:
            continue
        if candidate in seen or not candidate.startswith(os.path.join(root, "tests") + os.sep):
            continue
        seen.add(candidate)
        tree_headers(candidate, root, seen)


def header_names(header):
    with _header_lock:
        if header not in _header_names:
            _header_names[header] = declared_names(read_text(header))
        return _header_names[header]


class UnitNames:
    """What decides whether sources can share one clang unit: the names each declares, those the
    tree's headers it includes declare (by header), the using-declarations it makes (short name ->
    qualified name) and, for a source the build compiles alone, every identifier it mentions."""

    def __init__(self, path, root=SOURCE_DIR):
        self.declared = set()
        self.used = {}
        self.mentioned = None
        self.macros = False
        self.directive = False
        headers = set()
        for member in members(path):
            text = read_text(member)
            if not BATCH.search(path):
                self.mentioned = set(re.findall(IDENTIFIER, text))
            for found in REACHING.finditer(text):
                if found.group(2):
                    self.macros = True
                else:
                    self.directive = True
            self.declared |= declared_names(text, self.used)
            tree_headers(member, root, headers)
        # A header's names, with the headers that declare them: two sources that include the same
        # header see one declaration (the tree's headers are included once), two headers that
        # declare one name at namespace scope clash like two sources do.
        self.from_headers = {}
        for header in headers:
            for name in header_names(header):
                self.from_headers.setdefault(name, set()).add(header)

    def apart_from(self, other):
        """True when neither declares a name the other declares or brings in (a name of a header
        both include excepted), and no short name stands for two entities. A source the build
        compiles alone (its own lookups were never shared) also keeps away from one that declares
        a name it mentions, and the other way round. A clash these lines miss only costs a second
        check (a unit clang rejects is checked source by source)."""
        if self.declared & (other.declared | set(other.used) | set(other.from_headers)):
            return False
        if other.declared & (set(self.used) | set(self.from_headers)):
            return False
        for first, second in ((self, other), (other, self)):
            for name in set(first.from_headers) & (set(second.from_headers) | set(second.used)):
                if first.from_headers[name].isdisjoint(second.from_headers.get(name, ())):
                    return False
        if self.mentioned is not None or other.mentioned is not None:
            if self.declared & (other.mentioned or set()) or other.declared & (self.mentioned or set()):
                return False
        return all(other.used.get(name, qualified) == qualified for name, qualified in self.used.items())


UNIT_BYTES = 200000


def merged_units(items, size_limit):
    """Groups sources checked with the same flags into shared units of up to size_limit bytes (a
    source larger than that stays alone), so the headers of the tree they all read are parsed once
    per unit. Sources whose names meet stay apart, those with using-directives come last, and one
    with macros or pragmas stays alone. Returns lists of (path, entry), largest first."""
    groups = {}
    for item in items:
        path, entry = item
        groups.setdefault((entry["directory"], tuple(compile_flags(entry, path))), []).append(item)
    units = []
    for group in groups.values():
        open_units = []  # [bytes, [(names, item)]]
        for item in sorted(group, key=lambda item: -unit_size(item[0])):
            size = unit_size(item[0])
            names = UnitNames(item[0])
            chosen = None
            if not names.macros:
                for unit in open_units:
                    if unit[0] + size <= size_limit and all(names.apart_from(other) for other, _ in unit[1]):
                        chosen = unit
                        break
            if chosen is None:
                chosen = [size, []]
                units.append(chosen)
                if not names.macros:
                    open_units.append(chosen)
            else:
                chosen[0] += size
            chosen[1].append((names, item))
    units.sort(key=lambda unit: -unit[0])
    # Sources with using-directives last, so that they reach as few others as may be.
    return [[item for _, item in sorted(unit[1], key=lambda pair: pair[0].directive)] for unit in units]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("stamp_dir")
    parser.add_argument("--clang", default=shutil.which("clang++-14") or shutil.which("clang++"))
    # The processors this process may run on (a CI job confined to two cores sees two), not the
    # machine's.
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)) or 1)
    parser.add_argument("--only", nargs="*", default=[])
    # Sources of one set of flags are checked together in units of up to this many bytes of
    # source (0: each alone).
    parser.add_argument("--unit-bytes", type=int, default=UNIT_BYTES)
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
    counts = {"without prelude": 0, "again alone": 0}

    def run_clang(flags, path, directory, depfile, gtest, prelude):
        pch = preludes.for_flags(flags, directory, gtest) if prelude else None
        run = None
        if pch:
            run = run_quietly(clang_command(options.clang, flags, path, depfile, pch), directory)
            if run.returncode != 0 and "precompiled" in run.stderr:
                preludes.forget(pch)
        if run is None or run.returncode != 0:
            if pch:
                with counts_lock:
                    counts["without prelude"] += 1
            run = run_quietly(clang_command(options.clang, flags, path, depfile), directory)
        return run

    def identity(item):
        path, entry = item
        return [compiler] + CHECK_OPTIONS + compile_flags(entry, path) + [path]

    def stamp(path, suffix):
        return os.path.join(options.stamp_dir, hashlib.sha1(path.encode()).hexdigest()[:16] + "-" +
                            os.path.basename(path) + suffix)

    def check_alone(item, prelude):
        path, entry = item
        depfile = stamp(path, ".d")
        run = run_clang(compile_flags(entry, path), path, entry["directory"], depfile, includes_gtest(path), prelude)
        if run.returncode != 0:
            return path, run.stderr
        passed.record(identity(item), entry["directory"], depfile)
        return path, None

    def check(unit):
        prelude = prelude_users[unit_prelude(unit)] > 1
        if len(unit) == 1:
            return [check_alone(unit[0], prelude)]
        # The sources of a shared unit pass together, each recorded with what the unit read; if
        # clang rejects the unit, each source is checked alone, so only its own faults count.
        path, entry = unit[0]
        source = stamp("".join(path for path, _ in unit), "-unit.cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.write("".join(f'#include "{path}"\n' for path, _ in unit))
        depfile = source + ".d"
        run = run_clang(compile_flags(entry, path), source, entry["directory"], depfile,
                        any(includes_gtest(path) for path, _ in unit), prelude)
        if run.returncode != 0:
            with counts_lock:
                counts["again alone"] += len(unit)
            return [check_alone(item, prelude) for item in unit]
        for item in unit:
            passed.record(identity(item), item[1]["directory"], depfile)
        return [(path, None) for path, _ in unit]

    sources = [item for item in project_sources(options.build_dir, source_dir, set(options.only))
               if not item[0].endswith(".c")]
    pending = [item for item in sources if not passed.passed(identity(item), item[1]["directory"])]
    # Largest first, so that no large unit is checked alone at the end: a unit costs about the
    # bytes of the sources it includes.
    units = merged_units(pending, options.unit_bytes)

    # A prelude pays for itself only when units share it: made for one alone it costs more than
    # that unit's headers.
    def unit_prelude(unit):
        path, entry = unit[0]
        return preludes.shared_key(compile_flags(entry, path), entry["directory"],
                                   any(includes_gtest(path) for path, _ in unit))

    prelude_users = {}
    for unit in units:
        key = unit_prelude(unit)
        prelude_users[key] = prelude_users.get(key, 0) + 1

    failed = 0
    with ThreadPoolExecutor(max(1, options.jobs)) as pool:
        # Preludes first, side by side: made on demand, the first units of one set of flags would
        # wait on each other for it.
        firsts = {}
        for unit in units:
            if prelude_users[unit_prelude(unit)] > 1:
                path, entry = unit[0]
                firsts.setdefault(unit_prelude(unit), (compile_flags(entry, path), entry["directory"],
                                                       any(includes_gtest(path) for path, _ in unit)))
        list(pool.map(lambda first: preludes.for_flags(*first), firsts.values()))
        for results in pool.map(check, units):
            for path, errors in results:
                if errors is not None:
                    failed += 1
                    print(f"clang rejects {os.path.relpath(path, source_dir)}:\n{errors}")
    print(f"{len(sources)} sources, {len(pending)} checked in {len(units)} units, {len(sources) - len(pending)}"
          f" unchanged, {failed} rejected by {options.clang} ({len([k for k in prelude_users.values() if k > 1])}"
          f" preludes, {counts['without prelude']} checked again without one, {counts['again alone']} again alone)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
