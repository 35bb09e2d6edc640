#pragma once
// Clean-up of the input-transaction duplicate list: rows whose expiration lies before the
// reference time are removed, earliest first, until the list holds no expired row or the
// caller's deadline has passed on the caller's clock (tested after each removal, so every call
// removes at least one expired row when there is one). The removals are ordinary undoable
// changes.

#include <tovarix/tovarix.hpp>

#include <jx/time.hpp>

#include <cstdint>
#include <functional>

namespace korvo::chain {

struct expired_transactions_removed {
   uint64_t total = 0;    ///< rows in the list when the call began
   uint32_t removed = 0;  ///< rows removed
};

/// A read-only database refuses with std::logic_error before anything is removed.
expired_transactions_removed remove_expired_input_transactions(
    tovarix::database& db, const jx::time_point& now, const jx::time_point& deadline,
    const std::function<jx::time_point()>& clock = &jx::time_point::now);

}  // namespace korvo::chain
