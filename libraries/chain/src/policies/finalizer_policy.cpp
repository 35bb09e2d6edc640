#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/proposer_policy.hpp>

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain {

jx::sha256 finalizer_policy::digest() const {
   jx::sha256::encoder enc;
   jx::raw::pack(enc, *this);
   return enc.result();
}

finalizer_policy_with_string_key::finalizer_policy_with_string_key(const finalizer_policy& p)
    : generation(p.generation), threshold(p.threshold) {
   finalizers.reserve(p.finalizers.size());
   for (const auto& f : p.finalizers) finalizers.emplace_back(f);
}

namespace {
/// Copy-on-read: the value is read over a private copy, which the pointer takes only when
/// the whole read succeeded. Whoever shares the old policy keeps seeing it unchanged.
template <typename Policy>
void read_policy_copy(const jx::variant& v, std::shared_ptr<Policy>& p) {
   if (v.is_null()) {
      p.reset();
      return;
   }
   auto fresh = p ? std::make_shared<Policy>(*p) : std::make_shared<Policy>();
   jx::from_variant(v, *fresh);
   p = std::move(fresh);
}
}  // namespace

void from_variant(const jx::variant& v, finalizer_policy_ptr& p) { read_policy_copy(v, p); }

void from_variant(const jx::variant& v, proposer_policy_ptr& p) { read_policy_copy(v, p); }

}  // namespace korvo::chain
