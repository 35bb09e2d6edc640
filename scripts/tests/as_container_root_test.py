#!/usr/bin/env python3
"""What scripts/as_container_root.py leaves a command: a container runtime's default
capabilities and no other, in every set (so no exec of root's and no set-ID program gets one
back), no mount namespace, and no user namespace unless --user-namespaces asks to keep them;
and the command's own exit status comes back."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from filter_installs import filter_refused  # noqa: E402

WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "as_container_root.py")

# Docker's and containerd's default set, by number.
DEFAULT_SET = {0, 1, 3, 4, 5, 6, 7, 8, 10, 13, 18, 27, 29, 31}

SETS = ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")

# Prints "ok" or the errno's name of unshare(flags).
UNSHARE = """
import ctypes, errno, sys
libc = ctypes.CDLL(None, use_errno=True)
r = libc.unshare(int(sys.argv[1]))
print("ok" if r == 0 else errno.errorcode[ctypes.get_errno()])
"""
CLONE_NEWUSER, CLONE_NEWNS = 0x10000000, 0x00020000


def wrapped(*argv, user_namespaces=False):
    flags = ["--user-namespaces"] if user_namespaces else []
    return subprocess.run([sys.executable, WRAPPER, *flags, *argv], capture_output=True, text=True)


def capability_sets(status_text):
    sets = {}
    for line in status_text.splitlines():
        name, _, value = line.partition(":")
        if name in SETS:
            mask = int(value.strip(), 16)
            sets[name] = {bit for bit in range(64) if mask >> bit & 1}
    return sets


class as_container_root(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: it narrows root's run")
        if filter_refused():
            self.skipTest(filter_refused())

    def test_only_the_default_capabilities_are_left_in_every_set(self):
        for user_namespaces in (False, True):
            with self.subTest(user_namespaces=user_namespaces):
                done = wrapped("cat", "/proc/self/status", user_namespaces=user_namespaces)
                self.assertEqual(done.returncode, 0, done.stderr)
                sets = capability_sets(done.stdout)
                self.assertEqual(set(sets), set(SETS))
                # Root's exec gets what the bounding set holds: every default one this run has.
                with open("/proc/self/status") as f:
                    outside = capability_sets(f.read())["CapBnd"]
                for name in ("CapPrm", "CapEff", "CapBnd"):
                    self.assertEqual(sets[name], DEFAULT_SET & outside, name)
                self.assertEqual(sets["CapInh"], set())
                self.assertEqual(sets["CapAmb"], set())

    def test_namespaces_are_refused_as_in_a_container(self):
        rows = [
            ("a mount namespace", CLONE_NEWNS, False, "EPERM"),
            ("a user namespace", CLONE_NEWUSER, False, "EPERM"),
            ("a user and mount namespace", CLONE_NEWUSER | CLONE_NEWNS, False, "EPERM"),
            ("a mount namespace, user namespaces kept", CLONE_NEWNS, True, "EPERM"),
        ]
        for name, flags, user_namespaces, said in rows:
            with self.subTest(name):
                done = wrapped(sys.executable, "-c", UNSHARE, str(flags), user_namespaces=user_namespaces)
                self.assertEqual(done.stdout.strip(), said, done.stderr)

    def test_a_user_namespace_is_kept_when_asked(self):
        if subprocess.run([sys.executable, "-c", UNSHARE, str(CLONE_NEWUSER)], capture_output=True,
                          text=True).stdout.strip() != "ok":
            self.skipTest("this system refuses a user namespace already")
        done = wrapped(sys.executable, "-c", UNSHARE, str(CLONE_NEWUSER), user_namespaces=True)
        self.assertEqual(done.stdout.strip(), "ok", done.stderr)

    def test_the_command_s_status_comes_back_and_a_missing_one_is_named(self):
        self.assertEqual(wrapped(sys.executable, "-c", "raise SystemExit(7)").returncode, 7)
        done = wrapped("/nonexistent/program")
        self.assertEqual(done.returncode, 127)
        self.assertIn("/nonexistent/program", done.stderr)
        self.assertEqual(wrapped().returncode, 2)


if __name__ == "__main__":
    unittest.main()
