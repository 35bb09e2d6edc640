// The undoable index of transaction records and contract table rows against the undo model.

#include "state/state_row_traits.hpp"

namespace state_row_traits {

using rows = ::testing::Types<transaction_traits, generated_transaction_traits, table_id_traits, key_value_traits>;
INSTANTIATE_TYPED_TEST_SUITE_P(Rows, StateRowUndo, rows, traits_names);
INSTANTIATE_TYPED_TEST_SUITE_P(Rows, StateRowKeyClash, rows, traits_names);

}  // namespace state_row_traits
