// The two retired privileged members: they answer without looking at the chain.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>
#include <korvo/chain/webassembly/interface.hpp>

namespace korvo::chain::webassembly {

/// Old contracts ask this; no feature is reported active through it.
int32_t interface::is_feature_active(int64_t) const { return false; }

/// Features are activated by pre-activation; this entry always refuses.
void interface::activate_feature(int64_t) const {
   throw_host_error<unsupported_feature>("libraries/chain/webassembly/privileged", __LINE__, "activate_feature",
                                         "Unsupported Hardfork Detected");
}

} // namespace korvo::chain::webassembly
