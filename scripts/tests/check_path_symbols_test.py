#!/usr/bin/env python3
"""What scripts/check_path_symbols.py tells apart, on small trees built here with the system
compiler: each case is a program source (and a header of the tree), the allow list beside it,
and the checker's expected exit status and a text its report holds."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_path_symbols.py")
SRC = "programs/tool/main.cpp"
HDR = "programs/tool/look.hpp"

PRELUDE = """#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
"""

# name, source body, header body (None: no header), allow lines, exit status, text of the report
CASES = [
    ("a raw stat without ::", "int f(const char* p) { struct stat st; return stat(p, &st); }", None, [],
     1, f"{SRC}: calls stat"),
    ("::readlink", "long f(const char* p, char* b) { return ::readlink(p, b, 10); }", None, [],
     1, f"{SRC}: calls readlink"),
    ("::realpath", "char* f(const char* p) { return ::realpath(p, nullptr); }", None, [],
     1, f"{SRC}: calls realpath"),
    ("::opendir", "void* f(const char* p) { return ::opendir(p); }", None, [],
     1, f"{SRC}: calls opendir"),
    ("::statvfs", "int f(const char* p) { struct statvfs v; return ::statvfs(p, &v); }", None, [],
     1, f"{SRC}: calls statfs"),
    ("fs::space", "namespace fs = std::filesystem;\nauto f(const fs::path& p) { return fs::space(p).free; }", None, [],
     1, f"{SRC}: calls std::filesystem::space"),
    ("a directory_entry's exists", "bool f(const std::filesystem::path& p) { return std::filesystem::directory_entry(p).exists(); }",
     None, [], 1, f"{SRC}: calls std::filesystem::status"),
    ("a namespace alias", "namespace q = std::filesystem;\nq::path f(const q::path& p) { return q::canonical(p); }", None, [],
     1, f"{SRC}: calls std::filesystem::canonical"),
    ("a call split over two lines", "int f(const char* p) { struct stat st; return ::\nlstat(p, &st); }", None, [],
     1, f"{SRC}: calls lstat"),
    ("a call inside a macro", "#define LOOK(p) ::access(p, F_OK)\nint f(const char* p) { return LOOK(p); }", None, [],
     1, f"{SRC}: calls access"),
    ("a raw syscall", "long f(const char* p) { return syscall(SYS_openat, AT_FDCWD, p, O_RDONLY); }", None, [],
     1, f"{SRC}: calls syscall"),
    ("a mapped file", "void* f(int fd) { return mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0); }", None, [],
     1, f"{SRC}: calls mmap"),
    ("an open by name", "int f(const char* p) { return ::open(p, O_RDONLY); }", None, [],
     1, f"{SRC}: calls open"),
    # Judged: by its line, by a function entry, or at the header whose inline call it is.
    ("a look judged by its line", "char* f(const char* p) { return ::realpath(p, nullptr); }", None,
     [f"{SRC}\tchar* f(const char* p) {{ return ::realpath(p, nullptr); }}\tresolves; a failed look: stops"],
     0, "are judged"),
    ("an alias judged by a function entry",
     "namespace q = std::filesystem;\nq::path f(const q::path& p) { return q::canonical(p); }", None,
     [f"{SRC}\tsymbol std::filesystem::canonical\tresolves a name; a failed look: thrown with its reason"],
     0, "are judged"),
    ("an inline call of a header judged at the header",
     '#include "look.hpp"\nint f(const char* p) { return look(p); }',
     "inline int look(const char* p) { struct stat st; return ::lstat(p, &st); }",
     [f"{HDR}\tinline int look(const char* p) {{ struct stat st; return ::lstat(p, &st); }}\tlooks; a failed look: stops"],
     0, "are judged"),
    ("an entry of another function judges nothing",
     "char* f(const char* p) { struct stat st; ::stat(p, &st); return ::realpath(p, nullptr); }", None,
     [f"{SRC}\tsymbol stat\tlooks; a failed look: stops"],
     1, f"{SRC}: calls realpath"),
    ("an entry still to judge judges nothing", "int f(const char* p) { return ::open(p, O_RDONLY); }", None,
     [f"{SRC}\tsymbol open\tTODO"], 1, f"{SRC}: calls open"),
    ("a look entry that does not say what a failed look does",
     "char* f(const char* p) { return ::realpath(p, nullptr); }", None,
     [f"{SRC}\tsymbol realpath\tresolves a name"], 1, "a look whose reason does not say what a failed look does"),
    ("a mapping entry that does not say what keeps the file whole",
     "void* f(int fd) { return mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0); }", None,
     [f"{SRC}\tsymbol mmap\tmaps a file"], 1, "a mapping whose reason does not say what keeps the file from shrinking"),
    ("a function entry of a function not called", "int f() { return 1; }", None,
     [f"{SRC}\tsymbol realpath\tresolves; a failed look: stops"], 1, "stale entry, no object of"),
    ("an entry naming no function of the check", "int f() { return 1; }", None,
     [f"{SRC}\tsymbol frobnicate\tnothing"], 1, "no function of this check is called frobnicate"),
    ("a test source is not held to it", None, None, [], 0, "are judged"),
]


def build_case(root, body, header):
    """Writes the case's tree and builds it; the compile commands name the objects."""
    build = os.path.join(root, "build")
    os.makedirs(os.path.join(root, "programs", "tool", "tests"))
    os.makedirs(build)
    units = []
    if body is not None:
        with open(os.path.join(root, SRC), "w") as f:
            f.write(PRELUDE + body + "\n")
        units.append(SRC)
    if header is not None:
        with open(os.path.join(root, HDR), "w") as f:
            f.write("#pragma once\n" + PRELUDE + header + "\n")
    # A test may call whatever it likes.
    test = "programs/tool/tests/t.cpp"
    with open(os.path.join(root, test), "w") as f:
        f.write(PRELUDE + "char* t(const char* p) { return ::realpath(p, nullptr); }\n")
    units.append(test)
    commands = []
    for u in units:
        obj = u.replace("/", "_") + ".o"
        args = ["g++", "-std=c++20", "-O2", "-MD", "-MF", obj + ".d", "-c", os.path.join(root, u), "-o", obj]
        subprocess.run(args, cwd=build, check=True)
        commands.append({"directory": build, "file": os.path.join(root, u), "arguments": args, "output": obj})
    with open(os.path.join(build, "compile_commands.json"), "w") as f:
        json.dump(commands, f)
    return build


def run_checker(root, build, allow_lines):
    allow = os.path.join(root, "path_opens.allow")
    with open(allow, "w") as f:
        f.write("".join(line + "\n" for line in allow_lines))
    return subprocess.run([sys.executable, CHECKER, build, "--root", root, "--allow", allow],
                          capture_output=True, text=True)


class PathSymbolsCheck(unittest.TestCase):
    @unittest.skipUnless(shutil.which("g++") and shutil.which("nm"), "needs g++ and nm")
    def test_cases(self):
        def one(case):
            name, body, header, allow, status, text = case
            with tempfile.TemporaryDirectory() as root:
                build = build_case(root, body, header)
                return case, run_checker(root, build, allow)

        with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            results = list(pool.map(one, CASES))
        for (name, _, _, _, status, text), r in results:
            with self.subTest(name):
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(text, r.stdout)

    @unittest.skipUnless(shutil.which("g++") and shutil.which("nm"), "needs g++ and nm")
    def test_an_object_not_built_fails_the_check(self):
        with tempfile.TemporaryDirectory() as root:
            build = build_case(root, "int f() { return 1; }", None)
            os.remove(os.path.join(build, SRC.replace("/", "_") + ".o"))
            r = run_checker(root, build, [])
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("not built: ", r.stdout)
            self.assertIn("build every target before this check", r.stdout)


if __name__ == "__main__":
    unittest.main()
