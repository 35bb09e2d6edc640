#!/usr/bin/env python3
"""What scripts/child_waiting_tests.py selects, on small trees of tests made here: the tests
that wait on a child themselves, through a function, a template, a fixture, a lambda, a table
or a macro of their source or of a test header it includes (beside it, above it, or in a tests
folder its build includes), a TEST_P through the rows of its instantiation, and those that only
stand beside them; and what it cannot read, which fails it."""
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
    ("through a header reached only by an include folder of the library's tests, not beside nor above",
     {"libraries/a/sub/tests/prog.cpp": '#include "support/answers.hpp"\nTEST(s, helper) { EXPECT_TRUE(refused_in_child()); }\n'
                                      "TEST(s, plain) {}\n",
      "libraries/a/tests/support/answers.hpp": '#include "../../../libjx/tests/child_answer.hpp"\n'
                                               "inline bool refused_in_child() { return jx_test::answer_in_child(f) == \"r\"; }\n"},
     {"prog": "s.helper"}),
    ("through a table made by braces alone",
     {"libraries/a/tests/prog.cpp": INCLUDE + "const std::vector<row> rows{\n   {\"a\", [] { return jx_test::answer_in_child(f); }},\n};\n"
                                  "TEST(s, rows) { for (const auto& r : rows) check(r); }\nTEST(s, alone) { check({}); }\n"},
     "prog s.rows"),
    ("through a helper template",
     {"libraries/a/tests/prog.cpp": INCLUDE + "template <class F>\nstd::string in_child(F f) {\n   return jx_test::answer_in_child(f);\n}\n"
                                  "TEST(s, templated) { EXPECT_EQ(in_child([] { return g(); }), \"\"); }\nTEST(s, plain) {}\n"},
     "prog s.templated"),
    ("a TEST_P whose rows make the call",
     {"libraries/a/tests/prog.cpp": INCLUDE + "struct fx : ::testing::TestWithParam<row> {};\n"
                                  "TEST_P(fx, each) { EXPECT_EQ(GetParam().run(), \"\"); }\n"
                                  "struct other : ::testing::TestWithParam<int> {};\nTEST_P(other, each) {}\n"
                                  "INSTANTIATE_TEST_SUITE_P(rows, fx, ::testing::Values(row{[] { return jx_test::answer_in_child(f); }}));\n"
                                  "INSTANTIATE_TEST_SUITE_P(rows, other, ::testing::Values(1));\n"},
     "prog */fx.each/*"),
    ("through a macro around the call",
     {"libraries/a/tests/prog.cpp": INCLUDE + "#define IN_CHILD(c) \\\n   jx_test::answer_in_child(c)\n"
                                  "using std::string;\nTEST(s, by_macro) { EXPECT_EQ(IN_CHILD(f), \"\"); }\nTEST(s, plain) {}\n"},
     "prog s.by_macro"),
    ("a suite instantiated with an empty prefix",
     {"libraries/a/tests/prog.cpp": INCLUDE + "struct fx : ::testing::TestWithParam<int> {};\n"
                                  "TEST_P(fx, each) { jx_test::answer_in_child(f); }\n"
                                  "INSTANTIATE_TEST_SUITE_P(, fx, ::testing::Values(1, 2));\n"},
     "prog fx.each/*"),
    ("a digit separator is no quote",
     {"libraries/a/tests/prog.cpp": INCLUDE + "TEST(s, big) { EXPECT_EQ(n(), 1'000'000); }\n"
                                  "TEST(s, waits) { jx_test::answer_in_child(f); }\n"},
     "prog s.waits"),
]


# What the finder cannot read fails it, naming it: (what, files, a text its error holds).
UNREADABLE = [
    ("an include found nowhere",
     {"libraries/a/tests/prog.cpp": INCLUDE + '#include "support/gone.hpp"\nTEST(s, waits) { jx_test::answer_in_child(f); }\n'},
     'support/gone.hpp'),
    ("a macro that makes tests which reach the call",
     {"libraries/a/tests/prog.cpp": INCLUDE + "#define CHILD_TEST(n) TEST(s, n) { jx_test::answer_in_child(f); }\n"
                                  "CHILD_TEST(a)\nCHILD_TEST(b)\n"},
     "CHILD_TEST"),
    ("a block its tests cannot be named from",
     {"libraries/a/tests/prog.cpp": INCLUDE + "MY_TEST(s, a) {\n   jx_test::answer_in_child(f);\n}\n"},
     "MY_TEST"),
]


def printed(files):
    with tempfile.TemporaryDirectory() as root:
        files = {"libraries/libjx/tests/child_answer.hpp": "// runs a call in a child\n", **files}
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return r.returncode, r.stdout, r.stderr


class Selection(unittest.TestCase):
    def test_the_tests_that_wait_on_a_child(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                rc, out, err = printed(files)
                self.assertEqual(rc, 0, err)
                if isinstance(expected, dict):
                    expected = "".join(f"{name} {tests}\n" for name, tests in expected.items())
                elif expected:
                    expected += "\n"
                self.assertEqual(out, expected or "")

    def test_what_it_cannot_read_fails_it_naming_it(self):
        for what, files, named in UNREADABLE:
            with self.subTest(what):
                rc, _, err = printed(files)
                self.assertEqual(rc, 1, err)
                self.assertIn(named, err)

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
