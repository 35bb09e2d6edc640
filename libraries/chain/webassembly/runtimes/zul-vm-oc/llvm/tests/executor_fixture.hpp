#pragma once
// Runs modules through the executor as a node would: the module is compiled with the real
// code generation, placed in a file laid out like the code cache file (code, then initial
// data) and run for an action of a fake execution context over a fake host context.

#include "support/host_context_fake.hpp"
#include "oc_harness.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/code_generation.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/executor.hpp>

#include <functional>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace oc_exec {

namespace oc = korvo::chain::zulvmoc;

struct deadline_passed : std::runtime_error {
   deadline_passed() : std::runtime_error("transaction deadline passed") {}
};

/// The action: receiver 101, account 202, name given by the test; checktime throws once the
/// deadline is marked passed (unless told to keep returning).
class fake_run : public oc::execution_context {
 public:
   host_test::fake_host_context host_ctx;
   uint64_t                      receiver_ = 101, account_ = 202, name_ = 303;
   std::optional<oc::run_limits> limits;
   void (*callback)(void*) = nullptr;
   void*                         callback_data = nullptr;
   int                           checktimes = 0;
   bool                          deadline_is_past = false;
   bool                          checktime_throws = true;
   std::function<void()>         on_checktime;

   uint64_t receiver() const override { return receiver_; }
   uint64_t action_account() const override { return account_; }
   uint64_t action_name() const override { return name_; }
   korvo::chain::webassembly::host_context& host() override { return host_ctx; }
   std::optional<oc::run_limits> configured_limits() const override { return limits; }
   void set_expiration_callback(void (*cb)(void*), void* data) override {
      callback = cb;
      callback_data = data;
   }
   void checktime() override {
      ++checktimes;
      if (on_checktime) on_checktime();
      if (deadline_is_past && checktime_throws) throw deadline_passed();
   }
   /// What the timer does when the deadline passes.
   void expire() {
      deadline_is_past = true;
      if (callback != nullptr) callback(callback_data);
   }
};

/// A compiled module in a file laid out like the code cache: 64 bytes of header, the code,
/// then the initial data.
class placed_module {
 public:
   explicit placed_module(const std::vector<uint8_t>& wasm) {
      auto compiled = oc::generate_code(wasm, oc::max_function_stack_frame, ~uint64_t(0));
      if (!compiled) throw std::runtime_error("module does not compile");
      module = std::move(*compiled);
      fd = memfd_create("placed_module", MFD_CLOEXEC);
      if (fd < 0) throw std::runtime_error("memfd_create");
      std::vector<uint8_t> file(64, 0);
      cd.code_begin = file.size();
      file.insert(file.end(), module.code.begin(), module.code.end());
      while (file.size() % 16 != 0) file.push_back(0);
      cd.initdata_begin = file.size();
      file.insert(file.end(), module.initdata.begin(), module.initdata.end());
      file.push_back(0); // code never ends the file exactly, as in the cache's arena
      if (::write(fd, file.data(), file.size()) != ssize_t(file.size())) throw std::runtime_error("write");
      cd.start = module.start;
      cd.apply_offset = module.apply_offset;
      cd.starting_memory_pages = module.starting_memory_pages;
      cd.initdata_size = uint32_t(module.initdata.size());
      cd.initdata_prologue_size = module.initdata_prologue_size;
      cd.codegen_version = oc::current_codegen_version;
   }
   ~placed_module() { ::close(fd); }
   placed_module(const placed_module&) = delete;
   placed_module& operator=(const placed_module&) = delete;

   int                  fd = -1;
   oc::code_descriptor  cd;
   oc::compiled_module  module;
};

/// The text of a module, assembled; nothing when wabt is missing.
inline std::optional<std::vector<uint8_t>> wat(const std::string& text) { return oc_test::assemble(text); }

/// The failure of one run as "type: message", or "" when it returned.
inline std::string run_failure(const std::function<void()>& run) {
   try {
      run();
      return "";
   } catch (const korvo::chain::unaccessible_api& e) {
      return "unaccessible_api: " + e.top_message();
   } catch (const korvo::chain::overlapping_memory_error& e) {
      return "overlapping_memory_error: " + e.top_message();
   } catch (const korvo::chain::wasm_execution_error& e) {
      return "wasm_execution_error: " + e.top_message();
   } catch (const korvo::chain::wasm_exception& e) {
      return "wasm_exception: " + e.top_message();
   } catch (const jx::exception& e) {
      return std::string(e.name()) + ": " + e.top_message();
   } catch (const std::exception& e) {
      return std::string("std: ") + e.what();
   }
}

} // namespace oc_exec
