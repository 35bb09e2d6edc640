// The controller facade: construction, destruction, the indices, startup hand-off, queries
// and the accessors of the owned objects.

#include "controller_impl.hpp"
#include "startup_guard.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/controller/state_snapshot.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/secondary_index.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <korvo/vm/allocator.hpp>

#include <jx/log/logger.hpp>

namespace korvo::chain {

namespace {
/// Logs a failure of a destruction step at error level; destruction goes on.
void log_destruction_failure(const char* step) noexcept {
   try {
      // Rethrows the exception that the calling catch block is handling, so its type can be sorted
      // out here once for each destruction step. Call this from inside a handler only: with no
      // active exception, a bare throw ends the process.
      throw;
   } catch (const jx::exception& e) {
      JX_ELOG("controller destruction: ${step} failed: ${e}", ("step", step)("e", e.to_detail_string()));
   } catch (const std::exception& e) {
      JX_ELOG("controller destruction: ${step} failed: ${e}", ("step", step)("e", e.what()));
   } catch (...) {
      JX_ELOG("controller destruction: ${step} failed with an unknown exception", ("step", step));
   }
}

// Converts producer by producer and keeps their order. The result is a separate copy, so it stays
// usable after the state row it came from changes.
producer_authority_schedule from_shared(const shared_producer_authority_schedule& s) {
   producer_authority_schedule result;
   result.version = s.version;
   result.producers.reserve(s.producers.size());
   for (const auto& p : s.producers) result.producers.push_back(p.to_producer_authority());
   return result;
}
}  // namespace

// Delegates with an empty protocol feature set, for hosts that supply none.
controller::controller(const config& cfg, const chain_id_type& chain_id)
    : controller(cfg, protocol_feature_set{}, chain_id) {}

// The implementation receives a reference to this facade while `my` is still null, so its
// constructor may store the reference but must not call facade methods that go through `my`.
controller::controller(const config& cfg, protocol_feature_set&& pfs, const chain_id_type& chain_id)
    : my(std::make_unique<controller_impl>(cfg, *this, std::move(pfs), chain_id)) {}

// Each step has its own handler because an exception leaving a destructor would end the process,
// and because a failed step must not keep the later ones from running. The order matters: the
// pending block is aborted while everything still exists, then the threads stop, then the
// implementation goes.
controller::~controller() {
   if (my->pending) {
      try {
         my->abort_block();
      } catch (...) {
         log_destruction_failure("aborting the pending block");
      }
   }
   try {
      // The pool threads may still use the implementation object: stop them first.
      my->thread_pool.stop();
   } catch (...) {
      log_destruction_failure("stopping the chain thread pool");
   }
   // Reached even when an earlier step failed. Resetting here, rather than leaving it to member
   // destruction, makes the release of the implementation a visible last step.
   my.reset();
}

// The two managers register their own indices, so a new index belongs either in add_state_indices
// or in the manager that owns it.
void controller::add_indices() {
   add_state_indices(my->db);
   my->auth_manager.add_indices();
   my->limits_manager.add_indices();
}

// Each startup keeps a copy of the host's shutdown callback: an out-of-memory failure calls it
// (also when it strikes before the implementation has stored its own copy) and is rethrown.
void controller::startup(std::function<void()> shutdown, std::function<bool()> check_shutdown) {
   // The copy has to be made before the lambda runs, since the lambda moves `shutdown` away and a
   // moved-from std::function can't be relied on to hold its target.
   const std::function<void()> on_failure = shutdown;
   // The lambda captures by reference and moves from its captures, so it is good for one run.
   detail::run_startup_guarded(on_failure,
                               [&] { my->startup(std::move(shutdown), std::move(check_shutdown)); });
}

void controller::startup(std::function<void()> shutdown, std::function<bool()> check_shutdown,
                         const std::shared_ptr<snapshot_reader>& snapshot) {
   const std::function<void()> on_failure = shutdown;
   detail::run_startup_guarded(on_failure,
                               [&] { my->startup(std::move(shutdown), std::move(check_shutdown), snapshot); });
}

void controller::startup(std::function<void()> shutdown, std::function<bool()> check_shutdown,
                         const genesis_state& genesis) {
   const std::function<void()> on_failure = shutdown;
   detail::run_startup_guarded(on_failure,
                               [&] { my->startup(std::move(shutdown), std::move(check_shutdown), genesis); });
}

// ---- chain head ----

block_handle controller::head() const { return my->chain_head; }
uint32_t controller::head_block_num() const { return my->chain_head.block_num(); }
jx::time_point controller::head_block_time() const { return my->chain_head.block_time(); }
block_timestamp_type controller::head_block_timestamp() const { return my->chain_head.timestamp(); }
block_id_type controller::head_block_id() const { return my->chain_head.id(); }
name controller::head_block_producer() const { return my->chain_head.producer(); }
// Returns a reference, not a copy: take a copy of the header if it has to outlive the current
// head.
const block_header& controller::head_block_header() const { return my->chain_head.header(); }
signed_block_ptr controller::head_block() const { return my->chain_head.block(); }

// Gives null when the head is held as a tolvane block state, so callers must test the result.
std::shared_ptr<block_state_legacy> controller::head_block_state_legacy() const {
   if (const auto* p = std::get_if<block_state_legacy_ptr>(&my->chain_head.internal())) return *p;
   return nullptr;
}

// Gives null for a legacy head, which has no finalizer policy to report.
finalizer_policy_ptr controller::head_active_finalizer_policy() const {
   if (const auto* p = std::get_if<block_state_ptr>(&my->chain_head.internal())) return (*p)->active_finalizer_policy;
   return nullptr;
}

// Null has two meanings here: the head is a legacy block, or it is a tolvane block with no policy
// pending.
finalizer_policy_ptr controller::head_pending_finalizer_policy() const {
   if (const auto* p = std::get_if<block_state_ptr>(&my->chain_head.internal())) {
      if ((*p)->pending_finalizer_policy) return (*p)->pending_finalizer_policy->second;
   }
   return nullptr;
}

const producer_authority_schedule& controller::head_active_producers() const {
   // The lambda spells out its reference return type on purpose. With a deduced type it would
   // return the schedule by value, and this function would hand out a reference to a destroyed
   // temporary.
   return std::visit(
       [](const auto& head) -> const producer_authority_schedule& {
          // The two state types keep their schedule in different members, so the choice must be
          // made at compile time; with a plain if, neither instantiation would compile.
          if constexpr (std::is_same_v<std::decay_t<decltype(head)>, block_state_ptr>)
             return head->active_proposer_policy->proposer_schedule;
          else
             return head->active_schedule;
       },
       my->chain_head.internal());
}

// The time matters for a tolvane head alone, where the proposer policy in force can depend on the
// slot of the block. A legacy head answers with its active schedule whatever `t` is.
const producer_authority_schedule& controller::head_active_producers(block_timestamp_type t) const {
   return std::visit(
       [t](const auto& head) -> const producer_authority_schedule& {
          if constexpr (std::is_same_v<std::decay_t<decltype(head)>, block_state_ptr>)
             return head->get_active_proposer_policy_for_block_at(t)->proposer_schedule;
          else
             return head->active_schedule;
       },
       my->chain_head.internal());
}

std::optional<finality_data_t> controller::head_finality_data() const {
   return std::visit(
       [this](const auto& head) -> std::optional<finality_data_t> {
          if constexpr (std::is_same_v<std::decay_t<decltype(head)>, block_state_ptr>) {
             return head->get_finality_data();
          } else {
             // A legacy head without the finality extension has no finality data, so the result is
             // empty and no further lookup is made.
             if (!head->header.contains_header_extension(finality_extension::extension_id())) return {};
             // A legacy-format head that carries the extension belongs to the transition, so its
             // data is taken from the matching tolvane block state. That state may be unavailable,
             // which also gives an empty result.
             auto bsp = my->get_transition_tolvane_block(head);
             if (!bsp) return {};
             return bsp->get_finality_data();
          }
       },
       my->chain_head.internal());
}

// ---- fork database ----

block_handle controller::fork_db_head() const {
   // apply runs the generic lambda on the fork database in use, so one body serves both the legacy
   // and the tolvane kind. A missing head becomes a default handle instead of an error.
   return my->fork_db.apply<block_handle>([](const auto& forkdb) {
      auto head = forkdb.head(include_root_t::yes);
      return head ? block_handle(head) : block_handle();
   });
}

block_id_type controller::fork_db_head_block_id() const { return fork_db_head().id(); }
uint32_t controller::fork_db_head_block_num() const { return fork_db_head().block_num(); }

block_handle controller::fork_db_root() const {
   return my->fork_db.apply<block_handle>([](const auto& forkdb) {
      auto root = forkdb.root();
      return root ? block_handle(root) : block_handle();
   });
}

bool controller::fork_db_has_root() const {
   return my->fork_db.apply<bool>([](const auto& forkdb) { return forkdb.has_root(); });
}

std::size_t controller::fork_db_size() const { return my->fork_db.size(); }

bool controller::is_head_descendant_of_pending_lib() const {
   // Legacy use answers true without a search, because the pending-LIB test below exists for the
   // tolvane fork database.
   if (my->fork_db.get_in_use() == fork_database::in_use_t::legacy) return true;
   // The question is asked about the applied chain head, which can differ from the head of the
   // fork database.
   return my->fork_db.apply_tolvane<bool>(
       [&](const auto& forkdb) { return forkdb.is_descendant_of_pending_tolvane_lib(my->chain_head.id()); });
}

// ---- finality and votes ----

std::optional<finalizer_policy> controller::active_finalizer_policy(const block_id_type& id) const {
   return my->fork_db.apply_tolvane<std::optional<finalizer_policy>>(
       [&](const auto& forkdb) -> std::optional<finalizer_policy> {
          // The root is left out of this lookup, so the id of the root block gives an empty result
          // just like an unknown id.
          auto bsp = forkdb.get_block(id, include_root_t::no);
          if (!bsp) return {};
          // Returns a copy of the policy, so the caller keeps nothing that depends on the block
          // state staying in the fork database.
          return *bsp->active_finalizer_policy;
       });
}

// An unknown id, or that of the root, yields a default-constructed digest rather than an
// exception; callers must treat that value as not found.
digest_type controller::get_strong_digest_by_id(const block_id_type& id) const {
   return my->fork_db.apply_tolvane<digest_type>([&](const auto& forkdb) -> digest_type {
      auto bsp = forkdb.get_block(id, include_root_t::no);
      return bsp ? bsp->strong_digest : digest_type();
   });
}

namespace {
/// The block numbered like the QC's block on the branch of `id` (root included), in tolvane use.
block_state_ptr qc_block_on_branch(const fork_database& fork_db, const block_id_type& id, uint32_t block_num) {
   // Searching by branch and number picks the right fork. With `id` at block 100 and a QC for
   // block 95, this finds the block 95 that is an ancestor of `id`, not a block 95 on another
   // fork. The root counts because the QC may refer to a block that has since become the root.
   return fork_db.apply_tolvane<block_state_ptr>(
       [&](const auto& forkdb) { return forkdb.search_on_branch(id, block_num, include_root_t::yes); });
}
}  // namespace

// The block being voted on interprets the QC, since its aggregating_qc is what the votes are
// measured against. A block that can't be found gives default metrics.
qc_vote_metrics_t controller::vote_metrics(const block_id_type& id, const qc_t& qc) const {
   auto bsp = qc_block_on_branch(my->fork_db, id, qc.block_num);
   if (!bsp) return {};
   qc_vote_metrics_t metrics = bsp->aggregating_qc.vote_metrics(qc);
   // Timestamp and id are filled in from the voted block, so block_id is normally not the `id`
   // passed in, which merely selects the branch.
   metrics.block_timestamp = bsp->timestamp();
   metrics.block_id = bsp->id();
   return metrics;
}

// An empty set can mean that no vote is missing or that the block was not found; the caller can't
// tell these apart from the result.
qc_vote_metrics_t::fin_auth_set_t controller::missing_votes(const block_id_type& id, const qc_t& qc) const {
   auto bsp = qc_block_on_branch(my->fork_db, id, qc.block_num);
   if (!bsp) return {};
   return bsp->aggregating_qc.missing_votes(qc);
}

bool controller::is_block_missing_finalizer_votes(const block_handle& bh) const {
   // With no local finalizer keys there is nothing to miss, so the block isn't examined at all.
   if (my->node_finalizers.empty()) return false;
   const auto* bsp = std::get_if<block_state_ptr>(&bh.internal());
   // Covers both a handle that holds a legacy state, where get_if gives null, and one that holds
   // an empty tolvane pointer.
   if (bsp == nullptr || !*bsp) return false;
   const block_state& bs = **bsp;
   // Blocks without the proper tolvane schedule version, such as legacy-format ones, are not held
   // to local votes.
   if (!bs.block || bs.block->schedule_version != block_header::proper_tolvane_schedule_version) return false;
   // One local key with not_voted is enough for true. Any other vote_presence_t value does not
   // count as missing.
   return my->node_finalizers.any_key(
       [&](const auto& key) { return bs.has_voted(key) == vote_presence_t::not_voted; });
}

// ---- block lookups ----

bool controller::block_exists(const block_id_type& id) const {
   if (my->fork_db.apply<bool>([&](const auto& forkdb) { return forkdb.block_exists(id); })) return true;
   // The log is indexed by number, so the number is taken out of the id. The block stored there
   // may come from another fork, which is why its computed id is compared with the requested one.
   auto header = my->blocklog.read_block_header_by_num(block_header::num_from_id(id));
   return header && header->calculate_id() == id;
}

// Stricter than block_exists: a fork database entry counts when it has its block and is marked
// validated. An entry still awaiting validation does not end the search, so the answer then
// depends on the log.
bool controller::validated_block_exists(const block_id_type& id) const {
   const bool in_fork_db = my->fork_db.apply<bool>([&](const auto& forkdb) {
      auto bsp = forkdb.get_block(id, include_root_t::no);
      return bsp && bsp->block && bsp->validated.load();
   });
   if (in_fork_db) return true;
   auto header = my->blocklog.read_block_header_by_num(block_header::num_from_id(id));
   return header && header->calculate_id() == id;
}

// The fork database is asked first, root included, and the log second. A state that carries no
// block is treated like a miss and also falls through to the log.
signed_block_ptr controller::fetch_block_by_id(const block_id_type& id) const {
   auto found = my->fork_db.apply<signed_block_ptr>([&](const auto& forkdb) -> signed_block_ptr {
      auto bsp = forkdb.get_block(id, include_root_t::yes);
      return bsp ? bsp->block : nullptr;
   });
   if (found) return found;
   auto b = my->blocklog.read_block_by_num(block_header::num_from_id(id));
   // Without this comparison a request for a block of an abandoned fork would return the logged
   // block that has the same number.
   if (b && b->calculate_id() == id) return b;
   return nullptr;
}

std::optional<signed_block_header> controller::fetch_block_header_by_id(const block_id_type& id) const {
   auto found = my->fork_db.apply<signed_block_ptr>([&](const auto& forkdb) -> signed_block_ptr {
      auto bsp = forkdb.get_block(id, include_root_t::yes);
      return bsp ? bsp->block : nullptr;
   });
   // The cast to the base type makes the optional copy just the header part, leaving the
   // transactions behind.
   if (found) return static_cast<const signed_block_header&>(*found);
   auto header = my->blocklog.read_block_header_by_num(block_header::num_from_id(id));
   if (header && header->calculate_id() == id) return header;
   return {};
}

// Lookup by number follows the branch of the fork database head, which may be ahead of or beside
// the applied chain head. No id is compared after the log read, because the number is all the
// caller asked for.
signed_block_ptr controller::fetch_block_by_number(uint32_t block_num) const {
   try {
      auto found = my->fork_db.apply<signed_block_ptr>([&](const auto& forkdb) -> signed_block_ptr {
         auto bsp = forkdb.search_on_head_branch(block_num, include_root_t::yes);
         return bsp ? bsp->block : nullptr;
      });
      if (found) return found;
      return my->blocklog.read_block_by_num(block_num);
   }
   // Adds the requested number to an exception on its way out, so a failed read can be traced to
   // its block.
   JX_CAPTURE_AND_RETHROW(("block_num", block_num))
}

std::vector<char> controller::fetch_serialized_block_by_number(uint32_t block_num) const {
   try {
      auto found = my->fork_db.apply<signed_block_ptr>([&](const auto& forkdb) -> signed_block_ptr {
         auto bsp = forkdb.search_on_head_branch(block_num, include_root_t::yes);
         return bsp ? bsp->block : nullptr;
      });
      // A block from the fork database has to be packed here, while the log can hand over its
      // serialized form directly.
      if (found) return jx::raw::pack(*found);
      return my->blocklog.read_serialized_block_by_num(block_num);
   }
   JX_CAPTURE_AND_RETHROW(("block_num", block_num))
}

std::optional<signed_block_header> controller::fetch_block_header_by_number(uint32_t block_num) const {
   try {
      auto found = my->fork_db.apply<signed_block_ptr>([&](const auto& forkdb) -> signed_block_ptr {
         auto bsp = forkdb.search_on_head_branch(block_num, include_root_t::yes);
         return bsp ? bsp->block : nullptr;
      });
      if (found) return static_cast<const signed_block_header&>(*found);
      return my->blocklog.read_block_header_by_num(block_num);
   }
   JX_CAPTURE_AND_RETHROW(("block_num", block_num))
}

std::optional<block_id_type> controller::fork_block_id_for_num(uint32_t block_num) const {
   try {
      auto found = my->fork_db.apply<std::optional<block_id_type>>(
          [&](const auto& forkdb) -> std::optional<block_id_type> {
             auto bsp = forkdb.search_on_head_branch(block_num, include_root_t::yes);
             // A state without a block yields nothing here, so the number is looked up in the log
             // instead.
             if (bsp && bsp->block) return block_handle(bsp).id();
             return {};
          });
      if (found) return found;
      return my->blocklog.read_block_id_by_num(block_num);
   }
   JX_CAPTURE_AND_RETHROW(("block_num", block_num))
}

// Follows the branch of the applied chain head, unlike fork_block_id_for_num. If block 101 exists
// as A on the applied branch and as B on the branch of the fork database head, this returns A and
// the other returns B.
std::optional<block_id_type> controller::chain_block_id_for_num(uint32_t block_num) const {
   try {
      // The branch search starts from the id of the head, so without a valid head it is skipped
      // and the log alone answers.
      if (my->chain_head.is_valid()) {
         auto found = my->fork_db.apply<std::optional<block_id_type>>(
             [&](const auto& forkdb) -> std::optional<block_id_type> {
                auto bsp = forkdb.search_on_branch(my->chain_head.id(), block_num, include_root_t::yes);
                if (bsp && bsp->block) return block_handle(bsp).id();
                return {};
             });
         if (found) return found;
      }
      return my->blocklog.read_block_id_by_num(block_num);
   }
   JX_CAPTURE_AND_RETHROW(("block_num", block_num))
}

uint32_t controller::earliest_available_block_num() const {
   const uint32_t first = my->blocklog.first_block_num();
   // Zero stands for a log that has no first block. A log starting at 1 gives 1; with 0 from the
   // log and the root at block 5000, the result is 5000.
   if (first != 0) return first;
   return fork_db_root().block_num();
}

// ---- pending block ----

std::optional<block_id_type> controller::pending_producer_block_id() const {
   // Having no pending block is an error, whereas an empty optional means that a block is pending
   // but has no producer block id set.
   if (!my->pending) JX_THROW_EXCEPTION(block_validate_exception, "no pending block", );
   return my->pending->producer_block_id;
}

bool controller::is_speculative_block() const {
   if (!my->pending) return false;
   // Both states count as speculative; a pending block with any other status gives false.
   return my->pending->block_status == block_status::incomplete || my->pending->block_status == block_status::ephemeral;
}

std::optional<producer_authority_schedule> controller::proposed_producers_legacy() const {
   const auto& gpo = get_global_properties();
   // The presence of a block number marks that a proposal exists. Without it proposed_schedule is
   // not to be read as one.
   if (!gpo.proposed_schedule_block_num) return {};
   return from_shared(gpo.proposed_schedule);
}

// ---- state rows and protocol features ----

const account_object& controller::get_account(name n) const {
   try {
      return my->db.get<account_object, by_name>(n);
   }
   JX_CAPTURE_AND_RETHROW(("name", n))
}

const global_property_object& controller::get_global_properties() const {
   return my->db.get<global_property_object>();
}

const dynamic_global_property_object& controller::get_dynamic_global_properties() const {
   return my->db.get<dynamic_global_property_object>();
}

std::vector<digest_type> controller::get_preactivated_protocol_features() const {
   const auto& pso = my->db.get<protocol_state_object>();
   // The digests are copied out of the state row, so the list does not follow later changes to it.
   return std::vector<digest_type>(pso.preactivated_protocol_features.begin(), pso.preactivated_protocol_features.end());
}

bool controller::is_builtin_activated(builtin_protocol_feature_t f) const { return my->is_builtin_activated(f); }

// Presence of the row decides; no expiration time is compared here. The answer therefore relies on
// expired rows being removed from the table.
bool controller::is_known_unexpired_transaction(const transaction_id_type& id) const {
   return my->db.find<transaction_object, by_trx_id>(id) != nullptr;
}

void controller::validate_protocol_features(const std::vector<digest_type>& features_to_activate) const {
   // The set is returned by reference from either head type, which avoids copying every activated
   // digest for one check.
   const auto& activated = std::visit(
       [](const auto& head) -> const boost::container::flat_set<digest_type>& {
          return head->activated_protocol_features->protocol_features;
       },
       my->chain_head.internal());
   // The features are checked against the head's own timestamp and activated set, not those of a
   // pending block.
   my->check_protocol_features(my->chain_head.timestamp(), activated, features_to_activate);
}

const chain_id_type& controller::get_chain_id() const { return my->chain_id; }
controller::db_read_mode controller::get_read_mode() const { return my->read_mode; }
controller::validation_mode controller::get_validation_mode() const { return my->configuration.validation_mode; }

// ---- accessors ----

const tovarix::database& controller::db() const { return my->db; }
// Can be const and still return a mutable reference, because constness does not pass through the
// `my` pointer. A const controller therefore does not imply read-only state.
tovarix::database& controller::mutable_db() const { return my->db; }
const resource_limits::resource_limits_manager& controller::get_resource_limits_manager() const {
   return my->limits_manager;
}
resource_limits::resource_limits_manager& controller::get_mutable_resource_limits_manager() {
   return my->limits_manager;
}
const authorization_manager& controller::get_authorization_manager() const { return my->auth_manager; }
authorization_manager& controller::get_mutable_authorization_manager() { return my->auth_manager; }
const protocol_feature_manager& controller::get_protocol_feature_manager() const { return my->feature_manager; }
const subjective_billing& controller::get_subjective_billing() const { return my->subjective_billing_state; }
subjective_billing& controller::get_mutable_subjective_billing() { return my->subjective_billing_state; }
wasm_interface& controller::get_wasm_interface() { return my->wasm_iface; }
const my_finalizers_t& controller::get_node_finalizers() const { return my->node_finalizers; }
boost::asio::io_context& controller::get_thread_pool() { return my->thread_pool.event_loop(); }

// ---- node role and checks ----

bool controller::is_replaying() const { return my->replaying.load(); }
bool controller::is_writing_snapshot() const { return my->writing_snapshot; }
void controller::set_producer_node(bool is_producer_node) { my->producer_node = is_producer_node; }
bool controller::is_producer_node() const { return my->producer_node; }
void controller::set_pause_at_block_num(uint32_t block_num) { my->pause_at_block_num = block_num; }
uint32_t controller::get_pause_at_block_num() const { return my->pause_at_block_num; }
void controller::set_db_read_only_mode() { my->db.set_read_only_mode(); }
void controller::unset_db_read_only_mode() { my->db.unset_read_only_mode(); }
// Zero means the write window and one the read window; is_write_window depends on this encoding,
// so change the three together.
void controller::set_to_write_window() { my->access_window = 0; }
void controller::set_to_read_window() { my->access_window = 1; }
bool controller::is_write_window() const { return my->access_window == 0; }

bool controller::should_terminate() const {
   const uint32_t t = my->configuration.terminate_at_block;
   // A limit of zero means no limit, and an invalid head has no number to compare. With a limit of
   // 1000, head 999 falls through to the callback, while heads 1000 and above return true.
   if (t != 0 && my->chain_head.is_valid()) {
      const uint32_t n = my->chain_head.block_num();
      if (t <= n) {
         JX_ILOG("Block ${n} reached configured maximum block ${num}; terminating", ("n", n)("num", t));
         return true;
      }
   }
   return my->check_shutdown();
}

void controller::commit_block() {
   // Runs before the commit so that a shortage of space throws while the pending block is still
   // uncommitted.
   validate_db_available_size();
   my->commit_block(block_status::incomplete);
}

std::deque<transaction_metadata_ptr> controller::abort_block() { return my->abort_block(); }

void controller::validate_db_available_size() const {
   const uint64_t free = my->db.get_free_memory();
   const uint64_t guard = my->configuration.state_guard_size;
   // Free space equal to the guard passes: with a guard of 128 bytes, 128 free is accepted and 127
   // throws.
   if (free < guard)
      JX_THROW_EXCEPTION(database_guard_exception, "database free: ${f}, guard size: ${g}", ("f", free)("g", guard));
}

// ---- voting, finality and keys ----

void controller::testing_allow_voting(bool val) { my->testing_allow_voting = val; }
bool controller::get_testing_allow_voting_flag() const { return my->testing_allow_voting; }
void controller::set_async_voting(async_t val) { my->async_voting = val; }
void controller::set_async_aggregation(async_t val) { my->async_aggregation = val; }

void controller::process_vote_message(uint32_t connection_id, const vote_message_ptr& msg) {
   // The aggregation mode is read for each message, so a call to set_async_aggregation affects the
   // messages that come after it.
   my->vote_processor.process_vote_message(connection_id, msg, my->async_aggregation);
}

void controller::set_peer_keys_retrieval_active(boost::container::flat_set<name> configured_bp_peers) {
   my->peer_keys_db.set_active(std::move(configured_bp_peers));
}

std::optional<peer_info_t> controller::get_peer_info(name n) const { return my->peer_keys_db.get_peer_info(n); }

bool controller::configured_peer_keys_updated() {
   // While retrieval is inactive, the peer key database isn't asked for an update and the answer
   // is false.
   if (!my->peer_keys_db.is_active()) return false;
   return my->peer_keys_db.configured_peer_keys_updated();
}

// ---- signals and metrics ----

controller::block_start_signal& controller::block_start() { return my->block_start; }
// Signals are returned by mutable reference so that the host connects its handlers to the
// implementation's own objects.
controller::block_signal& controller::accepted_block_header() { return my->accepted_block_header; }
controller::block_signal& controller::accepted_block() { return my->accepted_block; }
controller::block_signal& controller::irreversible_block() { return my->irreversible_block; }
controller::transaction_signal& controller::applied_transaction() { return my->applied_transaction; }
controller::vote_signal& controller::voted_block() { return my->voted_block; }
controller::vote_signal& controller::aggregated_vote() { return my->aggregated_vote; }

// There is one slot for this callback: registering again replaces the previous one. The two
// registrations below work the same way.
void controller::register_update_produced_block_metrics(std::function<void(produced_block_metrics)>&& cb) {
   my->produced_block_metrics_cb = std::move(cb);
}
void controller::register_update_speculative_block_metrics(std::function<void(speculative_block_metrics)>&& cb) {
   my->speculative_block_metrics_cb = std::move(cb);
}
void controller::register_update_incoming_block_metrics(std::function<void(incoming_block_metrics)>&& cb) {
   my->incoming_block_metrics_cb = std::move(cb);
}

// ---- deep mind ----

void controller::enable_deep_mind(deep_mind_handler* logger) {
   if (logger == nullptr)
      JX_THROW_EXCEPTION(misc_exception, "Invalid logger passed into enable_deep_mind, must be set", );
   // The pointer is stored as given, so the handler must live for as long as the controller may
   // use it.
   my->deep_mind_logger = logger;
}

const std::function<jx::time_point()>& controller::clock() const { return my->configuration.clock; }

deep_mind_handler* controller::get_deep_mind_logger(bool is_trx_transient) const {
   return my->get_deep_mind_handler(is_trx_transient);
}

// ---- execution entry points ----

const std::function<void(apply_context&)>* controller::find_apply_handler(name receiver, name scope,
                                                                          name act) const {
   return my->find_apply_handler(receiver, scope, act);
}

korvo::vm::wasm_allocator& controller::get_wasm_allocator() {
   // Each thread gets its own allocator, built on its first call and kept until the thread ends,
   // so threads need no lock between them. Being static, it is shared by all controllers used on
   // that thread; don't pass the reference to another thread.
   static thread_local korvo::vm::wasm_allocator wasm_alloc;
   return wasm_alloc;
}

void controller::code_block_num_last_used(const digest_type& code_hash, uint8_t vm_type, uint8_t vm_version,
                                          uint32_t first_used_block_num, uint32_t block_num_last_used) {
   my->wasm_iface.code_block_num_last_used(code_hash, vm_type, vm_version, first_used_block_num,
                                           block_num_last_used);
}

std::optional<uint64_t> controller::convert_exception_to_error_code(const jx::exception& e) {
   const auto* e_ptr = dynamic_cast<const chain_exception*>(&e);
   // An exception from outside the chain_exception family has no error code to report, so the
   // result is empty.
   if (e_ptr == nullptr) return {};
   // A chain exception without a code gets this fixed generic value. It needs the unsigned type:
   // 10^19 fits in 64 unsigned bits, whose maximum is about 1.84 * 10^19, but exceeds the signed
   // maximum of about 9.22 * 10^18.
   if (!e_ptr->error_code) return static_cast<uint64_t>(10000000000000000000ULL);
   return *e_ptr->error_code;
}

}  // namespace korvo::chain
