#!/usr/bin/env python3
"""The stalled stage's jobs that scripts/child_waiting_jobs.py makes from a list the tests
recorded, with programs made here that list their tests as a GoogleTest program does: each
program once with each name once, and what cannot be used, which fails it."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "child_waiting_jobs.py")

# What `--gtest_list_tests` prints for a plain, a typed, a typed-parameterized and a
# value-parameterized suite.
LISTING = """s.
  a
  b
t/0.  # TypeParam = int
  each
t/1.  # TypeParam = char
  each
rows/tp/0.  # TypeParam = int
  each
rows/p.
  each/0  # GetParam() = 1
  each/1  # GetParam() = 2
"""


class ChildWaitingJobs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.one = self.program("one", LISTING)
        self.two = self.program("two", "u.\n  v\n")

    def program(self, name, listing):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n[ \"$1\" = --gtest_list_tests ] || exit 3\ncat <<'EOF'\n{listing}EOF\n")
        os.chmod(path, stat.S_IRWXU)
        return path

    def run_on(self, text):
        path = os.path.join(self.dir.name, "list")
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True)

    def test_a_missing_list_names_its_variable_and_a_call_without_one_list_is_refused(self):
        run = self.run_on(None)
        self.assertEqual(run.returncode, 1)
        self.assertIn("the default stage's tests run with BRIVON_CHILD_WAITING_TESTS naming it", run.stderr)
        for argv in ([], [""], ["--variable", "BRIVON_CHILD_WAITING_TESTS", "list"]):
            with self.subTest(argv=argv):
                run = subprocess.run([sys.executable, SCRIPT, *argv], capture_output=True, text=True)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stdout, "")

    def test_each_program_is_one_job_of_the_names_it_recorded_each_once(self):
        # Two runs of the programs, their lines mixed: each name once, in the order first recorded.
        lines = [f"rows/p.each/1 {self.one}", f"u.v {self.two}", f"t/0.each {self.one}", f"rows/tp/0.each {self.one}",
                 f"s.b {self.one}", f"rows/p.each/1 {self.one}", f"u.v {self.two}", f"t/0.each {self.one}",
                 f"s.* {self.one}"]
        run = self.run_on("".join(line + "\n" for line in lines))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [f"{self.one} rows/p.each/1:t/0.each:rows/tp/0.each:s.b:s.*",
                                                   f"{self.two} u.v"])

    def test_what_cannot_be_used_fails_it_named(self):
        cases = [
            ("a list no test made", None, "no test recorded itself there"),
            ("an empty list", "", "holds no test"),
            ("a list of blank lines", "\n\n", "holds no test"),
            ("a line cut short", f"s.a {self.one}\ns.b {self.one}"[:-3], "list:2: a line cut short"),
            ("a name without its program", f"s.a {self.one}\ns.b\n", "list:2: not a test's name and its program: 's.b'"),
            ("a program by a relative path", "s.a one\n", "list:1: not a test's name and its program"),
            ("a name its program does not list", f"s.a {self.one}\ns.c {self.one}\n", f"{self.one}: lists no test s.c"),
            ("a suite's name without its prefix", f"tp/0.each {self.one}\n", f"{self.one}: lists no test tp/0.each"),
            ("a parameterized name without its parameter", f"rows/p.each {self.one}\n",
             f"{self.one}: lists no test rows/p.each"),
            ("a program gone", f"s.a {self.one}-gone\n", f"{self.one}-gone: not a program that can be run"),
        ]
        for what, text, said in cases:
            with self.subTest(what):
                path = os.path.join(self.dir.name, "list")
                if os.path.exists(path):
                    os.remove(path)
                run = self.run_on(text)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertEqual(run.stdout, "")
                self.assertIn(said, run.stderr)

    def test_a_program_that_cannot_list_its_tests_fails_it(self):
        broken = self.program("broken", "")
        with open(broken, "w") as f:
            f.write("#!/bin/sh\necho 'cannot start' >&2\nexit 4\n")
        run = self.run_on(f"s.a {broken}\n")
        self.assertEqual(run.returncode, 1)
        self.assertIn(f"{broken} --gtest_list_tests: exit 4\ncannot start", run.stderr)


if __name__ == "__main__":
    unittest.main()
