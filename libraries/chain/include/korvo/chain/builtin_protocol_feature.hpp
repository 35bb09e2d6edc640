#pragma once
// Builtin protocol features: their fixed numbers, the static table that gives each one its
// codename, description digest, builtin dependencies and default restrictions, and the
// description records that feature files hold.
//
// The feature digest identifies a feature everywhere (recognized sets, activations, block
// headers, the protocol state). It is SHA-256 over:
//    feature kind   u32 little-endian (0 = builtin)
//    description    32 bytes
//    dependencies   LEB128 count, then each 32-byte digest in ascending byte order
//    codename       u32 little-endian
// The type text, the codename text and the subjective restrictions are not hashed.

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/container/flat.hpp>
#include <jx/time.hpp>

#include <boost/container/flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace korvo::chain {

/// The number of a builtin protocol feature. Numbers enter the feature digest and never
/// change; 14 and 15 are unassigned.
enum class builtin_protocol_feature_t : uint32_t {
   preactivate_feature = 0,
   only_link_to_existing_permission = 1,
   replace_deferred = 2,
   no_duplicate_deferred_id = 3,
   fix_linkauth_restriction = 4,
   disallow_empty_producer_schedule = 5,
   restrict_action_to_self = 6,
   only_bill_first_authorizer = 7,
   forward_setcode = 8,
   get_sender = 9,
   ram_restrictions = 10,
   webauthn_key = 11,
   wtmsig_block_signatures = 12,
   action_return_value = 13,
   blockchain_parameters = 16,
   get_code_hash = 17,
   configurable_wasm_limits2 = 18,
   crypto_primitives = 19,
   get_block_num = 20,
   bls_primitives2 = 21,
   disable_deferred_trxs_stage_1 = 22,
   disable_deferred_trxs_stage_2 = 23,
   tolvane = 24,
};

/// "Is this builtin feature active at the current block?" The controller answers it;
/// code that only needs the answer depends on this interface, not on the controller.
class builtin_feature_query {
 public:
   virtual ~builtin_feature_query() = default;
   virtual bool is_builtin_activated(builtin_protocol_feature_t feature) const = 0;
};

/// Hash of an enumerator: its number.
struct enum_hash {
   template <typename E>
   std::size_t operator()(E e) const noexcept {
      return static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(e));
   }
};

enum class protocol_feature_t : uint32_t {
   builtin = 0,
};

/// This node's own policy on activating a feature; not part of the feature digest.
struct protocol_feature_subjective_restrictions {
   jx::time_point earliest_allowed_activation_time;
   bool preactivation_required = false;
   bool enabled = false;
};

/// One row of the builtin table.
struct builtin_protocol_feature_spec {
   const char* codename = nullptr;
   jx::sha256 description_digest;
   boost::container::flat_set<builtin_protocol_feature_t> builtin_dependencies;
   protocol_feature_subjective_restrictions subjective_restrictions{jx::time_point{}, true, true};
};

using builtin_protocol_feature_table =
    std::unordered_map<builtin_protocol_feature_t, builtin_protocol_feature_spec, enum_hash>;

/// The 23 builtin features, filled during static initialisation and read-only afterwards.
extern const builtin_protocol_feature_table builtin_protocol_feature_codenames;

/// The table's codename text; protocol_feature_validation_exception for a number that has
/// no row.
const char* builtin_protocol_feature_codename(builtin_protocol_feature_t codename);

using digest_set = boost::container::flat_set<jx::sha256>;

/// A feature description as feature files hold it.
class protocol_feature_base {
 public:
   protocol_feature_base() = default;
   /// Refuses any kind but builtin.
   protocol_feature_base(protocol_feature_t kind, const jx::sha256& description_digest, digest_set&& dependencies,
                         const protocol_feature_subjective_restrictions& restrictions);

   /// After reading: the type text must be exactly "builtin".
   void reflector_init();

   std::string protocol_feature_type;
   jx::sha256 description_digest;
   digest_set dependencies;
   protocol_feature_subjective_restrictions subjective_restrictions;
   protocol_feature_t feature_kind = protocol_feature_t::builtin;
};

class builtin_protocol_feature : public protocol_feature_base {
 public:
   static constexpr const char* feature_type_string = "builtin";

   builtin_protocol_feature() = default;
   /// Refuses a number without a table row; the codename text comes from the table.
   builtin_protocol_feature(builtin_protocol_feature_t codename, const jx::sha256& description_digest,
                            digest_set&& dependencies, const protocol_feature_subjective_restrictions& restrictions);

   /// After reading: checks the type text first, then finds the codename text in the table.
   void reflector_init();

   /// The feature digest (see the top of this file); not cached.
   jx::sha256 digest() const;

   std::string builtin_feature_codename;
   builtin_protocol_feature_t codename = builtin_protocol_feature_t::preactivate_feature;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::protocol_feature_subjective_restrictions,
           (earliest_allowed_activation_time)(preactivation_required)(enabled))
JX_REFLECT(korvo::chain::protocol_feature_base,
           (protocol_feature_type)(dependencies)(description_digest)(subjective_restrictions))
JX_REFLECT_DERIVED(korvo::chain::builtin_protocol_feature, (korvo::chain::protocol_feature_base),
                   (builtin_feature_codename))
