#!/usr/bin/env python3
"""What scripts/without_user_namespaces.py refuses and what it lets through: a new user
namespace asked through unshare or clone is refused with EPERM, clone3 with ENOSYS; a mount
namespace (for root), a plain fork and a thread still work; and the command's own exit status
comes back."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from filter_installs import filter_refused  # noqa: E402

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
WRAPPER = os.path.join(SCRIPTS, "without_user_namespaces.py")

# Each prints what its call answered: "ok" or the errno's name.
PRELUDE = """
import ctypes, errno, os, sys, threading
libc = ctypes.CDLL(None, use_errno=True)
def said(r):
    print("ok" if r != -1 else errno.errorcode[ctypes.get_errno()])
"""
CLONE_NEWUSER, CLONE_NEWNS, SIGCHLD = 0x10000000, 0x00020000, 17
NR = {"x86_64": {"clone": 56, "clone3": 435}, "aarch64": {"clone": 220, "clone3": 435}}

CALLS = {
    "unshare a user namespace": f"said(libc.unshare({CLONE_NEWUSER}))",
    "unshare a user and mount namespace": f"said(libc.unshare({CLONE_NEWUSER | CLONE_NEWNS}))",
    # A raw clone with a null stack goes on like fork; the child ends at once.
    "clone into a user namespace": "import platform\n"
    "nr = {nr}[platform.machine()]['clone']\n"
    f"r = libc.syscall(nr, {CLONE_NEWUSER | SIGCHLD}, 0, 0, 0, 0)\n"
    "if r == 0: os._exit(0)\n"
    "said(r)\n"
    "if r > 0: os.waitpid(r, 0)",
    "clone3": "import platform\n"
    "args = (ctypes.c_uint64 * 11)()\n"
    "nr = {nr}[platform.machine()]['clone3']\n"
    "r = libc.syscall(nr, args, ctypes.sizeof(args))\n"
    "if r == 0: os._exit(0)\n"
    "said(r)\n"
    "if r > 0: os.waitpid(r, 0)",
    "fork": "r = os.fork()\nif r == 0: os._exit(0)\nos.waitpid(r, 0)\nsaid(r)",
    "a thread": "t = threading.Thread(target=lambda: None); t.start(); t.join(); said(0)",
}


def answer(call, wrapped):
    code = PRELUDE + CALLS[call].replace("{nr}", repr(NR))
    argv = [sys.executable, WRAPPER, sys.executable, "-c", code] if wrapped else [sys.executable, "-c", code]
    done = subprocess.run(argv, capture_output=True, text=True)
    return done.stdout.strip() or done.stderr.strip()


class without_user_namespaces(unittest.TestCase):
    def setUp(self):
        import platform
        if platform.machine() not in NR:
            self.skipTest(f"no filter for {platform.machine()}")
        if self._testMethodName != "test_a_filter_the_system_refuses_is_named" and filter_refused():
            self.skipTest(filter_refused())

    def test_a_filter_the_system_refuses_is_named(self):
        # Where this run may install it, as root it is refused once CAP_SYS_ADMIN is gone (and no
        # filter is left that would refuse the namespaces the wrappers make none of).
        if filter_refused():
            outside = []
        elif os.geteuid() == 0:
            outside = [sys.executable, os.path.join(SCRIPTS, "as_container_root.py"), "--user-namespaces"]
        else:
            self.skipTest("needs root: another account installs the filter with no_new_privs, which is never refused")
        rows = [
            ("without_user_namespaces.py", "without_user_namespaces: prctl(PR_SET_SECCOMP): Permission denied"),
            ("as_container_root.py", "as_container_root: prctl(PR_SET_SECCOMP): Permission denied"),
        ]
        for script, said in rows:
            with self.subTest(script):
                done = subprocess.run([*outside, sys.executable, os.path.join(SCRIPTS, script), "true"],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.strip(), said)

    def test_a_new_user_namespace_is_refused_and_everything_else_is_not(self):
        rows = [
            ("unshare a user namespace", "EPERM"),
            ("unshare a user and mount namespace", "EPERM"),
            ("clone into a user namespace", "EPERM"),
            ("clone3", "ENOSYS"),
            ("fork", "ok"),
            ("a thread", "ok"),
        ]
        for call, wrapped in rows:
            with self.subTest(call):
                self.assertEqual(answer(call, True), wrapped)

    def test_the_refusal_is_the_filter_s(self):
        # Where this system lets the account make a user namespace, the wrapper is what refuses it.
        if answer("unshare a user namespace", False) != "ok":
            self.skipTest("this system refuses a user namespace already")
        self.assertEqual(answer("unshare a user namespace", True), "EPERM")

    def test_a_mount_namespace_is_still_made_by_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: only root makes a mount namespace without a user namespace")
        self.assertEqual(answer("unshare a user and mount namespace", True), "EPERM")
        done = subprocess.run([sys.executable, WRAPPER, "unshare", "-m", "true"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_command_s_status_comes_back_and_a_missing_one_is_named(self):
        self.assertEqual(subprocess.run([sys.executable, WRAPPER, sys.executable, "-c", "raise SystemExit(7)"]).returncode, 7)
        done = subprocess.run([sys.executable, WRAPPER, "/nonexistent/program"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 127)
        self.assertIn("/nonexistent/program", done.stderr)
        self.assertEqual(subprocess.run([sys.executable, WRAPPER], capture_output=True).returncode, 2)


if __name__ == "__main__":
    unittest.main()
