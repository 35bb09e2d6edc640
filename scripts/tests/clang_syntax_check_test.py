#!/usr/bin/env python3
"""What scripts/clang_syntax_check.py reports for small configured trees.

Each case is a source tree, the compile commands its configure wrote (`true` stands in for a
unit clang accepts, `false` for one it refuses) and the CMake cache; the checker's exit status,
summary and named files are compared with what the case expects.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clang_syntax_check.py")

# name, tree sources, compiled: {source: compiler}, benchmark_DIR in the cache,
# expected exit status, text the summary holds, texts stderr holds, texts stderr must not hold
CASES = [
    ("every source configured and accepted",
     ["lib/a.cpp", "benchmarks/b.cpp", "lib/c.c"],
     {"lib/a.cpp": "true", "benchmarks/b.cpp": "true", "lib/c.c": "true"},
     "/usr/lib/cmake/benchmark",
     0, "3 of 3 translation units pass", [], ["not checked"]),
    ("benchmarks left out without Google Benchmark",
     ["lib/a.cpp", "benchmarks/b.cpp", "benchmarks/d.cpp"],
     {"lib/a.cpp": "true"},
     "benchmark_DIR-NOTFOUND",
     1, "1 of 1 translation units pass; 2 sources of the tree were left out and not checked "
        "(the benchmarks: the configure found no Google Benchmark; scripts/install-deps.sh "
        "installs libbenchmark-dev)",
     ["not checked (no compile command in", "benchmarks/b.cpp", "benchmarks/d.cpp"], ["lib/a.cpp"]),
    ("another source left out names no Google Benchmark",
     ["lib/a.cpp", "tests/support/stray.cpp"],
     {"lib/a.cpp": "true"},
     "/usr/lib/cmake/benchmark",
     1, "1 of 1 translation units pass; 1 sources of the tree were left out and not checked",
     ["tests/support/stray.cpp"], ["Google Benchmark"]),
    ("a refused unit fails the check",
     ["lib/a.cpp", "lib/b.cpp"],
     {"lib/a.cpp": "true", "lib/b.cpp": "false"},
     "/usr/lib/cmake/benchmark",
     1, "1 of 2 translation units pass", ["clang 14 refuses", "lib/b.cpp"], ["not checked"]),
]


class ClangSyntaxCheckReport(unittest.TestCase):
    def run_case(self, sources, compiled, benchmark_dir):
        with tempfile.TemporaryDirectory() as root:
            for s in sources:
                os.makedirs(os.path.dirname(os.path.join(root, s)), exist_ok=True)
                open(os.path.join(root, s), "w").close()
            build = os.path.join(root, "build", "clang-check")
            os.makedirs(build)
            # A source the build generates lives in the build tree and is no source of the tree.
            open(os.path.join(build, "generated.cpp"), "w").close()
            commands = [{"directory": build, "file": os.path.join(root, s),
                         "arguments": [compiler, "-c", os.path.join(root, s), "-o", "unit.o"]}
                        for s, compiler in compiled.items()]
            with open(os.path.join(build, "compile_commands.json"), "w") as f:
                json.dump(commands, f)
            with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
                f.write(f"//The directory containing a CMake configuration file for benchmark.\n"
                        f"benchmark_DIR:PATH={benchmark_dir}\n")
            return subprocess.run([sys.executable, CHECKER, build, root, "2"],
                                  capture_output=True, text=True)

    def test_cases(self):
        for name, sources, compiled, benchmark_dir, status, summary, in_err, not_in_err in CASES:
            with self.subTest(name):
                r = self.run_case(sources, compiled, benchmark_dir)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(r.stdout.strip().splitlines()[-1],
                                 "clang 14 syntax check: " + summary)
                for text in in_err:
                    self.assertIn(text, r.stderr)
                for text in not_in_err:
                    self.assertNotIn(text, r.stderr)
                self.assertNotIn("generated.cpp", r.stdout + r.stderr)


# Stands in for clang: -E prints the source, a syntax pass is logged and refuses a source that
# says "refused". Like a wrapper in front of a toolchain installed elsewhere, it tells the
# version of that toolchain (a file beside it here): its own bytes stay the same across an upgrade.
FAKE_CLANG = """#!/bin/sh
pre=no
for a in "$@"; do case "$a" in --version) cat "$(dirname "$0")/toolchain-version"; exit 0;; -E) pre=yes;; *.cpp) src="$a";; esac; done
if [ $pre = yes ]; then cat "$src"; exit 0; fi
echo "$src" >> "$LOG"
! grep -q refused "$src"
"""


class ClangSyntaxCheckCache(unittest.TestCase):
    def test_a_unit_is_checked_again_only_when_what_clang_reads_of_it_changed(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "lib"))
            build = os.path.join(root, "build", "clang-check")
            os.makedirs(build)
            compiler = os.path.join(root, "fake-clang")
            with open(compiler, "w") as f:
                f.write(FAKE_CLANG)
            os.chmod(compiler, 0o755)
            toolchain_version = os.path.join(root, "toolchain-version")
            with open(toolchain_version, "w") as f:
                f.write("fake clang version 14.0.0\n")
            log = os.path.join(root, "checked")
            units = {"lib/a.cpp": "int a;", "lib/b.cpp": "refused"}
            for unit, text in units.items():
                with open(os.path.join(root, unit), "w") as f:
                    f.write(text)
            commands = [{"directory": build, "file": os.path.join(root, u),
                         "arguments": [compiler, "-c", os.path.join(root, u), "-o", "unit.o"]} for u in units]
            with open(os.path.join(build, "compile_commands.json"), "w") as f:
                json.dump(commands, f)
            cache = os.path.join(root, "cache")

            def check():
                if os.path.exists(log):
                    os.remove(log)
                r = subprocess.run([sys.executable, CHECKER, build, root, "2", cache],
                                   capture_output=True, text=True, env=dict(os.environ, LOG=log))
                checked = open(log).read().split() if os.path.exists(log) else []
                return r.stdout.strip().splitlines()[-1], sorted(os.path.relpath(c, root) for c in checked)

            one = "clang 14 syntax check: 1 of 2 translation units pass"
            both = "clang 14 syntax check: 2 of 2 translation units pass"
            self.assertEqual(check(), (one, ["lib/a.cpp", "lib/b.cpp"]))
            # The passed unit is remembered; the refused one is checked and refused again.
            self.assertEqual(check(), (one, ["lib/b.cpp"]))
            with open(os.path.join(root, "lib/a.cpp"), "w") as f:
                f.write("int a2;")
            self.assertEqual(check(), (one, ["lib/a.cpp", "lib/b.cpp"]))
            with open(os.path.join(root, "lib/b.cpp"), "w") as f:
                f.write("int b;")
            self.assertEqual(check(), (both, ["lib/b.cpp"]))
            self.assertEqual(check(), (both, []))
            # A compiler upgraded at the same path checks every unit again: a pass is the
            # compiler's, not its path's. That holds for a toolchain upgraded behind the same
            # wrapper (only the version it tells changed) and for a compiler that changed only
            # its bytes (a rebuild of the same version).
            for where, old, new in ((toolchain_version, "version 14.0.0", "version 14.0.6"),
                                    (compiler, "exit 0;;", "exit  0;;")):
                with open(where) as f:
                    text = f.read()
                self.assertIn(old, text)
                with open(where, "w") as f:
                    f.write(text.replace(old, new))
                self.assertEqual(check(), (both, ["lib/a.cpp", "lib/b.cpp"]), f"after {old} became {new}")
                self.assertEqual(check(), (both, []))


if __name__ == "__main__":
    unittest.main()
