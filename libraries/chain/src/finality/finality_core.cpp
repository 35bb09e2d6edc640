/*
 * Tracks which blocks are final from the QC claims that new blocks carry. A core starts at the
 * genesis block, and next() builds each following core by copying the part of the lists still
 * needed and appending one link and one reference. links covers consecutive source blocks up to
 * the current block, and refs covers the last final block up to the parent of the current one. A
 * block number minus the first number of a list is therefore its index, and lookups throw when it
 * falls outside.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_core.hpp>
#include <korvo/chain/merkle.hpp>

namespace korvo::chain {

namespace {
// front() and back() on an empty vector are undefined, so the accessors pass through this check
// first.
const std::vector<qc_link>& checked_links(const finality_core& core) {
   if (core.links.empty())
      JX_THROW_EXCEPTION(block_validate_exception, "finality core holds no QC links", );
   return core.links;
}
}  // namespace

finality_core finality_core::create_core_for_genesis_block(const block_id_type& id, block_timestamp_type timestamp) {
   const uint32_t n = block_header::num_from_id(id);
   finality_core core;
   // Genesis links to itself, and refs stays empty because a core holds no reference to its own
   // block. For block 10 the link is {10, 10, false}, so current and last final are both 10.
   core.links.push_back(qc_link{n, n, false});
   core.genesis_timestamp = timestamp;
   return core;
}

uint32_t finality_core::current_block_num() const { return checked_links(*this).back().source_block_num; }

uint32_t finality_core::last_final_block_num() const { return checked_links(*this).front().target_block_num; }

block_timestamp_type finality_core::last_final_block_timestamp() const {
   return refs.empty() ? genesis_timestamp : refs.front().timestamp;
}

qc_claim_t finality_core::latest_qc_claim() const {
   const qc_link& last = checked_links(*this).back();
   return qc_claim_t{last.target_block_num, last.is_link_strong};
}

block_timestamp_type finality_core::latest_qc_block_timestamp() const {
   // At genesis the claim is on the block itself, which has no entry to look up.
   if (refs.empty()) return genesis_timestamp;
   return get_block_reference(checked_links(*this).back().target_block_num).timestamp;
}

// The number picks the slot and the id must match there, which tells a block on another branch
// from an ancestor. The current block itself gives false, and so does an ancestor below the last
// final block.
bool finality_core::extends(const block_id_type& id) const {
   const uint32_t n = block_header::num_from_id(id);
   const uint32_t last_final = last_final_block_num();
   if (n < last_final || n >= current_block_num()) return false;
   const uint64_t index = uint64_t(n) - last_final;
   return index < refs.size() && refs[index].block_id == id;
}

// A self-link marks genesis: next() gives a new link a source above its target, since a claim
// cannot pass the current block.
bool finality_core::is_genesis_block_num(uint32_t block_num) const {
   const qc_link& first = checked_links(*this).front();
   return first.source_block_num == first.target_block_num && first.source_block_num == block_num;
}

const block_ref& finality_core::get_block_reference(uint32_t block_num) const {
   const uint32_t last_final = last_final_block_num();
   const uint32_t current = current_block_num();
   if (block_num < last_final || block_num >= current || uint64_t(block_num) - last_final >= refs.size())
      JX_THROW_EXCEPTION(invalid_qc,
                         "block ${bn} is outside the final range [${lfb}, ${cur}) of the finality core, which holds "
                         "${refs} references",
                         ("bn", block_num)("lfb", last_final)("cur", current)("refs", uint64_t(refs.size())));
   return refs[block_num - last_final];
}

const qc_link& finality_core::get_qc_link_from(uint32_t block_num) const {
   const auto& l = checked_links(*this);
   const uint32_t first = l.front().source_block_num;
   if (block_num < first || uint64_t(block_num) - first >= l.size())
      JX_THROW_EXCEPTION(invalid_qc, "block ${bn} has no QC link in the finality core, whose links run from ${first} to ${cur}",
                         ("bn", block_num)("first", first)("cur", l.back().source_block_num));
   return l[block_num - first];
}

namespace {
void check_claim(const finality_core& core, const qc_claim_t& claim) {
   const uint32_t latest = core.latest_qc_claim().block_num;
   const uint32_t current = core.current_block_num();
   if (claim.block_num < latest || claim.block_num > current)
      JX_THROW_EXCEPTION(invalid_qc_claim,
                         "QC claim on block ${bn} lies outside [${latest}, ${current}], the latest claimed block and "
                         "the current block of the finality core",
                         ("bn", claim.block_num)("latest", latest)("current", current));
}
}  // namespace

// A strong claim makes the claimed block's own link the new front, so that link's target becomes
// the last final block. A weak claim keeps the front, and finality stands still. With links {11,
// 10} and {12, 11}, a strong claim on 12 gives {12, 11} and a weak one {11, 10}.
std::pair<uint32_t, uint32_t> get_new_block_numbers(const finality_core& core, const qc_claim_t& claim) {
   check_claim(core, claim);
   const qc_link& link = claim.is_strong_qc ? core.get_qc_link_from(claim.block_num) : checked_links(core).front();
   return {link.source_block_num, link.target_block_num};
}

std::pair<uint32_t, uint32_t> finality_core::next_metadata(const qc_claim_t& most_recent_ancestor_with_qc) const {
   return {get_new_block_numbers(*this, most_recent_ancestor_with_qc).second, most_recent_ancestor_with_qc.block_num};
}

finality_core finality_core::next(const block_ref& current_block,
                                  const qc_claim_t& most_recent_ancestor_with_qc) const {
   const auto [first_source, last_final] = get_new_block_numbers(*this, most_recent_ancestor_with_qc);
   const uint32_t current = current_block_num();
   if (current_block.block_num() != current)
      JX_THROW_EXCEPTION(block_validate_exception,
                         "finality core of block ${cur} advanced with the reference of block ${bn}",
                         ("cur", current)("bn", current_block.block_num()));
   const uint32_t old_first_source = links.front().source_block_num;
   const uint32_t old_last_final = last_final_block_num();
   // The link of the claimed block exists, and its target is at least the old last final
   // block (targets never decrease), so both offsets lie inside the lists; a stored core
   // that breaks that order is refused rather than read past its end.
   if (first_source < old_first_source || uint64_t(first_source) - old_first_source >= links.size() ||
       last_final < old_last_final || uint64_t(last_final) - old_last_final > refs.size())
      JX_THROW_EXCEPTION(block_validate_exception,
                         "finality core of block ${cur} cannot keep links from ${s} and references from ${f}",
                         ("cur", current)("s", first_source)("f", last_final));

   finality_core next_core;
   next_core.links.reserve(links.size() - (first_source - old_first_source) + 1);
   // From block 12 with links {11, 10}, {12, 11} and references 10, 11, a strong claim on 12
   // leaves links {12, 11}, {13, 12} and references 11, 12.
   next_core.links.assign(links.begin() + (first_source - old_first_source), links.end());
   next_core.links.push_back(qc_link{current + 1, most_recent_ancestor_with_qc.block_num,
                                     most_recent_ancestor_with_qc.is_strong_qc});
   next_core.refs.reserve(refs.size() - (last_final - old_last_final) + 1);
   next_core.refs.assign(refs.begin() + (last_final - old_last_final), refs.end());
   next_core.refs.push_back(current_block);
   return next_core;
}

jx::sha256 finality_core::get_reversible_blocks_mroot() const {
   // The last final block gets no leaf. The test also keeps refs.size() - 1 from wrapping round
   // when refs is empty.
   if (refs.size() <= 1) return jx::sha256();
   std::vector<jx::sha256> leaves(refs.size() - 1);
   for (size_t i = 1; i < refs.size(); ++i) {
      // Each leaf takes its parent's timestamp from the entry before it: references 10, 11, 12
      // give a leaf for 11 with the time of 10, and one for 12 with the time of 11.
      const block_ref_digest_data data{refs[i].block_num(), refs[i].timestamp, refs[i].finality_digest,
                                       refs[i - 1].timestamp};
      jx::sha256::encoder enc;
      jx::raw::pack(enc, data);
      leaves[i - 1] = enc.result();
   }
   return calculate_merkle(leaves);
}

}  // namespace korvo::chain
