#pragma once
// What `korvo_exit` throws to end a contract run early and successfully. It is not an error:
// the action execution catches it around the run and carries on as if the contract returned.

#include <cstdint>

namespace korvo::chain {

struct wasm_exit {
   int32_t code = 0; ///< always 0: the contract's exit code is not kept
};

} // namespace korvo::chain
