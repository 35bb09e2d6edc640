#!/usr/bin/env python3
"""Nothing a build or a test run leaves in the checkout is in the repository: what CMake and
CTest write at its top is ignored, and no file the repository holds is one of those."""
import os
import shutil
import subprocess
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# What a build and a run of CTest at the top of the checkout (`ctest` there, or a build folder
# of one's own) write.
LEFT_BY_RUNS = [
    "build/default/CMakeCache.txt",
    "build-asan/build.ninja",
    "Testing/Temporary/LastTest.log",
    "Testing/Temporary/CTestCostData.txt",
]


def git(*args):
    # The checkout may be another account's (root running the suite in a user's clone).
    return subprocess.run(["git", "-c", f"safe.directory={REPO}", "-C", REPO, *args],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)


def refused():
    """Why the repository cannot be asked here, or ""."""
    if shutil.which("git") is None:
        return "no git command to ask the repository with"
    tried = git("rev-parse", "--show-toplevel")
    if tried.returncode != 0:
        return f"the sources are not a git checkout: {tried.stderr.strip()}"
    return ""


class TrackedFiles(unittest.TestCase):
    def setUp(self):
        why = refused()
        if why:
            self.skipTest(why)

    def test_what_builds_and_test_runs_leave_at_the_top_is_ignored(self):
        for path in LEFT_BY_RUNS:
            with self.subTest(path):
                asked = git("check-ignore", "--no-index", "--quiet", path)
                self.assertEqual(asked.returncode, 0, f"{path} is not ignored {asked.stderr}")

    def test_the_repository_holds_no_file_it_ignores(self):
        listed = git("ls-files", "--cached", "--ignored", "--exclude-standard")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout, "", "files of builds or test runs in the repository")


if __name__ == "__main__":
    unittest.main()
