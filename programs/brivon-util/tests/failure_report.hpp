#pragma once
// The report of a snapshot row that does not decode as the standard error shows it: the
// program's line in words, then the library's detail text of the failure.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace failure_report {

/// `err` holds `line` as a line's end, the text of a record, and the lines right after it are
/// a detail text: the exception's code, name and description first, then lines that begin with
/// each of `detail`, in that order.
inline void expect_line_then_detail(const std::string& err, const std::string& line,
                                    const std::vector<std::string>& detail) {
   const size_t at = err.find("] " + line + "\n");
   ASSERT_NE(at, std::string::npos) << "no record says \"" << line << "\" on its first line in\n" << err;
   std::istringstream rest(err.substr(at + 2 + line.size() + 1));
   std::vector<std::string> lines;
   for (std::string l; std::getline(rest, l);) lines.push_back(l);
   static const std::regex head("[0-9]+ [a-z_]+: .+");
   ASSERT_FALSE(lines.empty()) << "nothing follows \"" << line << "\"";
   EXPECT_TRUE(std::regex_match(lines[0], head)) << "no detail text follows \"" << line << "\":\n" << err;
   size_t next = 1;
   for (const auto& text : detail) {
      while (next < lines.size() && lines[next].rfind(text, 0) != 0) ++next;
      EXPECT_LT(next, lines.size()) << "no line begins with \"" << text << "\" after those before it in\n" << err;
      ++next;
   }
}

}  // namespace failure_report
