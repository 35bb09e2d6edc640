#pragma once
// Contract code rows: one row per distinct code key (digest, vm type, vm version) in use,
// shared by every account that deploys that code and counted by `code_ref_count`.
// Indexed by id and by the code key, the digest compared byte by byte from its first byte.
//
// A failed lookup by code key writes the key through Boost.Tuple's stream output: the
// digest, then the two one-byte members as raw characters.

#include <korvo/chain/object_types.hpp>
#include <korvo/chain/shared_blob.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/tuple/tuple_io.hpp>

#include <cstdint>

namespace korvo::chain {

/// Index tag: code rows ordered by (code_hash, vm_type, vm_version).
struct by_code_hash;

class code_object : public tovarix::object<code_object_type, code_object> {
 public:
   id_type id;
   jx::sha256 code_hash;
   shared_blob code;
   uint64_t code_ref_count = 0;
   uint32_t first_block_used = 0;
   uint8_t vm_type = 0;
   uint8_t vm_version = 0;
};

using code_index = boost::multi_index_container<
    code_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<tovarix::by_id>,
                                           boost::multi_index::member<code_object, code_object::id_type, &code_object::id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_code_hash>,
            boost::multi_index::composite_key<code_object,
                                              boost::multi_index::member<code_object, jx::sha256, &code_object::code_hash>,
                                              boost::multi_index::member<code_object, uint8_t, &code_object::vm_type>,
                                              boost::multi_index::member<code_object, uint8_t, &code_object::vm_version>>>>>;

/// The key of `by_code_hash` lookups.
inline auto code_key(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version) {
   return boost::make_tuple(code_hash, vm_type, vm_version);
}

}  // namespace korvo::chain

namespace jx {
/// A digest in a failed lookup's key text: "sha256(" and its 64 lower-case hex digits ")".
std::ostream& operator<<(std::ostream& out, const jx::sha256& digest);
}  // namespace jx

TOVARIX_SET_INDEX_TYPE(korvo::chain::code_object, korvo::chain::code_index)

JX_REFLECT(korvo::chain::code_object, (code_hash)(code)(code_ref_count)(first_block_used)(vm_type)(vm_version))
