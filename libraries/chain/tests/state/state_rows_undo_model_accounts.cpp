// The undoable index of the account and code rows against the undo model.

#include "state/state_row_traits.hpp"

namespace state_row_traits {

using rows = ::testing::Types<account_traits, account_metadata_traits, ram_correction_traits, code_traits>;
INSTANTIATE_TYPED_TEST_SUITE_P(Rows, StateRowUndo, rows, traits_names);
INSTANTIATE_TYPED_TEST_SUITE_P(Rows, StateRowKeyClash, rows, traits_names);

}  // namespace state_row_traits
