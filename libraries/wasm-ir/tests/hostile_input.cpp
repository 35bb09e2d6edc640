// Damaged modules: every truncation of small modules and random byte changes of the core
// suite's modules end in one of the two decoding errors, never in another exception, a crash
// or undefined behaviour (the sanitizer build runs this too).

#include "module_bytes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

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
   uint64_t      locals_decoded;
};

// With the limits off only the bytes and memory bound the locals: a module that raised
// on-chain limits let through must decode wherever the limits are switched off.
TEST(hostile_input, local_counts_with_the_limits_off_are_bounded_by_the_bytes_only) {
   using namespace wasm_ir_test;
   const std::vector<local_count_case> cases = {
       {"past_the_setcode_limit", leb(2) + leb(40000) + Bytes{0x7f} + leb(10001) + Bytes{0x7e}, "", 50001},
       {"many_small_sets", leb(1500) + [] {
           Bytes sets;
           for (int i = 0; i < 1500; ++i) sets = sets + leb(40) + Bytes{0x7c};
           return sets;
        }(), "", 60000},
       {"more_sets_than_the_body_holds", leb(0xFFFFFFFF) + leb(1) + Bytes{0x7f},
        "expected data but found end of stream", 0},
       {"a_set_cut_short", leb(3) + leb(1) + Bytes{0x7f} + leb(2), "expected data but found end of stream", 0},
   };
   LimitsSwitch off(false);
   for (const local_count_case& c : cases) {
      IR::Module module;
      EXPECT_EQ(decodeError(moduleWithBodies(typeSection({voidType()}), {body({0x0b}, c.locals)}), module), c.error)
          << c.name;
      if (c.error.empty()) {
         EXPECT_EQ(module.functions.defs.at(0).localTypes.size(), c.locals_decoded) << c.name;
      }
   }
}

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_INPUT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_INPUT_UNDER_ASAN 1
#endif
#endif

#ifndef HOSTILE_INPUT_UNDER_ASAN
/// Decodes with the limits off in an address space of 2 GiB; exits 3 on std::bad_alloc.
[[noreturn]] void decode_in_two_gib(const wasm_ir_test::Bytes& bytes) {
   const rlim_t  two_gib = rlim_t(1) << 31;
   struct rlimit limit = {.rlim_cur = two_gib, .rlim_max = two_gib};
   setrlimit(RLIMIT_AS, &limit);
   wasm_ir_test::LimitsSwitch off(false);
   try {
      wasm_ir_test::decodeError(bytes);
   } catch (const std::bad_alloc&) {
      _exit(3);
   }
   _exit(0);
}
#endif

TEST(hostile_input, locals_beyond_memory_fail_as_out_of_memory) {
#ifdef HOSTILE_INPUT_UNDER_ASAN
   GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
   using namespace wasm_ir_test;
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Four billion locals in five bytes: only the allocation can refuse them.
   const Bytes huge = moduleWithBodies(typeSection({voidType()}), {body({0x0b}, leb(1) + leb(0xFFFFFFFF) + Bytes{0x7f})});
   EXPECT_EXIT(decode_in_two_gib(huge), ::testing::ExitedWithCode(3), "");
#endif
}

}  // namespace
