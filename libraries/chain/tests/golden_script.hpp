#pragma once
// Test helper: runs a Python script of the test tree (an independent writer of expected
// bytes) and returns its output lines split into words.

#include <cstdio>
#include <memory>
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
   const std::string command = "python3 '" + std::string(BRIVON_TEST_SOURCE_DIR) + "/golden/" + script + "' 2>/dev/null";
   std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
   if (!pipe) return out;
   std::string text;
   char buf[4096];
   size_t n;
   while ((n = std::fread(buf, 1, sizeof(buf), pipe.get())) > 0) text.append(buf, n);
   const int status = ::pclose(pipe.release());
   if (status != 0) return out;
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
