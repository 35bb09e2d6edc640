// The finality rules a received block must follow given its parent, checked before its state is
// built: which kind of block may follow which kind of parent, what QC claim it may make, and
// whether the QC it carries fits that claim. Nothing here executes the block or changes state;
// the QC's signatures are checked later, against the parent.

#include "controller_impl.hpp"

#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/container/ordered_diff.hpp>
#include <jx/log/logger.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <new>
#include <variant>

namespace korvo::chain {

namespace {

// Sorts a received block by kind and holds it to the rules of that kind. The type of the previous
// state picks the overload: a block_state leads to the proper checks, a block_state_legacy to the
// transition or legacy checks, depending on whether the header has a finality extension. Broken
// rules are reported by exceptions. The proper path alone hands back a QC, and does so just when
// the block makes a new claim. extract_qc_data stands apart: it applies none of these rules and
// collects the claim and QC that apply_block passes on to assembly.
bool is_proper_tolvane(const block_header& h) {
   return h.schedule_version == block_header::proper_tolvane_schedule_version;
}

/// The finality extension among already extracted header extensions, or null.
const finality_extension* find_finality_extension(const header_extension_map& exts) {
   const auto it = exts.find(finality_extension::extension_id());
   // The pointer refers into the given map, so the map must outlive its use; callers keep it in a
   // named variable or in the previous block's state.
   return it == exts.end() ? nullptr : &std::get<finality_extension>(it->second);
}

std::optional<finality_extension> extract_finality_extension(const block_header& h) {
   // Gives an extension of its own rather than a pointer, so the caller has no map to keep alive.
   auto ext = h.extract_header_extension(finality_extension::extension_id());
   if (!ext) return std::nullopt;
   return std::get<finality_extension>(std::move(*ext));
}

bool has_qc_extension(const block_extension_map& exts) {
   return exts.count(quorum_certificate_extension::extension_id()) != 0;
}

const qc_t& qc_of(const block_extension_map& exts) {
   // The caller must have seen has_qc_extension return true, since the result of find is
   // dereferenced without a test. The reference lives as long as the map.
   return std::get<quorum_certificate_extension>(exts.find(quorum_certificate_extension::extension_id())->second).qc;
}

}  // namespace

// An empty result means that the block repeats its parent's claim and there is no QC to verify. A
// returned QC fits the claim in number and strength, but its signatures are still unchecked.
std::optional<qc_t> controller_impl::verify_basic_block_invariants(const block_id_type& id, const signed_block_ptr& b,
                                                                   const block_state& prev) const {
   if (!is_proper_tolvane(*b))
      JX_THROW_EXCEPTION(block_validate_exception,
                         "create_block_state_i cannot be called on block #${b} which is not a Proper Tolvane block "
                         "unless the prev block state provided is of type block_state",
                         ("b", b->block_num()));
   return verify_basic_proper_block_invariants(id, b, prev);
}

void controller_impl::verify_basic_block_invariants(const block_id_type&, const signed_block_ptr& b,
                                                    const block_state_legacy& prev) const {
   if (is_proper_tolvane(*b))
      JX_THROW_EXCEPTION(block_validate_exception,
                         "create_block_state_i cannot be called on block #${b} which is a Proper Tolvane block unless "
                         "the prev block state provided is of type block_state_legacy",
                         ("b", b->block_num()));
   // A legacy parent may be followed by either kind. Only the presence of the extension is asked
   // for here; its content is examined by the transition checks.
   if (b->contains_header_extension(finality_extension::extension_id()))
      verify_transition_block_invariants(b, prev);
   else
      verify_legacy_block_invariants(b, prev);
}

void controller_impl::verify_legacy_block_invariants(const signed_block_ptr& b,
                                                     const block_header_state_legacy& prev) const {
   const uint32_t block_num = b->block_num();
   // A QC backs a claim, and a legacy header has no finality extension in which a claim could be
   // made.
   if (has_qc_extension(b->validate_and_extract_extensions()))
      JX_THROW_EXCEPTION(block_validate_exception, "Legacy block #${b} includes a QC block extension",
                         ("b", block_num));
   if (is_proper_tolvane(*b))
      JX_THROW_EXCEPTION(block_validate_exception, "Legacy block #${b} has invalid schedule_version",
                         ("b", block_num));
   // The switch goes one way. If block 100 is the first with the extension, a block 101 without it
   // is refused here.
   if (prev.header.contains_header_extension(finality_extension::extension_id()))
      JX_THROW_EXCEPTION(block_validate_exception,
                         "Legacy block #${b} must have previous block that is also a Legacy block", ("b", block_num));
}

void controller_impl::verify_transition_block_invariants(const signed_block_ptr& b,
                                                         const block_header_state_legacy& prev) const {
   const uint32_t block_num = b->block_num();
   // Transition blocks keep repeating the weak claim of the genesis block, so there is no new
   // claim that a QC could justify.
   if (has_qc_extension(b->validate_and_extract_extensions()))
      JX_THROW_EXCEPTION(block_validate_exception, "Transition block #${b} includes a QC block extension",
                         ("b", block_num));
   if (is_proper_tolvane(prev.header))
      JX_THROW_EXCEPTION(block_validate_exception,
                         "Transition block #${b} may not have previous block that is a Proper Tolvane block",
                         ("b", block_num));

   const std::optional<finality_extension> f_ext = extract_finality_extension(*b);
   // Only reached for a block whose header carries the extension.
   JX_ASSERT(f_ext.has_value(), "Transition block #${b} has no finality extension", ("b", block_num));
   // This rule holds for the genesis block and for later transition blocks alike, so it is tested
   // before the two cases part.
   if (f_ext->new_proposer_policy_diff)
      JX_THROW_EXCEPTION(block_validate_exception, "Transition block #${b} has new_proposer_policy_diff",
                         ("b", block_num));

   // The parent decides the case. If it has the extension, this block comes later in the
   // transition and must carry the same claim on: with genesis block 100, blocks 101 and 102 both
   // claim 100 weak. If it has none, this block is the genesis block itself.
   if (const finality_extension* prev_f_ext = find_finality_extension(prev.extracted_header_extensions)) {
      if (f_ext->qc_claim != prev_f_ext->qc_claim)
         JX_THROW_EXCEPTION(invalid_qc_claim,
                            "Non Genesis Transition block #${b} QC claim ${this_qc_claim} not equal to previous QC "
                            "claim ${prev_qc_claim}",
                            ("b", block_num)("this_qc_claim", f_ext->qc_claim)("prev_qc_claim", prev_f_ext->qc_claim));
      // The genesis block brings the finalizer policy, and the blocks after it in the transition
      // may not bring another.
      if (f_ext->new_finalizer_policy_diff)
         JX_THROW_EXCEPTION(block_validate_exception,
                            "Non Genesis Transition block #${b} finality block header extension may not have "
                            "new_finalizer_policy_diff",
                            ("b", block_num));
      return;
   }

   // The first block with the extension: it starts the new mode with a weak claim on itself and
   // the first finalizer policy.
   if (f_ext->qc_claim != qc_claim_t{block_num, false})
      JX_THROW_EXCEPTION(invalid_qc_claim, "Tolvane Genesis block #${b} has invalid QC claim ${qc_claim}",
                         ("b", block_num)("qc_claim", f_ext->qc_claim));
   if (!f_ext->new_finalizer_policy_diff)
      JX_THROW_EXCEPTION(block_validate_exception,
                         "Tolvane Genesis block #${b} finality block header extension misses new_finalizer_policy_diff",
                         ("b", block_num));

   try {
      // There is no earlier policy to start from, so the diff is applied to an empty finalizer
      // list. The resulting policy is thrown away: the work is done to learn, before any state is
      // built, that the diff can be applied and has the right generation.
      const finalizer_policy_diff& diff = *f_ext->new_finalizer_policy_diff;
      finalizer_policy genesis_policy;
      genesis_policy.generation = diff.generation;
      genesis_policy.threshold = diff.threshold;
      // The diff is passed as a copy, so the one inside the extension stays whole.
      genesis_policy.finalizers = jx::ordered_diff<finalizer_authority, uint16_t>::apply_diff(
          std::vector<finalizer_authority>{}, finalizers_diff_t(diff.finalizers_diff));
      if (genesis_policy.generation != 1)
         JX_THROW_EXCEPTION(block_validate_exception,
                            "Tolvane Genesis block #${b} finalizer policy generation (${g}) not 1",
                            ("b", block_num)("g", genesis_policy.generation));
   } catch (const std::bad_alloc&) {
      // Running out of memory says nothing about the block, so it is passed on unchanged. These
      // two handlers must stand before the one for std::exception, their common base, which would
      // turn them into a validation error.
      throw;
   } catch (const boost::interprocess::bad_alloc&) {
      throw;
   } catch (chain_exception& e) {
      JX_RETHROW_EXCEPTION(e, warn, "applying diff of Tolvane Genesis Block", );
   } catch (const jx::exception& e) {
      // An error from outside the chain's own exceptions is turned into a validation error, and
      // its log messages are copied over so that the cause is not lost.
      block_validate_exception replacement(JX_LOG_MESSAGE(warn, "applying diff of Tolvane Genesis Block", ));
      for (const auto& m : e.get_log()) replacement.append_log(m);
      throw replacement;
   } catch (const std::exception& e) {
      throw block_validate_exception(
          JX_LOG_MESSAGE(warn, "applying diff of Tolvane Genesis Block (${what})", ("what", e.what())));
   } catch (...) {
      throw jx::unhandled_exception(JX_LOG_MESSAGE(warn, "applying diff of Tolvane Genesis Block", ),
                                    std::current_exception());
   }
}

// Compares the claim first with the parent's claim, then with the QC in the block. Take a parent
// numbered 12 that claims 10 weak. The block may repeat 10 weak without a QC, or claim 10 strong,
// or 11 or 12 of either strength, each with a matching QC. Claims on 9 or 13 are refused. The
// order counts: later steps rely on the claim being within bounds, and everything after the
// same-number case deals with a new claim.
std::optional<qc_t> controller_impl::verify_basic_proper_block_invariants(const block_id_type& id,
                                                                          const signed_block_ptr& b,
                                                                          const block_state& prev) const {
   const uint32_t block_num = b->block_num();
   const block_extension_map block_exts = b->validate_and_extract_extensions();
   const bool qc_extension_present = has_qc_extension(block_exts);
   const std::optional<finality_extension> f_ext = extract_finality_extension(*b);
   if (!f_ext)
      JX_THROW_EXCEPTION(block_validate_exception, "Proper Tolvane block #${b} does not have a finality header extension",
                         ("b", block_num));
   const qc_claim_t& claim = f_ext->qc_claim;

   if (!replaying.load()) {
      auto& log = jx::logger::default_logger();
      if (log.is_enabled(jx::log_level::debug)) {
         const int64_t age_us =
             (jx::time_point::now() - b->timestamp.to_time_point()).count();
         // Blocks less than five minutes old are each logged, older ones only at every thousandth
         // number, so catching up on a long stretch does not flood the log. A timestamp ahead of
         // the local clock gives a negative age and is logged too.
         if (age_us <= 299'999'999 || block_num % 1000 == 0)
            JX_DLOG("received block: #${bn} ${t} ${prod} ${id}, qc claim: ${qc_claim}, qc ${qc}, previous: ${p}",
                    ("bn", block_num)("t", b->timestamp)("prod", b->producer)("id", id)("qc_claim", claim)(
                        "qc", qc_extension_present ? "present" : "not present")("p", b->previous));
      }
   }

   // The parent's state holds its extensions already extracted, so its header is not parsed again.
   const finality_extension* prev_f_ext = find_finality_extension(prev.extracted_header_extensions);
   if (prev_f_ext == nullptr)
      JX_THROW_EXCEPTION(block_validate_exception,
                         "Proper Tolvane block #${b} may not have previous block that is a Legacy block",
                         ("b", block_num));
   const qc_claim_t& prev_claim = prev_f_ext->qc_claim;

   // Claims never move back along a branch, or finality could be taken back by a later block.
   if (claim.block_num < prev_claim.block_num)
      JX_THROW_EXCEPTION(invalid_qc_claim, "Block #${b} claims a block_num (${n1}) less than the previous block's (${n2})",
                         ("b", block_num)("n1", claim.block_num)("n2", prev_claim.block_num));
   // The parent is the highest block that can be claimed; a QC for this block itself can't exist
   // before the block does.
   if (claim.block_num > prev.block_num())
      JX_THROW_EXCEPTION(invalid_qc_claim,
                         "Block #${b} claims a block_num (${n1}) that is greater than the previous block number (${n2})",
                         ("b", block_num)("n1", claim.block_num)("n2", prev.block_num()));

   if (claim.block_num == prev_claim.block_num) {
      // The claim is unchanged, so there is nothing to prove, and this is the one way to an empty
      // result. The finality root comparison below is not reached either.
      if (claim.is_strong_qc == prev_claim.is_strong_qc) {
         if (qc_extension_present)
            JX_THROW_EXCEPTION(invalid_qc_claim,
                               "Block #${b} should not provide a QC block extension since its QC claim is the same as "
                               "the previous block's",
                               ("b", block_num));
         return std::nullopt;
      }
      // The strengths differ here, so a weak claim means that the parent's was strong, which is a
      // step back. A strong claim after a weak one falls through and needs a QC like any other new
      // claim.
      if (!claim.is_strong_qc)
         JX_THROW_EXCEPTION(invalid_qc_claim,
                            "claimed QC (${s1}) must be stricter than previous block's (${s2}) if block number is the "
                            "same. Block number: ${b}",
                            ("s1", claim.is_strong_qc)("s2", prev_claim.is_strong_qc)("b", block_num));
   }

   if (!qc_extension_present)
      JX_THROW_EXCEPTION(block_validate_exception,
                         "Block #${b} is making a new finality claim, but doesn't include a qc to justify this claim",
                         ("b", block_num));

   // This refers into block_exts, which therefore has to stay alive until the return copies the QC
   // out.
   const qc_t& qc = qc_of(block_exts);
   if (qc.block_num != claim.block_num)
      JX_THROW_EXCEPTION(block_validate_exception,
                         "Block #${b}: Mismatch between qc.block_num (${n1}) in block extension and block_num (${n2}) "
                         "in header extension",
                         ("b", block_num)("n1", qc.block_num)("n2", claim.block_num));
   // The strength must match both ways: a strong QC for block 11 does not justify a header that
   // claims 11 weak.
   if (qc.is_strong() != claim.is_strong_qc)
      JX_THROW_EXCEPTION(block_validate_exception,
                         "QC is_strong (${s1}) in block extension does not match is_strong_qc (${s2}) in header "
                         "extension. Block number: ${b}",
                         ("s1", qc.is_strong())("s2", claim.is_strong_qc)("b", block_num));

   // The root is recomputed only from a validated parent. For any other parent the comparison is
   // left out here, and apply_block makes its own before the block is committed.
   if (prev.validated.load()) {
      const digest_type computed = prev.get_finality_mroot_claim(claim);
      const digest_type& supplied = b->action_mroot;
      if (computed != supplied)
         JX_THROW_EXCEPTION(block_validate_exception,
                            "computed finality mroot (${computed}) does not match supplied finality mroot ${supplied} "
                            "by header extension. Block number: ${b}, block id: ${id}",
                            ("computed", computed)("supplied", supplied)("b", block_num)("id", id));
   }
   return qc;
}

// A legacy block gives no value at all. With a finality extension the claim is filled in each
// time, while the QC stays empty if the block carries none, as in a transition block or one that
// repeats its parent's claim.
std::optional<qc_data_t> controller_impl::extract_qc_data(const signed_block_ptr& b) {
   const header_extension_map header_exts = b->validate_and_extract_header_extensions();
   const finality_extension* f_ext = find_finality_extension(header_exts);
   if (f_ext == nullptr) return std::nullopt;
   const block_extension_map block_exts = b->validate_and_extract_extensions();
   qc_data_t result;
   if (has_qc_extension(block_exts)) result.qc = qc_of(block_exts);
   result.qc_claim = f_ext->qc_claim;
   return result;
}

}  // namespace korvo::chain
