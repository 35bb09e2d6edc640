// Read-only questions the running action asks: its transaction's actions and context-free
// data, account existence and code, the active producers, and the choice of compiler.

#include <korvo/chain/apply_context.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <algorithm>
#include <cstring>

namespace korvo::chain {

namespace {

constexpr name system_account{string_to_uint64_t("korvo")};

/// The name without the part after its last "." (trailing "." positions do not count).
name name_prefix(name n) {
   uint64_t value = n.to_uint64_t();
   // Twelve 5-bit characters from the top, then one 4-bit character; the suffix begins after
   // the last "." that follows a non-"." character, scanning from the end.
   constexpr int char_count = 13;
   auto char_at = [&](int i) -> uint64_t {
      if (i == 12)
         return value & 0x0f;
      return (value >> (64 - 5 * (i + 1))) & 0x1f;
   };
   int last = char_count - 1;
   while (last >= 0 && char_at(last) == 0)
      --last;
   for (int i = last; i >= 0; --i) {
      if (char_at(i) == 0) {
         // Keep characters 0 .. i-1.
         uint64_t mask = 0;
         for (int k = 0; k < i; ++k)
            mask |= (k == 12 ? uint64_t(0x0f) : (uint64_t(0x1f) << (64 - 5 * (k + 1))));
         return name(value & mask);
      }
   }
   return n;
}

}  // namespace

int32_t apply_context::get_action(uint32_t type, uint32_t index, char* buffer, std::size_t buffer_size) const {
   const transaction& trx = trx_context.packed_trx.get_transaction();
   const action* chosen = nullptr;
   if (type == 0) {
      if (index >= trx.context_free_actions.size())
         return -1;
      chosen = &trx.context_free_actions[index];
   } else if (type == 1) {
      if (index >= trx.actions.size())
         return -1;
      chosen = &trx.actions[index];
   } else {
      JX_THROW_EXCEPTION(action_not_found_exception, "action is not found", );
   }

   // Packing checks the codec's limits before the size is compared with the buffer.
   const auto size = jx::raw::pack_size(*chosen);
   if (size <= buffer_size) {
      jx::datastream<char*> ds(buffer, size);
      jx::raw::pack(ds, *chosen);
   }
   return static_cast<int32_t>(size);
}

int32_t apply_context::get_context_free_data(uint32_t index, char* buffer, std::size_t buffer_size) const {
   const auto& cfd = trx_context.packed_trx.get_context_free_data();
   if (index >= cfd.size())
      return -1;
   const auto size = cfd[index].size();
   if (buffer_size == 0)
      return static_cast<int32_t>(size);
   const auto copy_size = std::min(buffer_size, size);
   if (copy_size > 0)
      std::memcpy(buffer, cfd[index].data(), copy_size);
   return static_cast<int32_t>(copy_size);
}

bool apply_context::is_account(const account_name& account) const {
   return db.find<account_object, by_name>(account) != nullptr;
}

void apply_context::get_code_hash(account_name account, uint64_t& code_sequence, jx::sha256& code_hash,
                                  uint8_t& vm_type, uint8_t& vm_version) const {
   const auto* obj = db.find<account_metadata_object, by_name>(account);
   if (obj == nullptr) {
      code_sequence = 0;
      code_hash = jx::sha256();
      vm_type = 0;
      vm_version = 0;
      return;
   }
   code_sequence = obj->code_sequence;
   if (obj->code_hash == jx::sha256()) {
      code_hash = jx::sha256();
      vm_type = 0;
      vm_version = 0;
   } else {
      code_hash = obj->code_hash;
      vm_type = obj->vm_type;
      vm_version = obj->vm_version;
   }
}

std::vector<apply_context::account_name> apply_context::get_active_producers() const {
   const auto& producers = control.active_producers().producers;
   std::vector<account_name> names;
   names.reserve(producers.size());
   for (const auto& p : producers)
      names.push_back(p.producer_name);
   return names;
}

bool apply_context::is_zul_vm_oc_whitelisted() const {
   return name_prefix(receiver) == system_account || control.is_zul_vm_oc_whitelisted(receiver);
}

bool apply_context::should_use_zul_vm_oc() const {
   return name_prefix(receiver) == system_account || control.is_zul_vm_oc_whitelisted(receiver) ||
          (trx_context.explicit_billing && !control.is_producer_node()) || trx_context.is_read_only();
}

}  // namespace korvo::chain
