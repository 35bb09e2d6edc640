// The controller's deep-mind handler seen through each manager's hook interface.

#include "controller_impl.hpp"

#if __has_include(<korvo/chain/deep_mind.hpp>)
#include <korvo/chain/deep_mind.hpp>
#define KORVO_CONTROLLER_HAS_DEEP_MIND 1
#endif

namespace korvo::chain::detail {

#ifdef KORVO_CONTROLLER_HAS_DEEP_MIND
resource_limits::resource_limits_deep_mind* resource_limits_deep_mind_of(deep_mind_handler* dm) { return dm; }
protocol_feature_deep_mind* protocol_feature_deep_mind_of(deep_mind_handler* dm) { return dm; }
authorization_deep_mind* authorization_deep_mind_of(deep_mind_handler* dm) { return dm; }
#else
// Without the deep-mind log in the build no handler object can exist, so the pointer is null.
resource_limits::resource_limits_deep_mind* resource_limits_deep_mind_of(deep_mind_handler*) { return nullptr; }
protocol_feature_deep_mind* protocol_feature_deep_mind_of(deep_mind_handler*) { return nullptr; }
authorization_deep_mind* authorization_deep_mind_of(deep_mind_handler*) { return nullptr; }
#endif

}  // namespace korvo::chain::detail
