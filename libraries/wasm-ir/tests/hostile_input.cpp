// Damaged modules: every truncation of small modules and random byte changes of the core
// suite's modules end in one of the two decoding errors, never in another exception, a crash
// or undefined behaviour (the sanitizer build runs this too).

#include "module_bytes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

namespace fs = std::filesystem;
using wasm_ir_test::Bytes;

/// Decodes, and re-encodes what is accepted; anything but the two decoding errors is reported.
std::string unexpectedOutcome(const Bytes& bytes) {
   try {
      IR::Module module;
      Serialization::MemoryInputStream stream(bytes.data(), bytes.size());
      WASM::serialize(stream, module);
      WASM::encode(module);
   } catch (const Serialization::FatalSerializationException&) {
   } catch (const IR::ValidationException&) {
   } catch (const std::exception& e) {
      return e.what();
   }
   return {};
}

TEST(hostile_input, truncations_and_byte_changes) {
   const fs::path suite = fs::path(BRIVON_TESTDATA_DIR) / "wasm-spec";
   if (!fs::exists(suite)) GTEST_SKIP() << "no WebAssembly core test suite at " << suite;
   std::mt19937 random(2026);
   int files = 0;
   for (const auto& entry : fs::recursive_directory_iterator(suite)) {
      if (entry.path().extension() != ".wasm" || entry.file_size() > 512) continue;
      // Every third file keeps the run short; the choice is fixed by the directory order.
      if (random() % 3 != 0) continue;
      ++files;
      std::ifstream in(entry.path(), std::ios::binary);
      const Bytes original((std::istreambuf_iterator<char>(in)), {});
      for (size_t length = 0; length < original.size(); ++length) {
         const std::string outcome = unexpectedOutcome(Bytes(original.begin(), original.begin() + ptrdiff_t(length)));
         EXPECT_EQ(outcome, "") << entry.path() << " cut at " << length;
      }
      for (int change = 0; change < 32 && !original.empty(); ++change) {
         Bytes damaged = original;
         const size_t changes = 1 + random() % 3;
         for (size_t c = 0; c < changes; ++c) damaged[random() % damaged.size()] = uint8_t(random());
         EXPECT_EQ(unexpectedOutcome(damaged), "") << entry.path() << " change " << change;
      }
   }
   EXPECT_GT(files, 400);
}

struct local_count_case {
   const char*   name;
   wasm_ir_test::Bytes locals; ///< the local sets of the one body
   std::string   error;
};

TEST(hostile_input, local_counts_are_bounded_before_allocation_with_the_limits_off) {
   using namespace wasm_ir_test;
   const std::vector<local_count_case> cases = {
       {"one_huge_set", leb(1) + leb(0xFFFFFFFF) + Bytes{0x7f}, "too many locals"},
       {"sets_adding_past_the_bound", leb(2) + leb(40000) + Bytes{0x7f} + leb(10001) + Bytes{0x7e}, "too many locals"},
       {"more_sets_than_the_body_holds", leb(0xFFFFFFFF) + leb(1) + Bytes{0x7f}, "too many local sets"},
       {"exactly_the_bound", leb(2) + leb(40000) + Bytes{0x7f} + leb(10000) + Bytes{0x7e}, ""},
   };
   LimitsSwitch off(false);
   for (const local_count_case& c : cases) {
      IR::Module module;
      EXPECT_EQ(decodeError(moduleWithBodies(typeSection({voidType()}), {body({0x0b}, c.locals)}), module), c.error)
          << c.name;
      if (c.error.empty()) {
         EXPECT_EQ(module.functions.defs.at(0).localTypes.size(), WASM::maxFunctionLocals) << c.name;
      }
   }
}

}  // namespace
