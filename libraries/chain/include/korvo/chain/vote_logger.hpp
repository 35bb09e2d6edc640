#pragma once
// The logger named "vote", shared by every unit that handles finalizer votes.

#include <jx/log/logger.hpp>

namespace korvo::chain {

extern jx::logger vote_logger;

}  // namespace korvo::chain
