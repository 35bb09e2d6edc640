// The controller's deep-mind handler seen through each manager's hook interface.

#include "controller_impl.hpp"

#include <korvo/chain/deep_mind.hpp>

namespace korvo::chain::detail {

resource_limits::resource_limits_deep_mind* resource_limits_deep_mind_of(deep_mind_handler* dm) { return dm; }
protocol_feature_deep_mind* protocol_feature_deep_mind_of(deep_mind_handler* dm) { return dm; }
authorization_deep_mind* authorization_deep_mind_of(deep_mind_handler* dm) { return dm; }

}  // namespace korvo::chain::detail
