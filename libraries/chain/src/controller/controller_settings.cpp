// The controller's subjective lists, greylist and validation switches. Every list lives in the
// controller's own configuration copy; a refused change leaves it as it was.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/resource_limits.hpp>

#include <algorithm>

namespace korvo::chain {

using name_set = boost::container::flat_set<name>;

// The references point into the live configuration, so a caller that keeps one sees the effect of
// later setters, and its iterators do not survive such a change. Take a copy where a fixed list is
// needed.
const name_set& controller::get_actor_whitelist() const { return my->configuration.actor_whitelist; }
const name_set& controller::get_actor_blacklist() const { return my->configuration.actor_blacklist; }
const name_set& controller::get_contract_whitelist() const { return my->configuration.contract_whitelist; }
const name_set& controller::get_contract_blacklist() const { return my->configuration.contract_blacklist; }
const boost::container::flat_set<std::pair<name, name>>& controller::get_action_blacklist() const {
   return my->configuration.action_blacklist;
}
const boost::container::flat_set<jx::crypto::public_key>& controller::get_key_blacklist() const {
   return my->configuration.key_blacklist;
}

// Setters replace the whole list instead of merging, so an empty set clears it.
void controller::set_actor_whitelist(const name_set& s) { my->configuration.actor_whitelist = s; }
void controller::set_actor_blacklist(const name_set& s) { my->configuration.actor_blacklist = s; }
void controller::set_contract_whitelist(const name_set& s) { my->configuration.contract_whitelist = s; }
void controller::set_contract_blacklist(const name_set& s) { my->configuration.contract_blacklist = s; }
void controller::set_key_blacklist(const boost::container::flat_set<jx::crypto::public_key>& s) {
   my->configuration.key_blacklist = s;
}

void controller::set_action_blacklist(const boost::container::flat_set<std::pair<name, name>>& s) {
   // A default-constructed name in either half of a pair is refused. The loop runs over the full
   // set before anything is stored.
   for (const auto& [contract, action] : s) {
      if (contract == name())
         JX_THROW_EXCEPTION(name_type_exception, "Action blacklist - contract name should not be empty", );
      if (action == name())
         JX_THROW_EXCEPTION(action_type_exception, "Action blacklist - action name should not be empty", );
   }
   my->configuration.action_blacklist = s;
}

// Matches the exact pair, so the same action name under another contract passes. The empty test
// merely saves building the pair and searching; an empty list blocks nothing.
void controller::check_action_list(name code, name action) const {
   const auto& list = my->configuration.action_blacklist;
   if (!list.empty() && list.contains(std::make_pair(code, action)))
      JX_THROW_EXCEPTION(action_blacklist_exception, "action '${code}::${action}' is on the action blacklist",
                         ("code", code)("action", action));
}

void controller::check_key_list(const jx::crypto::public_key& key) const {
   const auto& list = my->configuration.key_blacklist;
   if (!list.empty() && list.contains(key))
      JX_THROW_EXCEPTION(key_blacklist_exception, "public key '${key}' is on the key blacklist", ("key", key));
}

// With no bypass senders configured the answer is false, so no sender is exempt.
bool controller::sender_avoids_whitelist_blacklist_enforcement(name sender) const {
   const auto& s = my->configuration.sender_bypass_whitelist_blacklist;
   return !s.empty() && s.contains(sender);
}

uint32_t controller::get_greylist_limit() const { return my->configuration.greylist_limit; }

// Both ends of the range are accepted: 1 and maximum_greylist_limit are stored, while 0 throws.
void controller::set_greylist_limit(uint32_t limit) {
   if (limit == 0 || limit > resource_limits::maximum_greylist_limit)
      JX_THROW_EXCEPTION(misc_exception,
                         "Invalid limit (${limit}) passed into set_greylist_limit. Must be between 1 and ${max}.",
                         ("limit", limit)("max", resource_limits::maximum_greylist_limit));
   my->configuration.greylist_limit = limit;
}

// Adding a name already present, or removing an absent one, changes nothing.
void controller::add_resource_greylist(const name& n) { my->configuration.resource_greylist.insert(n); }
void controller::remove_resource_greylist(const name& n) { my->configuration.resource_greylist.erase(n); }
bool controller::is_resource_greylisted(const name& n) const { return my->configuration.resource_greylist.contains(n); }
const name_set& controller::get_resource_greylist() const { return my->configuration.resource_greylist; }

// Decides for both skip_auth_check and skip_trx_checks. The answer depends on the pending block's
// status, so it can differ from one block to the next under the same configuration.
bool controller::light_validation_allowed() const {
   // trx_requires_checks overrides every setting below; start_block raises it while `onblock`
   // runs.
   if (!my->pending || my->trx_requires_checks) return false;
   switch (my->pending->block_status) {
      case block_status::irreversible:
      case block_status::validated: return !my->configuration.force_all_checks;
      // Here force_all_checks plays no part: a complete block gets light validation only through
      // the light mode or the trusted-producer flag.
      case block_status::complete:
         return my->configuration.validation_mode == validation_mode::light || my->trusted_producer_light_validation;
      // Blocks still being produced or speculated on land here and get full checks.
      default: return false;
   }
}

bool controller::skip_auth_check() const { return light_validation_allowed(); }
bool controller::skip_trx_checks() const { return light_validation_allowed(); }

// Takes the status as an argument because start_block needs the answer before a pending block
// exists. Only irreversible blocks can go without undo sessions.
bool controller::skip_db_sessions(block_status bs) const {
   return bs == block_status::irreversible && !my->configuration.disable_replay_opts && !my->trx_requires_checks;
}

bool controller::skip_db_sessions() const {
   if (!my->pending) return false;
   return skip_db_sessions(my->pending->block_status);
}

// In light validation mode every producer counts as trusted, whatever the configured list holds.
bool controller::is_trusted_producer(const name& producer) const {
   return my->configuration.validation_mode == validation_mode::light ||
          my->configuration.trusted_producers.contains(producer);
}

// The configured restriction applies only to speculative blocks; for other blocks the answer is
// true regardless of the setting.
bool controller::is_ram_billing_in_notify_allowed() const {
   return my->configuration.disable_all_subjective_mitigations || !is_speculative_block() ||
          my->configuration.allow_ram_billing_in_notify;
}

bool controller::all_subjective_mitigations_disabled() const {
   return my->configuration.disable_all_subjective_mitigations;
}

uint32_t controller::configured_subjective_signature_length_limit() const {
   return my->configuration.max_variable_signature_length;
}

// Unlike the lists, the leeway is held in controller_impl itself. This setter can replace a value
// but not return it to unset.
void controller::set_subjective_cpu_leeway(jx::microseconds leeway) { my->subjective_cpu_leeway = leeway; }
std::optional<jx::microseconds> controller::get_subjective_cpu_leeway() const { return my->subjective_cpu_leeway; }
bool controller::contracts_console() const { return my->configuration.contracts_console; }
bool controller::is_profiling(name account) const { return my->configuration.profile_accounts.contains(account); }

bool controller::is_zul_vm_oc_whitelisted(const name& n) const {
   // The suffix is the part after the last dot that is followed by a non-dot character.
   const uint64_t v = n.to_uint64_t();
   // p is the low bit of the latest dot seen, s the low bit of the latest dot known to have a
   // character after it. For "a.b" the dot sits at bit 54, so p becomes 54 and the following b
   // copies it to s. The empty positions after b move p on but leave s at 54, which is how
   // trailing dots are ignored.
   uint32_t p = 0;
   uint32_t s = 0;
   for (uint32_t k = 1; k <= 12; ++k) {
      const uint32_t low = 64 - 5 * k;
      const uint64_t c = (v >> low) & 0x1f;
      if (c == 0)
         p = low;
      else
         s = p;
   }
   // The thirteenth character has only four bits and lies outside the loop's five-bit steps, so it
   // is tested separately.
   if ((v & 0xf) != 0) s = p;
   uint64_t suffix = v;
   // Moves the characters below the dot to the top of the word. For "a.b", s is 54 and the shift
   // is 10, taking b from bit 49 to bit 59, which gives the name "b". The four-bit last character
   // shifts one place less, so it fills the low bits of a five-bit slot. With s at 0 the whole
   // name is the suffix, and the test also avoids an undefined shift by 64.
   if (s != 0) suffix = ((v & ((uint64_t(1) << s) - 16)) << (64 - s)) + ((v & 0xf) << (63 - s));
   // The comparison is exact and the suffix has no inner dot, so an entry "b" covers "b", "a.b"
   // and "x.a.b".
   return my->configuration.zulvmoc_whitelist_suffixes.contains(name(suffix));
}

// Asks the wasm interface, not the configuration.
bool controller::is_zul_vm_oc_enabled() const { return my->wasm_iface.is_zul_vm_oc_enabled(); }
// Read afresh on each skip_db_sessions call, so a change affects later decisions, not a session
// that is already open.
void controller::set_disable_replay_opts(bool v) { my->configuration.disable_replay_opts = v; }

void controller::set_node_finalizer_keys(const std::map<std::string, std::string>& finalizer_keys) {
   my->node_finalizers.set_keys(finalizer_keys);
}

bool controller::is_node_finalizer_key(const jx::crypto::blslib::bls_public_key& key) const {
   return my->node_finalizers.contains(key);
}

}  // namespace korvo::chain
