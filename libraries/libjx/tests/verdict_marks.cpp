/*
 * Checks the two helpers that handle a child's GoogleTest output: quoted_run, which rewords skip
 * marks, and child_tests, which splits the text into tests with verdicts. Both work on plain
 * strings, so literal samples take the place of a real child run. The sample three_tests goes
 * through both; it holds a skip mark printed by a failing test and summary lines that belong to no
 * single test.
 */
#include "verdict_marks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a GoogleTest run of three tests prints: one passes, one skips, one fails.
const std::string three_tests = "Note: Google Test filter = s.*\n"
                                "[==========] Running 3 tests from 1 test suite.\n"
                                "[ RUN      ] s.passes\n"
                                "[       OK ] s.passes (1 ms)\n"
                                "[ RUN      ] s.skips\n"
                                "/src/t.cpp:12: Skipped\n"
                                "no user namespace here\n"
                                "[  SKIPPED ] s.skips (0 ms)\n"
                                "[ RUN      ] s.fails\n"
                                "/src/t.cpp:20: Failure\n"
                                "[  SKIPPED ] quoted by the test, not its verdict\n"
                                "[  FAILED  ] s.fails (2 ms)\n"
                                "[==========] 3 tests from 1 test suite ran. (3 ms total)\n"
                                "[  PASSED  ] 1 test.\n"
                                "[  SKIPPED ] 1 test, listed below:\n"
                                "[  SKIPPED ] s.skips\n"
                                "[  FAILED  ] 1 test, listed below:\n"
                                "[  FAILED  ] s.fails\n";

TEST(verdict_marks, a_quoted_run_holds_no_skip_mark_and_keeps_the_rest) {
   // The side-by-side row checks where the search resumes: the 12-character mark at 0 becomes 17
   // characters, so the second mark then starts at 17, exactly where the next find begins.
   const struct {
      const char* name;
      std::string output;
      std::string quoted;
   } rows[] = {
       {"none", "[       OK ] s.a (1 ms)\n", "[       OK ] s.a (1 ms)\n"},
       {"one", "[  SKIPPED ] s.a (0 ms)\n", "[ child skipped ] s.a (0 ms)\n"},
       {"two side by side", "[  SKIPPED ][  SKIPPED ]", "[ child skipped ][ child skipped ]"},
       {"within a line", "said: [  SKIPPED ] 1 test", "said: [ child skipped ] 1 test"},
       {"empty", "", ""},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(jx_test::quoted_run(r.output), r.quoted);
   }
   const std::string quoted = jx_test::quoted_run(three_tests);
   // The sample holds four skip marks: a verdict, a line the failing test printed, and two in the
   // summary.
   EXPECT_EQ(quoted.find(jx_test::skip_mark), std::string::npos) << quoted;
   EXPECT_NE(quoted.find("[  FAILED  ] s.fails (2 ms)"), std::string::npos) << quoted;
}

TEST(verdict_marks, a_child_s_tests_are_read_with_their_own_verdicts) {
   const auto tests = jx_test::child_tests(three_tests);
   // The summary lines begin with verdict marks too, but they follow the last verdict, when no
   // test is open, so they add nothing.
   ASSERT_EQ(tests.size(), 3u);
   EXPECT_EQ(tests[0].name, "s.passes");
   EXPECT_EQ(tests[0].verdict, "OK");
   EXPECT_EQ(tests[1].name, "s.skips");
   EXPECT_EQ(tests[1].verdict, "SKIPPED");
   EXPECT_EQ(tests[1].said, "/src/t.cpp:12: Skipped\nno user namespace here\n");
   // A mark the test printed is not its verdict.
   EXPECT_EQ(tests[2].name, "s.fails");
   EXPECT_EQ(tests[2].verdict, "FAILED");
   // The mark here is not followed by "s.fails (", so the line is kept as output.
   EXPECT_EQ(tests[2].said, "/src/t.cpp:20: Failure\n[  SKIPPED ] quoted by the test, not its verdict\n");

   // A test the child did not end (it died in it) has no verdict.
   const auto cut = jx_test::child_tests("[ RUN      ] s.dies\nhalf a line");
   ASSERT_EQ(cut.size(), 1u);
   EXPECT_EQ(cut[0].verdict, "");
   // The input lacks a final newline; child_tests ends each kept line with one.
   EXPECT_EQ(cut[0].said, "half a line\n");
   EXPECT_TRUE(jx_test::child_tests("").empty());
}

}  // namespace
