/*
 * Three row types each pair with a Boost multi-index container that keeps the rows in two unique
 * orders, one by id and one by name. Rows of different types for the same account share no pointer
 * or id and are matched by equal names. The macros at the end tie each row type to its container
 * and list the fields that are serialized. Apart from the privileged flag helpers, the rows are
 * plain data, so callers keep the values consistent.
 */
#pragma once
// The account rows of the state database: one account row and one metadata row per
// account, and the RAM correction rows kept while deferred-transaction replacement still
// bills the replaced transaction. Each table is indexed by id and by account name (the
// name's unsigned 64-bit value).
//
// Packed and dynamic forms (snapshots) are the fields after `id`, in declaration order.

#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/object_types.hpp>
#include <korvo/chain/shared_blob.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/time.hpp>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>

namespace korvo::chain {

/// Index tag: rows ordered by account name.
struct by_name;

// Both keys are unique, so the container refuses a second row whose name is already present, even
// under a new id.
class account_object : public tovarix::object<account_object_type, account_object> {
 public:
   // Key of the by_id order. It is left out of the reflected fields, so a packed row does not
   // carry it.
   id_type id;
   chain::name name;
   block_timestamp_type creation_date;
   shared_blob abi;
};

using account_index = boost::multi_index_container<
    account_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<tovarix::by_id>,
                                           boost::multi_index::member<account_object, account_object::id_type,
                                                                      &account_object::id>>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<by_name>,
                                           boost::multi_index::member<account_object, chain::name, &account_object::name>>>>;

// The id here need not equal the id of the account row with the same name; look the row up by name
// to go from one to the other.
class account_metadata_object : public tovarix::object<account_metadata_object_type, account_metadata_object> {
 public:
   // Enumerators are bit masks, not bit positions, so a further flag needs an unused power of two
   // such as 2 or 4.
   enum class flags_fields : uint32_t { privileged = 1 };

   id_type id;
   chain::name name;
   uint64_t recv_sequence = 0;
   uint64_t auth_sequence = 0;
   // This counter and abi_sequence are uint64_t here but jx::unsigned_int in action_receipt, so
   // copying one into a receipt converts its type.
   uint64_t code_sequence = 0;
   uint64_t abi_sequence = 0;
   jx::sha256 code_hash;
   jx::time_point last_code_update;
   uint32_t flags = 0;
   uint8_t vm_type = 0;
   uint8_t vm_version = 0;

   // Tests the one bit, so flags of 6 gives false and 7 gives true.
   bool is_privileged() const { return (flags & static_cast<uint32_t>(flags_fields::privileged)) != 0; }
   /// Sets or clears the privileged bit; the other bits stay as they are.
   void set_privileged(bool privileged) {
      const auto bit = static_cast<uint32_t>(flags_fields::privileged);
      // With flags at 5, clearing gives 4 and setting gives 5 again, so repeating a call changes
      // nothing.
      flags = privileged ? (flags | bit) : (flags & ~bit);
   }
};

using account_metadata_index = boost::multi_index_container<
    account_metadata_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<tovarix::by_id>,
                                           boost::multi_index::member<account_metadata_object, account_metadata_object::id_type,
                                                                      &account_metadata_object::id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_name>,
            boost::multi_index::member<account_metadata_object, chain::name, &account_metadata_object::name>>>>;

class account_ram_correction_object
    : public tovarix::object<account_ram_correction_object_type, account_ram_correction_object> {
 public:
   id_type id;
   chain::name name;
   // Unsigned, so a correction can only be zero or a positive amount.
   uint64_t ram_correction = 0;
};

using account_ram_correction_index = boost::multi_index_container<
    account_ram_correction_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<tovarix::by_id>,
            boost::multi_index::member<account_ram_correction_object, account_ram_correction_object::id_type,
                                       &account_ram_correction_object::id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_name>,
            boost::multi_index::member<account_ram_correction_object, chain::name, &account_ram_correction_object::name>>>>;

}  // namespace korvo::chain

// A field added to a row stays out of its packed and dynamic forms until it is also named in the
// reflection lists below, whose order fixes the layout.
TOVARIX_SET_INDEX_TYPE(korvo::chain::account_object, korvo::chain::account_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::account_metadata_object, korvo::chain::account_metadata_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::account_ram_correction_object, korvo::chain::account_ram_correction_index)

JX_REFLECT(korvo::chain::account_object, (name)(creation_date)(abi))
JX_REFLECT(korvo::chain::account_metadata_object, (name)(recv_sequence)(auth_sequence)(code_sequence)(abi_sequence)(
                                                       code_hash)(last_code_update)(flags)(vm_type)(vm_version))
JX_REFLECT(korvo::chain::account_ram_correction_object, (name)(ram_correction))
