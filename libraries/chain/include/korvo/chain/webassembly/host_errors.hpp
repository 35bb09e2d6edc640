#pragma once
// Failures of host calls carry a log context with a fixed source text, so the message is the
// same on every node whatever path the program was built from.

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <cstdint>

namespace korvo::chain::webassembly {

inline constexpr const char* preconditions_source = "libraries/chain/include/korvo/chain/webassembly/preconditions";
inline constexpr const char* conversion_source = "libraries/chain/include/korvo/chain/webassembly/common";
inline constexpr const char* crypto_source = "libraries/chain/webassembly/crypto";

/// Throws E with one error-level message made at (source, line, method).
template <typename E>
[[noreturn]] void throw_host_error(const char* source, uint64_t line, const char* method, const char* format,
                                   jx::mutable_variant_object args = {}) {
   throw E(jx::log_message(jx::log_context(jx::log_level::error, source, line, method), format,
                           jx::variant_object(std::move(args))));
}

} // namespace korvo::chain::webassembly
