// One compile as a compile process runs it: the code generation installed in this program
// answers on the result socket, or ends the process when a limit refuses the code.

#include "oc_harness.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

namespace oc = korvo::chain::zulvmoc;

// Installed as the entry hook would: this program has none.
const bool code_generation_installed = [] {
   oc::install_code_generation();
   return true;
}();

struct compile_result {
   int                                    status = -1;
   std::optional<oc::received_message>    answer;
};

/// Forks a compile process for `wasm` and collects its answer and exit status.
compile_result compile_in_child(const std::vector<uint8_t>& wasm, uint64_t max_stack_frame, uint64_t max_code_size,
                                std::optional<uint64_t> address_space = std::nullopt) {
   auto [result_end, compile_end] = oc::make_seqpacket_pair();
   oc::wrapped_fd memfd = oc::memfd_for_bytearray(std::span<const uint8_t>(wasm));
   const pid_t    pid = fork();
   if (pid == 0) {
      result_end.reset();
      if (address_space) {
         struct rlimit l = {.rlim_cur = *address_space, .rlim_max = *address_space};
         setrlimit(RLIMIT_AS, &l);
      }
      oc::run_compile(std::move(compile_end), std::move(memfd), max_stack_frame, max_code_size, jx::log_level::off,
                      korvo::chain::name(), jx::time_point::now());
      _exit(0);
   }
   compile_end.reset();
   compile_result r;
   oc::received_message m = oc::read_message_with_fds(result_end);
   if (m.ok) r.answer = std::move(m);
   waitpid(pid, &r.status, 0);
   return r;
}

TEST(compile_process, answers_with_the_generated_code_and_initial_data) {
   auto wasm = oc_test::assemble(R"((module (memory 1) (global (mut i32) (i32.const 7))
      (data (i32.const 4) "hi") (func (export "apply") (param i64 i64 i64))))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   compile_result r = compile_in_child(*wasm, ~0ull, ~0ull);
   ASSERT_TRUE(WIFEXITED(r.status));
   EXPECT_EQ(WEXITSTATUS(r.status), 0);
   ASSERT_TRUE(r.answer);
   const auto* result = std::get_if<oc::code_compilation_result_message>(&r.answer->message);
   ASSERT_NE(result, nullptr);
   ASSERT_EQ(r.answer->fds.size(), 2u);
   auto expected = oc::generate_code(*wasm, ~0ull, ~0ull);
   ASSERT_TRUE(expected);
   EXPECT_EQ(oc::vector_for_memfd(r.answer->fds[0]), expected->code);
   EXPECT_EQ(oc::vector_for_memfd(r.answer->fds[1]), expected->initdata);
   EXPECT_EQ(result->starting_memory_pages, 1);
   EXPECT_EQ(result->initdata_prologue_size, 8u);
   EXPECT_EQ(result->apply_offset, expected->apply_offset);
}

TEST(compile_process, limits_end_the_process_without_an_answer) {
   auto wasm = oc_test::assemble(R"((module (func $leaf (param i32) (result i32) local.get 0)
      (func (export "f") (param i32) (result i32) local.get 0 call $leaf)))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   for (auto [stack, code] : std::vector<std::pair<uint64_t, uint64_t>>{{0, ~0ull}, {~0ull, 1}}) {
      compile_result r = compile_in_child(*wasm, stack, code);
      EXPECT_FALSE(r.answer) << stack << " " << code;
      ASSERT_TRUE(WIFEXITED(r.status));
      EXPECT_EQ(WEXITSTATUS(r.status), 1) << stack << " " << code;
   }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true; // the sanitizer's reservations exceed any address-space limit
#else
constexpr bool sanitized_build = false;
#endif

int64_t clock_ms() { return 0; }
const oc::intrinsic clock_registration("env.clock_ms", IR::FunctionType::get(IR::ResultType::i64),
                                       reinterpret_cast<void*>(&clock_ms), 680);

TEST(compile_process, a_large_module_compiles_within_the_default_limits) {
   if (sanitized_build) GTEST_SKIP() << "no address-space limit can hold a sanitized process";
   std::ifstream        in(std::string(BRIVON_TESTDATA_DIR) + "/bench/coremark-minimal.wasm", std::ios::binary);
   std::vector<uint8_t> wasm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   if (wasm.empty()) GTEST_SKIP() << "coremark-minimal.wasm not found";
   oc_test::register_soft_float_intrinsics();
   const uint64_t default_address_space = *oc::subjective_compile_limits{}.address_space_limit;
   compile_result r = compile_in_child(wasm, ~0ull, ~0ull, default_address_space);
   ASSERT_TRUE(WIFEXITED(r.status));
   EXPECT_EQ(WEXITSTATUS(r.status), 0);
   ASSERT_TRUE(r.answer) << "no answer under an address space of " << default_address_space;
   EXPECT_TRUE(std::holds_alternative<oc::code_compilation_result_message>(r.answer->message));
}

TEST(compile_process, a_module_that_cannot_run_here_gets_no_answer) {
   auto wasm = oc_test::assemble(R"((module (import "spectest" "memory" (memory 1))))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   compile_result r = compile_in_child(*wasm, ~0ull, ~0ull);
   EXPECT_FALSE(r.answer);
   ASSERT_TRUE(WIFEXITED(r.status));
   EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

/// A compile trampoline in a child process whose standard error, the compile processes'
/// log, goes to a file.
class trampoline_child {
 public:
   explicit trampoline_child(const std::string& log_path) {
      auto [ours, theirs] = oc::make_seqpacket_pair();
      pid_ = fork();
      if (pid_ == 0) {
         ours.reset();
         const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         if (log < 0) _exit(2);
         dup2(log, 2);
         ::close(log);
         oc::run_compile_trampoline(theirs.release());
      }
      to_trampoline_ = std::move(ours);
   }
   ~trampoline_child() {
      to_trampoline_.reset();
      waitpid(pid_, nullptr, 0);
   }

   /// One compile request; returns once its compile process has ended, whether it answered.
   bool compile(const std::vector<uint8_t>& wasm, const oc::subjective_compile_limits& limits) {
      auto [result_end, compile_end] = oc::make_seqpacket_pair();
      {
         oc::compile_wasm_message msg;
         msg.log_level = jx::log_level::info;
         msg.receiver = korvo::chain::name("alice");
         msg.code.code_id = jx::sha256::hash(std::string(wasm.begin(), wasm.end()));
         msg.queued_time = jx::time_point::now();
         msg.limits = limits;
         oc::wrapped_fd fds[2] = {std::move(compile_end), oc::memfd_for_bytearray(std::span<const uint8_t>(wasm))};
         EXPECT_TRUE(oc::write_message_with_fds(to_trampoline_, msg, fds));
      }
      // The socket closes when the compile process ends.
      const bool answered = oc::read_message_with_fds(result_end).ok;
      while (answered && oc::read_message_with_fds(result_end).ok) {
      }
      return answered;
   }

 private:
   pid_t          pid_ = -1;
   oc::wrapped_fd to_trampoline_;
};

std::vector<std::string> lines_with(const std::string& path, const std::string& word) {
   std::ifstream            in(path);
   std::vector<std::string> out;
   for (std::string line; std::getline(in, line);)
      if (line.find(word) != std::string::npos) out.push_back(line);
   return out;
}

TEST(compile_process, a_refused_compile_is_logged_once_per_code_hash_with_its_reason) {
   auto unknown_import = oc_test::assemble(R"((module (import "env" "no_such_host_function" (func))
      (func (export "apply") (param i64 i64 i64))))");
   if (!unknown_import) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   auto leaf = oc_test::assemble(R"((module (func (export "apply") (param i64 i64 i64))))");
   auto calling = oc_test::assemble(R"((module (func $leaf (param i32) (result i32) local.get 0)
      (func (export "f") (param i32) (result i32) local.get 0 call $leaf)))");
   oc::subjective_compile_limits limits;
   limits.address_space_limit.reset(); // a sanitized process cannot live under one
   oc::subjective_compile_limits small_code = limits, small_frame = limits;
   small_code.code_size_limit = 1;
   small_frame.function_stack_limit = 0;
   struct refused {
      std::string                   what;
      std::vector<uint8_t>          wasm;
      oc::subjective_compile_limits limits;
      std::string                   reason;
   };
   const std::vector<refused> cases = {
       {"an import that is no host function", *unknown_import, limits,
        "module imports env.no_such_host_function, which is no host function"},
       {"code over the size limit", *leaf, small_code, "the generated code is "},
       {"a stack frame over the limit", *calling, small_frame, "a function needs a stack frame of "},
   };
   const std::string log_path = ::testing::TempDir() + "/compile_refusals_" + std::to_string(getpid()) + ".log";
   {
      trampoline_child trampoline(log_path);
      for (int round = 0; round < 2; ++round)
         for (const refused& c : cases) EXPECT_FALSE(trampoline.compile(c.wasm, c.limits)) << c.what;
      // Code that compiles logs no refusal.
      EXPECT_TRUE(trampoline.compile(*leaf, limits));
   }
   const std::vector<std::string> logged = lines_with(log_path, "not compiled");
   std::ostringstream             all;
   for (const std::string& line : logged) all << line << "\n";
   EXPECT_EQ(logged.size(), cases.size()) << all.str();
   for (const refused& c : cases) {
      const std::string hash = jx::sha256::hash(std::string(c.wasm.begin(), c.wasm.end())).str();
      EXPECT_EQ(lines_with(log_path, hash).size(), 1u) << c.what << "\n" << all.str();
      const auto line = lines_with(log_path, hash);
      if (line.empty()) continue;
      EXPECT_NE(line[0].find("receiver alice"), std::string::npos) << line[0];
      EXPECT_NE(line[0].find(c.reason), std::string::npos) << c.what << ": " << line[0];
   }
   std::remove(log_path.c_str());
}

} // namespace
