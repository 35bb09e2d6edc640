// A program that links the entry hook and nothing else of the optimizing tier: it names no
// code generation and installs none, as a node does. Its compiles must still run the real
// code generation, with the host functions as imports.

#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain::zulvmoc;

struct contracts : wasm_code_source {
   std::map<jx::sha256, std::string> rows;
   jx::sha256 add(const std::vector<uint8_t>& wasm) {
      std::string code(wasm.begin(), wasm.end());
      const jx::sha256 id = jx::sha256::hash(code);
      rows[id] = std::move(code);
      return id;
   }
   std::optional<std::string_view> find_code(const jx::sha256& h, uint8_t, uint8_t) const override {
      auto it = rows.find(h);
      if (it == rows.end()) return std::nullopt;
      return std::string_view(it->second);
   }
};

const std::vector<uint8_t> header = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};

/// (module (func (export "apply") (param i64 i64 i64)))
std::vector<uint8_t> empty_apply() {
   std::vector<uint8_t> m = header;
   m.insert(m.end(), {0x01, 0x07, 0x01, 0x60, 0x03, 0x7e, 0x7e, 0x7e, 0x00,               // type
                      0x03, 0x02, 0x01, 0x00,                                             // function
                      0x07, 0x09, 0x01, 0x05, 'a', 'p', 'p', 'l', 'y', 0x00, 0x00,         // export
                      0x0a, 0x04, 0x01, 0x02, 0x00, 0x0b});                               // code
   return m;
}

/// (module (import "env" "printui" (func (param i64)))
///         (func (export "apply") (param i64 i64 i64) (call 0 (local.get 2))))
std::vector<uint8_t> printing_apply() {
   std::vector<uint8_t> m = header;
   m.insert(m.end(), {0x01, 0x0b, 0x02, 0x60, 0x01, 0x7e, 0x00, 0x60, 0x03, 0x7e, 0x7e, 0x7e, 0x00,  // type
                      0x02, 0x0f, 0x01, 0x03, 'e', 'n', 'v', 0x07, 'p', 'r', 'i', 'n', 't', 'u', 'i', 0x00,
                      0x00,                                                                        // import
                      0x03, 0x02, 0x01, 0x01,                                                      // function
                      0x07, 0x09, 0x01, 0x05, 'a', 'p', 'p', 'l', 'y', 0x00, 0x01,                  // export
                      0x0a, 0x08, 0x01, 0x06, 0x00, 0x20, 0x02, 0x10, 0x00, 0x0b});                // code
   return m;
}

TEST(entry_hook, compiles_contracts_with_the_real_code_generation) {
   ASSERT_GE(compile_monitor_pid(), 0) << "the entry hook started no compile monitor";
   jx::temp_directory dir;
   contracts          rows;
   config             c;
   c.cache_size = 16 << 20;
   // A sanitized process cannot live under an address-space limit.
   c.compile_limits.address_space_limit.reset();
   code_cache_sync cache(dir.path(), c, rows);
   const code_cache_base::mode in_window{false, false, true};
   for (const auto& [what, wasm] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
            {"a module without imports", empty_apply()}, {"a module calling a host function", printing_apply()}}) {
      const jx::sha256 id = rows.add(wasm);
      const code_descriptor* cd = nullptr;
      EXPECT_NO_THROW(cd = cache.get_descriptor_for_code_sync(in_window, {}, id, 0)) << what;
      ASSERT_NE(cd, nullptr) << what << " was not compiled";
      EXPECT_EQ(cd->code_hash, id);
   }
}

} // namespace
