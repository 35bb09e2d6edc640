#!/usr/bin/env python3
"""The copy of a checkout that the build's own tests configure (copy_checkout of
checkout_copy.cmake) holds what the checkout's configure reads, exactly and byte for byte, and
configures as the checkout does, whatever else lies there: files git ignores or does not track,
build folders, a TMPDIR inside it with a socket, names holding any character, sparse files,
repositories nested in it, and files that come or go while it is copied."""
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20

# The test's git and the copy's read no configuration of this machine's or this account's.
GIT_ENV = {"GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "t",
           "GIT_AUTHOR_EMAIL": "t@example.invalid", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@example.invalid"}

# What the small checkout's git tracks, and its untracked module that its edited CMakeLists.txt
# includes: the copy of each case holds these.
TRACKED = ["CMakeLists.txt", ".gitignore", "README.md", "cmake/helpers.cmake", "libraries/lib/src/a.cpp",
           "programs/tool/main.cpp", "scripts/run.sh", "scripts/run"]
NEW_MODULE = "cmake/extra.cmake"


def write(path, data=None, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if data is not None else b"# " + os.fsencode(os.path.basename(path)) + b"\n")
    os.chmod(path, mode)


def git(folder, *args):
    got = subprocess.run(["git", "-C", folder, *args], capture_output=True, stdin=subprocess.DEVNULL,
                         env={**os.environ, **GIT_ENV})
    if got.returncode != 0:
        raise AssertionError(f"git {' '.join(args)} in {folder}: {got.stderr.decode(errors='replace')}")
    return got


def bind_socket(path):
    # Bound from its folder: a socket's path is short.
    here = os.getcwd()
    s = socket.socket(socket.AF_UNIX)
    try:
        os.chdir(os.path.dirname(path))
        s.bind(os.path.basename(path))
    finally:
        os.chdir(here)
        s.close()


def files_below(folder):
    """{name relative to folder: lstat} of every file and link below it."""
    got = {}
    for top, dirs, files in os.walk(folder):
        for leaf in dirs + files:
            path = os.path.join(top, leaf)
            st = os.lstat(path)
            if not stat.S_ISDIR(st.st_mode):
                got[os.path.relpath(path, folder)] = st
    return got


def sparse(path, length, data_at):
    """A file of `length` bytes holding one MiB written at `data_at`; whether it keeps its hole."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(length)
        f.seek(data_at)
        f.write(os.urandom(MIB))
    return os.stat(path).st_blocks * 512 < length


class CheckoutCopy(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.env = {**os.environ, **GIT_ENV}

    def make_checkout(self, name, with_git):
        """A small checkout as a contributor's stands mid-change: its top CMakeLists.txt edited to
        include a module not yet added, a tracked file removed, files its .gitignore names, build
        folders at the top and below it, a TMPDIR in use inside it (a socket there) and sockets
        elsewhere, which no copy can take."""
        checkout = os.path.join(self.dir, name, "checkout")
        for f in TRACKED + ["libraries/lib/src/removed.cpp"]:
            if f != "scripts/run":
                write(os.path.join(checkout, f), mode=0o755 if f.endswith(".sh") else 0o644)
        os.symlink("run.sh", os.path.join(checkout, "scripts/run"))
        write(os.path.join(checkout, ".gitignore"), b"/ignored/\n*.swp\n")
        write(os.path.join(checkout, "CMakeLists.txt"),
              b"cmake_minimum_required(VERSION 3.25)\nproject(checkout NONE)\ninclude(cmake/helpers.cmake)\n")
        if with_git:
            git(checkout, "init", "-q")
            git(checkout, "add", "--", *TRACKED, "libraries/lib/src/removed.cpp")
        with open(os.path.join(checkout, "CMakeLists.txt"), "ab") as f:
            f.write(b"include(cmake/extra.cmake)\n")
        write(os.path.join(checkout, NEW_MODULE), b"set(extra_read TRUE)\n")
        os.remove(os.path.join(checkout, "libraries/lib/src/removed.cpp"))
        for f in ["ignored/objects", "libraries/lib/.a.cpp.swp", "mine/CMakeCache.txt", "mine/objects",
                  "libraries/lib/build/CMakeCache.txt", "libraries/lib/build/objects", "tmp/test-files/log"]:
            write(os.path.join(checkout, f), b"not the checkout's\n")
        for s in ["tmp/test-files/socket", "socket", "libraries/lib/socket"]:
            bind_socket(os.path.join(checkout, s))
        return checkout

    def copy(self, checkout):
        """The copy made by copy_checkout, as the configure tests call it; (copy, CMake's run)."""
        copy = os.path.join(os.path.dirname(checkout), "copy")
        os.mkdir(copy)
        driver = os.path.join(os.path.dirname(checkout), "driver.cmake")
        with open(driver, "w") as f:
            f.write('include("${HELPER}")\ncopy_checkout("${CHECKOUT}" "${COPY}")\n')
        env = {**self.env, "TMPDIR": os.path.join(checkout, "tmp")}
        got = subprocess.run(["cmake", f"-DHELPER={HERE}/checkout_copy.cmake", f"-DCHECKOUT={checkout}",
                              f"-DCOPY={copy}", "-P", driver],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL, env=env)
        return copy, got

    def check_copy(self, checkout, want):
        """The copy of `checkout` holds the names `want`, each as the checkout's, and configures."""
        copy, got = self.copy(checkout)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        held = files_below(copy)
        self.assertEqual(sorted(held), sorted(want))
        for name, st in held.items():
            source = os.path.join(checkout, name)
            if stat.S_ISLNK(st.st_mode):
                self.assertEqual(os.readlink(os.path.join(copy, name)), os.readlink(source), name)
                continue
            with open(source, "rb") as a, open(os.path.join(copy, name), "rb") as b:
                self.assertTrue(a.read() == b.read(), f"{name!r} is not the checkout's")
            self.assertEqual(stat.S_IMODE(st.st_mode), stat.S_IMODE(os.stat(source).st_mode), name)
        configured = subprocess.run(["cmake", "-S", copy, "-B", os.path.join(os.path.dirname(copy), "build")],
                                    capture_output=True, text=True, stdin=subprocess.DEVNULL, env=self.env)
        self.assertEqual(configured.returncode, 0, f"the copy does not configure:\n{configured.stderr}")
        return copy

    def need_git(self):
        if shutil.which("git") is None:
            self.skipTest("this system has no git program")

    def test_a_checkout_mid_change(self):
        # Git tells the files of the working tree it does not ignore below the build's folders;
        # without git the copy takes the CMakeLists.txt at the top and those folders whole.
        rows = [("a git checkout", True, TRACKED + [NEW_MODULE]),
                ("a checkout without git", False,
                 [f for f in TRACKED if f not in ("README.md", ".gitignore")]
                 + [NEW_MODULE, "libraries/lib/.a.cpp.swp"])]
        for why, with_git, want in rows:
            with self.subTest(why):
                if with_git:
                    self.need_git()
                checkout = self.make_checkout(why, with_git)
                # A new file at the top, which the configure does not read.
                write(os.path.join(checkout, "notes.txt"))
                self.check_copy(checkout, want)

    def test_names_that_hold_any_character(self):
        # A stray at the top is left out; one below the build's folders, a file or a folder, is
        # the checkout's and copied by its name, as is a tracked name that holds them all.
        self.need_git()
        rows = [(f"a name holding {c!r}", c) for c in ("[", ";", '"', "\\", "\t", "\n")]
        rows.append(("a tracked name holding them all", None))
        for n, (why, c) in enumerate(rows):
            with self.subTest(why):
                checkout = self.make_checkout(f"names {n}", True)
                if c is None:
                    name = 'scripts/odd [1];"\\\t\n.sh'
                    write(os.path.join(checkout, name), mode=0o755)
                    git(checkout, "add", "--", name)
                    extra = [name]
                else:
                    write(os.path.join(checkout, f"screenshot {c}1{c}.png"))
                    extra = [f"libraries/lib/notes {c}1{c}.txt", f"programs/tool/new{c}folder/{c}new.cpp"]
                    for name in extra:
                        write(os.path.join(checkout, name))
                self.check_copy(checkout, TRACKED + [NEW_MODULE] + extra)

    def test_a_sparse_core_at_the_top_is_not_copied(self):
        self.need_git()
        checkout = self.make_checkout("core", True)
        sparse(os.path.join(checkout, "core"), 256 * MIB, 128 * MIB)
        copy = self.check_copy(checkout, TRACKED + [NEW_MODULE])
        taken = sum(st.st_blocks * 512 for st in files_below(copy).values())
        self.assertLess(taken, MIB, "the copy takes more room than the checkout's files")

    def test_a_sparse_file_below_the_build_s_folders_keeps_its_holes(self):
        # A node run's folder below the build's folders, not ignored, its state a sparse file.
        self.need_git()
        checkout = self.make_checkout("sparse", True)
        state = "programs/tool/node/state/shared_memory.bin"
        if not sparse(os.path.join(checkout, state), 64 * MIB, 32 * MIB):
            self.skipTest(f"this file system keeps no hole in a file (below {self.dir})")
        copy = self.check_copy(checkout, TRACKED + [NEW_MODULE, state])
        self.assertLessEqual(os.stat(os.path.join(copy, state)).st_blocks,
                             os.stat(os.path.join(checkout, state)).st_blocks + 256 * 1024 // 512)

    def test_repositories_nested_in_the_checkout(self):
        # A dependency cloned at the top is no part of the checkout, nor is its CMakeLists.txt the
        # copy's; one cloned below the build's folders, which the checkout's CMakeLists.txt adds,
        # and a worktree of it there are copied in their own place as their git lists them, no
        # `.git` with them; a worktree whose repository is gone is copied as a folder is.
        self.need_git()
        checkout = self.make_checkout("nested", True)
        with open(os.path.join(checkout, "CMakeLists.txt"), "ab") as f:
            f.write(b"add_subdirectory(libraries/dep)\n")
        top_dep = os.path.join(checkout, "dep")
        write(os.path.join(top_dep, "CMakeLists.txt"), b'message(FATAL_ERROR "not the checkout\'s")\n')
        git(top_dep, "init", "-q")
        git(top_dep, "add", "CMakeLists.txt")
        dep = os.path.join(checkout, "libraries/dep")
        write(os.path.join(dep, "CMakeLists.txt"), b"set(dep_read TRUE)\n")
        write(os.path.join(dep, "src/y.cpp"))
        write(os.path.join(dep, ".gitignore"), b"*.o\n")
        git(dep, "init", "-q")
        git(dep, "add", "CMakeLists.txt", "src/y.cpp", ".gitignore")
        git(dep, "commit", "-q", "-m", "dep")
        write(os.path.join(dep, "src/y.o"), b"ignored by the nested repository\n")
        write(os.path.join(dep, "src/z.cpp"))
        for tree in ("programs/deptree", "deptree", "programs/broken"):
            git(dep, "worktree", "add", "-q", "--detach", os.path.join(checkout, tree))
        shutil.rmtree(os.path.join(dep, ".git/worktrees/broken"))
        dep_files = ["CMakeLists.txt", "src/y.cpp", ".gitignore"]
        want = (TRACKED + [NEW_MODULE] + [f"libraries/dep/{f}" for f in dep_files + ["src/z.cpp"]]
                + [f"programs/deptree/{f}" for f in dep_files] + [f"programs/broken/{f}" for f in dep_files])
        self.check_copy(checkout, want)

    def test_new_names_at_the_top_that_the_configure_reads(self):
        # A contributor's new folder at the top that the edited CMakeLists.txt adds, a dependency
        # cloned at the top that it adds by the top's variable (copied as its own git lists it),
        # and a new file there that it reads are the checkout's; a stray beside them whose name
        # stands in the file only inside a longer path or a comment is not.
        rows = [("a git checkout", True), ("a checkout without git", False)]
        for why, with_git in rows:
            with self.subTest(why):
                if with_git:
                    self.need_git()
                checkout = self.make_checkout(f"new at top, {why}", with_git)
                with open(os.path.join(checkout, "CMakeLists.txt"), "ab") as f:
                    f.write(b"add_subdirectory(tools)\n"
                            b'add_subdirectory("${CMAKE_CURRENT_SOURCE_DIR}/vendor")\n'
                            b"file(READ version.txt version)\n"
                            b"# stray/ is a scratch folder\n"
                            b"set(unused libraries/stray)\n")
                write(os.path.join(checkout, "tools/CMakeLists.txt"), b"set(tools_read TRUE)\n")
                write(os.path.join(checkout, "tools/src/t.cpp"))
                write(os.path.join(checkout, "version.txt"), b"1.0\n")
                write(os.path.join(checkout, "stray/CMakeLists.txt"), b'message(FATAL_ERROR "a stray")\n')
                vendor = os.path.join(checkout, "vendor")
                write(os.path.join(vendor, "CMakeLists.txt"), b"set(vendor_read TRUE)\n")
                write(os.path.join(vendor, ".gitignore"), b"*.o\n")
                write(os.path.join(vendor, "v.o"), b"ignored by the nested repository\n")
                new = ["tools/CMakeLists.txt", "tools/src/t.cpp", "version.txt", "vendor/CMakeLists.txt",
                       "vendor/.gitignore"]
                if with_git:
                    git(vendor, "init", "-q")
                    git(vendor, "add", "CMakeLists.txt", ".gitignore")
                    want = TRACKED + [NEW_MODULE] + new
                else:
                    want = ([f for f in TRACKED if f not in ("README.md", ".gitignore")]
                            + [NEW_MODULE, "libraries/lib/.a.cpp.swp"] + new + ["vendor/v.o"])
                self.check_copy(checkout, want)

    def test_files_that_come_or_go_while_it_is_copied(self):
        # Between git's listing and the copy an editor's save removes its file, a node run's
        # folder goes, a new file comes: the git the copy runs does that as it ends its listing
        # of what it does not track, so that no case waits on a moment.
        self.need_git()
        checkout = self.make_checkout("racing", True)
        gone = ["libraries/lib/src/4913", "programs/tool/node/blocks/blocks.log"]
        for name in gone:
            write(os.path.join(checkout, name))
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "git"), "w") as f:
            f.write('#!/bin/sh\n"$REAL_GIT" "$@"\nrc=$?\n'
                    'case " $* " in *" --others "*) rm -rf "$GONE_FILE" "$GONE_FOLDER"; echo > "$COME";; esac\n'
                    'exit $rc\n')
        os.chmod(os.path.join(bin_dir, "git"), 0o755)
        self.env.update(PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', os.defpath)}",
                        REAL_GIT=shutil.which("git"), GONE_FILE=os.path.join(checkout, gone[0]),
                        GONE_FOLDER=os.path.join(checkout, "programs/tool/node"),
                        COME=os.path.join(checkout, "libraries/lib/src/new.cpp"))
        self.check_copy(checkout, TRACKED + [NEW_MODULE])

    def test_a_file_it_cannot_copy_stops_it_naming_the_file(self):
        self.need_git()
        checkout = self.make_checkout("unreadable", True)
        name = os.path.join(checkout, "programs/tool/main.cpp")
        os.chmod(name, 0)
        try:
            os.close(os.open(name, os.O_RDONLY))
        except PermissionError:
            pass
        else:
            self.skipTest("this account reads a file of mode 0 (root's right)")
        _, got = self.copy(checkout)
        self.assertNotEqual(got.returncode, 0)
        # CMake wraps the message: blanks and line ends compared as single blanks.
        self.assertIn(f"cannot copy {name}: Permission denied", " ".join(got.stderr.split()))


if __name__ == "__main__":
    unittest.main()
