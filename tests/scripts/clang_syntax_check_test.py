#!/usr/bin/env python3
"""The clang check on a small generated tree: sources checked together in shared units still pass
or fail one by one, each passed source is remembered on its own, and sources of several targets
share a precompiled prelude only where it reads what each of them would."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "clang-syntax-check.py")
CLANG = shutil.which("clang++-14") or shutil.which("clang++")

spec = importlib.util.spec_from_file_location("clang_syntax_check", SCRIPT)
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

# Batches of the build tree, as the check finds them (under a top-level folder of the tree).
SOURCES = {
    "first": "namespace {\nint helper() { return 1; }\n}  // namespace\nint first() { return helper(); }\n",
    "second": "namespace {\nint helper() { return 2; }\n}  // namespace\nint second() { return helper(); }\n",
    # Valid C++20 that clang 14 rejects: a lambda capturing a structured binding.
    "rejected": "#include <utility>\nint rejected() {\n    auto [x, y] = std::pair<int, int>(1, 2);\n"
                "    return [x] { return x; }() + y;\n}\n",
    "plain": "int plain() { return 4; }\n",
    "directive": "#include <string>\nusing namespace std;\nstring directive() { return {}; }\n",
    "macro": "#define LOCAL_VALUE 5\nint macro() { return LOCAL_VALUE; }\n",
}


def run_check(build, folder, jobs):
    """The check over a build tree, with its stamps and passed checks kept in `folder`."""
    env = dict(os.environ, QUILLMARSH_CLANG_CHECK_CACHE=os.path.join(folder, "passed"))
    return subprocess.run([sys.executable, SCRIPT, build, os.path.join(folder, "stamps"), "--clang", CLANG,
                           "--jobs", str(jobs)], env=env, capture_output=True, text=True)


class Tree:
    """The sources as batches of a build tree, each compiled with the flags of its group: a
    group's sources fit one shared unit, and no two units share flags (a shared prelude of
    standard headers would cost this test more than its checks)."""

    GROUPS = {"first": "A", "rejected": "A", "plain": "A", "second": "B", "directive": "B", "macro": "C"}

    def __init__(self, folder):
        self.build = os.path.join(folder, "build")
        self.paths = {}
        os.makedirs(os.path.join(self.build, "tests"))
        entries = []
        for index, (name, text) in enumerate(SOURCES.items()):
            path = os.path.join(self.build, "tests", f"{name}_batch_{index}.cpp")
            self.write(path, text)
            self.paths[name] = path
            entries.append({"directory": self.build, "file": path,
                            "command": f"g++ -std=c++20 -DGROUP_{self.GROUPS[name]} -Wall -Wextra -Werror -o {name}.o -c {path}"})
        with open(os.path.join(self.build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


@unittest.skipUnless(CLANG, "no clang++")
class SharedUnitsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.tree = Tree(self.folder)

    def run_check(self):
        return run_check(self.tree.build, self.folder, jobs=1)

    def test_units_keep_clashing_and_reaching_sources_apart(self):
        # All with the same flags: only names and reaching lines keep sources apart.
        entries = [{"directory": self.tree.build, "file": path, "command": f"g++ -std=c++20 -c {path}"}
                   for path in self.tree.paths.values()]
        units = check.merged_units([(entry["file"], entry) for entry in entries], check.UNIT_BYTES)
        name_of = {path: name for name, path in self.tree.paths.items()}
        names = [[name_of[path] for path, _ in unit] for unit in units]
        self.assertEqual(sorted(name for unit in names for name in unit), sorted(SOURCES))
        self.assertLess(len(names), len(SOURCES), names)
        for unit in names:
            self.assertFalse({"first", "second"} <= set(unit), names)
            if "macro" in unit:
                self.assertEqual(unit, ["macro"])
            if "directive" in unit:
                self.assertEqual(unit[-1], "directive")

    def test_names_from_test_headers_keep_sources_apart_unless_the_header_is_shared(self):
        # Test headers define helpers at namespace scope: two headers that define one name clash in
        # a shared unit like two sources do; one header included by both is seen once.
        root = os.path.join(self.folder, "tree")
        os.makedirs(os.path.join(root, "tests"))
        headers = {"one.h": "#pragma once\nint helper() { return 1; }\n",
                   "two.h": "#pragma once\nint helper() { return 2; }\n"}
        for name, text in headers.items():
            Tree.write(os.path.join(root, "tests", name), text)
        sources = {"a": "one.h", "b": "two.h", "c": "one.h"}
        paths = {}
        for name, header in sources.items():
            paths[name] = os.path.join(root, "tests", f"{name}_test.cpp")
            Tree.write(paths[name], f'#include "{header}"\nint {name}() {{ return helper(); }}\n')
        names = {name: check.UnitNames(path, root) for name, path in paths.items()}
        self.assertFalse(names["a"].apart_from(names["b"]))
        self.assertFalse(names["b"].apart_from(names["c"]))
        self.assertTrue(names["a"].apart_from(names["c"]))

    def test_a_rejected_source_fails_alone_and_passed_ones_are_kept(self):
        run = self.run_check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        rejected = [line for line in run.stdout.splitlines() if line.startswith("clang rejects ")]
        self.assertEqual(rejected, [f"clang rejects {os.path.relpath(self.tree.paths['rejected'], ROOT)}:"])
        self.assertIn("capture list", run.stdout)

        # Only the rejected source is checked again; once mended, the whole tree passes.
        run = self.run_check()
        self.assertIn(f"{len(SOURCES)} sources, 1 checked in 1 units, {len(SOURCES) - 1} unchanged", run.stdout)
        Tree.write(self.tree.paths["rejected"], SOURCES["plain"].replace("plain", "rejected"))
        run = self.run_check()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("1 checked in 1 units", run.stdout)


class PreludeSharingTest(unittest.TestCase):
    """Which prelude a source gets, with a stand-in for making one: made with the flags given, it
    read files that mention the names in MENTIONED and spell the includes in SPELLED."""

    MENTIONED = {"NDEBUG", "READ_BY_PRELUDE", "vector"}
    SPELLED = {"vector", "bits/c++config.h"}

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        for name, header in (("plain", "target.h"), ("other", "target.h"), ("shadow", "vector")):
            Tree.write(os.path.join(self.folder, name, header), "#pragma once\n")
        self.preludes = check.PreludeHeaders("clang++", self.folder)
        self.made_with = {}

        def make(key, header_flags, directory, gtest):
            self.made_with[key] = header_flags
            return key, self.MENTIONED, self.SPELLED
        self.preludes.make = make

    def made_for(self, flags, gtest=False):
        return self.made_with[self.preludes.for_flags(flags, self.folder, gtest)]

    def test_what_a_prelude_is_made_with(self):
        warnings_and_forced = ["-Wall", "-Werror", "-Wno-unused-parameter", "-include", "test_paths.h"]
        cases = [
            # Include folders that hold nothing the prelude includes and macros it never names are
            # left out, so targets share it; so are warnings and forced includes.
            (["-O2", "-Iplain", "-DTARGET_A", "-std=c++20"] + warnings_and_forced, False, ["-O2", "-std=c++20"]),
            (["-O2", "-I", "other", "-DTARGET_B=2", "-isystem", "plain", "-std=c++20"], False, ["-O2", "-std=c++20"]),
            # A folder holding a header the prelude includes, or a macro its files name: made with
            # the source's own folders and macros.
            (["-O2", "-Iplain", "-isystem", "shadow", "-DTARGET_A", "-std=c++20"] + warnings_and_forced, False,
             ["-O2", "-Iplain", "-isystem", "shadow", "-DTARGET_A", "-std=c++20"]),
            (["-O2", "-DREAD_BY_PRELUDE=1", "-std=c++20"], False, ["-O2", "-DREAD_BY_PRELUDE=1", "-std=c++20"]),
            # What the standard library and GoogleTest read stays.
            (["-O2", "-DNDEBUG", "-D_GNU_SOURCE", "-DGTEST_HAS_PTHREAD=1", "-std=c++20"], True,
             ["-O2", "-DNDEBUG", "-D_GNU_SOURCE", "-DGTEST_HAS_PTHREAD=1", "-std=c++20"]),
            (["-O0", "-fPIE", "-DGTEST_HAS_PTHREAD=1", "-Iplain", "-std=c++20"], False, ["-O0", "-fPIE", "-std=c++20"]),
        ]
        for flags, gtest, expected in cases:
            with self.subTest(flags=flags, gtest=gtest):
                self.assertEqual(self.made_for(flags, gtest), expected)
        # The first two share one prelude, which no other case uses.
        self.assertEqual(len(self.made_with), len(cases) - 1)


class ClangEnvironmentTest(unittest.TestCase):
    def test_huge_pages_are_asked_for_unless_the_caller_chose(self):
        cases = [
            ({}, "glibc.malloc.hugetlb=1"),
            ({"GLIBC_TUNABLES": "glibc.malloc.arena_max=2"}, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"),
            ({"GLIBC_TUNABLES": "glibc.malloc.hugetlb=0"}, "glibc.malloc.hugetlb=0"),
            ({"GLIBC_TUNABLES": "glibc.malloc.hugetlb=2:glibc.malloc.arena_max=2"},
             "glibc.malloc.hugetlb=2:glibc.malloc.arena_max=2"),
        ]
        for environment, tunables in cases:
            with self.subTest(environment=environment):
                made = check.clang_environment(dict(environment, PATH="/bin"))
                self.assertEqual(made, dict(environment, PATH="/bin", GLIBC_TUNABLES=tunables))


@unittest.skipUnless(CLANG, "no clang++")
class SharedPreludeTest(unittest.TestCase):
    """Two targets, each with its own include folder and macro, share one real prelude; a fault in
    a header of one is still reported against the source that includes it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.build = os.path.join(self.folder, "build")
        os.makedirs(os.path.join(self.build, "tests"))
        entries = []
        self.sources = {}
        for index, name in enumerate(("a", "b")):
            Tree.write(os.path.join(self.build, "include_" + name, "target.h"),
                       "#pragma once\ninline int target_value() { return 1; }\n")
            path = os.path.join(self.build, "tests", f"{name}_batch_{index}.cpp")
            Tree.write(path, f'#include <vector>\n#include "target.h"\nint {name}() '
                             f'{{ return target_value() + int(std::vector<int>(TARGET_{name.upper()}).size()); }}\n')
            self.sources[name] = path
            entries.append({"directory": self.build, "file": path,
                            "command": f"g++ -std=c++20 -Iinclude_{name} -DTARGET_{name.upper()}=2 -Wall -Wextra "
                                       f"-Werror -o {name}.o -c {path}"})
        with open(os.path.join(self.build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)

    def run_check(self):
        return run_check(self.build, self.folder, jobs=2)

    def test_a_fault_in_one_targets_header_is_reported_against_its_source(self):
        header = os.path.join(self.build, "include_b", "target.h")
        Tree.write(header, "#pragma once\ninline int target_value() { int unused = 0; return 2; }\n")
        run = self.run_check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        rejected = [line for line in run.stdout.splitlines() if line.startswith("clang rejects ")]
        self.assertEqual(rejected, [f"clang rejects {os.path.relpath(self.sources['b'], ROOT)}:"])
        self.assertIn("include_b/target.h:2:33: error: unused variable 'unused'", run.stdout)
        # The passing source was checked with the prelude, which only the rejected one was checked
        # again without.
        self.assertIn("(1 preludes, 1 checked again without one", run.stdout)
        self.assertEqual(len([name for name in os.listdir(os.path.join(self.folder, "stamps"))
                              if name.endswith(".pch")]), 1)

        Tree.write(header, "#pragma once\ninline int target_value() { return 2; }\n")
        run = self.run_check()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("1 checked in 1 units", run.stdout)


if __name__ == "__main__":
    unittest.main()
