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
            ("a least that is no number", [f"{self.dir}=1:lots"], 2, ["not PATH=GIB[:LEAST]"]),
            ("a least of more than the whole file system holds", [f"{self.dir}=0:{more_than_the_disk}"], 1,
             ["not enough free disk for " + self.dir]),
        ]
        for why, args, code, words in rows:
            with self.subTest(why):
                got = run(*args)
                self.assertEqual(got.returncode, code, got.stderr)
                for w in words:
                    self.assertIn(w, got.stderr)
                if code == 0:
                    self.assertEqual(got.stderr, "")
                    self.assertIn("GiB already standing there counted as written", got.stdout)

    def test_paths_on_one_file_system_add_their_needs(self):
        # Each needs a little over half the free room: alone each would fit, together they don't.
        # One folder does not stand yet, judged by the one above it; two both stand, as the build
        # folders and the compiler cache do: folders of one file system are one room whatever
        # folder stands nearest to them.
        free, each = 20 * free_disk.GIB, 12 * free_disk.GIB
        other = os.path.join(self.dir, "other")
        a, b = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        for f in (a, b):
            os.mkdir(f)
            self.addCleanup(os.rmdir, f)
        for why, paths in [("one standing, one not yet made", [self.dir, other]), ("two standing folders", [a, b])]:
            with self.subTest(why):
                got = free_disk.shortfalls([(p, each, 0) for p in paths], lambda _: free)
                self.assertEqual(got, ([f"not enough free disk for {', '.join(paths)}: the run needs about 24.0 GiB "
                                        f"there (0.0 GiB already standing there counted as written) and its file "
                                        f"system has 20.0 GiB free; free some room and run it again"], []))

    def test_what_stands_already_is_room_the_run_has(self):
        # A checkout built before: its build folders hold most of what a first build writes.
        # Sizes in MiB stand for the GiB of a real run; the file system's free room is given.
        mib = 1 << 20
        build = os.path.join(self.dir, "build")
        for folder, size in [("default", 3), ("sanitize", 2)]:
            os.makedirs(os.path.join(build, folder))
            with open(os.path.join(build, folder, "objects"), "wb") as f:
                f.write(os.urandom(size * mib))
        # What a link there names is not the checkout's: counted nowhere.
        outside = os.path.join(self.dir, "outside")
        with open(outside, "wb") as f:
            f.write(os.urandom(4 * mib))
        os.symlink(outside, os.path.join(build, "default", "elsewhere"))
        os.symlink(self.dir, os.path.join(build, "loop"))
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", build, outside], check=True))
        standing = free_disk.standing_bytes(build, os.stat(build).st_dev, set())
        self.assertGreaterEqual(standing, 5 * mib)
        self.assertLess(standing, 6 * mib)
        rows = [
            # (why, need, least, free, refused)
            ("a first build's need, less what stands, fits", 8 * mib, 0, 4 * mib, False),
            ("what stands is not enough", 12 * mib, 0, 4 * mib, True),
            ("a rebuild takes its least however much stands", 6 * mib, 2 * mib, 3 * mib // 2, True),
            ("and fits where that least is free", 6 * mib, 2 * mib, 3 * mib, False),
        ]
        for why, need, least, free, refused in rows:
            with self.subTest(why):
                short, enough = free_disk.shortfalls([(build, need, least)], lambda _: free)
                self.assertEqual(len(short if refused else enough), 1, (short, enough))
                self.assertEqual(short if not refused else enough, [])
                self.assertIn("GiB already standing there counted as written", (short + enough)[0])


if __name__ == "__main__":
    unittest.main()
