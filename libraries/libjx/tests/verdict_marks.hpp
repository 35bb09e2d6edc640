#pragma once
// GoogleTest's skip mark in a test's output makes CTest call the whole test skipped, whatever
// else it checked and however it ended. So a row of a table that cannot run here is told in
// other words and the rest of the table still decides the test, and what tests run again in a
// child printed is quoted with its skip marks put in words: a failure that shows it stays one.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace jx_test {

/// Tells that the row `row` of a table was not run here, and what the system refused (`why`).
inline void row_not_run(std::string_view row, std::string_view why) {
   std::cout << "not run here: " << row << ": " << why << std::endl;
}

/// The rows of a table that this system refused, each told as it is passed (row_not_run): the
/// test skips only where every row was refused, none of its checks having run.
class refused_rows {
public:
   void add(std::string_view row, std::string_view why) {
      row_not_run(row, why);
      said_ += std::string(row) + ": " + std::string(why) + "; ";
      ++count_;
   }
   std::size_t count() const { return count_; }
   /// Each row refused and why.
   const std::string& said() const { return said_; }

private:
   std::size_t count_ = 0;
   std::string said_;
};

/// What GoogleTest prints where a test skipped.
inline constexpr std::string_view skip_mark = "[  SKIPPED ]";

/// `output` of tests run in a child, to be shown in this test's own words: each skip mark in it
/// is put in words that no reader of the output takes for this test's own.
inline std::string quoted_run(std::string output) {
   static constexpr std::string_view words = "[ child skipped ]";
   for (std::size_t at = output.find(skip_mark); at != std::string::npos; at = output.find(skip_mark, at + words.size()))
      output.replace(at, skip_mark.size(), words);
   return output;
}

/// One test of a child's GoogleTest run: its full name, its verdict ("OK", "SKIPPED",
/// "FAILED") and what it printed between its start and its verdict (a skip's reason).
struct child_test {
   std::string name;
   std::string verdict;
   std::string said;
};

/// The tests a child's GoogleTest run started, in their order, each with its verdict where the
/// run printed one (a test the child did not end has none).
inline std::vector<child_test> child_tests(std::string_view output) {
   static constexpr std::string_view run = "[ RUN      ] ";
   const std::pair<std::string_view, std::string_view> verdicts[] = {
       {"[       OK ] ", "OK"}, {"[  SKIPPED ] ", "SKIPPED"}, {"[  FAILED  ] ", "FAILED"}};
   std::vector<child_test> tests;
   bool open = false;
   while (!output.empty()) {
      const std::size_t end = output.find('\n');
      const std::string_view line = output.substr(0, end);
      output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
      if (line.starts_with(run)) {
         tests.push_back({std::string(line.substr(run.size())), "", ""});
         open = true;
         continue;
      }
      if (!open) continue;
      child_test& t = tests.back();
      bool ended = false;
      for (const auto& [mark, verdict] : verdicts) {
         // The verdict line names the test and its time: "[       OK ] suite.name (3 ms)".
         if (line.starts_with(mark) && line.substr(mark.size()).starts_with(t.name + " (")) {
            t.verdict = verdict;
            ended = true;
         }
      }
      if (ended) open = false;
      else t.said += std::string(line) + "\n";
   }
   return tests;
}

}  // namespace jx_test
