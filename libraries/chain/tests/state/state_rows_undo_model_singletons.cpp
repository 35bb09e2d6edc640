// The undoable index of the chain-wide single rows and the block summary ring against the undo model.

#include "state/state_row_traits.hpp"

namespace state_row_traits {

using rows = ::testing::Types<global_property_traits, dynamic_global_property_traits, database_header_traits, block_summary_traits,
                               protocol_state_traits>;
INSTANTIATE_TYPED_TEST_SUITE_P(Rows, StateRowUndo, rows, traits_names);
// These tables hold only their id index: no key can clash.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StateRowKeyClash);

}  // namespace state_row_traits
