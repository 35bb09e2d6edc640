// The sampling profiler: the profile file's format, merging of equal stacks, eviction of the
// least recently used stack, the depth cut, and real samples of a profiling JIT run.

#include "jit_helpers.hpp"

#include <korvo/vm/profile.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace korvo::vm;
using namespace zul_test;

namespace {

std::vector<uint32_t> words_of(const std::filesystem::path& p) {
   std::ifstream in(p, std::ios::binary);
   std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   std::vector<uint32_t> w(raw.size() / 4);
   std::memcpy(w.data(), raw.data(), w.size() * 4);
   EXPECT_EQ(raw.size() % 4, 0u);
   return w;
}

struct temp_dir {
   std::filesystem::path path = std::filesystem::temp_directory_path() / ("zul-vm-profile-" + std::to_string(getpid()));
   temp_dir() { std::filesystem::create_directories(path); }
   ~temp_dir() { std::filesystem::remove_all(path); }
};

/// The records of a profile file as (count, frames), with header and trailer checked.
std::vector<std::pair<uint32_t, std::vector<uint32_t>>> records_of(const std::vector<uint32_t>& w, uint32_t period) {
   std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
   EXPECT_GE(w.size(), 8u);
   if (w.size() < 8)
      return out;
   EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 5), (std::vector<uint32_t>{0, 3, 0, period, 0}));
   EXPECT_EQ(std::vector<uint32_t>(w.end() - 3, w.end()), (std::vector<uint32_t>{0, 1, 0}));
   std::size_t i = 5;
   while (i + 3 < w.size()) {
      uint32_t count = w[i], n = w[i + 1];
      EXPECT_LE(i + 2 + n, w.size() - 3);
      out.push_back({count, std::vector<uint32_t>(w.begin() + i + 2, w.begin() + i + 2 + n)});
      i += 2 + n;
   }
   return out;
}

TEST(zul_vm_profile, file_format_merging_and_eviction) {
   temp_dir dir;
   profile_interval_us = 200;
   profile_instr_map map;
   struct scenario {
      const char* name;
      std::vector<std::vector<uint32_t>> samples;
      std::multiset<std::pair<uint32_t, std::vector<uint32_t>>> expected;
   };
   std::vector<uint32_t> deep(300);
   for (uint32_t i = 0; i < 300; ++i)
      deep[i] = i;
   std::vector<scenario> scenarios = {
       {"no samples", {}, {}},
       {"three equal stacks", {{5, 9}, {5, 9}, {5, 9}}, {{3, {5, 9}}}},
       {"different stacks", {{5}, {5, 9}, {5}, {7, 8, 9}}, {{2, {5}}, {1, {5, 9}}, {1, {7, 8, 9}}}},
       {"an empty sample is dropped", {{}, {4}}, {{1, {4}}}},
       {"cut to 251 frames", {deep}, {{1, std::vector<uint32_t>(deep.begin(), deep.begin() + 251)}}},
   };
   // 1025 distinct stacks: the least recently used one, {0}, is written out when the
   // table is full, and sampled again it is stored anew.
   scenario full{"full table", {}, {}};
   for (uint32_t k = 0; k <= 1024; ++k)
      full.samples.push_back({k});
   full.samples.push_back({0});
   full.expected.insert({1, {0}});
   full.expected.insert({1, {0}});
   for (uint32_t k = 2; k <= 1024; ++k)
      full.expected.insert({1, {k}});
   // {1} was the least recently used when {0} came back: written out, once
   full.expected.insert({1, {1}});
   scenarios.push_back(full);
   for (const scenario& s : scenarios) {
      SCOPED_TRACE(s.name);
      auto file = dir.path / "p.profile";
      {
         profile_data d(file.string(), &map);
         for (const auto& st : s.samples)
            d.record(st.data(), static_cast<uint32_t>(st.size()));
      }
      auto recs = records_of(words_of(file), 200);
      std::multiset<std::pair<uint32_t, std::vector<uint32_t>>> got(recs.begin(), recs.end());
      EXPECT_EQ(got, s.expected);
      if (s.samples.empty()) {
         EXPECT_EQ(std::filesystem::file_size(file), 32u);
      }
   }
}

TEST(zul_vm_profile, a_symbolic_link_is_never_followed) {
   temp_dir dir;
   auto target = dir.path / "target";
   std::ofstream(target) << "keep";
   std::filesystem::create_symlink(target, dir.path / "link.profile");
   profile_instr_map map;
   {
      profile_data d((dir.path / "link.profile").string(), &map);
      EXPECT_EQ(d.descriptor(), -1);
   }
   std::ifstream in(target);
   std::string content;
   in >> content;
   EXPECT_EQ(content, "keep");
}

TEST(zul_vm_profile, samples_of_a_running_contract_map_to_its_instructions) {
   temp_dir dir;
   profile_interval_us = 200;
   // f(n): a loop of n iterations calling g, which does a little arithmetic
   module_builder b;
   uint32_t ii = b.type(functype({0x7f}, {0x7f}));
   uint32_t g = b.add(ii, {0x20, 0, 0x41, 3, 0x6c, 0x41, 1, 0x6a, 0x0b});
   b.export_function("f", b.add(ii, {0x03, 0x40, 0x20, 0, 0x10, static_cast<uint8_t>(g), 0x1a, 0x20, 0, 0x41, 1, 0x6b,
                                     0x22, 0, 0x0d, 0, 0x0b, 0x20, 0, 0x0b},
                                {}));
   bytes code = b.build();
   jit_instance_t<true> inst(code);
   const auto& map = inst.backend->get_instr_map();
   ASSERT_FALSE(map.entries.empty());
   auto file = dir.path / "run.profile";
   {
      profile_data d(file.string(), &map);
      d.init_backtrace(*inst.ctx);
      scoped_profile registered(&d);
      for (int i = 0; i < 20; ++i)
         inst.call("f", {i32(2000000)});
   }
   auto recs = records_of(words_of(file), 200);
   ASSERT_FALSE(recs.empty()) << "the sampler never hit the running contract";
   for (const auto& [count, frames] : recs) {
      ASSERT_FALSE(frames.empty());
      EXPECT_LT(frames[0], code.size()) << "the innermost frame is an offset into the module";
      for (std::size_t k = 1; k < frames.size(); ++k)
         EXPECT_LE(frames[k], code.size());
   }
}

} // namespace
