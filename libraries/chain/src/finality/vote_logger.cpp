#include <korvo/chain/vote_logger.hpp>

namespace korvo::chain {

// Made during static initialisation, before any vote is handled; the units that log to it
// run only after main has started.
jx::logger vote_logger("vote", nullptr);

}  // namespace korvo::chain
