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

}  // namespace
