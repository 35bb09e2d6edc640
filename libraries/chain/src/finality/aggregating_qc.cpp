#include <korvo/chain/aggregating_qc.hpp>
#include <korvo/chain/exceptions.hpp>

namespace korvo::chain {

void aggregating_qc_sig_t::votes_t::reflector_init() {
   std::vector<voted_flag_slot> flags(bitset.size());
   for (size_t i = bitset.find_first(); i != vote_bitset_t::npos; i = bitset.find_next(i))
      flags[i].value.store(true, std::memory_order_relaxed);
   processed = std::move(flags);
}

aggregating_qc_sig_t::aggregating_qc_sig_t() : aggregation_mutex(std::make_unique<std::mutex>()) {}

aggregating_qc_sig_t::aggregating_qc_sig_t(size_t num_finalizers, uint64_t quorum_,
                                           uint64_t max_weak_sum_before_weak_final_)
    : aggregation_mutex(std::make_unique<std::mutex>()),
      quorum(quorum_),
      max_weak_sum_before_weak_final(max_weak_sum_before_weak_final_),
      weak_votes(num_finalizers),
      strong_votes(num_finalizers) {}

namespace {
uint64_t weight_sum(const finalizer_policy& p) {
   uint64_t sum = 0;
   for (const auto& f : p.finalizers) sum += f.weight;  // unsigned: wraps as the consensus rules do
   return sum;
}

const finalizer_policy& checked(const finalizer_policy_ptr& policy) {
   if (!policy) JX_THROW_EXCEPTION(block_validate_exception, "vote aggregation needs a finalizer policy", );
   return *policy;
}
}  // namespace

aggregating_qc_sig_t::aggregating_qc_sig_t(const finalizer_policy_ptr& policy)
    : aggregating_qc_sig_t(checked(policy).finalizers.size(), policy->threshold,
                           weight_sum(*policy) - policy->threshold) {}

bool aggregating_qc_sig_t::is_quorum_met() const {
   std::lock_guard g(*aggregation_mutex);
   return is_quorum_met(aggregating_state);
}

void aggregating_qc_sig_t::check_against(const finalizer_policy& policy, const char* which) const {
   const uint64_t n = policy.finalizers.size();
   auto check_size = [&](const vote_bitset_t& b) {
      if (b.size() != n)
         JX_THROW_EXCEPTION(invalid_qc,
                            "vote bitset size is not the same as the number of finalizers for the policy it refers "
                            "to, vote bitset size: ${s}, num of finalizers for the policy: ${n}",
                            ("s", uint64_t(b.size()))("n", n)("policy", std::string(which)));
   };
   check_size(strong_votes.bitset);
   check_size(weak_votes.bitset);
   if (received_qc_sig) {
      if (received_qc_sig->strong_votes) check_size(*received_qc_sig->strong_votes);
      if (received_qc_sig->weak_votes) check_size(*received_qc_sig->weak_votes);
   }
   const auto state = static_cast<int32_t>(aggregating_state);
   if (state < 0 || state > static_cast<int32_t>(state_t::strong))
      JX_THROW_EXCEPTION(invalid_qc, "vote aggregation of the ${policy} policy holds the unknown state ${state}",
                         ("policy", std::string(which))("state", int64_t(state)));
}

aggregating_qc_t::aggregating_qc_t(const finalizer_policy_ptr& active_policy, const finalizer_policy_ptr& pending_policy)
    : active_finalizer_policy(active_policy),
      pending_finalizer_policy(pending_policy),
      active_policy_sig(active_policy) {
   if (pending_policy) pending_policy_sig.emplace(pending_policy);
}

bool aggregating_qc_t::is_quorum_met() const {
   return active_policy_sig.is_quorum_met() && (!pending_policy_sig || pending_policy_sig->is_quorum_met());
}

bool aggregating_qc_t::received_qc_is_strong() const {
   auto strong = [](const aggregating_qc_sig_t& s) {
      std::lock_guard g(*s.aggregation_mutex);
      return s.received_qc_sig && s.received_qc_sig->is_strong();
   };
   return strong(active_policy_sig) && (!pending_policy_sig || strong(*pending_policy_sig));
}

void aggregating_qc_t::finish_stored_read() {
   if (!active_finalizer_policy)
      JX_THROW_EXCEPTION(block_validate_exception, "stored vote aggregation has no active finalizer policy", );
   if (bool(pending_finalizer_policy) != pending_policy_sig.has_value())
      JX_THROW_EXCEPTION(invalid_qc,
                         "stored vote aggregation has a pending finalizer policy: ${policy}, but pending votes: ${votes}",
                         ("policy", bool(pending_finalizer_policy))("votes", pending_policy_sig.has_value()));
   active_policy_sig.check_against(*active_finalizer_policy, "active");
   if (pending_policy_sig) pending_policy_sig->check_against(*pending_finalizer_policy, "pending");
   for (aggregating_qc_sig_t* s : {&active_policy_sig, pending_policy_sig ? &*pending_policy_sig : nullptr}) {
      if (!s) continue;
      s->weak_votes.reflector_init();
      s->strong_votes.reflector_init();
   }
}

}  // namespace korvo::chain
