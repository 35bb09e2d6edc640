/*
 * Keeps a whitelist of intrinsic names in a container sorted by a 64-bit key derived from each
 * name. Different names may share a key, so a lookup goes to the first entry with the key and then
 * compares names. Adding and removing both start with that lookup and throw on a name already
 * present or absent. The whole list can also be exported as a set of names and rebuilt from one,
 * which computes the keys afresh.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include <cstring>

namespace korvo::chain {

// MurmurHash64A. Words are put together from single bytes in little-endian order, so the result
// depends neither on the host's byte order nor on the alignment of the data. The unsigned products
// wrap modulo 2^64, which the algorithm counts on.
uint64_t murmur_hash_64a(std::string_view bytes, uint64_t seed) noexcept {
   constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
   constexpr int r = 47;
   const size_t n = bytes.size();
   uint64_t h = seed ^ (static_cast<uint64_t>(n) * m);
   const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
   // The length rounded down to a multiple of 8: 21 bytes give 16, that is two full words and a
   // tail of 5.
   const size_t whole = n / 8 * 8;
   for (size_t i = 0; i < whole; i += 8) {
      uint64_t k = 0;
      // Runs from the last byte to the first, so p[i] ends up lowest: the bytes 01 00 00 00 00 00
      // 00 02 give 0x0200000000000001.
      for (int b = 7; b >= 0; --b) k = (k << 8) | p[i + static_cast<size_t>(b)];
      k *= m;
      k ^= k >> r;
      k *= m;
      h ^= k;
      h *= m;
   }
   // The tail of 1 to 7 bytes skips the mixing of k. When there is none, as for empty input, the
   // whole step must be left out, because the multiplication alone would change h.
   if (n != whole) {
      uint64_t t = 0;
      // Compares before it decrements, so the unsigned index also stops correctly when whole is 0:
      // three bytes are visited as 2, 1, 0.
      for (size_t i = n; i-- > whole;) t = (t << 8) | p[i];
      h ^= t;
      h *= m;
   }
   // Shifts carry the high bits down, so that the last bytes read affect the low half of the
   // result too.
   h ^= h >> r;
   h *= m;
   h ^= h >> r;
   return h;
}

whitelisted_intrinsics_type::iterator find_intrinsic(whitelisted_intrinsics_type& whitelist, uint64_t key,
                                                     std::string_view name) {
   // The first entry whose key is not below the wanted one. The helper compares the name from
   // there, since an equal key does not prove an equal name.
   auto position = whitelist.lower_bound(key);
   const auto end = whitelist.end();
   return find_intrinsic_helper(key, name, position, end) ? position : end;
}

// The same search for a whitelist that may not be changed; is_intrinsic_whitelisted() uses this
// one.
whitelisted_intrinsics_type::const_iterator find_intrinsic(const whitelisted_intrinsics_type& whitelist, uint64_t key,
                                                           std::string_view name) {
   auto position = whitelist.lower_bound(key);
   const auto end = whitelist.end();
   return find_intrinsic_helper(key, name, position, end) ? position : end;
}

bool is_intrinsic_whitelisted(const whitelisted_intrinsics_type& whitelist, std::string_view name) {
   return find_intrinsic(whitelist, intrinsic_key(name), name) != whitelist.end();
}

namespace {
// Does not look for the name itself, so callers must rule out duplicates: one searches beforehand,
// the other starts from an empty whitelist and takes its names from a set.
void insert_name(whitelisted_intrinsics_type& whitelist, uint64_t key, std::string_view name) {
   // Built in place so that the name's buffer comes from the memory holding the whitelist.
   auto position = whitelist.upper_bound(key);
   // The hint lies just behind the entries with the same key, so a new name follows those already
   // sharing it.
   auto inserted = whitelist.emplace_hint(position, key, tovarix::shared_cow_string());
   inserted->second.assign(name.data(), name.size());
}
}  // namespace

void add_intrinsic_to_whitelist(whitelisted_intrinsics_type& whitelist, std::string_view name) {
   const uint64_t key = intrinsic_key(name);
   // Only the same name is refused, not a shared key. The check precedes the insertion, so a
   // refusal leaves the whitelist as it was.
   if (find_intrinsic(whitelist, key, name) != whitelist.end()) {
      JX_THROW_EXCEPTION(database_exception, "cannot add intrinsic '${name}' since it already exists in the whitelist",
                         ("name", std::string(name)));
   }
   insert_name(whitelist, key, name);
}

void remove_intrinsic_from_whitelist(whitelisted_intrinsics_type& whitelist, std::string_view name) {
   auto position = find_intrinsic(whitelist, intrinsic_key(name), name);
   if (position == whitelist.end()) {
      JX_THROW_EXCEPTION(database_exception, "cannot remove intrinsic '${name}' since it does not exist in the whitelist",
                         ("name", std::string(name)));
   }
   // Erases by position, because erasing by key would also take other names that share it.
   whitelist.erase(position);
}

void reset_intrinsic_whitelist(whitelisted_intrinsics_type& whitelist, const std::set<std::string>& names) {
   whitelist.clear();
   // The set is walked in name order, so names with an equal key end up in that order, whatever
   // the order in which they were first added.
   for (const auto& name : names) insert_name(whitelist, intrinsic_key(name), name);
}

std::set<std::string> convert_intrinsic_whitelist_to_set(const whitelisted_intrinsics_type& whitelist) {
   std::set<std::string> names;
   // The view is copied into a string of the set's own, so the result does not depend on the
   // whitelist afterwards.
   for (const auto& entry : whitelist) names.emplace(entry.second.view());
   return names;
}

// The entries are string literals, so the pointers stay valid for the whole run. A name must not
// appear twice: add_intrinsic_to_whitelist() would throw on the second.
const std::vector<const char*> genesis_intrinsics = {
    "__ashrti3", "__lshlti3", "__lshrti3", "__ashlti3", "__divti3", "__udivti3", "__modti3", "__umodti3", "__multi3",
    "__addtf3", "__subtf3", "__multf3", "__divtf3", "__eqtf2", "__netf2", "__getf2", "__gttf2", "__lttf2", "__letf2",
    "__cmptf2", "__unordtf2", "__negtf2", "__floatsitf", "__floatunsitf", "__floatditf", "__floatunditf",
    "__floattidf", "__floatuntidf", "__floatsidf", "__extendsftf2", "__extenddftf2", "__fixtfti", "__fixtfdi",
    "__fixtfsi", "__fixunstfti", "__fixunstfdi", "__fixunstfsi", "__fixsfti", "__fixdfti", "__fixunssfti",
    "__fixunsdfti", "__trunctfdf2", "__trunctfsf2",
    "is_feature_active", "activate_feature", "get_resource_limits", "set_resource_limits", "set_proposed_producers",
    "get_blockchain_parameters_packed", "set_blockchain_parameters_packed", "is_privileged", "set_privileged",
    "get_active_producers",
    "db_idx64_store", "db_idx64_remove", "db_idx64_update", "db_idx64_find_primary", "db_idx64_find_secondary",
    "db_idx64_lowerbound", "db_idx64_upperbound", "db_idx64_end", "db_idx64_next", "db_idx64_previous",
    "db_idx128_store", "db_idx128_remove", "db_idx128_update", "db_idx128_find_primary", "db_idx128_find_secondary",
    "db_idx128_lowerbound", "db_idx128_upperbound", "db_idx128_end", "db_idx128_next", "db_idx128_previous",
    "db_idx256_store", "db_idx256_remove", "db_idx256_update", "db_idx256_find_primary", "db_idx256_find_secondary",
    "db_idx256_lowerbound", "db_idx256_upperbound", "db_idx256_end", "db_idx256_next", "db_idx256_previous",
    "db_idx_double_store", "db_idx_double_remove", "db_idx_double_update", "db_idx_double_find_primary",
    "db_idx_double_find_secondary", "db_idx_double_lowerbound", "db_idx_double_upperbound", "db_idx_double_end",
    "db_idx_double_next", "db_idx_double_previous",
    "db_idx_long_double_store", "db_idx_long_double_remove", "db_idx_long_double_update",
    "db_idx_long_double_find_primary", "db_idx_long_double_find_secondary", "db_idx_long_double_lowerbound",
    "db_idx_long_double_upperbound", "db_idx_long_double_end", "db_idx_long_double_next",
    "db_idx_long_double_previous",
    "db_store_i64", "db_update_i64", "db_remove_i64", "db_get_i64", "db_next_i64", "db_previous_i64", "db_find_i64",
    "db_lowerbound_i64", "db_upperbound_i64", "db_end_i64",
    "assert_recover_key", "recover_key", "assert_sha256", "assert_sha1", "assert_sha512", "assert_ripemd160", "sha1",
    "sha256", "sha512", "ripemd160", "verify_rsa_sha256_sig",
    "check_transaction_authorization", "check_permission_authorization", "get_permission_last_used",
    "get_account_creation_time",
    "current_time", "publication_time", "abort", "korvo_assert", "korvo_assert_message", "korvo_assert_code",
    "korvo_exit",
    "read_action_data", "action_data_size", "current_receiver", "require_recipient", "require_auth", "require_auth2",
    "has_auth", "is_account",
    "prints", "prints_l", "printi", "printui", "printi128", "printui128", "printsf", "printdf", "printqf", "printn",
    "printhex",
    "read_transaction", "transaction_size", "expiration", "tapos_block_prefix", "tapos_block_num", "get_action",
    "send_inline", "send_context_free_inline", "send_deferred", "cancel_deferred", "get_context_free_data",
    "memcpy", "memmove", "memcmp", "memset",
};

}  // namespace korvo::chain
