#!/usr/bin/env python3
"""The clang check on a small generated tree: sources checked together in shared units still pass
or fail one by one, and each passed source is remembered on its own."""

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
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


@unittest.skipUnless(CLANG, "no clang++")
class SharedUnitsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.tree = Tree(self.folder)

    def run_check(self):
        env = dict(os.environ, QUILLMARSH_CLANG_CHECK_CACHE=os.path.join(self.folder, "passed"))
        return subprocess.run([sys.executable, SCRIPT, self.tree.build, os.path.join(self.folder, "stamps"),
                               "--clang", CLANG, "--jobs", "1"], env=env, capture_output=True, text=True)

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


if __name__ == "__main__":
    unittest.main()
