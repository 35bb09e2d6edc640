// Host functions on the running action: its data, receiver and return value, authorization
// and notification, and the account, time, feature and block queries.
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

// The class's table of members is emitted here.
apply_context_host::~apply_context_host() = default;

// An empty span is a size query: nothing is copied and the full length comes back, so with ten
// bytes of action data a span of 0 returns 10. A span of 4 copies the first four bytes and returns
// 4, the number copied, which gives no hint that more data was left.
int32_t apply_context_host::read_action_data(std::span<char> memory) {
   const auto& data = context.act->data;
   const size_t n = std::min(memory.size(), data.size());
   if (n == 0) return static_cast<int32_t>(data.size());
   std::memcpy(memory.data(), data.data(), n);
   return static_cast<int32_t>(n);
}

int32_t apply_context_host::action_data_size() { return static_cast<int32_t>(context.act->data.size()); }

name apply_context_host::current_receiver() { return context.receiver; }

// Each call replaces the value stored by an earlier one, since the bytes are assigned and not
// appended. The limit is read from the global properties on each call, so a change in the
// configuration takes effect without any change here.
void apply_context_host::set_action_return_value(std::span<const char> packed_blob) {
   const uint32_t limit = context.control.get_global_properties().configuration.max_action_return_value_size;
   // A blob of exactly the limit is accepted. Read-only transactions skip the check and may return
   // more. The check stands before the assignment, so a refused blob leaves the earlier return
   // value in place.
   if (!context.trx_context.is_read_only() && packed_blob.size() > limit)
      JX_THROW_EXCEPTION(action_return_value_exception, "action return value size must be less or equal to ${s} bytes",
                         ("s", limit));
   context.action_return_value.assign(packed_blob.begin(), packed_blob.end());
}

void apply_context_host::require_auth(name account) { context.require_authorization(account); }

void apply_context_host::require_auth2(name account, name permission) {
   context.require_authorization(account, permission);
}

bool apply_context_host::has_auth(name account) { return context.has_authorization(account); }

void apply_context_host::require_recipient(name recipient) { context.require_recipient(recipient); }

bool apply_context_host::is_account(name account) { return context.is_account(account); }

// The lookup runs before the size test, so whatever it throws also reaches a caller that only asks
// for the size. A span shorter than 43 bytes is left untouched and still gets 43 back, which lets
// a contract call once to learn the size and again to read.
uint32_t apply_context_host::get_code_hash(name account, uint32_t, std::span<char> packed_result) {
   // Version 0 of the record: the version number (one byte), the code sequence, the digest,
   // the VM type and version. The version the contract asks for is not consulted.
   constexpr uint32_t record_size = 1 + 8 + 32 + 1 + 1;
   uint64_t code_sequence = 0;
   jx::sha256 code_hash;
   uint8_t vm_type = 0;
   uint8_t vm_version = 0;
   context.get_code_hash(account, code_sequence, code_hash, vm_type, vm_version);
   if (packed_result.size() < record_size) return record_size;
   jx::datastream<char*> out(packed_result.data(), packed_result.size());
   // Zero packs to a single byte as a variable-length integer, which is the first 1 in the sum for
   // the record size. The order of the packs below is the record's layout, so a field added or
   // moved must also be reflected in that constant.
   jx::raw::pack(out, jx::unsigned_int(0));
   jx::raw::pack(out, code_sequence);
   jx::raw::pack(out, code_hash);
   jx::raw::pack(out, vm_type);
   jx::raw::pack(out, vm_version);
   return record_size;
}

// The time belongs to the pending block and not to the host's clock.
uint64_t apply_context_host::current_time() {
   return static_cast<uint64_t>(context.control.pending_block_time().time_since_epoch().count());
}

uint64_t apply_context_host::publication_time() {
   return static_cast<uint64_t>(context.trx_context.published.time_since_epoch().count());
}

// The digest is dereferenced at once, so the pointer must not be null.
bool apply_context_host::is_feature_activated(const jx::sha256* feature_digest) {
   return context.control.is_protocol_feature_activated(*feature_digest);
}

name apply_context_host::get_sender() { return context.get_sender(); }

uint32_t apply_context_host::get_block_num() { return context.control.pending_block_num(); }

}  // namespace korvo::chain::webassembly
