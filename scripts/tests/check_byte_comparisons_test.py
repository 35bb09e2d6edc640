#!/usr/bin/env python3
"""What scripts/check_byte_comparisons.py finds: a GoogleTest equality check one of whose two
arguments is a whole-file reader's call; not a check of the bytes through jx_test::same_bytes,
nor one of a size or a search in what was read, nor the snapshot tests' rows."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_checks import REPO, SourceCheckCase  # noqa: E402

# The commit before file contents were compared through jx_test::same_bytes.
BEFORE_THE_MEND = "c308abfd"


class CheckByteComparisons(SourceCheckCase):
    script = "check_byte_comparisons.py"

    def test_a_whole_file_compared_by_googletest_is_found(self):
        cases = [
            ("a log against its bytes before", {"libraries/x/tests/a.cpp": "int a;\nEXPECT_EQ(slurp(dir / \"blocks.log\"), before);\n"},
             1, "libraries/x/tests/a.cpp:2: EXPECT_EQ"),
            ("a reader in a namespace, on the right, with words after",
             {"programs/p/tests/b.cpp": "ASSERT_EQ(want, program_run::read_file(p)) << p;\n"}, 1,
             "programs/p/tests/b.cpp:1: ASSERT_EQ"),
            ("a check that they differ, over lines",
             {"libraries/x/tests/c.cpp": "x;\n\nEXPECT_NE(\n   read_bytes(a, \"(,)\"),\n   read_bytes(b));\n"}, 1,
             "libraries/x/tests/c.cpp:3: EXPECT_NE"),
            ("through same_bytes", {"libraries/x/tests/a.cpp": "EXPECT_TRUE(jx_test::same_bytes(read_file(p), before));\n"},
             0, ""),
            ("a size of what was read", {"libraries/x/tests/a.cpp": "EXPECT_EQ(read_file(p).size(), 48u);\n"}, 0, ""),
            ("a search in what was read",
             {"libraries/x/tests/a.cpp": "EXPECT_NE(read_all(p).find(\"x\"), std::string::npos);\n"}, 0, ""),
            ("the rows a snapshot reader holds",
             {"libraries/chain/tests/snapshot/s.cpp": "EXPECT_EQ(read_all(r), fixture_rows());\n"}, 0, ""),
            ("outside the test folders", {"libraries/x/src/a.cpp": "EXPECT_EQ(read_file(p), b);\n"}, 0, ""),
        ]
        self.check_cases(cases)

    def test_the_real_tree_holds(self):
        self.assert_holds(REPO)

    def test_the_tree_before_the_mend_is_refused(self):
        # That commit's vacuum rows, as git holds them; skipped in a copy without its history.
        rel = "libraries/chain/tests/block_log/block_log_tools.cpp"
        self.assert_refused(self.tree_of_commit(BEFORE_THE_MEND, rel), f"{rel}:391: EXPECT_EQ")


if __name__ == "__main__":
    unittest.main()
