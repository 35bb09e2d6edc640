// The sampling profiler: the profile file's format, merging of equal stacks, eviction of the
// least recently used stack, the depth cut, and real samples of a profiling JIT run.

#include "jit_helpers.hpp"

#include <korvo/vm/profile.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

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

/// Profiles a loop calling a small function, on the profiling JIT, and checks that samples
/// were taken and map to module offsets. With `execute_only`, the generated code is first made
/// unreadable under a protection key, as the kernel does for code mapped for execution only on
/// CPUs that have such keys. Returns a failure description, empty on success.
std::string profile_running_contract(const std::filesystem::path& dir, bool execute_only) {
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
   if (map.entries.empty())
      return "the profiling JIT recorded no instruction map";
   if (inst.backend->get_jit_module().frame_markers.empty())
      return "the profiling JIT recorded no frame markers";
   if (execute_only) {
      int key = pkey_alloc(0, PKEY_DISABLE_ACCESS);
      const auto& jm = inst.backend->get_jit_module();
      if (key < 0 || pkey_mprotect(const_cast<uint8_t*>(jm.code_base), jm.code_size, PROT_EXEC, key) != 0)
         return std::string("could not protect the code with a key: ") + std::strerror(errno);
   }
   auto file = dir / "run.profile";
   {
      profile_data d(file.string(), &map);
      d.init_backtrace(*inst.ctx);
      scoped_profile registered(&d);
      for (int i = 0; i < 20; ++i)
         inst.call("f", {i32(2000000)});
   }
   auto recs = records_of(words_of(file), 200);
   if (recs.empty())
      return "the sampler never hit the running contract";
   for (const auto& [count, frames] : recs) {
      if (frames.empty())
         return "a record without frames";
      if (frames[0] >= code.size())
         return "the innermost frame is not an offset into the module";
      for (std::size_t k = 1; k < frames.size(); ++k)
         if (frames[k] > code.size())
            return "a caller frame is not an offset into the module";
   }
   return {};
}

/// Runs the profiled contract in a child process that a timer ends: a sampler that faults
/// inside its signal handler spins there forever instead of failing.
/// The child runs this program again up to here: it works in its parent's folder, named in
/// the environment, which the parent removes however the child ended.
void expect_profile_in_bounded_child(bool execute_only) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   static constexpr const char* parents_folder = "ZUL_VM_PROFILE_TEST_FOLDER";
   const char*                  given = std::getenv(parents_folder);
   std::optional<temp_dir>      own;
   if (given == nullptr) {
      own.emplace();
      setenv(parents_folder, own->path.c_str(), 1);
   }
   const std::filesystem::path folder = given != nullptr ? std::filesystem::path(given) : own->path;
   EXPECT_EXIT(
       {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          std::string failure = profile_running_contract(folder, execute_only);
          if (!failure.empty())
             std::fprintf(stderr, "%s\n", failure.c_str());
          std::fflush(stderr);
          _exit(failure.empty() ? 0 : 1);
       },
       ::testing::ExitedWithCode(0), "");
   if (own) unsetenv(parents_folder);
}

TEST(zul_vm_profile, samples_of_a_running_contract_map_to_its_instructions) {
   expect_profile_in_bounded_child(false);
}

TEST(zul_vm_profile, samples_of_execute_only_code) {
   int key = pkey_alloc(0, PKEY_DISABLE_ACCESS);
   if (key < 0)
      GTEST_SKIP() << "this CPU or kernel has no memory protection keys (" << std::strerror(errno)
                   << "), so code cannot be made execute-only here";
   pkey_free(key);
   expect_profile_in_bounded_child(true);
}

/// A fake stack of frames and an unreadable page standing for the code: the walk must take
/// what a frame set-up hides from the markers alone, and read nothing outside the stack.
class frame_walk : public ::testing::Test {
 protected:
   void SetUp() override {
      page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(page, MAP_FAILED);
      code = static_cast<const uint8_t*>(page);
      std::fill(std::begin(stack), std::end(stack), 0);
      // innermost frame at slot 20, its caller's at 30, the entry's (bottom) at 40
      stack[20] = at(30);
      stack[21] = ret1;
      stack[30] = at(40);
      stack[31] = ret2;
      stack[10] = caller; // the word at rsp
      stack[11] = linked_caller;
   }
   void TearDown() override { munmap(page, 4096); }

   uintptr_t at(int slot) { return reinterpret_cast<uintptr_t>(&stack[slot]); }

   std::vector<uintptr_t> walk(uintptr_t rip, uintptr_t rbp, uintptr_t rsp, int max = 16) {
      ucontext_t uc{};
      uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip);
      uc.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(rbp);
      uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(rsp);
      void* out[16] = {};
      int n = detail::walk_frames(nullptr, &stack[40], code, 4096, markers, std::size(markers), out, max, &uc);
      std::vector<uintptr_t> r;
      for (int i = 0; i < n; ++i)
         r.push_back(reinterpret_cast<uintptr_t>(out[i]));
      return r;
   }

   static constexpr uintptr_t ret1 = 0x1001, ret2 = 0x1002, caller = 0x2001, linked_caller = 0x2002;
   static constexpr frame_marker markers[] = {{8, frame_step::save_frame_pointer},
                                              {9, frame_step::link_frame},
                                              {24, frame_step::leave}};
   void* page = nullptr;
   const uint8_t* code = nullptr;
   alignas(16) uintptr_t stack[64];
};

TEST_F(frame_walk, takes_hidden_callers_from_markers_and_stays_on_the_stack) {
   const uintptr_t c = reinterpret_cast<uintptr_t>(code);
   struct row {
      const char* what;
      uintptr_t rip;
      uintptr_t rbp;
      uintptr_t rsp;
      int max;
      std::vector<uintptr_t> expected;
   };
   const std::vector<row> rows = {
       {"push of the frame pointer", c + 8, at(20), at(10), 16, {c + 8, caller, ret1, ret2}},
       {"move after the push", c + 9, at(20), at(10), 16, {c + 9, linked_caller, ret1, ret2}},
       {"return", c + 24, at(20), at(10), 16, {c + 24, caller, ret1, ret2}},
       {"no step at this instruction", c + 12, at(20), at(10), 16, {c + 12, ret1, ret2}},
       {"outside the code", 0x5000, at(20), at(10), 16, {0x5000, ret1, ret2}},
       {"capacity of one", c + 8, at(20), at(10), 1, {c + 8}},
       {"capacity of three", c + 8, at(20), at(10), 3, {c + 8, caller, ret1}},
       {"frame pointer at the entry's frame", c + 12, at(40), at(10), 16, {c + 12}},
       {"frame pointer below the stack pointer", c + 12, at(5), at(10), 16, {}},
       {"frame pointer above the entry's frame", c + 12, at(50), at(10), 16, {}},
       {"frame pointer not on the stack at all", c + 12, 0x10, at(10), 16, {}},
       {"misaligned frame pointer", c + 12, at(20) + 4, at(10), 16, {}},
       {"stack pointer at the entry's frame", c + 8, at(20), at(40), 16, {}},
   };
   for (const row& r : rows)
      EXPECT_EQ(walk(r.rip, r.rbp, r.rsp, r.max), r.expected) << r.what;
}

TEST_F(frame_walk, a_push_right_after_a_call_to_itself_adds_no_caller) {
   // the backtrace link pushes its own address with a call to the next instruction
   const uintptr_t c = reinterpret_cast<uintptr_t>(code);
   stack[10] = c + 8;
   EXPECT_EQ(walk(c + 8, at(20), at(10)), (std::vector<uintptr_t>{c + 8, ret1, ret2}));
   stack[11] = c + 8;
   EXPECT_EQ(walk(c + 9, at(20), at(10)), (std::vector<uintptr_t>{c + 9, ret1, ret2}));
}

TEST_F(frame_walk, a_chain_that_does_not_move_up_is_dropped) {
   const uintptr_t c = reinterpret_cast<uintptr_t>(code);
   stack[30] = at(30); // points at itself
   EXPECT_EQ(walk(c + 12, at(20), at(10)), (std::vector<uintptr_t>{}));
   stack[30] = at(20); // points back down
   EXPECT_EQ(walk(c + 12, at(20), at(10)), (std::vector<uintptr_t>{}));
   stack[30] = at(40) + 64; // jumps past the entry's frame
   EXPECT_EQ(walk(c + 12, at(20), at(10)), (std::vector<uintptr_t>{}));
}

TEST_F(frame_walk, from_a_host_call_walks_the_linked_chain) {
   void* out[16] = {};
   EXPECT_EQ(detail::walk_frames(&stack[20], &stack[40], code, 4096, markers, std::size(markers), out, 16, nullptr), 2);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(out[0]), ret1);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(out[1]), ret2);
   stack[20] = 0x10; // a broken link
   EXPECT_EQ(detail::walk_frames(&stack[20], &stack[40], code, 4096, markers, std::size(markers), out, 16, nullptr), 0);
   EXPECT_EQ(detail::walk_frames(nullptr, nullptr, code, 4096, markers, std::size(markers), out, 16, nullptr), 0)
       << "no run in progress";
}

} // namespace
