#!/usr/bin/env python3
"""What scripts/check_path_symbols.py tells apart, on small trees built here with the system
compiler: each case is a program source (and a header of the tree), the allow list beside it,
and the checker's expected exit status and a text its report holds."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_path_symbols.py")
SRC = "programs/tool/main.cpp"
HDR = "programs/tool/look.hpp"
# The one source that may call renameat2.
PLACE = "libraries/libjx/src/io/no_replace_rename.cpp"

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
CALLS_PRELUDE = """#include <dlfcn.h>
#include <fstream>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/time.h>
#include <sys/xattr.h>
namespace fs = std::filesystem;
"""

# Every function the check knows, called once by a source line: unjudged, the check names it;
# judged by that line, it passes. (A case may include a header of its own first.)
CALLS = [
    ("stat", "int f(const char* p) { struct stat st; return ::stat(p, &st); }"),
    ("lstat", "int f(const char* p) { struct stat st; return ::lstat(p, &st); }"),
    ("fstatat", "int f(int d, const char* p) { struct stat st; return ::fstatat(d, p, &st, 0); }"),
    ("statx", "int f(const char* p) { struct statx x; return ::statx(AT_FDCWD, p, 0, STATX_SIZE, &x); }"),
    ("access", "int f(const char* p) { return ::faccessat(AT_FDCWD, p, F_OK, 0); }"),
    ("statfs", "int f(const char* p) { struct statvfs v; return ::statvfs(p, &v); }"),
    ("realpath", "char* f(const char* p) { return ::realpath(p, nullptr); }"),
    ("readlink", "long f(int d, const char* p, char* b) { return ::readlinkat(d, p, b, 10); }"),
    ("opendir", "void* f(const char* p) { return ::opendir(p); }"),
    ("open", "int f(const char* p) { return ::openat(AT_FDCWD, p, O_RDONLY); }"),
    ("fopen", "void* f(const char* p) { return ::fopen(p, \"r\"); }"),
    ("file stream", "bool f(const char* p) { std::ifstream in(p); return in.good(); }"),
    ("mmap", "void* f(int fd) { return ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0); }"),
    ("syscall", "long f(const char* p) { return ::syscall(SYS_openat, AT_FDCWD, p, O_RDONLY); }"),
    ("mkstemp", "int f(char* t) { return ::mkstemp(t); }"),
    ("open_by_handle_at", "int f(int d, struct file_handle* h) { return ::open_by_handle_at(d, h, O_RDONLY); }"),
    ("execve", "int f(const char* p, char* const* a) { return ::execve(p, a, nullptr); }"),
    ("popen", "void* f(const char* c) { return ::popen(c, \"r\"); }"),
    ("dlopen", "void* f(const char* p) { return ::dlopen(p, RTLD_NOW); }"),
    ("dlsym", "void* f(void* h) { return ::dlsym(h, \"open\"); }"),
    ("boost::iostreams::mapped_file",
     "#include <boost/iostreams/device/mapped_file.hpp>\n"
     "std::size_t f(const std::string& p) { boost::iostreams::mapped_file_source m(p); return m.size(); }"),
    ("getxattr", "long f(const char* p, char* b) { return ::getxattr(p, \"user.x\", b, 10); }"),
    ("inotify_add_watch", "int f(int d, const char* p) { return ::inotify_add_watch(d, p, IN_MODIFY); }"),
    ("chdir", "int f(const char* p) { return ::chdir(p); }"),
    ("truncate", "int f(const char* p) { return ::truncate(p, 0); }"),
    ("chmod", "int f(const char* p) { return ::chmod(p, 0600); }"),
    ("utime", "int f(const char* p) { return ::utimes(p, nullptr); }"),
    ("mknod", "int f(const char* p) { return ::mkfifo(p, 0600); }"),
    ("std::filesystem::status", "bool f(const fs::path& p) { return fs::exists(p); }"),
    ("std::filesystem::symlink_status", "bool f(const fs::path& p) { return fs::is_symlink(p); }"),
    ("std::filesystem::canonical", "fs::path f(const fs::path& p) { return fs::canonical(p); }"),
    ("std::filesystem::weakly_canonical", "fs::path f(const fs::path& p) { return fs::weakly_canonical(p); }"),
    ("std::filesystem::read_symlink", "fs::path f(const fs::path& p) { return fs::read_symlink(p); }"),
    ("std::filesystem::file_size", "auto f(const fs::path& p) { return fs::file_size(p); }"),
    ("std::filesystem::equivalent", "bool f(const fs::path& p, const fs::path& q) { return fs::equivalent(p, q); }"),
    ("std::filesystem::space", "auto f(const fs::path& p) { return fs::space(p).free; }"),
    ("std::filesystem::last_write_time", "auto f(const fs::path& p) { return fs::last_write_time(p); }"),
    ("std::filesystem::hard_link_count", "auto f(const fs::path& p) { return fs::hard_link_count(p); }"),
    ("std::filesystem::is_empty", "bool f(const fs::path& p) { return fs::is_empty(p); }"),
    ("std::filesystem::copy_file", "bool f(const fs::path& p, const fs::path& q) { return fs::copy_file(p, q); }"),
    ("std::filesystem::copy", "void f(const fs::path& p, const fs::path& q) { fs::copy(p, q); }"),
    ("std::filesystem::copy_symlink", "void f(const fs::path& p, const fs::path& q) { fs::copy_symlink(p, q); }"),
    ("std::filesystem::resize_file", "void f(const fs::path& p) { fs::resize_file(p, 0); }"),
    ("std::filesystem::directory_iterator",
     "int f(const fs::path& p) { int n = 0; for (auto& e : fs::directory_iterator(p)) n += !e.path().empty(); return n; }"),
]
# Every symbol by which the C library (or the compiler, under _FORTIFY_SOURCE) may carry a call
# of each function: a build that lands on another spelling of the same call is held all the same.
ALTERNATIVES = {
    "stat": ["stat", "stat64", "__xstat", "__xstat64"],
    "lstat": ["lstat", "lstat64", "__lxstat", "__lxstat64"],
    "fstatat": ["fstatat", "fstatat64", "newfstatat", "__fxstatat", "__fxstatat64"],
    "statx": ["statx"],
    "access": ["access", "faccessat", "faccessat2", "euidaccess", "eaccess"],
    "statfs": ["statfs", "statfs64", "fstatfs", "fstatfs64", "statvfs", "statvfs64", "fstatvfs", "fstatvfs64"],
    "realpath": ["realpath", "canonicalize_file_name", "__realpath_chk"],
    "readlink": ["readlink", "readlinkat", "__readlink_chk", "__readlinkat_chk"],
    "opendir": ["opendir", "fdopendir", "scandir", "scandirat", "scandir64", "glob", "glob64", "nftw", "nftw64",
                "ftw", "ftw64"],
    "open": ["open", "open64", "__open_2", "__open64_2", "openat", "openat64", "__openat_2", "__openat64_2", "creat",
             "creat64"],
    "fopen": ["fopen", "fopen64", "freopen", "freopen64"],
    "mmap": ["mmap", "mmap64"],
    "syscall": ["syscall"],
    "mkstemp": ["mkstemp", "mkstemp64", "mkostemp", "mkostemp64", "mkstemps", "mkstemps64", "mkostemps",
                "mkostemps64", "mkdtemp", "tmpfile", "tmpfile64", "tmpnam", "tmpnam_r", "tempnam"],
    "open_by_handle_at": ["open_by_handle_at", "name_to_handle_at"],
    "execve": ["execve", "execveat", "fexecve", "execv", "execvp", "execvpe", "execl", "execlp", "execle",
               "posix_spawn", "posix_spawnp", "system"],
    "popen": ["popen"],
    "dlopen": ["dlopen", "dlmopen"],
    "dlsym": ["dlsym", "dlvsym"],
    "getxattr": ["getxattr", "lgetxattr", "listxattr", "llistxattr", "setxattr", "lsetxattr", "removexattr",
                 "lremovexattr"],
    "inotify_add_watch": ["inotify_add_watch", "fanotify_mark"],
    "chdir": ["chdir", "chroot"],
    "truncate": ["truncate", "truncate64"],
    "chmod": ["chmod", "lchmod", "fchmodat", "chown", "lchown", "fchownat"],
    "utime": ["utime", "utimes", "lutimes", "futimesat", "utimensat"],
    "mknod": ["mknod", "mknodat", "mkfifo", "mkfifoat"],
}

# A reason that says what each kind's reason must.
JUDGED = "judged here; a failed look: stops; cannot shrink: sealed"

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
    ("a call named in a comment or a string judges nothing",
     'int g() { return 0; } // ::realpath(\nconst char* h() { return "realpath("; }\n'
     "char* f(const char* p) { return ::realpath(p, nullptr); }", None,
     [f"{SRC}\tint g() {{ return 0; }} // ::realpath(\tlooks; a failed look: stops",
      f'{SRC}\tconst char* h() {{ return "realpath("; }}\tlooks; a failed look: stops'],
     1, f"{SRC}: calls realpath"),
    ("a call in a header another source includes judges nothing here",
     '#include "look.hpp"\nchar* f(const char* p) { return ::realpath(p, nullptr); }',
     "int other();", [f"{SRC.replace('main', 'other')}\tchar* f(const char* p) {{ return ::realpath(p, nullptr); }}"
                      f"\tresolves; a failed look: stops"],
     1, f"{SRC}: calls realpath"),
    ("a test source is not held to it", None, None, [], 0, "are judged"),
    # Calls of kinds a source line may hide: another library's filesystem through an alias, the
    # temporary folder's look, a path made relative (it resolves both), an inline system call.
    ("boost::filesystem through an alias",
     "#include <boost/filesystem.hpp>\nnamespace bf = boost::filesystem;\nbool f(const bf::path& p) { return bf::exists(p); }",
     None, [], 1, f"{SRC}: calls boost::filesystem (boost::filesystem::detail::status("),
    ("the temporary folder", "auto f() { return std::filesystem::temp_directory_path(); }", None, [],
     1, f"{SRC}: calls std::filesystem::temp_directory_path"),
    ("a path made relative", "auto f(const std::filesystem::path& p) { return std::filesystem::relative(p); }", None, [],
     1, f"{SRC}: calls std::filesystem::relative"),
    ("a path made proximate", "auto f(const std::filesystem::path& p) { return std::filesystem::proximate(p); }", None,
     [], 1, f"{SRC}: calls std::filesystem::proximate"),
    ("an inline system call", "long f(long n) { long r; asm volatile(\"syscall\" : \"=a\"(r) : \"a\"(n) : \"rcx\", "
     "\"r11\", \"memory\"); return r; }", None, [], 1, f"{SRC}: calls syscall (syscall instruction)"),
    ("an inline system call spelled __asm__", "long f(long n) { long r; __asm__ __volatile__(\"syscall\" : \"=a\"(r) : "
     "\"a\"(n) : \"rcx\", \"r11\", \"memory\"); return r; }", None, [], 1, f"{SRC}: calls syscall (syscall instruction)"),
    ("an inline system call of a header's macro",
     '#include "look.hpp"\nlong f(long n) { long r; asm volatile(TRAP : "=a"(r) : "a"(n) : "rcx", "r11", "memory"); '
     "return r; }", '#define TRAP "sys" "call"', [], 1, f"{SRC}: calls syscall (syscall instruction)"),
    ("an inline asm that makes no system call", "long f(long n) { asm(\"\" : \"+r\"(n)); return n; }", None, [],
     0, "are judged"),
    # The rename that never replaces is made in one source only: elsewhere no entry lets it be.
    ("renameat2 called elsewhere", "int f(int d, const char* a, const char* b) { return ::renameat2(d, a, d, b, 1); }",
     None, [], 1, f"{SRC}: calls renameat2 (renameat2), which only {PLACE} may call"),
    ("renameat2 called elsewhere under an asm label",
     'extern "C" int moved(int, const char*, int, const char*, unsigned) __asm__("renameat2");\n'
     "int f(int d, const char* a) { return moved(d, a, d, a, 1); }", None, [],
     1, f"{SRC}: calls renameat2 (renameat2), which only {PLACE} may call"),
    ("a raw renameat2 judged as a syscall",
     "long f(int d, const char* a, const char* b) { return ::syscall(SYS_renameat2, d, a, d, b, 1); }", None,
     [f"{SRC}\tsymbol syscall\tjudged as a raw call"], 1, f"{SRC}: makes a raw renameat2 call, which only {PLACE} may make"),
    ("a raw renameat2 by its kernel name of a header's macro",
     '#include "look.hpp"\nlong f(int d, const char* a) { return ::syscall(MOVE, d, a, d, a, 1); }',
     "#define MOVE __NR_renameat2", [f"{SRC}\tsymbol syscall\tjudged as a raw call"],
     1, f"{HDR}: makes a raw renameat2 call, which only {PLACE} may make"),
    ("renameat2 named in a comment or a string is no call",
     '// ::renameat2(d, a, d, b, 1) and SYS_renameat2\nconst char* f() { return "SYS_renameat2 renameat2("; }', None, [],
     0, "are judged"),
]


def build_case(root, body, header, src=SRC):
    """Writes the case's tree (its source at `src`) and builds it; the compile commands name the
    objects."""
    build = os.path.join(root, "build")
    os.makedirs(os.path.join(root, "programs", "tool", "tests"))
    os.makedirs(build)
    units = []
    if body is not None:
        os.makedirs(os.path.dirname(os.path.join(root, src)), exist_ok=True)
        with open(os.path.join(root, src), "w") as f:
            f.write(PRELUDE + body + "\n")
        units.append(src)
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


def run_checker(root, build, allow_lines, name="path_opens"):
    allow = os.path.join(root, name + ".allow")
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
    def test_every_function_is_told_and_judged_by_its_line(self):
        # One source calls them all, each from a line of its own: every line judged but one, the
        # check names that one's function alone; all judged, it passes; none, it names them all.
        includes, lines = [], []
        for i, (_, body) in enumerate(CALLS):
            *head, line = body.splitlines()
            includes += head
            lines.append(line.replace(" f(", f" f{i}(", 1))
        with tempfile.TemporaryDirectory() as root:
            build = build_case(root, CALLS_PRELUDE + "\n".join(includes + lines), None)
            entries = [f"{SRC}\t{line}\t{JUDGED}" for line in lines]
            with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
                all_judged, none_judged, *each = pool.map(
                    lambda allow: run_checker(root, build, allow, f"{len(allow)}-{hash(tuple(allow))}"),
                    [entries, []] + [entries[:i] + entries[i + 1:] for i in range(len(entries))])
        self.assertEqual(all_judged.returncode, 0, all_judged.stdout + all_judged.stderr)
        self.assertIn("are judged", all_judged.stdout)
        self.assertEqual(none_judged.returncode, 1, none_judged.stdout)
        for (name, _), r in zip(CALLS, each):
            with self.subTest(name):
                self.assertIn(f"{SRC}: calls {name} (", none_judged.stdout)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                told = [line for line in r.stdout.splitlines() if ": calls " in line]
                self.assertEqual(len(told), 1, r.stdout)
                self.assertIn(f"{SRC}: calls {name} (", told[0])

    @unittest.skipUnless(shutil.which("g++") and shutil.which("nm"), "needs g++ and nm")
    def test_every_symbol_of_a_function_is_that_function(self):
        # Each symbol is called under its own name (an asm label, so no header decides it):
        # the check names every one as a call of its function.
        decls = []
        symbols = [(name, sym) for name, syms in ALTERNATIVES.items() for sym in syms]
        for i, (_, sym) in enumerate(symbols):
            decls.append(f'extern "C" int ref{i}(...) __asm__("{sym}");\nint use{i}() {{ return ref{i}(); }}')
        with tempfile.TemporaryDirectory() as root:
            build = build_case(root, "\n".join(decls), None)
            r = run_checker(root, build, [])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        told = {}
        for line in r.stdout.splitlines():
            m = re.match(rf"{re.escape(SRC)}: calls (.+?) \((.*?)\) with no judged entry", line)
            if m:
                told[m.group(1)] = set(m.group(2).split(", "))
        for name, sym in symbols:
            with self.subTest(sym):
                self.assertIn(sym, told.get(name, set()), f"{sym} is not told as a call of {name}: {r.stdout}")

    @unittest.skipUnless(shutil.which("g++") and shutil.which("nm"), "needs g++ and nm")
    def test_renameat2_is_called_from_its_one_source(self):
        # There it passes, by its function or a raw call; a source there that no longer calls it
        # fails, as the rule then names a place that keeps nothing.
        cases = [
            ("its function", "int f(int d, const char* a, const char* b) { return ::renameat2(d, a, d, b, 1); }",
             [], 0, "are judged"),
            ("a raw call", "long f(int d, const char* a) { return ::syscall(SYS_renameat2, d, a, d, a, 1); }",
             [f"{PLACE}\tsymbol syscall\tjudged as a raw call"], 0, "are judged"),
            ("no call", "int f() { return 1; }", [], 1, f"{PLACE}: no longer calls renameat2"),
        ]
        for name, body, allow, status, text in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                build = build_case(root, body, None, PLACE)
                r = run_checker(root, build, allow)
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
