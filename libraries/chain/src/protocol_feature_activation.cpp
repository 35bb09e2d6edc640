/*
 * Checks, merges and decodes the lists of feature digests that activate protocol features. One
 * type holds the digests of a single activation and must be non-empty and free of repeats; the
 * other is a growing sorted set, built from an earlier set plus new digests. The remaining
 * functions read these types from a variant or from raw bytes and add type and location context to
 * unpacking errors.
 */
#include <korvo/chain/protocol_feature_activation.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <set>

namespace korvo::chain {

// Changes nothing and reports a bad list by throwing. With digests [A, B, A] the third insert
// finds A present and throws naming A; [A, B] passes, and order does not matter.
void protocol_feature_activation::reflector_init() const {
   if (protocol_features.empty()) {
      JX_THROW_EXCEPTION(ill_formed_protocol_feature_activation,
                         "Protocol feature activation extension must have at least one protocol feature digest", );
   }
   std::set<jx::sha256> seen;
   for (const auto& d : protocol_features) {
      if (!seen.insert(d).second) {
         JX_THROW_EXCEPTION(ill_formed_protocol_feature_activation,
                            "Protocol feature digest ${d} was repeated in the protocol feature activation extension",
                            ("d", d));
      }
   }
}

// The new digests are taken by value, so sorting them leaves the caller's vector untouched, and
// the merge needs both inputs in ascending order.
protocol_feature_activation_set::protocol_feature_activation_set(const protocol_feature_activation_set& orig_pfa_set,
                                                                 std::vector<jx::sha256> additional_features,
                                                                 bool enforce_disjoint) {
   std::sort(additional_features.begin(), additional_features.end());
   const auto& earlier = orig_pfa_set.protocol_features;
   // The size the union has when nothing is dropped; the check at the end compares against it.
   const std::size_t expected = earlier.size() + additional_features.size();

   // A sorted union built in ascending order: every digest lands at the end of the set.
   auto& out = protocol_features;
   out.reserve(expected);
   // Equal digests arrive next to each other, so comparing with the last one is enough to drop
   // repeats, including those inside additional_features.
   auto take = [&out](const jx::sha256& d) {
      if (out.empty() || *out.rbegin() != d) out.insert(out.end(), d);
   };
   auto a = earlier.begin();
   auto b = additional_features.begin();
   while (a != earlier.end() && b != additional_features.end()) {
      if (*a < *b) {
         take(*a++);
      } else if (*b < *a) {
         take(*b++);
      } else {
         // Present in both inputs: kept once, with both cursors moved on.
         take(*a++);
         ++b;
      }
   }
   for (; a != earlier.end(); ++a) take(*a);
   for (; b != additional_features.end(); ++b) take(*b);

   // Merging {1, 3} with [2, 3] expects 4 but yields 3, which throws here. A digest repeated
   // within additional_features alone trips it too.
   if (enforce_disjoint && out.size() != expected) {
      JX_THROW_EXCEPTION(invalid_block_header_extension, "duplication of protocol feature digests", );
   }
}

// A null variant clears the pointer. An object without the key keeps the set p already holds, or
// supplies an empty one.
void from_variant(const jx::variant& v, protocol_feature_activation_set_ptr& p) {
   if (v.is_null()) {
      p.reset();
      return;
   }
   const jx::variant_object& obj = v.get_object();
   const auto it = obj.find("protocol_features");
   if (it == obj.end()) {
      if (!p) p = std::make_shared<protocol_feature_activation_set>();
      return;
   }
   // Filled apart from p, so a failed conversion leaves p as it was and other holders of the old
   // set see no change.
   auto fresh = std::make_shared<protocol_feature_activation_set>();
   jx::from_variant(it->value(), fresh->protocol_features);
   p = std::move(fresh);
}

namespace detail {

void rethrow_unpack_shared_ptr(std::string_view type, uint32_t line) {
   jx::detail::rethrow_with_context(
       jx::log_context(jx::log_level::warn, "libraries/chain/include/korvo/chain/protocol_feature_activation.hpp", line,
                       "unpack"),
       "std::shared_ptr<T>", jx::variant_object(jx::mutable_variant_object()("type", std::string(type))));
}

}  // namespace detail

}  // namespace korvo::chain

namespace jx::raw {

template <>
korvo::chain::protocol_feature_activation unpack<korvo::chain::protocol_feature_activation>(
    const std::vector<char>& bytes) {
   korvo::chain::protocol_feature_activation pfa;
   try {
      datastream<const char*> ds(bytes.data(), bytes.size());
      raw::unpack(ds, pfa);
   } catch (...) {
      detail::rethrow_unpack_error("korvo::chain::protocol_feature_activation", __LINE__);
   }
   return pfa;
}

}  // namespace jx::raw
