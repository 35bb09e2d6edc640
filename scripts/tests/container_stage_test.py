#!/usr/bin/env python3
"""What scripts/container_stage.sh does with a build, on one made here whose tests CTest runs:
every test runs as a container's root with TMPDIR a 0700 folder on an overlay, each program's
counts are printed, a failed test fails the stage, and no overlay is left mounted. Each run is
in a mount namespace of its own, so that nothing it mounts is seen outside."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from filter_installs import filter_refused  # noqa: E402

STAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "container_stage.sh")
CAP_SYS_ADMIN = 21

# What a test of the build made here sees: its TMPDIR's file system and mode, and its capabilities.
PROBE = """#!/bin/sh
{ stat -f -c %T "$TMPDIR"; stat -c '%a %u' "$TMPDIR"; grep '^CapEff:' /proc/self/status; } >"$1"
"""
SKIP = """#!/bin/sh
echo '/src/t.cpp:7: Skipped'
echo 'this system refuses a mount namespace'
echo '[  SKIPPED ] s.skips (0 ms)'
echo '[  PASSED  ] 0 tests.'
echo '[  SKIPPED ] 1 test, listed below:'
echo '[  SKIPPED ] s.skips'
"""
FAIL = """#!/bin/sh
echo 'expected 1, was 2'
exit 1
"""


def refused():
    """Why the stage cannot be run here, or ""."""
    if os.geteuid() != 0:
        return "needs root: the stage mounts an overlay and narrows root's run"
    if filter_refused():
        return filter_refused()
    if shutil.which("unshare") is None:
        return "no unshare command to keep the stage's mount in a namespace of its own"
    tried = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, text=True)
    if tried.returncode != 0:
        return f"this system refuses a mount namespace (unshare -m): {tried.stderr.strip()}"
    return ""


class ContainerStage(unittest.TestCase):
    def setUp(self):
        if refused():
            self.skipTest(refused())
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.build = os.path.join(self.dir.name, "build")
        os.mkdir(self.build)
        self.seen = os.path.join(self.dir.name, "seen")

    def script(self, name, text):
        path = os.path.join(self.build, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def stage(self, tests):
        """Runs the stage on a build whose CTest lists `tests` ([(name, script, skips)]); its
        output, exit status and the overlays still mounted below the build once it ended."""
        lines = []
        for name, script, skips in tests:
            lines.append(f'add_test({name} "/bin/sh" "{script}" "{self.seen}")')
            if skips:
                lines.append(f'set_tests_properties({name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")')
        with open(os.path.join(self.build, "CTestTestfile.cmake"), "w") as f:
            f.write("\n".join(lines) + "\n")
        run = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'bash "$1" "$2"; status=$?; grep -c " $2/" /proc/self/mountinfo; exit $status', "sh", STAGE, self.build],
            capture_output=True, text=True, stdin=subprocess.DEVNULL)
        *said, mounted = run.stdout.splitlines() or ["", ""]
        return "\n".join(said), run.returncode, mounted

    def test_every_test_runs_as_a_container_s_root_with_a_closed_tmpdir_on_an_overlay(self):
        probe = self.script("probe.sh", PROBE)
        skip = self.script("skip.sh", SKIP)
        said, status, mounted = self.stage([("s.sees", probe, False), ("s.skips", skip, True)])
        self.assertEqual(status, 0, said)
        self.assertIn(f"container: {probe}: 1 passed, 0 skipped", said.splitlines())
        self.assertIn(f"container: {skip}: 0 passed, 1 skipped", said.splitlines())
        with open(self.seen) as f:
            kind, mode, caps = f.read().splitlines()
        self.assertEqual(kind, "overlayfs")
        self.assertEqual(mode, "700 0")
        self.assertFalse(int(caps.split()[1], 16) >> CAP_SYS_ADMIN & 1, caps)
        self.assertEqual(mounted, "0", "the stage left its overlay mounted")
        with open(os.path.join(self.build, "container-stage", "skipped.log")) as f:
            self.assertEqual(f.read(), "s.skips: this system refuses a mount namespace\n")

    def test_a_failed_test_fails_the_stage_naming_it_and_its_overlay_is_gone_all_the_same(self):
        probe = self.script("probe.sh", PROBE)
        fail = self.script("fail.sh", FAIL)
        said, status, mounted = self.stage([("s.sees", probe, False), ("s.fails", fail, False)])
        self.assertEqual(status, 1, said)
        self.assertIn("container: s.fails FAILED; its output:", said.splitlines())
        self.assertIn("expected 1, was 2", said.splitlines())
        self.assertIn(f"container: {probe}: 1 passed, 0 skipped", said.splitlines())
        self.assertEqual(mounted, "0", "the stage left its overlay mounted")
        self.assertFalse(os.path.exists(os.path.join(self.build, "container-stage", "overlay")))


if __name__ == "__main__":
    unittest.main()
