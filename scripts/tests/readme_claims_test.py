#!/usr/bin/env python3
"""What the READMEs say of the scripts holds of what the scripts do: whether CI
(scripts/test.sh) runs the clang pass, what scripts/setup.sh does with its arguments, that every
script they name stands, which stage's tests record the list the stalled stage runs, and that
every build CI makes fails on a warning."""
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

    def test_every_file_of_the_tree_a_readme_names_stands(self):
        for rel in READMES:
            for named in sorted(set(re.findall(r"`((?:scripts|libraries|programs)/[^`\s]+)`", text(rel)))):
                with self.subTest(readme=rel, named=named):
                    self.assertTrue(os.path.exists(os.path.join(REPO, named)), f"{rel} names {named}, which is gone")

    def test_the_default_stage_alone_records_the_list_the_readme_names(self):
        variable = re.search(r'child_waiting_tests_variable = "(\w+)"', text("libraries/libjx/tests/child_answer.hpp"))
        self.assertIsNotNone(variable, "child_answer.hpp names no variable for the list")
        variable = variable.group(1)
        listed = re.search(r'^child_waiting_list="\$root/([^"]+)"$', text("scripts/env.sh"), re.M)
        self.assertIsNotNone(listed, "scripts/env.sh names no list")
        setting = [c for c in commands("scripts/test.sh") if variable in c and "unset" not in c]
        self.assertEqual(setting, [f'TMPDIR="$closed_tmp" {variable}="$child_waiting_list" run_suite default 1536 '
                                   '-DCMAKE_BUILD_TYPE=Release "${warnings_fail[@]}"'])
        says = flat(text("README.md"))
        for claim in (f"`{variable}` names; `scripts/test.sh` sets it to `{listed.group(1)}`",
                      "for the default stage's tests alone"):
            self.assertTrue(claim in says, f"README.md does not say: {claim}")

    def test_every_build_ci_makes_fails_on_a_warning(self):
        # The script's commands, each whole: a line that ends in a backslash goes on on the next.
        whole = re.sub(r"\\\n\s*", " ", text("scripts/test.sh"))
        lines = [line.strip() for line in whole.splitlines() if not line.strip().startswith("#")]
        builds = [line for line in lines
                  if re.match(r'(\w+="[^"]*" )*run_suite \w+ ', line) or line.startswith('configure "$root/build/')]
        self.assertEqual(len(builds), 3, f"CI makes the default, sanitize and tsan builds, not: {builds}")
        for build in builds:
            self.assertIn('"${warnings_fail[@]}"', build, "a build of CI that a warning does not fail")
        self.assertIn("warnings_fail=(-DBRIVON_WARNINGS_AS_ERRORS=ON)", lines)
        self.assertIn("if(BRIVON_WARNINGS_AS_ERRORS) list(APPEND BRIVON_WARNINGS -Werror) endif()",
                      flat(text("CMakeLists.txt")))
        self.assertIn("fails on a warning in the project's own code", flat(text("README.md")))


if __name__ == "__main__":
    unittest.main()
