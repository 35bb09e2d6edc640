#pragma once
// The accounts of the tests that a team's folders let in, or keep out: two members of the team's
// group (A, whose node and logs they are, and B), a stranger, and root.

#include "run_as_user.hpp"

#include <string>

namespace team_accounts {

using runner = run_as_user::account;

/// The team's group, no member's own.
constexpr gid_t team_gid = 65530;
const runner A{65533, 65533, team_gid};
const runner B{65532, 65532, team_gid};
/// In no group of the team's and named by no ACL entry.
const runner S{65531, 65531};
const runner root{0, 0};

inline std::string who_name(const runner& r) { return r.uid == 0 ? "root" : std::to_string(r.uid); }

}  // namespace team_accounts
