#!/usr/bin/env python3
"""What scripts/suite_tally.py tells of a CTest run, from a listing and results made here as
CTest writes them: each program's passed and skipped counts, and what fails the stage."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "suite_tally.py")


def gtest_output(name, reason=None, said=""):
    """What a GoogleTest program run for one test prints, `said` by the test itself: its reason
    where it skipped."""
    head = f"Note: Google Test filter = {name}\n[ RUN      ] {name}\n{said}"
    tail = f"[==========] 1 test from 1 test suite ran. (1 ms total)\n"
    if reason is None:
        return head + f"[       OK ] {name} (1 ms)\n" + tail + "[  PASSED  ] 1 test.\n"
    return (head + f"/src/t.cpp:12: Skipped\n{reason}\n[  SKIPPED ] {name} (0 ms)\n" + tail +
            f"[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] {name}\n")


def gtest_failure(name, said):
    """What a GoogleTest program run for one test prints where it failed, `said` in the failure."""
    return (f"Note: Google Test filter = {name}\n[ RUN      ] {name}\n/src/t.cpp:30: Failure\n{said}"
            f"[  FAILED  ] {name} (1 ms)\n[==========] 1 test from 1 test suite ran. (1 ms total)\n"
            f"[  PASSED  ] 0 tests.\n[  FAILED  ] 1 test, listed below:\n[  FAILED  ] {name}\n\n 1 FAILED TEST\n")


def unittest_output(verdicts):
    """What a script's unittest run with -v prints of its cases: [(name, reason or None)]."""
    lines = [f"{n} (__main__.T.{n}) ... " + (f"skipped '{r}'" if r is not None else "ok") for n, r in verdicts]
    skipped = sum(r is not None for _, r in verdicts)
    return ("\n".join(lines) + f"\n\n{'-' * 70}\nRan {len(verdicts)} tests in 0.01s\n\n" +
            (f"OK (skipped={skipped})\n" if skipped else "OK\n"))


def case(name, status, output="", skipped=None):
    inner = f'<skipped message="{skipped}"/>' if skipped is not None else ""
    return (f'<testcase name="{name}" classname="{name}" time="0.1" status="{status}">{inner}'
            f"<system-out><![CDATA[{output}]]></system-out></testcase>\n")


class SuiteTally(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.one = self.file("build/one_test")
        self.two = self.file("build/two_test")
        self.script = self.file("scripts/tests/a_test.py")
        self.check = self.file("cmake/tests/a_check.cmake")
        self.listing = {"s.a": [self.one], "s.b": [self.one], "u.v": [self.two],
                        "a_script": ["/usr/bin/python3", self.script],
                        "a_check": ["/usr/bin/cmake", "-DWORK_DIR=/nowhere", "-P", self.check]}

    def file(self, rel):
        path = os.path.join(self.dir.name, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()
        return path

    def run_on(self, cases, listing=None):
        listing_path = os.path.join(self.dir.name, "listing.json")
        with open(listing_path, "w") as f:
            json.dump({"tests": [{"name": n, "command": c} for n, c in (listing or self.listing).items()]}, f)
        results = os.path.join(self.dir.name, "results.xml")
        with open(results, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)">\n' + "".join(cases) +
                    "</testsuite>\n")
        skipped = os.path.join(self.dir.name, "skipped.log")
        run = subprocess.run([sys.executable, SCRIPT, listing_path, results, "container", skipped],
                             capture_output=True, text=True)
        if not os.path.exists(skipped):
            return run, None
        with open(skipped) as f:
            return run, f.read()

    def test_each_program_s_passed_and_skipped_tests_are_told_and_the_reasons_kept(self):
        run, skipped = self.run_on([
            case("s.a", "run", gtest_output("s.a")),
            case("s.b", "notrun", gtest_output("s.b", "this system refuses a mount namespace"),
                 "SKIP_REGULAR_EXPRESSION_MATCHED"),
            case("u.v", "run", gtest_output("u.v")),
            case("a_script", "run", "OK (skipped=2)\n"),
            case("a_check", "run"),
        ])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            f"container: {self.one}: 1 passed, 1 skipped",
            f"container: {self.two}: 1 passed, 0 skipped",
            f"container: {self.check}: 1 passed, 0 skipped",
            f"container: {self.script}: 1 passed, 0 skipped",
            "container: 5 tests of 4 programs; 4 of them passed and 1 skipped, each naming why",
        ])
        self.assertEqual(skipped, "s.b: this system refuses a mount namespace\n")

    def test_what_leaves_a_test_unseen_or_bad_fails_it_named(self):
        passed = [case("s.a", "run"), case("s.b", "run"), case("u.v", "run"), case("a_script", "run"),
                  case("a_check", "run")]
        cases = [
            ("a failed test", [case("u.v", "fail")], ["container: u.v FAILED"]),
            ("a failed test, its output shown", [case("u.v", "fail", "[  FAILED  ] u.v\nexpected 1, was 2\n")],
             ["container: u.v FAILED; its output:", "[  FAILED  ] u.v", "expected 1, was 2",
                                                      f"container: {self.two}: 0 passed, 0 skipped, 1 FAILED, 0 NOT RUN"]),
            ("a test missing from the results", [None], ["container: u.v was not run (missing from the results)",
                                                         f"container: {self.two}: none of its 1 tests ran"]),
            ("a test CTest did not run", [case("u.v", "notrun", "", "Unable to find executable")],
             ["container: u.v was not run (Unable to find executable)"]),
            ("a skip that names no reason",
             [case("u.v", "notrun", gtest_output("u.v", ""), "SKIP_REGULAR_EXPRESSION_MATCHED")],
             ["container: u.v skipped without saying why"]),
            # CTest calls each of these skipped, for the mark in its output.
            ("a failure that quotes a child's skip",
             [case("u.v", "notrun", gtest_failure("u.v", "the child said:\n[  SKIPPED ] c.d (0 ms)\n"),
                   "SKIP_REGULAR_EXPRESSION_MATCHED")],
             ["container: u.v FAILED; its output:", f"container: {self.two}: 0 passed, 0 skipped, 1 FAILED, 0 NOT RUN"]),
            ("a row told by the skip mark, the test going on to pass",
             [case("u.v", "notrun", gtest_output("u.v", said="[  SKIPPED ] a row: needs root\n"),
                   "SKIP_REGULAR_EXPRESSION_MATCHED")],
             ["container: u.v FAILED; its output:"]),
            ("an exit after the skip mark, before the run's end",
             [case("u.v", "notrun", "[ RUN      ] u.v\n[  SKIPPED ] a row: needs root\n",
                   "SKIP_REGULAR_EXPRESSION_MATCHED")],
             ["container: u.v FAILED; its output:"]),
            ("a pass whose output shows a mark spelt as the skip mark",
             [case("u.v", "run", gtest_output("u.v", said="[ SKIPPED  ] a row: python3 cannot write the snapshot\n"))],
             ["container: u.v FAILED; its output:"]),
        ]
        for what, replaced, said in cases:
            with self.subTest(what):
                ran = [c for c in passed if 'name="u.v"' not in c] + [c for c in replaced if c is not None]
                run, _ = self.run_on(ran)
                self.assertEqual(run.returncode, 1, run.stdout)
                for line in said:
                    self.assertIn(line, run.stdout.splitlines())
                self.assertIn(f"container: {self.one}: 2 passed, 0 skipped", run.stdout.splitlines())

    def test_a_script_whose_cases_all_skipped_is_skipped_with_their_reasons(self):
        others = [case("s.a", "run", gtest_output("s.a")), case("s.b", "run", gtest_output("s.b")),
                  case("u.v", "run", gtest_output("u.v")), case("a_check", "run")]
        cases = [
            ("every case skipped", [("test_a", "needs root"), ("test_b", "no user namespace")], 0, True,
             "a_script: test_a: needs root\ntest_b: no user namespace\n", []),
            ("some skipped", [("test_a", None), ("test_b", "needs root"), ("test_c", "no unshare")], 1, True,
             "a_script: test_b: needs root; test_c: no unshare\n",
             ["container: a_script passed, 2 of its 3 cases skipped: test_b: needs root; test_c: no unshare"]),
            ("none skipped", [("test_a", None)], 1, True, "", []),
            ("every case skipped, no reason in the output", "ss\n\nRan 2 tests in 0.01s\n\nOK (skipped=2)\n", 0, False,
             "a_script: (no reason)\n", ["container: a_script skipped without saying why"]),
            ("some skipped, no reason in the output", ".s\n\nRan 2 tests in 0.01s\n\nOK (skipped=1)\n", 1, False,
             "a_script: (no reason)\n", ["container: a_script: 1 of its cases skipped, 0 of them saying why"]),
        ]
        for what, verdicts, passed, holds, log, said in cases:
            with self.subTest(what):
                output = unittest_output(verdicts) if isinstance(verdicts, list) else verdicts
                run, skipped = self.run_on(others + [case("a_script", "run", output)])
                self.assertEqual(run.returncode, 0 if holds else 1, run.stdout)
                self.assertIn(f"container: {self.script}: {passed} passed, {1 - passed} skipped", run.stdout.splitlines())
                self.assertEqual(skipped, log)
                for line in said:
                    self.assertIn(line, run.stdout.splitlines())
                if not said:
                    self.assertNotIn("cases skipped", run.stdout)

    def test_a_program_none_of_whose_tests_ran_fails_it_though_each_other_passed(self):
        run, _ = self.run_on([case("u.v", "run"), case("a_script", "run"), case("a_check", "run")])
        self.assertEqual(run.returncode, 1)
        self.assertIn(f"container: {self.one}: none of its 2 tests ran", run.stdout.splitlines())

    def test_what_cannot_be_read_fails_it(self):
        listing_path = os.path.join(self.dir.name, "listing.json")
        results = os.path.join(self.dir.name, "results.xml")
        for what, listing, xml, said in [
            ("a listing that is not JSON", "not json", "<testsuite/>", "not CTest's listing of a suite"),
            ("results that are not XML", '{"tests": []}', "<testsuite", "not CTest's results of a run"),
            ("a listing of no test", '{"tests": []}', "<testsuite/>", "CTest lists no test"),
        ]:
            with self.subTest(what):
                with open(listing_path, "w") as f:
                    f.write(listing)
                with open(results, "w") as f:
                    f.write(xml)
                run = subprocess.run([sys.executable, SCRIPT, listing_path, results, "container"],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertIn(said, run.stderr)
        run = subprocess.run([sys.executable, SCRIPT, listing_path, results], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)


if __name__ == "__main__":
    unittest.main()
