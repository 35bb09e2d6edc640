// The active producers' names as any contract reads them.
#include <korvo/chain/webassembly/apply_context_host.hpp>

#include <korvo/chain/apply_context.hpp>

#include <korvo/chain/webassembly/producer_proposals.hpp>

namespace korvo::chain::webassembly {

int32_t apply_context_host::get_active_producers(std::span<name> producers) {
   // The contract's length counts bytes although the buffer holds that many names.
   return copy_active_producers(context.get_active_producers(), reinterpret_cast<char*>(producers.data()),
                                             producers.size());
}

}  // namespace korvo::chain::webassembly
