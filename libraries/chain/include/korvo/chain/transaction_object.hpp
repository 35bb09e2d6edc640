#pragma once
// Transaction records of the state database:
// - transaction_object: one row per recently accepted input transaction, kept until it
//   expires so that a second copy of the same transaction is refused;
// - generated_transaction_object: one row per deferred transaction, holding the whole
//   transaction in packed form with its sender, payer and times.
// Snapshots carry both as their fields after `id` (36 bytes, and 88 bytes plus the blob).

#include <korvo/chain/name.hpp>
#include <korvo/chain/object_types.hpp>
#include <korvo/chain/shared_blob.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/time.hpp>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>

namespace korvo::chain {

struct transaction;

/// Index tags of the transaction records.
struct by_trx_id;
struct by_expiration;
struct by_delay;
struct by_sender_id;

/// The sender's own 128-bit identifier of a deferred transaction.
using sender_id_type = unsigned __int128;

class transaction_object : public tovarix::object<transaction_object_type, transaction_object> {
 public:
   id_type id;
   jx::time_point_sec expiration;
   jx::sha256 trx_id;
};

using transaction_multi_index = boost::multi_index_container<
    transaction_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<tovarix::by_id>,
            boost::multi_index::member<transaction_object, transaction_object::id_type, &transaction_object::id>>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<by_trx_id>,
                                           boost::multi_index::member<transaction_object, jx::sha256, &transaction_object::trx_id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_expiration>,
            boost::multi_index::composite_key<
                transaction_object,
                boost::multi_index::member<transaction_object, jx::time_point_sec, &transaction_object::expiration>,
                boost::multi_index::member<transaction_object, transaction_object::id_type, &transaction_object::id>>>>>;

class generated_transaction_object : public tovarix::object<generated_transaction_object_type, generated_transaction_object> {
 public:
   id_type id;
   jx::sha256 trx_id;
   chain::name sender;  ///< the empty name for a delayed input transaction
   sender_id_type sender_id = 0;
   chain::name payer;
   jx::time_point delay_until;
   jx::time_point expiration;
   jx::time_point published;
   shared_blob packed_trx;

   /// Stores the packed form of `trx` in `packed_trx` (reusing its buffer when unshared and
   /// of the same size) and returns its size. Limit failures come before any change.
   uint32_t set(const transaction& trx);
};

/// RAM billed to a deferred row's payer on top of its packed transaction.
inline constexpr uint32_t billable_generated_transaction_overhead = 272;

using generated_transaction_multi_index = boost::multi_index_container<
    generated_transaction_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<tovarix::by_id>,
                                           boost::multi_index::member<generated_transaction_object,
                                                                      generated_transaction_object::id_type,
                                                                      &generated_transaction_object::id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_trx_id>,
            boost::multi_index::member<generated_transaction_object, jx::sha256, &generated_transaction_object::trx_id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_expiration>,
            boost::multi_index::composite_key<
                generated_transaction_object,
                boost::multi_index::member<generated_transaction_object, jx::time_point, &generated_transaction_object::expiration>,
                boost::multi_index::member<generated_transaction_object, generated_transaction_object::id_type,
                                           &generated_transaction_object::id>>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_delay>,
            boost::multi_index::composite_key<
                generated_transaction_object,
                boost::multi_index::member<generated_transaction_object, jx::time_point,
                                           &generated_transaction_object::delay_until>,
                boost::multi_index::member<generated_transaction_object, generated_transaction_object::id_type,
                                           &generated_transaction_object::id>>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_sender_id>,
            boost::multi_index::composite_key<
                generated_transaction_object,
                boost::multi_index::member<generated_transaction_object, chain::name, &generated_transaction_object::sender>,
                boost::multi_index::member<generated_transaction_object, sender_id_type,
                                           &generated_transaction_object::sender_id>>>>>;

}  // namespace korvo::chain

TOVARIX_SET_INDEX_TYPE(korvo::chain::transaction_object, korvo::chain::transaction_multi_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::generated_transaction_object, korvo::chain::generated_transaction_multi_index)

JX_REFLECT(korvo::chain::transaction_object, (expiration)(trx_id))
JX_REFLECT(korvo::chain::generated_transaction_object,
           (trx_id)(sender)(sender_id)(payer)(delay_until)(expiration)(published)(packed_trx))
