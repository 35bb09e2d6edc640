#!/usr/bin/env python3
"""What scripts/transaction_test_programs.py selects, on small trees of tests made here: the
programs that start a controller, themselves, through a fixture header, or through the test
library (chain_tester) whose sources a program links, and those that only name one."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transaction_test_programs.py")

# (what, {file under the tests: text}, whether korvo_chain_prog starts a controller)
CASES = [
    ("made by the program", {"a/prog.cpp": "auto c = std::make_unique<controller>(cfg, id);"}, True),
    ("made shared, named by its namespace",
     {"a/prog.cpp": "auto c = std::make_shared<korvo::chain::controller>(cfg, id);"}, True),
    ("a local controller", {"a/prog.cpp": "chain::controller ctl(cfg, genesis.compute_chain_id());"}, True),
    ("by a fixture header of its folder",
     {"a/prog.cpp": '#include "fixture.hpp"\n', "a/fixture.hpp": "ctl = std::make_unique<controller>(cfg, id);"},
     True),
    ("by a fixture of another folder, through a further include",
     {"a/prog.cpp": '#include "b/outer.hpp"\n', "b/outer.hpp": '#include "b/inner.hpp"\n',
      "b/inner.hpp": "controller c{cfg, id};"}, True),
    ("through the tester library's sources",
     {"a/prog.cpp": '#include "chain_tester/chain_tester.hpp"\n', "chain_tester/chain_tester.hpp": "class node;",
      "chain_tester/contract_runs.cpp": "auto c = std::make_unique<controller>(cfg, pfs, id);"}, True),
    ("only a reference to one", {"a/prog.cpp": "void f(controller& c, controller_impl& i);"}, False),
    ("a support header that names one only",
     {"a/prog.cpp": '#include "support/s.hpp"\n', "support/s.hpp": "controller* c = nullptr;",
      "support/other.cpp": "auto c = std::make_unique<controller>(cfg, id);"}, False),
]


def selected(files, *args):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text + "\n")
        # A program in every tree, so that the list is never empty.
        os.makedirs(os.path.join(root, "z"), exist_ok=True)
        with open(os.path.join(root, "z", "other.cpp"), "w") as f:
            f.write("void push() { chain.push_transaction(t); }\n")
        r = subprocess.run([sys.executable, SCRIPT, "--tests", root, *args], capture_output=True, text=True)
        return r.returncode, r.stdout.split()


class Selection(unittest.TestCase):
    def test_programs_that_start_a_controller(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                rc, names = selected(files, "--starting-a-controller")
                self.assertEqual(rc, 0 if names else 1)
                self.assertEqual("korvo_chain_prog" in names, expected, names)
                self.assertNotIn("korvo_chain_other", names)

    def test_the_transaction_list_is_kept(self):
        rc, names = selected({"a/prog.cpp": "void f(controller& c);"})
        self.assertEqual((rc, names), (0, ["korvo_chain_other"]))

    def test_an_unknown_argument_is_refused(self):
        rc, _ = selected({}, "--controllers")
        self.assertEqual(rc, 2)


if __name__ == "__main__":
    unittest.main()
