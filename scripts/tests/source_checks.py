"""What the tests of a check over the test sources share: the check run over a root, a tree of
the sources one case plants, and a source as an older commit of the repository holds it."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.join(HERE, "..", "..")


class SourceCheckCase(unittest.TestCase):
    """A case of the check `script` (a file name in scripts/), set by the class of its tests."""
    script = None

    def check(self, root):
        return subprocess.run([sys.executable, os.path.join(HERE, "..", self.script), "--root", root],
                              capture_output=True, text=True)

    def tree(self, files):
        """The check run over a tree that holds `files` ({relative name: text}) alone."""
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        for rel, text in files.items():
            path = os.path.join(d.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return self.check(d.name)

    def check_cases(self, cases):
        """Each case (what, {relative name: text}, exit status, what its error output holds): the
        check over a tree of those files alone ends so."""
        for what, files, status, said in cases:
            with self.subTest(what):
                r = self.tree(files)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(said, r.stderr)

    def assert_holds(self, root):
        r = self.check(root)
        self.assertEqual(r.returncode, 0, r.stderr)

    def assert_refused(self, r, said):
        """The check's run `r` failed, saying `said`."""
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(said, r.stderr)

    def tree_of_commit(self, commit, rel):
        """The check run over a tree that holds `rel` as `commit` holds it; the case is skipped in
        a copy without the repository's history."""
        shown = subprocess.run(["git", "-C", REPO, "show", f"{commit}:{rel}"], capture_output=True, text=True)
        if shown.returncode != 0:
            self.skipTest("the history of the tree is not at hand")
        return self.tree({rel: shown.stdout})
