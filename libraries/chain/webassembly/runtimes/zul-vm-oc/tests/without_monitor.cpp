// A program that does not install the entry hook (as brivon-util) has no compile monitor.

#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>

#include <jx/filesystem.hpp>

#include "support/codec_trail.hpp"
#include <open_fds.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace korvo::chain::zulvmoc;

TEST(without_entry_hook, no_monitor_runs_and_connecting_fails) {
   EXPECT_EQ(compile_monitor_pid(), -1);
   // No child process was made.
   std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
   std::string   line;
   std::getline(children, line);
   EXPECT_EQ(line, "");

   const auto before = zulvmoc_test::open_fds();
   const auto e = brivon_test::expect_throw<jx::assert_exception>([] { (void)get_connection_to_compile_monitor(0); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(),
             "the_compile_monitor_trampoline.compile_manager_pid >= 0: ZUL VM oop connection doesn't look active");
   EXPECT_EQ(zulvmoc_test::open_fds(), before);
}

namespace {
struct no_code : wasm_code_source {
   std::optional<std::string_view> find_code(const jx::sha256&, uint8_t, uint8_t) const override { return std::nullopt; }
};
std::string read_all(const std::filesystem::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(without_entry_hook, a_code_cache_fails_at_the_connection_and_leaves_its_file_dirty) {
   jx::temp_directory dir;
   no_code            code;
   config             c;
   c.cache_size = 64 * 1024;
   const auto before = zulvmoc_test::open_fds();
   for (int attempt = 0; attempt < 2; ++attempt) {
      const auto e = brivon_test::expect_throw<jx::assert_exception>([&] { code_cache_sync cache(dir.path(), c, code); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->get_log().at(0).get_format(),
                "the_compile_monitor_trampoline.compile_manager_pid >= 0: ZUL VM oop connection doesn't look active");
      // Checked and marked in use before the connection was tried; the second attempt
      // found it dirty and made it anew.
      const std::string f = read_all(dir.path() / "code_cache.bin");
      ASSERT_EQ(f.size(), 64u * 1024);
      EXPECT_EQ(f.substr(512, 8), "ZULVMOC2");
      EXPECT_EQ(f[520], 1);
   }
   EXPECT_EQ(zulvmoc_test::open_fds(), before);
}
