#!/usr/bin/env python3
"""What scripts/check_skip_marks.py finds: a test source that prints GoogleTest's skip mark, or
one spelt like it, itself; not a row told in other words, nor the header that quotes a child's
marks, nor a source outside the test folders."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_checks import REPO, SourceCheckCase  # noqa: E402

# The commit before rows were told in words: its made_folder test printed the mark for a row.
BEFORE_THE_MEND = "97d64fd0"


class CheckSkipMarks(SourceCheckCase):
    script = "check_skip_marks.py"

    def test_a_mark_a_test_prints_itself_is_found(self):
        cases = [
            ("the mark, by printf", {"libraries/x/tests/a.cpp": 'int a;\nstd::printf("[  SKIPPED ] %s: needs root\\n", n);\n'},
             1, "libraries/x/tests/a.cpp:2:"),
            ("a mark spelt with its spaces moved",
             {"programs/p/tests/deep/b.cpp": 'std::cout << "[ SKIPPED  ] " << name << ": no python3\\n";\n'},
             1, "programs/p/tests/deep/b.cpp:1:"),
            ("in a header of the tests", {"libraries/x/tests/h.hpp": 'const char* m = "[SKIPPED]";\n'}, 1,
             "libraries/x/tests/h.hpp:1:"),
            ("a row told in words", {"libraries/x/tests/a.cpp": 'jx_test::row_not_run(r.name, "needs root");\n'}, 0, ""),
            ("the word alone", {"libraries/x/tests/a.cpp": 'if (t.verdict == "SKIPPED") ++n;\n'}, 0, ""),
            ("the header that quotes a child's marks",
             {"libraries/libjx/tests/verdict_marks.hpp": 'constexpr std::string_view skip_mark = "[  SKIPPED ]";\n'}, 0, ""),
            ("outside the test folders", {"libraries/x/src/a.cpp": 'const char* m = "[  SKIPPED ]";\n'}, 0, ""),
        ]
        self.check_cases(cases)

    def test_the_real_tree_holds(self):
        self.assert_holds(REPO)

    def test_the_tree_before_the_mend_is_refused(self):
        # That commit's test, as git holds it; skipped in a copy without its history.
        rel = "libraries/libjx/tests/filesystem.cpp"
        self.assert_refused(self.tree_of_commit(BEFORE_THE_MEND, rel), f"{rel}:268:")


if __name__ == "__main__":
    unittest.main()
