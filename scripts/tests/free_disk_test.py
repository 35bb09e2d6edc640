#!/usr/bin/env python3
"""The room check CI runs before its first build: it stops a run whose disk lacks room, naming the
paths and the amounts, and lets every other run go on."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "free_disk.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import free_disk  # noqa: E402


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


class FreeDisk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, self.dir)

    def test_each_verdict_and_its_words(self):
        st = os.statvfs(self.dir)
        whole_gib = st.f_blocks * st.f_frsize / free_disk.GIB
        more_than_the_disk = f"{whole_gib + 1:.1f}"
        rows = [
            # (why, arguments, exit code, words the error output holds)
            ("a need of nothing", [f"{self.dir}=0"], 0, []),
            ("more than the whole file system holds", [f"{self.dir}={more_than_the_disk}"], 1,
             ["not enough free disk for " + self.dir, "GiB free", "run it again"]),
            ("a folder not made yet is judged by the one it will be made in",
             [f"{self.dir}/not/yet/made={more_than_the_disk}"], 1,
             ["not enough free disk for " + self.dir + "/not/yet/made"]),
            ("an argument that is not PATH=GIB", [self.dir], 2, ["not PATH=GIB"]),
            ("an amount that is no number", [f"{self.dir}=lots"], 2, ["not PATH=GIB"]),
        ]
        for why, args, code, words in rows:
            with self.subTest(why):
                got = run(*args)
                self.assertEqual(got.returncode, code, got.stderr)
                for w in words:
                    self.assertIn(w, got.stderr)
                if code == 0:
                    self.assertEqual(got.stderr, "")

    def test_paths_on_one_file_system_add_their_needs(self):
        # Each needs a little over half the free room: alone each would fit, together they don't.
        half = free_bytes(self.dir) * 6 // 10 + 1
        other = os.path.join(self.dir, "other")
        lines = free_disk.shortfalls([(self.dir, half), (other, half)])
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(self.dir + ", " + other, lines[0])


if __name__ == "__main__":
    unittest.main()
