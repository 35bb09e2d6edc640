#pragma once
// The first row of every chain snapshot: the version that decides how the rest is read.

#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>

namespace korvo::chain {

struct chain_snapshot_header {
   static constexpr uint32_t minimum_compatible_version = 2;
   static constexpr uint32_t current_version = 8;

   uint32_t version = current_version;

   /// Refuses versions outside [minimum_compatible_version, current_version] with
   /// snapshot_validation_exception.
   void validate() const;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::chain_snapshot_header, (version))
