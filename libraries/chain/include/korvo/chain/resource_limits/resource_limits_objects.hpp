/*
 * Defines the persistent rows that resource accounting works on and the indices that find them;
 * apart from storage, the code here only recomputes the two virtual block limits. Limits and usage
 * rows are looked up by owner, state and configuration rows by id alone. Data flows from
 * configuration to state: an update takes the elastic parameters from the configuration row and
 * the block average from the state row itself, so that average has to be current before the update
 * runs. The reflection lists at the end decide what is packed, so a field missing there comes back
 * with its default value.
 */
#pragma once
// The four resource rows of the state database:
// - resource_limits_object: an account's NET and CPU weights and RAM quota; a second row with
//   `pending` set holds a change waiting for the next block;
// - resource_usage_object: an account's NET and CPU usage averages and RAM usage;
// - resource_limits_state_object: the single row of chain-wide block usage, totals and
//   virtual (elastic) block limits;
// - resource_limits_config_object: the single row of elastic parameters and account windows.
// A negative weight or quota means unlimited; -1 is what gets written for it.

#include <korvo/chain/name.hpp>
#include <korvo/chain/object_types.hpp>
#include <korvo/chain/resource_limits/elastic_limit_parameters.hpp>
#include <korvo/chain/resource_limits_private.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>

namespace korvo::chain::resource_limits {

// Used purely as an index tag, so it needs no definition. Limits and usage rows share it with
// different keys: (pending, owner) for limits, owner alone for usage.
struct by_owner;

// The unique (pending, owner) key allows an owner at most one active and one pending row. Because
// false sorts before true, the pending rows form one run at the end of the index, ordered by
// owner, and can be visited without touching active rows.
class resource_limits_object : public tovarix::object<resource_limits_object_type, resource_limits_object> {
 public:
   id_type id;
   name owner;
   // Leading part of the by_owner key, so a change has to go through the index, which then moves
   // the row or finds a duplicate.
   bool pending = false;
   int64_t net_weight = -1;
   int64_t cpu_weight = -1;
   int64_t ram_bytes = -1;
};

using resource_limits_object_index = boost::multi_index_container<
    resource_limits_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<tovarix::by_id>,
            boost::multi_index::member<resource_limits_object, resource_limits_object::id_type, &resource_limits_object::id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_owner>,
            boost::multi_index::composite_key<resource_limits_object,
                                              boost::multi_index::member<resource_limits_object, bool, &resource_limits_object::pending>,
                                              boost::multi_index::member<resource_limits_object, name, &resource_limits_object::owner>>>>>;

class resource_usage_object : public tovarix::object<resource_usage_object_type, resource_usage_object> {
 public:
   id_type id;
   name owner;
   // The averages decay linearly. With a window of 172800, adding 345600 units at ordinal 0 stores
   // value_ex 2000000, an average of 2; adding 0 units at ordinal 86400 halves it to 1000000, an
   // average of 1. An ordinal lower than the last one throws.
   usage_accumulator net_usage;
   usage_accumulator cpu_usage;
   // A plain total without decay. It is unsigned while the quota is signed, so a negative quota
   // must be handled before comparing the two.
   uint64_t ram_usage = 0;
};

using resource_usage_object_index = boost::multi_index_container<
    resource_usage_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<tovarix::by_id>,
            boost::multi_index::member<resource_usage_object, resource_usage_object::id_type, &resource_usage_object::id>>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<by_owner>,
                                           boost::multi_index::member<resource_usage_object, name, &resource_usage_object::owner>>>>;

// The index is unique by id only and would accept a second row; keeping just one is up to the code
// that creates it.
class resource_limits_config_object
    : public tovarix::object<resource_limits_config_object_type, resource_limits_config_object> {
 public:
   id_type id;
   elastic_limit_parameters cpu_limit_parameters = default_cpu_limit_parameters;
   elastic_limit_parameters net_limit_parameters = default_net_limit_parameters;
   // A window of zero makes usage_accumulator::add throw.
   uint32_t account_cpu_usage_average_window = default_account_usage_average_window;
   uint32_t account_net_usage_average_window = default_account_usage_average_window;
};

using resource_limits_config_object_index = boost::multi_index_container<
    resource_limits_config_object,
    boost::multi_index::indexed_by<boost::multi_index::ordered_unique<
        boost::multi_index::tag<tovarix::by_id>,
        boost::multi_index::member<resource_limits_config_object, resource_limits_config_object::id_type,
                                   &resource_limits_config_object::id>>>>;

class resource_limits_state_object
    : public tovarix::object<resource_limits_state_object_type, resource_limits_state_object> {
 public:
   id_type id;
   usage_accumulator average_block_net_usage;
   usage_accumulator average_block_cpu_usage;
   uint64_t pending_net_usage = 0;
   uint64_t pending_cpu_usage = 0;
   uint64_t total_net_weight = 0;
   uint64_t total_cpu_weight = 0;
   uint64_t total_ram_bytes = 0;
   // Zero is just a starting value: scaling leaves it at 0, and the lower bound then lifts it to
   // max, 1048576 with the default NET parameters.
   uint64_t virtual_net_limit = 0;
   uint64_t virtual_cpu_limit = 0;

   /// Recomputes the virtual limit from the block average and the configuration; the field is
   /// left as it was when the scaled value leaves 64 bits.
   void update_virtual_cpu_limit(const resource_limits_config_object& cfg) {
      // With the default parameters and a current limit of 400000, an average of 20001 gives
      // 400000 × 99 ÷ 100 = 396000, while 20000 still expands to 400400. The bounds are 200000 and
      // 200000000.
      virtual_cpu_limit = next_virtual_limit(virtual_cpu_limit, average_block_cpu_usage, cfg.cpu_limit_parameters);
   }
   void update_virtual_net_limit(const resource_limits_config_object& cfg) {
      virtual_net_limit = next_virtual_limit(virtual_net_limit, average_block_net_usage, cfg.net_limit_parameters);
   }
};

using resource_limits_state_object_index = boost::multi_index_container<
    resource_limits_state_object,
    boost::multi_index::indexed_by<boost::multi_index::ordered_unique<
        boost::multi_index::tag<tovarix::by_id>,
        boost::multi_index::member<resource_limits_state_object, resource_limits_state_object::id_type,
                                   &resource_limits_state_object::id>>>>;

}  // namespace korvo::chain::resource_limits

TOVARIX_SET_INDEX_TYPE(korvo::chain::resource_limits::resource_limits_object,
                       korvo::chain::resource_limits::resource_limits_object_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::resource_limits::resource_usage_object,
                       korvo::chain::resource_limits::resource_usage_object_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::resource_limits::resource_limits_state_object,
                       korvo::chain::resource_limits::resource_limits_state_object_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::resource_limits::resource_limits_config_object,
                       korvo::chain::resource_limits::resource_limits_config_object_index)

// Packed and snapshot forms carry neither the row id nor the pending flag.
JX_REFLECT(korvo::chain::resource_limits::resource_limits_object, (owner)(net_weight)(cpu_weight)(ram_bytes))
JX_REFLECT(korvo::chain::resource_limits::resource_usage_object, (owner)(net_usage)(cpu_usage)(ram_usage))
JX_REFLECT(korvo::chain::resource_limits::resource_limits_state_object,
           (average_block_net_usage)(average_block_cpu_usage)(pending_net_usage)(pending_cpu_usage)(total_net_weight)(
               total_cpu_weight)(total_ram_bytes)(virtual_net_limit)(virtual_cpu_limit))
JX_REFLECT(korvo::chain::resource_limits::resource_limits_config_object,
           (cpu_limit_parameters)(net_limit_parameters)(account_cpu_usage_average_window)(
               account_net_usage_average_window))
