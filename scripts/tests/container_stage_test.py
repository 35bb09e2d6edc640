#!/usr/bin/env python3
"""What scripts/container_stage.sh does with a build, on one made here whose tests CTest runs:
every test runs as a container's root with TMPDIR a 0700 folder on an overlay, each program's
counts are printed, a failed test fails the stage, and no overlay is left mounted. A build on an
overlay (a container's root file system) gets one all the same; where none can be had the stage
skips naming why. Each run is in a mount namespace of its own, so that nothing it mounts is seen
outside."""
import os
import shlex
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
    # The least the stage needs: an overlay whose layers lie on a tmpfs.
    with tempfile.TemporaryDirectory() as top:
        tried = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", on_overlay(top)],
                               capture_output=True, text=True)
    if tried.returncode != 0:
        return f"this system refuses an overlay with its layers on a tmpfs: {tried.stderr.strip()}"
    return ""


def on_overlay(top):
    """The commands that mount an overlay at top/merged of top/lower, its upper layer on a tmpfs:
    so it can be mounted wherever top lies, on an overlay too."""
    layers, lower, merged = (shlex.quote(os.path.join(top, name)) for name in ("layers", "lower", "merged"))
    return (f"mkdir -p {layers} {lower} {merged} && mount -t tmpfs build-layers {layers} && "
            f"mkdir {layers}/upper {layers}/work && mount -t overlay overlay "
            f"-o lowerdir={lower},upperdir={layers}/upper,workdir={layers}/work {merged}")


class ContainerStage(unittest.TestCase):
    def setUp(self):
        why = refused()
        if why:
            self.skipTest(why)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        # Where the build's files are written, and the build the stage is given.
        self.files = self.build = os.path.join(self.dir.name, "build")
        os.mkdir(self.build)
        self.seen = os.path.join(self.dir.name, "seen")
        self.before = ""

    def build_on_an_overlay(self):
        """The stage's build lies on an overlay, mounted in the stage's namespace."""
        self.files = os.path.join(self.dir.name, "lower", "build")
        os.makedirs(self.files)
        self.build = os.path.join(self.dir.name, "merged", "build")
        self.before = on_overlay(self.dir.name) + " || exit 99; "

    def mount_refusing(self, kinds):
        """The stage's mount command refuses these file system types, as a system without them."""
        shim = os.path.join(self.dir.name, "shim-" + "-".join(kinds))
        os.mkdir(shim)
        self.script("mount", f"""#!/bin/sh
for arg; do
  case "$was:$arg" in -t:{'|-t:'.join(kinds)}) echo "mount: unknown filesystem type '$arg'." >&2; exit 32;; esac
  was=$arg
done
exec {shlex.quote(shutil.which("mount"))} "$@"
""", folder=shim)
        self.before = f"PATH={shlex.quote(shim)}:$PATH; "

    def script(self, name, text, folder=None):
        path = os.path.join(folder or self.files, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return os.path.join(folder or self.build, name)

    def stage(self, tests):
        """Runs the stage on a build whose CTest lists `tests` ([(name, script, skips)]); its
        output, exit status and the overlays still mounted below the build once it ended."""
        lines = []
        for name, script, skips in tests:
            lines.append(f'add_test({name} "/bin/sh" "{script}" "{self.seen}")')
            if skips:
                lines.append(f'set_tests_properties({name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")')
        with open(os.path.join(self.files, "CTestTestfile.cmake"), "w") as f:
            f.write("\n".join(lines) + "\n")
        run = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             self.before + 'bash "$1" "$2"; status=$?; grep -c " $2/" /proc/self/mountinfo; '
             '[ ! -e "$2/container-stage/overlay" ] || echo "the stage left its overlay folder"; exit $status',
             "sh", STAGE, self.build],
            capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertNotEqual(run.returncode, 99, f"no overlay could be mounted for the build: {run.stderr}")
        self.assertNotIn("the stage left its overlay folder", run.stdout)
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

    def test_a_build_on_an_overlay_gets_an_overlay_with_its_layers_on_a_tmpfs(self):
        # An overlay's upper layer cannot lie on an overlay, where a container's checkout lies.
        self.build_on_an_overlay()
        probe = self.script("probe.sh", PROBE)
        said, status, mounted = self.stage([("s.sees", probe, False)])
        self.assertEqual(status, 0, said)
        self.assertIn(f"container: {probe}: 1 passed, 0 skipped", said.splitlines())
        self.assertIn("=== container: the overlay's layers are on a tmpfs, as none can be mounted with them at "
                      f"{self.build}/container-stage/overlay/layers: ", said)
        with open(self.seen) as f:
            kind, mode, caps = f.read().splitlines()
        self.assertEqual(kind, "overlayfs")
        self.assertEqual(mode, "700 0")
        self.assertEqual(mounted, "0", "the stage left its overlay or its tmpfs mounted")

    def test_where_no_overlay_can_be_mounted_the_stage_skips_naming_what_refused_it(self):
        for kinds, tmpfs_said in ((("overlay",), "unknown filesystem type 'overlay'"),
                                  (("overlay", "tmpfs"), "unknown filesystem type 'tmpfs'")):
            with self.subTest(refused=kinds):
                if os.path.exists(self.seen):
                    os.remove(self.seen)
                self.mount_refusing(kinds)
                probe = self.script("probe.sh", PROBE)
                said, status, mounted = self.stage([("s.sees", probe, False)])
                self.assertEqual(status, 0, said)
                overlay = f"{self.build}/container-stage/overlay"
                self.assertEqual(said.splitlines(), [
                    f"=== container: skipped, no overlay can be mounted here for the stage's TMPDIR: at "
                    f"{overlay}/merged: mount: unknown filesystem type 'overlay'.; with its layers on a tmpfs: "
                    f"mount: {tmpfs_said}."])
                self.assertFalse(os.path.exists(self.seen), "a test ran")
                self.assertEqual(mounted, "0", "the stage left its tmpfs mounted")


if __name__ == "__main__":
    unittest.main()
