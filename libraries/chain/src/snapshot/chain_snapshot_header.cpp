/*
 * Accepts a chain snapshot only when its version lies between minimum_compatible_version and
 * current_version, both ends included, and throws snapshot_validation_exception for a version
 * outside that range.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/chain_snapshot_header.hpp>

namespace korvo::chain {

void chain_snapshot_header::validate() const {
   if (version < minimum_compatible_version || version > current_version)
      JX_THROW_EXCEPTION(snapshot_validation_exception,
                         "Unsupported version of chain snapshot: ${version}. Supported version must be between "
                         "${min} and ${max} inclusive.",
                         ("version", version)("min", minimum_compatible_version)("max", current_version));
}

}  // namespace korvo::chain
