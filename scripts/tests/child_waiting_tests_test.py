#!/usr/bin/env python3
"""What scripts/child_waiting_tests.py selects, on small trees of tests made here: the tests
that wait on a child themselves, through a function, a fixture, a lambda or a table of their
source or of a test header it includes, and those that only stand beside them."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "child_waiting_tests.py")
INCLUDE = '#include "../../libjx/tests/child_answer.hpp"\n'

# (what, {file under the tree: text}, the line printed for libraries/a/tests/prog.cpp, or None)
CASES = [
    ("a test that calls it, beside one that does not",
     {"libraries/a/tests/prog.cpp": INCLUDE + "TEST(s, waits) {\n   auto said = jx_test::answer_in_child([] { return x(); });\n}\n"
                                  "TEST(s, plain) {\n   EXPECT_EQ(f(), 1);\n}\n"},
     "prog s.waits"),
    ("through a function of the source, called through another",
     {"libraries/a/tests/prog.cpp": INCLUDE + "std::string in_child(const std::function<std::string()>& c) {\n"
                                  "   return jx_test::answer_in_child(c, {});\n}\n"
                                  "std::string opened(const fs::path& p) { return in_child([&] { return open(p); }); }\n"
                                  "TEST(s, plain) { EXPECT_EQ(f(), 1); }\n"
                                  "TEST(s, by_a_helper) { EXPECT_EQ(opened(\"x\"), \"refused\"); }\n"},
     "prog s.by_a_helper"),
    ("through a fixture whose member, defined outside its class, calls it, and not another's of that name",
     {"libraries/a/tests/prog.cpp": INCLUDE + "class fx : public ::testing::Test {\n protected:\n   void SetUp() override;\n};\n"
                                  "void fx::SetUp() {\n   said = jx_test::answer_in_child([] { return std::string(); });\n}\n"
                                  "class other : public ::testing::Test {\n   void SetUp() override;\n};\n"
                                  "void other::SetUp() { made = make(); }\n"
                                  "TEST_F(fx, one) {}\nTEST_F(other, two) {}\n"},
     "prog fx.one"),
    ("through a fixture's own member, its parameters and its instantiations",
     {"libraries/a/tests/prog.cpp": INCLUDE + "struct fx : ::testing::TestWithParam<int> {\n"
                                  "   std::string in_child() { return jx_test::answer_in_child([] { return std::string(); }); }\n};\n"
                                  "TEST_P(fx, each) { EXPECT_EQ(in_child(), \"\"); }\n"
                                  "INSTANTIATE_TEST_SUITE_P(rows, fx, ::testing::Values(1, 2));\n"},
     "prog */fx.each/*"),
    ("through a lambda and a table at namespace level",
     {"libraries/a/tests/prog.cpp": INCLUDE + "namespace {\nconst auto run = [](auto c) { return jx_test::answer_in_child(c); };\n"
                                  "const std::vector<row> rows = {\n   {\"a\", [] { return run(f); }},\n};\n}  // namespace\n"
                                  "TEST(s, rows) { for (const auto& r : rows) check(r); }\n"
                                  "TEST(s, alone) { check({}); }\n"},
     "prog s.rows"),
    ("through a helper of a test header, beside it and under the tests' include root",
     {"libraries/a/tests/prog.cpp": INCLUDE + '#include "support/answers.hpp"\nTEST(s, helper) { EXPECT_TRUE(refused_in_child()); }\n'
                                  "TEST(s, plain) {}\n",
      "libraries/a/tests/support/answers.hpp": '#include "inner.hpp"\ninline bool refused_in_child() { return inner(); }\n',
      "libraries/a/tests/support/inner.hpp": "inline bool inner() { return jx_test::answer_in_child(f) == \"r\"; }\n"},
     "prog s.helper"),
    ("several tests, in the order they stand, typed ones too",
     {"libraries/a/tests/prog.cpp": INCLUDE + "TEST(s, b) { jx_test::answer_in_child(f); }\nTEST(s, plain) {}\n"
                                  "TYPED_TEST(t, each) { jx_test::answer_in_child(f); }\nTEST(s, a) { jx_test::answer_in_child(f); }\n"},
     "prog s.b:t/*.each:s.a"),
    ("a call named only in a comment or a string",
     {"libraries/a/tests/prog.cpp": INCLUDE + "// answer_in_child is not called here\n"
                                  "TEST(s, said) { EXPECT_EQ(name(), \"answer_in_child\"); /* answer_in_child */ }\n"},
     None),
    ("a source that does not include child_answer.hpp",
     {"libraries/a/tests/prog.cpp": "TEST(s, waits) { jx_test::answer_in_child(f); }\n"}, None),
    ("a source outside a tests folder",
     {"libraries/a/src/prog.cpp": INCLUDE + "TEST(s, waits) { jx_test::answer_in_child(f); }\n"}, None),
    ("a digit separator is no quote",
     {"libraries/a/tests/prog.cpp": INCLUDE + "TEST(s, big) { EXPECT_EQ(n(), 1'000'000); }\n"
                                  "TEST(s, waits) { jx_test::answer_in_child(f); }\n"},
     "prog s.waits"),
]


def printed(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return r.returncode, r.stdout


class Selection(unittest.TestCase):
    def test_the_tests_that_wait_on_a_child(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                rc, out = printed(files)
                self.assertEqual(rc, 0, out)
                self.assertEqual(out, expected + "\n" if expected else "")

    def test_the_real_tree_names_tests_of_its_sources(self):
        r = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = dict(line.split(" ", 1) for line in r.stdout.splitlines())
        self.assertIn("child_answer", lines)
        self.assertIn("answer_in_child.brings_back_what_the_child_said_and_ends_one_that_waits_on_a_pipe",
                      lines["child_answer"].split(":"))
        for name, tests in lines.items():
            with self.subTest(name):
                self.assertTrue(tests.strip() and "" not in tests.strip().split(":"), tests)


if __name__ == "__main__":
    unittest.main()
