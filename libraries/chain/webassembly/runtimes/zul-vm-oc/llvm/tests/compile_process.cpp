// One compile as a compile process runs it: the code generation installed in this program
// answers on the result socket, or ends the process when a limit refuses the code.

#include "oc_harness.hpp"
#include "tier_environment.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

namespace {

namespace oc = korvo::chain::zulvmoc;

struct compile_result {
   int                                    status = -1;
   std::optional<oc::received_message>    answer;

   /// Whether compiled code came: a refusal sends its reason instead.
   bool has_code() const {
      return answer && std::holds_alternative<oc::code_compilation_result_message>(answer->message);
   }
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
      EXPECT_FALSE(r.has_code()) << stack << " " << code;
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
   EXPECT_FALSE(r.has_code());
   ASSERT_TRUE(WIFEXITED(r.status));
   EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST(compile_process, a_refused_compile_says_why_on_its_result_socket) {
   auto unknown_import = oc_test::assemble(R"((module (import "env" "no_such_host_function" (func))
      (func (export "apply") (param i64 i64 i64))))");
   if (!unknown_import) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   auto leaf = oc_test::assemble(R"((module (func (export "apply") (param i64 i64 i64))))");
   auto calling = oc_test::assemble(R"((module (func $leaf (param i32) (result i32) local.get 0)
      (func (export "f") (param i32) (result i32) local.get 0 call $leaf)))");
   auto outside_table = oc_test::assemble(R"((module (table 1 funcref) (func) (elem (i32.const 5) 0)))");
   struct refused {
      std::string          what;
      std::vector<uint8_t> wasm;
      uint64_t             max_stack_frame;
      uint64_t             max_code_size;
      int                  status;
      std::string          reason; ///< how the reason begins
   };
   const std::vector<refused> cases = {
       {"an import that is no host function", *unknown_import, ~0ull, ~0ull, 0,
        "module imports env.no_such_host_function, which is no host function"},
       {"code over the size limit", *leaf, ~0ull, 1, 1, "the generated code is "},
       {"a stack frame over the limit", *calling, 0, ~0ull, 1, "a function needs a stack frame of "},
       {"bytes that do not decode", {0x00, 0x61, 0x73, 0x6d, 0x02}, ~0ull, ~0ull, 0, "the module does not decode"},
       {"an element segment outside the table", *outside_table, ~0ull, ~0ull, 0,
        "an element segment lies outside the table"},
   };
   for (const refused& c : cases) {
      compile_result r = compile_in_child(c.wasm, c.max_stack_frame, c.max_code_size);
      ASSERT_TRUE(WIFEXITED(r.status)) << c.what;
      EXPECT_EQ(WEXITSTATUS(r.status), c.status) << c.what;
      ASSERT_TRUE(r.answer) << c.what << ": no reason given";
      // The protocol's record with a failure's text, and nothing beside it.
      const auto* refusal = std::get_if<oc::initalize_response_message>(&r.answer->message);
      ASSERT_NE(refusal, nullptr) << c.what;
      EXPECT_TRUE(r.answer->fds.empty()) << c.what;
      ASSERT_TRUE(refusal->error_message) << c.what;
      EXPECT_EQ(refusal->error_message->rfind(c.reason, 0), 0u) << c.what << ": " << *refusal->error_message;
   }
}

} // namespace
