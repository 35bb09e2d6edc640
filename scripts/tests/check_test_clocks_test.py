#!/usr/bin/env python3
"""What scripts/check_test_clocks.py tells apart, on small trees built here with the system
compiler: test sources that call each wall-clock watchdog, spelled plainly or through a
wrapper of their own, in a tests folder or in a folder under one (as most of the tree's are), a
test source that calls none, and product sources that keep a timer, one of them in a folder
whose name only holds the word."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_test_clocks.py")

PRELUDE = "#include <sys/time.h>\n#include <unistd.h>\n"

# (what, file under the tree, source, whether the check names it)
CASES = [
    ("alarm in a test", "lib/a/tests/watched.cpp", "void f() { ::alarm(120); }", "alarm"),
    ("ualarm in a test", "lib/a/tests/watched.cpp", "void f() { ::ualarm(1000, 0); }", "ualarm"),
    ("setitimer in a test", "lib/a/tests/watched.cpp",
     "void f() { itimerval v{}; v.it_value.tv_sec = 60; ::setitimer(ITIMER_REAL, &v, nullptr); }", "setitimer"),
    ("alarm through a macro", "lib/a/tests/watched.cpp", "#define WATCH(s) ::alarm(s)\nvoid f() { WATCH(5); }",
     "alarm"),
    ("alarm in a folder under tests", "lib/a/tests/block_log/watched.cpp", "void f() { ::alarm(120); }", "alarm"),
    ("setitimer two folders under tests", "programs/p/tests/golden/deep/watched.cpp",
     "void f() { itimerval v{}; v.it_value.tv_sec = 60; ::setitimer(ITIMER_REAL, &v, nullptr); }", "setitimer"),
    ("a test that calls none", "lib/a/tests/watched.cpp", "int f() { return ::getpid(); }", None),
    ("a nested test that calls none", "lib/a/tests/block_log/watched.cpp", "int f() { return ::getpid(); }", None),
    ("a product source that keeps a timer", "lib/a/src/timer.cpp", "void f() { ::alarm(1); }", None),
    ("a product source in a folder named like tests", "lib/a/src/tests_support/timer.cpp", "void f() { ::alarm(1); }",
     None),
]


def build_tree(root, rel, text):
    src = os.path.join(root, rel)
    os.makedirs(os.path.dirname(src), exist_ok=True)
    with open(src, "w") as f:
        f.write(PRELUDE + text + "\n")
    build = os.path.join(root, "build")
    os.makedirs(build, exist_ok=True)
    obj = os.path.join(build, rel.replace("/", "_") + ".o")
    subprocess.run(["c++", "-std=c++20", "-c", src, "-o", obj], check=True)
    # Another test source, plain, so that the tree always has a test object.
    plain = os.path.join(root, "lib/b/tests/plain.cpp")
    os.makedirs(os.path.dirname(plain), exist_ok=True)
    with open(plain, "w") as f:
        f.write("int g() { return 1; }\n")
    plain_obj = os.path.join(build, "plain.o")
    subprocess.run(["c++", "-c", plain, "-o", plain_obj], check=True)
    with open(os.path.join(build, "compile_commands.json"), "w") as f:
        json.dump([{"directory": build, "file": src, "command": f"c++ -c {src} -o {obj}"},
                   {"directory": build, "file": plain, "command": f"c++ -c {plain} -o {plain_obj}"}], f)
    return build


class check_test_clocks(unittest.TestCase):
    def test_each_case(self):
        for what, rel, text, named in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                build = build_tree(root, rel, text)
                r = subprocess.run([sys.executable, CHECKER, build, "--root", root], capture_output=True, text=True)
                if named:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(f"{rel}: calls {named}, a wall-clock watchdog", r.stdout)
                    self.assertNotIn("plain.cpp", r.stdout)
                else:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("2 test objects call no wall-clock watchdog" if "/tests/" in rel else
                                  "1 test objects call no wall-clock watchdog", r.stdout)

    def test_an_object_not_built_is_told_not_passed(self):
        with tempfile.TemporaryDirectory() as root:
            build = build_tree(root, "lib/a/tests/watched.cpp", "int f() { return 0; }")
            os.remove(os.path.join(build, "plain.o"))
            r = subprocess.run([sys.executable, CHECKER, build, "--root", root], capture_output=True, text=True)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn("not built", r.stderr)


if __name__ == "__main__":
    unittest.main()
