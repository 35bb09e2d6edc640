#pragma once
// The messages between the node, the compile monitor, the compile trampoline and the
// compile processes. One message is one datagram: the index of the alternative as LEB128,
// then the record's fields in the packed form. Bulk data never travels in a message but
// in memory files passed beside it (see ipc_helpers.hpp).

#include <korvo/chain/name.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_descriptor.hpp>

#include <jx/log/log_message.hpp>
#include <jx/time.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvo::chain::zulvmoc {

/// The key of one compile request.
struct code_tuple {
   jx::sha256 code_id;
   uint8_t    vm_version = 0;
   friend bool operator==(const code_tuple&, const code_tuple&) = default;
};

/// Resource limits of one compile process; an absent limit sets none.
struct subjective_compile_limits {
   std::optional<uint64_t> cpu_seconds_limit = 20;
   std::optional<uint64_t> address_space_limit = 536870912;
   std::optional<uint64_t> function_stack_limit = 16384;
   std::optional<uint64_t> code_size_limit = 16777216;
   friend bool operator==(const subjective_compile_limits&, const subjective_compile_limits&) = default;
};

struct initialize_message {
   friend bool operator==(const initialize_message&, const initialize_message&) = default;
};

/// The monitor's answer to a session's opening; also what a compile process sends on its
/// result socket, with the reason, when it refuses the code (the monitor logs the reason and
/// answers the node with a failure).
struct initalize_response_message {
   std::optional<std::string> error_message;
   friend bool operator==(const initalize_response_message&, const initalize_response_message&) = default;
};

struct compile_wasm_message {
   jx::log_level                            log_level;
   korvo::chain::name                       receiver;
   code_tuple                               code;
   jx::time_point                           queued_time;
   std::optional<subjective_compile_limits> limits;
   friend bool operator==(const compile_wasm_message&, const compile_wasm_message&) = default;
};

struct evict_wasms_message {
   std::vector<code_descriptor> codes;
   friend bool operator==(const evict_wasms_message&, const evict_wasms_message&) = default;
};

struct code_compilation_result_message {
   start_offset   start;
   uint32_t       apply_offset = 0;
   int32_t        starting_memory_pages = 0;
   uint32_t       initdata_prologue_size = 0;
   jx::time_point queued_time;
   friend bool operator==(const code_compilation_result_message&, const code_compilation_result_message&) = default;
};

struct compilation_result_unknownfailure {
   friend bool operator==(const compilation_result_unknownfailure&, const compilation_result_unknownfailure&) = default;
};
struct compilation_result_toofull {
   friend bool operator==(const compilation_result_toofull&, const compilation_result_toofull&) = default;
};

using wasm_compilation_result =
    std::variant<code_descriptor, compilation_result_unknownfailure, compilation_result_toofull>;

struct wasm_compilation_result_message {
   code_tuple              code;
   wasm_compilation_result result;
   uint64_t                cache_free_bytes = 0;
   jx::time_point          queued_time;
   friend bool operator==(const wasm_compilation_result_message&, const wasm_compilation_result_message&) = default;
};

using zulvmoc_message = std::variant<initialize_message, initalize_response_message, compile_wasm_message,
                                     evict_wasms_message, code_compilation_result_message,
                                     wasm_compilation_result_message>;

}  // namespace korvo::chain::zulvmoc

namespace jx {

/// The limits register no name of their own; failures name them the way the codec names
/// an unregistered type.
template <>
struct get_typename<korvo::chain::zulvmoc::subjective_compile_limits> {
   static constexpr const char* name() { return "St7variantIJN5korvo5chain7zulvmoc25subjective_compile_limitsEEE"; }
};

namespace raw {

/// A level packs as its number widened to a signed 64-bit integer; its low 32 bits come
/// back without a range check.
template <>
struct codec<jx::log_level> {
   template <typename Stream>
   static void pack(Stream& s, const jx::log_level& v) {
      raw::pack(s, static_cast<int64_t>(v.value));
   }
   template <typename Stream>
   static void unpack(Stream& s, jx::log_level& v) {
      try {
         try {
            try {
               int64_t n = 0;
               raw::unpack(s, n);
               v.value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
            } catch (...) {
               detail::rethrow_unpack_error("jx::log_level::values", __LINE__);
            }
         } catch (...) {
            detail::rethrow_unpack_field("value", __LINE__);
         }
      } catch (...) {
         detail::rethrow_unpack_error("jx::log_level", __LINE__);
      }
   }
};

/// Four optional limits, each a flag byte and the value when present; an unpack starts
/// from the defaults and overwrites every one of them.
template <>
struct codec<korvo::chain::zulvmoc::subjective_compile_limits> {
   using limits = korvo::chain::zulvmoc::subjective_compile_limits;

   template <typename Stream>
   static void pack(Stream& s, const limits& v) {
      for (const auto* l : {&v.cpu_seconds_limit, &v.address_space_limit, &v.function_stack_limit, &v.code_size_limit})
         raw::pack(s, *l);
   }
   template <typename Stream>
   static void unpack(Stream& s, limits& v) {
      try {
         v = limits{};
         for (auto* l : {&v.cpu_seconds_limit, &v.address_space_limit, &v.function_stack_limit, &v.code_size_limit}) {
            uint8_t b = 0;
            raw::unpack(s, b);
            if ((b & ~1) != 0) detail::throw_assert("(b & ~1) == 0", "unpack", __LINE__);
            if (b) {
               uint64_t value = 0;
               raw::unpack(s, value);
               *l = value;
            } else {
               l->reset();
            }
         }
      } catch (...) {
         detail::rethrow_unpack_error(get_typename<limits>::name(), __LINE__);
      }
   }
};

}  // namespace raw
}  // namespace jx

JX_REFLECT(korvo::chain::zulvmoc::code_tuple, (code_id)(vm_version))
JX_REFLECT_EMPTY(korvo::chain::zulvmoc::initialize_message)
JX_REFLECT(korvo::chain::zulvmoc::initalize_response_message, (error_message))
JX_REFLECT(korvo::chain::zulvmoc::compile_wasm_message, (log_level)(receiver)(code)(queued_time)(limits))
JX_REFLECT(korvo::chain::zulvmoc::evict_wasms_message, (codes))
JX_REFLECT(korvo::chain::zulvmoc::code_compilation_result_message,
           (start)(apply_offset)(starting_memory_pages)(initdata_prologue_size)(queued_time))
JX_REFLECT_EMPTY(korvo::chain::zulvmoc::compilation_result_unknownfailure)
JX_REFLECT_EMPTY(korvo::chain::zulvmoc::compilation_result_toofull)
JX_REFLECT(korvo::chain::zulvmoc::wasm_compilation_result_message, (code)(result)(cache_free_bytes)(queued_time))
