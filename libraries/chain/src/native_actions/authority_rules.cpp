/*
 * Decides whether an authority is well formed and works out how many bytes of RAM a stored one is
 * charged for. The first check reads an authority as a payload carries it and looks at nothing but
 * its own fields, so whether the named accounts and permissions exist has to be checked elsewhere.
 * The RAM figure is computed from the stored form, so the authority must have been written before
 * it is measured.
 */
#include <korvo/chain/korvo_contract.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/raw_fwd.hpp>
#include <jx/variant_object.hpp>

#include <string>

#include <type_traits>
#include <variant>

namespace korvo::chain {

namespace {

// Limits keys, accounts and waits taken together, not each list by itself.
constexpr size_t max_authority_entries = 1 << 16;

// Each byte carries seven bits: 127 takes one byte and 128 takes two. 300 shifted by seven is 2,
// so it also takes two.
int64_t varuint32_size(uint64_t v) {
   int64_t n = 1;
   while (v >= 0x80) {
      v >>= 7;
      ++n;
   }
   return n;
}

// The stored key's size counter reports under the name of the state database's packing helpers.
constexpr const char* key_size_file = "libraries/chain/include/korvo/chain/database_utils";

// Builds the assertion exception by hand instead of through a macro, so that it carries
// key_size_file and not the name of this file.
[[noreturn]] void throw_key_size_limit() {
   constexpr const char* expr = "v.size() <= MAX_NUM_ARRAY_ELEMENTS";
   if (jx::enable_record_assert_trip) jx::record_assert_trip(key_size_file, __LINE__, expr);
   throw jx::assert_exception(jx::log_message(jx::log_context(jx::log_level::error, key_size_file, __LINE__, "operator<<"),
                                              std::string(expr) + ": ", jx::variant_object()));
}

// The packed size of a stored key: its kind byte, then the inline 33 bytes of a K1 or R1
// key, or the counted bytes a WebAuthn key is kept as, which packing limits to
// MAX_NUM_ARRAY_ELEMENTS.
int64_t stored_key_packed_size(const shared_public_key& key) {
   return 1 + std::visit(
                  [](const auto& stored) -> int64_t {
                     using T = std::decay_t<decltype(stored)>;
                     // A K1 or R1 key comes to 1 + 33 = 34 bytes. A key kept as 200 counted bytes
                     // comes to 1 + 2 + 200 = 203.
                     if constexpr (std::is_same_v<T, tovarix::shared_cow_string>) {
                        if (stored.size() > jx::raw::MAX_NUM_ARRAY_ELEMENTS) throw_key_size_limit();
                        const auto len = static_cast<int64_t>(stored.size());
                        return varuint32_size(static_cast<uint64_t>(len)) + len;
                     } else {
                        return static_cast<int64_t>(sizeof(stored._data));
                     }
                  },
                  key.pubkey);
}

}  // namespace

// Entries must be strictly ascending, so duplicates are refused along with wrong order, and the
// weights together must be able to reach the threshold.
bool is_valid_authority(const authority& auth) {
   if (auth.keys.size() + auth.accounts.size() + auth.waits.size() > max_authority_entries) return false;
   if (auth.threshold == 0) return false;
   uint32_t total = 0;
   for (size_t i = 0; i < auth.keys.size(); ++i) {
      if (i > 0 && !(auth.keys[i - 1].key < auth.keys[i].key)) return false;
      total += auth.keys[i].weight;
   }
   for (size_t i = 0; i < auth.accounts.size(); ++i) {
      if (i > 0 && !(auth.accounts[i - 1].permission < auth.accounts[i].permission)) return false;
      total += auth.accounts[i].weight;
   }
   for (size_t i = 0; i < auth.waits.size(); ++i) {
      // The first wait must not be zero and each later one must be longer: 60, 3600 passes, while
      // 0, 60 and 60, 60 do not.
      if (i == 0 ? auth.waits[i].wait_sec == 0 : auth.waits[i - 1].wait_sec >= auth.waits[i].wait_sec) return false;
      total += auth.waits[i].weight;
   }
   return total >= auth.threshold;
}

// Keys differ in size and are measured one by one; accounts and waits cost a fixed amount per
// entry.
int64_t authority_ram_bytes(const shared_authority& auth) {
   int64_t size = 0;
   for (const auto& k : auth.keys) size += key_weight_ram_overhead + stored_key_packed_size(k.key);
   size += account_weight_ram_bytes * static_cast<int64_t>(auth.accounts.size());
   size += wait_weight_ram_bytes * static_cast<int64_t>(auth.waits.size());
   return size;
}

}  // namespace korvo::chain
