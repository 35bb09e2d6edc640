/*
 * Copies and rethrows a chain_exception with its type kept; a derived class needs its own
 * overrides for that.
 */
#include <korvo/chain/exceptions.hpp>

namespace korvo::chain {

chain_exception::~chain_exception() = default;

std::shared_ptr<jx::exception> chain_exception::dynamic_copy_exception() const {
   return std::make_shared<chain_exception>(*this);
}

void chain_exception::dynamic_rethrow_exception() const { throw *this; }

}  // namespace korvo::chain
