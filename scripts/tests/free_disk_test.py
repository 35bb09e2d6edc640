#!/usr/bin/env python3
"""The room check CI runs before its first build: it stops a run whose disk lacks room, naming the
paths and the amounts, and lets every other run go on."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..")
SCRIPT = os.path.join(HERE, "..", "free_disk.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import free_disk  # noqa: E402


def run(*args, env=None):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env)


MIB = 1 << 20


def write(path, mib):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(mib * MIB))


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

    def test_what_stands_is_what_the_run_s_removal_would_free(self):
        # Sizes in MiB stand for the GiB of a real run. The run writes build/default and
        # build/sanitize; build/mine is another configuration's, which the run leaves standing.
        build = os.path.join(self.dir, "build")
        default, sanitize, mine = (os.path.join(build, n) for n in ("default", "sanitize", "mine"))
        outside = os.path.join(self.dir, "outside")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        write(os.path.join(default, "objects"), 3)
        write(os.path.join(sanitize, "objects"), 2)
        write(os.path.join(mine, "objects"), 6)
        write(os.path.join(outside, "kept"), 4)
        own = [default, sanitize]

        def link(source, name):
            try:
                os.link(source, name)
            except OSError as e:
                self.skipTest(f"this file system refuses a hard link at {name}: {e.strerror}")

        def one_file_two_counted_names():
            write(os.path.join(default, "shared"), 4)
            link(os.path.join(default, "shared"), os.path.join(sanitize, "shared"))
            return 4

        def a_name_outside_the_counted_folders():
            link(os.path.join(outside, "kept"), os.path.join(default, "kept"))
            return 0

        def a_name_in_another_configuration_s_folder():
            write(os.path.join(sanitize, "both"), 4)
            link(os.path.join(sanitize, "both"), os.path.join(mine, "both"))
            return 0

        def a_sparse_file():
            # 64 MiB long, 1 MiB of it written: its removal frees that MiB.
            with open(os.path.join(default, "sparse"), "wb") as f:
                f.truncate(64 * MIB)
                f.seek(32 * MIB)
                f.write(os.urandom(MIB))
            st = os.stat(os.path.join(default, "sparse"))
            if st.st_blocks * 512 >= 64 * MIB:
                self.skipTest("this file system keeps no hole in a file")
            return 1

        def a_sparse_file_of_two_counted_names():
            got = a_sparse_file()
            link(os.path.join(default, "sparse"), os.path.join(sanitize, "sparse"))
            return got

        rows = [
            # (why, what is added to the run's folders, the folders counted, MiB counted beyond
            # the run's own 5)
            ("another configuration's build folder beside the run's is not counted", None, own, 0),
            ("with no folder named, the path counts whole", None, [], 6),
            ("a file with names in two counted folders counts once", one_file_two_counted_names, own, None),
            ("a file with a name outside the counted folders frees nothing", a_name_outside_the_counted_folders,
             own, None),
            ("nor one with a name in another configuration's folder", a_name_in_another_configuration_s_folder,
             own, None),
            ("a sparse file counts its blocks, not its length", a_sparse_file, own, None),
            ("and so does one of two counted names", a_sparse_file_of_two_counted_names, own, None),
        ]
        for why, add, counted, extra in rows:
            with self.subTest(why):
                for name in ("shared", "kept", "both", "sparse"):
                    for folder in (default, sanitize, mine):
                        if os.path.lexists(os.path.join(folder, name)):
                            os.remove(os.path.join(folder, name))
                if add is not None:
                    extra = add()
                [(_, _, got)] = free_disk.standing_of([(build, 100 * MIB, 0)], counted)
                # What the folders' own entries take beside the files' blocks: a few KiB.
                self.assertGreaterEqual(got, (5 + extra) * MIB)
                self.assertLess(got, (5 + extra) * MIB + MIB // 2)

    def test_another_configuration_s_build_is_no_room_the_run_has(self):
        # A first run of 11.7 (MiB for GiB) beside another configuration's 6 in build/mine, 8
        # free: refused, and let through where that build is the run's own.
        build = os.path.join(self.dir, "build")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        write(os.path.join(build, "mine", "objects"), 6)
        own = [os.path.join(build, n) for n in ("default", "sanitize", "tsan")]
        for why, counted, refused in [("another configuration's", own, True),
                                      ("the run's own", own + [os.path.join(build, "mine")], False)]:
            with self.subTest(why):
                short, enough = free_disk.shortfalls([(build, 117 * MIB // 10, 0)], lambda _: 8 * MIB, counted)
                self.assertEqual((len(short), len(enough)), (1, 0) if refused else (0, 1), (short, enough))

    def test_a_compiler_cache_hard_linked_into_a_build_folder_counts_once(self):
        # A cache that hands its files to the build by hard links (ccache's hard_link): one file
        # of two names, one in the build folder the run writes and one in the cache, frees its
        # room once, whichever path counts it. Sizes in MiB stand for GiB: 3 of the build's own,
        # 4 linked, 1 of the cache's own, so 8 stand in all.
        build, cache = os.path.join(self.dir, "build"), os.path.join(self.dir, "cache")
        default = os.path.join(build, "default")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
        write(os.path.join(default, "objects"), 3)
        write(os.path.join(cache, "a", "b", "result"), 4)
        write(os.path.join(cache, "stats"), 1)
        try:
            os.link(os.path.join(cache, "a", "b", "result"), os.path.join(default, "unit.o"))
        except OSError as e:
            self.skipTest(f"this file system refuses a hard link in {default}: {e.strerror}")
        # The build needs 10 and the cache 3: with 8 standing the run still needs 5.
        needs = [(build, 10 * MIB, 0), (cache, 3 * MIB, 0)]
        got = free_disk.standing_of(needs, [default])
        standing = sum(n for _, _, n in got)
        self.assertGreaterEqual(standing, 8 * MIB, got)
        self.assertLess(standing, 8 * MIB + MIB // 2, got)
        rows = [
            # (why, free MiB, refused): counted twice, 4 free would pass; counted nowhere, 6 would not.
            ("less free than what is left to write is refused", 4, True),
            ("as much free is let through", 6, False),
        ]
        for why, free, refused in rows:
            with self.subTest(why):
                short, enough = free_disk.shortfalls(needs, lambda _: free * MIB, [default], cache)
                self.assertEqual((len(short), len(enough)), (1, 0) if refused else (0, 1), (short, enough))

    def test_the_compiler_cache_asks_for_room_only_where_it_is_written(self):
        st = os.statvfs(self.dir)
        more_than_the_disk = f"{st.f_blocks * st.f_frsize / free_disk.GIB + 1:.1f}"
        cache = os.path.join(self.dir, "cache")
        mute, without = os.path.join(self.dir, "mute"), os.path.join(self.dir, "without")
        for folder in (mute, without):
            os.mkdir(folder)
            self.addCleanup(shutil.rmtree, folder)
        # A ccache that cannot tell its settings (one older than `ccache -k`).
        with open(os.path.join(mute, "ccache"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(mute, "ccache"), 0o755)
        read_only = os.path.join(without, "read-only.conf")
        with open(read_only, "w") as f:
            f.write("read_only = true\n")
        nothing = os.path.join(without, "empty.conf")
        open(nothing, "w").close()
        if shutil.which("ccache", path=mute) is None:
            self.skipTest(f"a program made in {mute} cannot be run here")
        found = shutil.which("ccache")
        ccache = os.path.dirname(found) if found else None
        rows = [
            # (why, environment beside PATH, PATH (None: the real ccache's folder), asked)
            ("ccache found and nothing set", {}, None, True),
            ("CCACHE_DISABLE=1", {"CCACHE_DISABLE": "1"}, None, False),
            ("CCACHE_DISABLE=true", {"CCACHE_DISABLE": "true"}, None, False),
            ("CCACHE_READONLY=1", {"CCACHE_READONLY": "1"}, None, False),
            ("an empty CCACHE_READONLY, which ccache takes as true", {"CCACHE_READONLY": ""}, None, False),
            ("read_only set in ccache's configuration", {"CCACHE_CONFIGPATH": read_only}, None, False),
            ("and switched back by CCACHE_NOREADONLY", {"CCACHE_CONFIGPATH": read_only, "CCACHE_NOREADONLY": "1"},
             None, True),
            ("no ccache found", {"CCACHE_DISABLE": "0"}, without, False),
            ("a ccache that cannot tell, nothing set", {}, mute, True),
            ("a ccache that cannot tell, CCACHE_DISABLE=1", {"CCACHE_DISABLE": "1"}, mute, False),
            ("a ccache that cannot tell, CCACHE_READONLY=yes", {"CCACHE_READONLY": "yes"}, mute, False),
            ("a ccache that cannot tell, CCACHE_READONLY=0", {"CCACHE_READONLY": "0"}, mute, True),
        ]
        # Only the row's settings: no configuration of this machine's or this account's.
        base = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE_")}
        base.update(CCACHE_DIR=cache, CCACHE_CONFIGPATH=nothing)
        for why, env, path, asked in rows:
            with self.subTest(why):
                if path is None and ccache is None:
                    self.skipTest("no ccache program is installed here")
                got = run(f"{self.dir}=0", f"--compiler-cache={cache}={more_than_the_disk}",
                          env={**base, **env, "PATH": path or ccache})
                self.assertEqual(got.returncode, 1 if asked else 0, got.stdout + got.stderr)
                if asked:
                    self.assertIn("not enough free disk for " + f"{self.dir}, {cache}", got.stderr)
                    # The words tell where to move it and how to switch it off.
                    self.assertIn("set CCACHE_DIR to a folder there", got.stderr)
                    self.assertIn("CCACHE_DISABLE=1", got.stderr)
                else:
                    self.assertEqual(got.stderr, "")
                    self.assertIn(f"no room asked for the compiler cache at {cache}: it will not be written",
                                  got.stdout)
                    self.assertIn(f"free disk for {self.dir}:", got.stdout)
                self.assertFalse(os.path.lexists(cache), "the check made the cache's folder")

    def test_a_build_folder_s_shortfall_names_no_cache(self):
        st = os.statvfs(self.dir)
        more_than_the_disk = f"{st.f_blocks * st.f_frsize / free_disk.GIB + 1:.1f}"
        got = run(f"{self.dir}={more_than_the_disk}")
        self.assertEqual(got.returncode, 1, got.stderr)
        self.assertNotIn("CCACHE", got.stderr)

    def test_a_standing_folder_under_no_path_is_refused(self):
        for why, args in [("under no path", [f"--standing={self.dir}/elsewhere", f"{self.dir}/build=1"]),
                          ("empty", ["--standing=", f"{self.dir}=1"])]:
            with self.subTest(why):
                got = run(*args)
                self.assertEqual(got.returncode, 2, got.stderr)
                self.assertIn("--standing", got.stderr)

    def test_ci_counts_as_standing_the_build_folders_its_stages_write(self):
        # The folders below build/ that test.sh and the stages it runs write, each counted as
        # standing; build/ itself or a folder none of them writes (another configuration's) is not.
        def read(name):
            with open(os.path.join(SCRIPTS, name), encoding="utf-8") as f:
                return f.read()
        test_sh = read("test.sh")
        call = re.search(r'^python3 "\$root/scripts/free_disk\.py"(.*?[^\\])$', test_sh, re.M | re.S)
        self.assertIsNotNone(call, "test.sh runs no room check")
        standing = re.findall(r'--standing="\$root/(build/[^"]*)"', call.group(1))
        rest = test_sh.replace(call.group(0), "")
        written = set()
        for text in [rest] + [read(n) for n in ("container_stage.sh", "stalled_stage.sh", "check-clang.sh", "env.sh")]:
            written |= set(re.findall(r"\$root/(build/[A-Za-z0-9_.-]+)", text))
        written |= {"build/" + name for name in re.findall(r"^run_suite ([A-Za-z0-9_.-]+) ", rest, re.M)}
        self.assertEqual(sorted(standing), sorted(written))


if __name__ == "__main__":
    unittest.main()
