#pragma once
// The WebAssembly 1.0 core test suite on one engine. Every command passes except those
// listed in data/spec_differences.txt, each with the reason the engine differs; both
// engines share the one listing, so they agree on every result and every refusal.

#include "spec_runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace zul_test::spec {

inline const std::string suite_dir = std::string(BRIVON_TESTDATA_DIR) + "/wasm-spec";

/// "file line" of every command that is expected to fail, from the listing beside the tests.
inline std::set<std::string> expected_differences() {
   std::ifstream in(std::string(ZUL_VM_TEST_DATA_DIR) + "/spec_differences.txt");
   std::set<std::string> out;
   std::string line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
         continue;
      std::istringstream s(line);
      std::string file;
      int number;
      if (s >> file >> number)
         out.insert(file + " " + std::to_string(number));
   }
   return out;
}

/// Runs every script of the suite on one engine and compares with the listed differences.
template <typename Engine>
void run_suite() {
   if (!std::filesystem::exists(suite_dir))
      GTEST_SKIP() << "WebAssembly core test suite not found at " << suite_dir;
   std::set<std::string> listed = expected_differences();
   std::set<std::string> failed_keys;
   std::map<std::string, int> counts;
   std::vector<std::string> scripts;
   for (const auto& entry : std::filesystem::directory_iterator(suite_dir))
      if (entry.is_directory() && entry.path().filename() != "wast")
         scripts.push_back(entry.path().filename().string());
   std::sort(scripts.begin(), scripts.end());
   for (const auto& name : scripts) {
      script_runner<Engine> runner(suite_dir + "/" + name, name);
      for (const auto& r : runner.run()) {
         std::string key = r.file + " " + std::to_string(r.line);
         if (r.how == outcome::passed) {
            ++counts["passed"];
            EXPECT_FALSE(listed.count(key)) << key << " " << r.type << " passes but is listed as a difference";
         } else if (r.how == outcome::skipped) {
            ++counts["skipped: " + r.detail];
         } else {
            ++counts["failed"];
            failed_keys.insert(key);
            EXPECT_TRUE(listed.count(key)) << key << " " << r.type << ": " << r.detail;
         }
      }
   }
   for (const auto& k : listed)
      EXPECT_TRUE(failed_keys.count(k)) << k << " is listed but did not fail";
   for (const auto& [what, n] : counts)
      std::cout << what << ": " << n << "\n";
}

} // namespace zul_test::spec
