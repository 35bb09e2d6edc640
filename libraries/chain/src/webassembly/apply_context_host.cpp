// The action context's facts, deadline, block-production switches and console as the host
// functions read them.

#include <korvo/chain/webassembly/apply_context_host.hpp>

#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction_context.hpp>

namespace korvo::chain::webassembly {

// The values fill the struct by position, so their order must follow its fields.
action_facts apply_context_host::facts() const {
   return {context.context_free, context.privileged, context.receiver};
}

void apply_context_host::checktime() { context.trx_context.checktime(); }

bool apply_context_host::is_speculative_block() const { return context.control.is_speculative_block(); }

// The limit comes from this node's configuration and not from chain state.
uint32_t apply_context_host::subjective_signature_length_limit() const {
   return context.control.configured_subjective_signature_length_limit();
}

bool apply_context_host::all_subjective_mitigations_disabled() const {
   return context.control.all_subjective_mitigations_disabled();
}

// Read from the chain database at each call, so a change in the protocol state shows up at once.
uint32_t apply_context_host::num_supported_key_types() const {
   return context.db.get<protocol_state_object>().num_supported_key_types;
}

bool apply_context_host::console_enabled() const { return context.control.contracts_console(); }

// Text is appended without looking at console_enabled; a caller that wants to skip the work of
// formatting has to ask first.
void apply_context_host::append_console(std::string_view text) { context.pending_console_output += text; }

}  // namespace korvo::chain::webassembly
