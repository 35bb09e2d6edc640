/*
 * Keeps each account's limits and usage, together with chain-wide totals, in database rows and
 * decides whether a transaction fits. New limits are first parked in a pending row beside the
 * active one and reach the totals only when the pending rows are folded in. Transactions charge
 * their accounts and the running block totals; closing a block feeds those totals into the
 * averages, refreshes the virtual limits and clears them. An account's share is its weight over
 * the total weight, applied to the virtual limit across an averaging window. The config and state
 * rows must exist before anything else is used.
 */
#include <korvo/chain/resource_limits.hpp>

#include <korvo/chain/exceptions.hpp>

#include <boost/tuple/tuple.hpp>

#include <limits>

namespace korvo::chain::resource_limits {

namespace {

using u128 = unsigned __int128;
// Scale of value_ex in the usage accumulators. It has to match the scale used when usage is added,
// since the window figures divide by it to get back to plain units.
constexpr uint64_t precision = 1000000;

// The by_owner key starts with the pending flag, so false selects the row in force and true the
// parked one. An account can have both at once.
const resource_limits_object& active_limits(const tovarix::database& db, const account_name& account) {
   return db.get<resource_limits_object, by_owner>(boost::make_tuple(false, account));
}

// The state and config tables are read without a key, as each gets its one row from
// initialize_database.
const resource_limits_state_object& state_row(const tovarix::database& db) {
   return db.get<resource_limits_state_object>();
}

const resource_limits_config_object& config_row(const tovarix::database& db) {
   return db.get<resource_limits_config_object>();
}

// Moves one field's contribution to a chain-wide total from the active value to the pending
// one; zero and negative (unlimited) values never count.
void fold_limit(uint64_t& total, int64_t& active, int64_t pending, const char* which) {
   // The old value leaves the total before the new one enters, so the total keeps matching the sum
   // of the active values. With a total of 100, an active 30 and a pending 50 give 70 and then
   // 120; a pending -1 would leave 70.
   if (active > 0) {
      if (total < static_cast<uint64_t>(active))
         JX_THROW_EXCEPTION(rate_limiting_state_inconsistent, "underflow when reverting old value to ${which}",
                            ("which", which));
      total -= static_cast<uint64_t>(active);
   }
   if (pending > 0) {
      if (std::numeric_limits<uint64_t>::max() - total < static_cast<uint64_t>(pending))
         JX_THROW_EXCEPTION(rate_limiting_state_inconsistent, "overflow when applying new value to ${which}",
                            ("which", which));
      total += static_cast<uint64_t>(pending);
   }
   // Must come last, because the subtraction above needs the old value.
   active = pending;
}

// Carries the figures together with whether the greylist cap, rather than the virtual limit, set
// the capacity.
struct window_figures {
   account_window_limit limit;
   bool greylisted = false;
};

// The window figures of one resource of one account; `decay_to` projects usage to a later slot.
window_figures window_limit(const usage_accumulator& usage, int64_t weight, uint64_t total_weight, uint32_t window,
                            uint64_t virtual_limit, uint64_t block_max, uint32_t greylist_limit,
                            const std::optional<block_timestamp_type>& decay_to) {
   window_figures out;
   out.limit.last_update_time = block_timestamp_type(usage.last_ordinal);
   // A negative weight means unlimited, reported as -1 in all four figures. The zero-total test
   // also guards the division below, so an account whose positive weight is still pending while
   // the total is zero counts as unlimited too.
   if (weight < 0 || total_weight == 0) {
      out.limit.used = out.limit.available = out.limit.allowed = out.limit.decayed_used = -1;
      return out;
   }
   u128 capacity = 0;
   // The cap applies only if it is lower than the virtual limit. With greylist_limit 3, block_max
   // 500 and virtual_limit 2000, the capacity per slot is 1500 and the account is flagged; with a
   // virtual_limit of 1200 the cap changes nothing and the flag stays false.
   if (greylist_limit < maximum_greylist_limit &&
       static_cast<uint64_t>(greylist_limit) * block_max < virtual_limit) {  // 64-bit product
      capacity = u128(window) * (static_cast<uint64_t>(greylist_limit) * block_max);
      out.greylisted = true;
   } else {
      capacity = u128(window) * virtual_limit;
   }
   // Multiplying before dividing keeps the fraction of the share. For window 1000, virtual_limit
   // 2000, weight 10 and total_weight 100, the capacity is 2000000 and allowed is 200000.
   const u128 allowed = capacity * static_cast<uint64_t>(weight) / total_weight;  // low 128 bits kept
   // Rounded up, so a partly used unit is reported as used: value_ex 2500 over a window of 1000
   // gives 2.5, reported as 3.
   const u128 used = impl::integer_divide_ceil(u128(usage.value_ex) * window, u128(precision));
   // The comparison comes first because the subtraction is unsigned and would wrap once usage
   // passes the allowance.
   out.limit.available = used < allowed ? impl::downgrade_cast(allowed - used) : 0;
   out.limit.used = impl::downgrade_cast(used);
   out.limit.allowed = impl::downgrade_cast(allowed);
   out.limit.decayed_used = out.limit.used;
   // The projection works on a copy, so the stored accumulator is not changed. Slots at or before
   // the last update are skipped, as an accumulator cannot move backwards; decayed_used then
   // equals used.
   if (decay_to && decay_to->slot > usage.last_ordinal) {
      auto projected = usage;
      projected.add(0, decay_to->slot, window);
      out.limit.decayed_used =
          impl::downgrade_cast(impl::integer_divide_ceil(u128(projected.value_ex) * window, u128(precision)));
   }
   return out;
}

}  // namespace

// Registers the four tables; this has to precede any row being created or read.
void resource_limits_manager::add_indices() {
   _db.add_index<resource_limits_object_index>();
   _db.add_index<resource_usage_object_index>();
   _db.add_index<resource_limits_state_object_index>();
   _db.add_index<resource_limits_config_object_index>();
}

// The config row is created first because the state row takes its starting virtual limits from it.
// Both limits start at max, the lower bound that next_virtual_limit enforces.
void resource_limits_manager::initialize_database() {
   const auto& config = _db.create<resource_limits_config_object>([](resource_limits_config_object&) {
      // the defaults of a new row are the chain's defaults
   });
   const auto& state = _db.create<resource_limits_state_object>([&](resource_limits_state_object& s) {
      s.virtual_cpu_limit = config.cpu_limit_parameters.max;
      s.virtual_net_limit = config.net_limit_parameters.max;
   });
   if (auto* dm = deep_mind(false)) dm->on_init_resource_limits(config, state);
}

void resource_limits_manager::initialize_account(const account_name& account, bool is_trx_transient) {
   const auto& limits = _db.create<resource_limits_object>([&](resource_limits_object& l) {
      l.owner = account;
      l.pending = false;
      // New accounts start unlimited in all three resources. The chain-wide totals need no update,
      // since negative values do not count towards them.
      l.net_weight = l.cpu_weight = l.ram_bytes = -1;
   });
   const auto& usage = _db.create<resource_usage_object>([&](resource_usage_object& u) { u.owner = account; });
   if (auto* dm = deep_mind(is_trx_transient)) dm->on_newaccount_resource_limits(limits, usage);
}

// Parks the new limits without touching the active row or the totals. A second call before the
// next fold overwrites the same pending row. The result speaks of RAM alone.
bool resource_limits_manager::set_account_limits(const account_name& account, int64_t ram_bytes, int64_t net_weight,
                                                 int64_t cpu_weight, bool is_trx_transient) {
   const auto* pending = _db.find<resource_limits_object, by_owner>(boost::make_tuple(true, account));
   if (pending == nullptr) {
      const auto& active = active_limits(_db, account);
      // Seeded from the active row so that old_ram below is the limit last set, whether or not a
      // pending row already existed.
      pending = &_db.create<resource_limits_object>([&](resource_limits_object& p) {
         p.owner = active.owner;
         p.net_weight = active.net_weight;
         p.cpu_weight = active.cpu_weight;
         p.ram_bytes = active.ram_bytes;
         p.pending = true;
      });
   }
   const int64_t old_ram = pending->ram_bytes;
   // Going from unlimited to any finite limit is a tightening, and going to unlimited is not. So
   // -1 to 100 and 200 to 100 return true, while 100 to 100, 100 to 200 and 100 to -1 return
   // false.
   const bool more_restrictive = ram_bytes >= 0 && (old_ram < 0 || old_ram > ram_bytes);
   _db.modify(*pending, [&](resource_limits_object& p) {
      p.net_weight = net_weight;
      p.cpu_weight = cpu_weight;
      p.ram_bytes = ram_bytes;
      if (auto* dm = deep_mind(is_trx_transient)) dm->on_set_account_limits(p);
   });
   return more_restrictive;
}

// A pending row wins over the active one, so callers see limits that have been set but not yet
// folded into the totals.
void resource_limits_manager::get_account_limits(const account_name& account, int64_t& ram_bytes,
                                                 int64_t& net_weight, int64_t& cpu_weight) const {
   const auto* pending = _db.find<resource_limits_object, by_owner>(boost::make_tuple(true, account));
   const auto& row = pending != nullptr ? *pending : active_limits(_db, account);
   ram_bytes = row.ram_bytes;
   net_weight = row.net_weight;
   cpu_weight = row.cpu_weight;
}

// Folds all pending rows into their active rows and the totals, then drops them. The totals are
// changed inside one modification of the state row.
void resource_limits_manager::process_account_limit_updates() {
   // Asking for the mutable index first makes a read-only database refuse before any change.
   const auto& by_owner_index = _db.get_mutable_index<resource_limits_object_index>().get<by_owner>();
   const auto& state = state_row(_db);
   _db.modify(state, [&](resource_limits_state_object& s) {
      for (;;) {
         // Since false sorts before true, the pending rows sit at the end of the index and this
         // finds the first of them. The search is repeated on each pass because the row found is
         // removed, which also is what ends the loop.
         auto it = by_owner_index.lower_bound(boost::make_tuple(true));
         if (it == by_owner_index.end()) break;
         const auto& pending = *it;
         const auto& active = active_limits(_db, pending.owner);
         _db.modify(active, [&](resource_limits_object& a) {
            fold_limit(s.total_ram_bytes, a.ram_bytes, pending.ram_bytes, "ram_bytes");
            fold_limit(s.total_cpu_weight, a.cpu_weight, pending.cpu_weight, "cpu_weight");
            fold_limit(s.total_net_weight, a.net_weight, pending.net_weight, "net_weight");
         });
         // Removed only after the fold, which reads its values through this reference.
         _db.remove(pending);
      }
      if (auto* dm = deep_mind(false)) dm->on_update_resource_limits_state(s);
   });
}

void resource_limits_manager::set_block_parameters(const elastic_limit_parameters& cpu_limit_parameters,
                                                   const elastic_limit_parameters& net_limit_parameters) {
   // Both sets are validated before anything is written, so a bad net set also leaves the cpu
   // parameters unchanged.
   cpu_limit_parameters.validate();
   net_limit_parameters.validate();
   const auto& config = config_row(_db);
   // Unchanged parameters cause neither a write nor a deep_mind event.
   if (config.cpu_limit_parameters == cpu_limit_parameters && config.net_limit_parameters == net_limit_parameters)
      return;
   _db.modify(config, [&](resource_limits_config_object& c) {
      c.cpu_limit_parameters = cpu_limit_parameters;
      c.net_limit_parameters = net_limit_parameters;
      if (auto* dm = deep_mind(false)) dm->on_update_resource_limits_config(c);
   });
}

// Closes a block by moving its pending usage into the moving averages and refreshing the virtual
// limits.
void resource_limits_manager::process_block_usage(uint32_t block_num) {
   const auto& state = state_row(_db);
   const auto& config = config_row(_db);
   _db.modify(state, [&](resource_limits_state_object& s) {
      // The pending amount must be added to the average before it is zeroed, or the block's usage
      // would be lost. The net steps below keep the same order.
      s.average_block_cpu_usage.add(s.pending_cpu_usage, block_num, config.cpu_limit_parameters.periods);
      s.update_virtual_cpu_limit(config);
      s.pending_cpu_usage = 0;
      s.average_block_net_usage.add(s.pending_net_usage, block_num, config.net_limit_parameters.periods);
      s.update_virtual_net_limit(config);
      s.pending_net_usage = 0;
      if (auto* dm = deep_mind(false)) dm->on_update_resource_limits_state(s);
   });
}

// Charges the full cpu and net amounts to every listed account, but only once to the block totals.
// Charging comes before checking, and nothing here takes the writes back on a throw, so a caller
// that carries on afterwards has to undo them.
void resource_limits_manager::add_transaction_usage(const boost::container::flat_set<account_name>& accounts,
                                                    uint64_t cpu_usage_us, uint64_t net_usage_bytes,
                                                    uint32_t time_slot, bool is_trx_transient) {
   const auto& state = state_row(_db);
   const auto& config = config_row(_db);
   for (const auto& account : accounts) {
      const auto& usage = _db.get<resource_usage_object, by_owner>(account);
      int64_t unused_ram = 0, net_weight = 0, cpu_weight = 0;
      // The weights may come from a pending row, while the totals they are divided by change only
      // in process_account_limit_updates.
      get_account_limits(account, unused_ram, net_weight, cpu_weight);
      _db.modify(usage, [&](resource_usage_object& u) {
         u.net_usage.add(net_usage_bytes, time_slot, config.account_net_usage_average_window);
         u.cpu_usage.add(cpu_usage_us, time_slot, config.account_cpu_usage_average_window);
         if (auto* dm = deep_mind(is_trx_transient)) dm->on_update_account_usage(u);
      });

      // Accounts with a negative weight are charged but not checked. A weight of zero with a
      // positive total allows nothing, so any usage of at least one whole unit in the window
      // throws.
      if (cpu_weight >= 0 && state.total_cpu_weight > 0) {
         const uint32_t window = config.account_cpu_usage_average_window;
         const u128 capacity = u128(state.virtual_cpu_limit) * window;
         // Reads the row as already charged above, so this transaction counts. A value_ex of 2500
         // over a window of 1000 is 2 here, whereas window_limit reports 3.
         const u128 used = u128(usage.cpu_usage.value_ex) * window / precision;  // rounded down when billing
         const u128 allowed = capacity * static_cast<uint64_t>(cpu_weight) / state.total_cpu_weight;
         if (used > allowed)
            JX_THROW_EXCEPTION(tx_cpu_usage_exceeded,
                               "authorizing account '${n}' has insufficient objective cpu resources for this "
                               "transaction, used in window ${cpu_used_in_window}us, allowed in window "
                               "${max_user_use_in_window}us",
                               ("n", account.to_string())("cpu_used_in_window", used)("max_user_use_in_window", allowed));
      }
      if (net_weight >= 0 && state.total_net_weight > 0) {
         const uint32_t window = config.account_net_usage_average_window;
         const u128 capacity = u128(state.virtual_net_limit) * window;
         const u128 used = u128(usage.net_usage.value_ex) * window / precision;
         const u128 allowed = capacity * static_cast<uint64_t>(net_weight) / state.total_net_weight;
         if (used > allowed)
            JX_THROW_EXCEPTION(tx_net_usage_exceeded,
                               "authorizing account '${n}' has insufficient net resources for this transaction, used "
                               "in window ${net_used_in_window}, allowed in window ${max_user_use_in_window}",
                               ("n", account.to_string())("net_used_in_window", used)("max_user_use_in_window", allowed));
      }
   }

   _db.modify(state, [&](resource_limits_state_object& s) {
      s.pending_net_usage += net_usage_bytes;  // wraps like the node's own arithmetic
      s.pending_cpu_usage += cpu_usage_us;
   });
   // Tested against the configured max, not the larger virtual limit; a block that reaches max
   // exactly still passes.
   if (state.pending_cpu_usage > config.cpu_limit_parameters.max)
      JX_THROW_EXCEPTION(block_resource_exhausted, "Block has insufficient cpu resources");
   if (state.pending_net_usage > config.net_limit_parameters.max)
      JX_THROW_EXCEPTION(block_resource_exhausted, "Block has insufficient net resources");
}

void resource_limits_manager::update_account_usage(const boost::container::flat_set<account_name>& accounts,
                                                   uint32_t time_slot) {
   const auto& config = config_row(_db);
   for (const auto& account : accounts) {
      const auto& usage = _db.get<resource_usage_object, by_owner>(account);
      _db.modify(usage, [&](resource_usage_object& u) {
         // Adding zero brings the accumulator forward to time_slot, so old usage decays without a
         // new charge.
         u.net_usage.add(0, time_slot, config.account_net_usage_average_window);
         u.cpu_usage.add(0, time_slot, config.account_cpu_usage_average_window);
      });
   }
}

// Records the change only; the account's limit is enforced separately by verify_account_ram_usage.
// Both range checks come before the write, so a rejected delta leaves the row as it was.
void resource_limits_manager::add_pending_ram_usage(const account_name& account, int64_t ram_delta,
                                                    bool is_trx_transient) {
   if (ram_delta == 0) return;
   const auto& usage = _db.get<resource_usage_object, by_owner>(account);
   if (ram_delta > 0 &&
       std::numeric_limits<uint64_t>::max() - usage.ram_usage < static_cast<uint64_t>(ram_delta))
      JX_THROW_EXCEPTION(transaction_exception, "Ram usage delta would overflow UINT64_MAX");
   // The magnitude is taken in unsigned arithmetic, so the most negative delta counts as 2^63.
   if (ram_delta < 0 && usage.ram_usage < static_cast<uint64_t>(0) - static_cast<uint64_t>(ram_delta))
      JX_THROW_EXCEPTION(transaction_exception, "Ram usage delta would underflow UINT64_MAX");
   _db.modify(usage, [&](resource_usage_object& u) {
      // With usage 100 and a delta of -30, the cast gives 2^64 - 30 and the sum wraps to 70.
      u.ram_usage += static_cast<uint64_t>(ram_delta);  // modular: a negative delta subtracts
      if (auto* dm = deep_mind(is_trx_transient)) dm->on_ram_event(account, u.ram_usage, ram_delta);
   });
}

void resource_limits_manager::verify_account_ram_usage(const account_name& account) const {
   int64_t ram_bytes = 0, net_weight = 0, cpu_weight = 0;
   get_account_limits(account, ram_bytes, net_weight, cpu_weight);
   const auto& usage = _db.get<resource_usage_object, by_owner>(account);
   // The sign test must come first, as a negative limit cast to unsigned would become a huge
   // number. Usage equal to the limit passes.
   if (ram_bytes >= 0 && usage.ram_usage > static_cast<uint64_t>(ram_bytes))
      JX_THROW_EXCEPTION(ram_usage_exceeded, "account ${account} has insufficient ram; needs ${needs} bytes has ${available} bytes",
                         ("account", account.to_string())("needs", usage.ram_usage)("available", ram_bytes));
}

int64_t resource_limits_manager::get_account_ram_usage(const account_name& account) const {
   return static_cast<int64_t>(_db.get<resource_usage_object, by_owner>(account).ram_usage);
}

// Uses the pending weight if there is one, but the total weight and virtual limit of the current
// state row.
std::pair<account_window_limit, bool> resource_limits_manager::get_account_cpu_limit_ex(
    const account_name& account, uint32_t greylist_limit, const std::optional<block_timestamp_type>& reference_time) const {
   const auto& state = state_row(_db);
   const auto& usage = _db.get<resource_usage_object, by_owner>(account);
   const auto& config = config_row(_db);
   int64_t ram_bytes = 0, net_weight = 0, cpu_weight = 0;
   get_account_limits(account, ram_bytes, net_weight, cpu_weight);
   auto f = window_limit(usage.cpu_usage, cpu_weight, state.total_cpu_weight, config.account_cpu_usage_average_window,
                         state.virtual_cpu_limit, config.cpu_limit_parameters.max, greylist_limit, reference_time);
   return {f.limit, f.greylisted};
}

std::pair<account_window_limit, bool> resource_limits_manager::get_account_net_limit_ex(
    const account_name& account, uint32_t greylist_limit, const std::optional<block_timestamp_type>& reference_time) const {
   const auto& state = state_row(_db);
   const auto& usage = _db.get<resource_usage_object, by_owner>(account);
   const auto& config = config_row(_db);
   int64_t ram_bytes = 0, net_weight = 0, cpu_weight = 0;
   get_account_limits(account, ram_bytes, net_weight, cpu_weight);
   auto f = window_limit(usage.net_usage, net_weight, state.total_net_weight, config.account_net_usage_average_window,
                         state.virtual_net_limit, config.net_limit_parameters.max, greylist_limit, reference_time);
   return {f.limit, f.greylisted};
}

// Returns -1 as the available amount for an unlimited account, so callers must not read it as a
// shortage.
std::pair<int64_t, bool> resource_limits_manager::get_account_cpu_limit(const account_name& account,
                                                                        uint32_t greylist_limit) const {
   auto [limit, greylisted] = get_account_cpu_limit_ex(account, greylist_limit);
   return {limit.available, greylisted};
}

std::pair<int64_t, bool> resource_limits_manager::get_account_net_limit(const account_name& account,
                                                                        uint32_t greylist_limit) const {
   auto [limit, greylisted] = get_account_net_limit_ex(account, greylist_limit);
   return {limit.available, greylisted};
}

// Looks at the active row alone, so a pending change does not show yet, and an unknown account
// gives false. Only exactly -1 counts here.
bool resource_limits_manager::is_unlimited_cpu(const account_name& account) const {
   const auto* active = _db.find<resource_limits_object, by_owner>(boost::make_tuple(false, account));
   return active != nullptr && active->cpu_weight == -1;
}

uint64_t resource_limits_manager::get_total_cpu_weight() const { return state_row(_db).total_cpu_weight; }
uint64_t resource_limits_manager::get_total_net_weight() const { return state_row(_db).total_net_weight; }
uint64_t resource_limits_manager::get_virtual_block_cpu_limit() const { return state_row(_db).virtual_cpu_limit; }
uint64_t resource_limits_manager::get_virtual_block_net_limit() const { return state_row(_db).virtual_net_limit; }

// What is left for the block being built: with max 200 and 50 pending, 150. It starts from the
// configured max, not the virtual limit.
uint64_t resource_limits_manager::get_block_cpu_limit() const {
   return config_row(_db).cpu_limit_parameters.max - state_row(_db).pending_cpu_usage;  // unsigned, may wrap
}

uint64_t resource_limits_manager::get_block_net_limit() const {
   return config_row(_db).net_limit_parameters.max - state_row(_db).pending_net_usage;
}

}  // namespace korvo::chain::resource_limits
