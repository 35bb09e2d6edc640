#pragma once
// Where the code caches find a contract's WebAssembly: the deployed-code rows of the state
// database, looked up by (code hash, VM type, VM version). A seam, so that the caches do
// not depend on the state database's row types.

#include <jx/crypto/sha256.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvo::chain::zulvmoc {

class wasm_code_source {
 public:
   virtual ~wasm_code_source() = default;
   /// The code of the row with exactly this key, or nothing. The bytes stay valid while the
   /// state is not changed, which the caller guarantees for the duration of a lookup.
   virtual std::optional<std::string_view> find_code(const jx::sha256& code_hash, uint8_t vm_type,
                                                     uint8_t vm_version) const = 0;
};

}  // namespace korvo::chain::zulvmoc
