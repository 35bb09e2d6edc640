#pragma once
// Test helper: runs a Python script of the test tree (an independent writer of expected
// bytes) and returns its output lines split into words.

#include "support/command_output.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace golden {

struct result {
   bool ran = false;  ///< false when no Python interpreter could run the script
   std::vector<std::vector<std::string>> lines;
};

/// Runs `python3 <BRIVON_TEST_SOURCE_DIR>/golden/<script>`.
inline result run(const std::string& script) {
   result out;
   const auto r = brivon_test::run_command("python3 '" + std::string(BRIVON_TEST_SOURCE_DIR) + "/golden/" + script +
                                           "' 2>/dev/null");
   if (r.status != 0) return out;
   const std::string& text = r.output;
   out.ran = true;
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      std::string word;
      while (words >> word) w.push_back(word);
      if (!w.empty()) out.lines.push_back(std::move(w));
   }
   return out;
}

}  // namespace golden
