#!/usr/bin/env python3
"""What the READMEs say of the scripts holds of what the scripts do: whether CI
(scripts/test.sh) runs the clang pass, and what scripts/setup.sh does with its arguments."""
import os
import re
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
READMES = ["README.md", "programs/brivon-util/README.md"]


def text(rel):
    with open(os.path.join(REPO, rel), encoding="utf-8") as f:
        return f.read()


def commands(rel):
    """The script's lines that run something: comments and blank lines left out."""
    return [line.strip() for line in text(rel).splitlines() if line.strip() and not line.strip().startswith("#")]


def flat(s):
    return " ".join(s.split())


class ReadmeClaims(unittest.TestCase):
    def test_ci_runs_the_clang_pass_as_every_readme_says(self):
        runs = any(re.search(r"scripts/check-clang\.sh", c) for c in commands("scripts/test.sh"))
        for rel in READMES:
            with self.subTest(rel):
                says = flat(text(rel))
                self.assertNotIn("CI does not run it" if runs else "CI runs it", says)
                self.assertIn("CI runs it" if runs else "CI does not run it", says)

    def test_setup_passes_its_arguments_to_the_program_as_the_readmes_say(self):
        last = commands("scripts/setup.sh")[-1]
        passes = "brivon-util" in last and '"$@"' in last
        for rel in READMES:
            with self.subTest(rel):
                says = flat(text(rel))
                if passes:
                    self.assertRegex(says, r"setup\.sh[^.]*(passes its arguments|runs the program with the arguments)")
                    self.assertIn("106", says)


if __name__ == "__main__":
    unittest.main()
