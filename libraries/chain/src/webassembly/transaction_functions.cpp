// Host functions that read the running transaction and send new work: inline actions and
// deferred transactions.
#include <korvo/chain/webassembly/apply_context_host.hpp>

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <algorithm>
#include <cstring>

namespace korvo::chain::webassembly {

namespace {

// Gives out a reference into the transaction context, not a copy, so it must not be kept beyond
// that context.
const transaction& current_transaction(const apply_context& context) {
   return context.trx_context.packed_trx.get_transaction();
}

// The size test is made on the packed bytes, before decoding.
action unpack_inline_action(const apply_context& context, std::span<const char> data) {
   // The limit itself is already too big: with a limit of 4096, 4095 bytes pass and 4096 throw.
   // Testing first avoids decoding oversized input.
   if (data.size() >= context.control.get_global_properties().configuration.max_inline_action_size)
      JX_THROW_EXCEPTION(inline_action_too_big, "inline action too big", );
   action act;
   jx::datastream<const char*> in(data.data(), data.size());
   jx::raw::unpack(in, act);
   return act;
}

}  // namespace

// An empty buffer asks for the packed size. Otherwise as many bytes as fit are copied and their
// number returned, so a short buffer gets a cut-off transaction without an error.
int32_t apply_context_host::read_transaction(std::span<char> data) {
   const transaction& trx = current_transaction(context);
   if (data.empty()) return static_cast<int32_t>(jx::raw::pack_size(trx));
   const std::vector<char> packed = jx::raw::pack(trx);
   const size_t n = std::min(data.size(), packed.size());
   std::memcpy(data.data(), packed.data(), n);
   return static_cast<int32_t>(n);
}

// Gives the same number as read_transaction with an empty buffer, without packing into memory.
int32_t apply_context_host::transaction_size() {
   return static_cast<int32_t>(jx::raw::pack_size(current_transaction(context)));
}

int32_t apply_context_host::expiration() {
   // Seconds since the epoch, passed through a signed result: a count of 2^31 or more arrives
   // negative.
   return static_cast<int32_t>(current_transaction(context).expiration.sec_since_epoch());
}

int32_t apply_context_host::tapos_block_num() { return current_transaction(context).ref_block_num; }

int32_t apply_context_host::tapos_block_prefix() {
   // The cast keeps the 32 bits as they are, so a prefix of 0xFFFFFFFF is returned as -1 and the
   // contract must read it as unsigned.
   return static_cast<int32_t>(current_transaction(context).ref_block_prefix);
}

int32_t apply_context_host::get_action(uint32_t type, uint32_t index, std::span<char> buffer) {
   return context.get_action(type, index, buffer.data(), buffer.size());
}

int32_t apply_context_host::get_context_free_data(uint32_t index, std::span<char> buffer) {
   return context.get_context_free_data(index, buffer.data(), buffer.size());
}

// Shares its decoding and size limit with send_context_free_inline; they differ only in which
// context call receives the action.
void apply_context_host::send_inline(std::span<const char> data) {
   context.execute_inline(unpack_inline_action(context, data));
}

void apply_context_host::send_context_free_inline(std::span<const char> data) {
   context.execute_context_free_inline(unpack_inline_action(context, data));
}

// The bytes are decoded here with no size test of their own, and sender_id must point to a
// readable value. Any nonzero replace_existing counts as true.
void apply_context_host::send_deferred(const unsigned __int128* sender_id, name payer, std::span<const char> data,
                                       uint32_t replace_existing) {
   transaction trx;
   jx::datastream<const char*> in(data.data(), data.size());
   jx::raw::unpack(in, trx);
   context.schedule_deferred_transaction(*sender_id, payer, std::move(trx), replace_existing != 0);
}

bool apply_context_host::cancel_deferred(const unsigned __int128* sender_id) {
   // A contract cancels only what its own account sent.
   return context.cancel_deferred_transaction(*sender_id, context.receiver);
}

}  // namespace korvo::chain::webassembly
