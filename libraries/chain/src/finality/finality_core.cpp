#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_core.hpp>

namespace korvo::chain {

namespace {
const std::vector<qc_link>& checked_links(const finality_core& core) {
   if (core.links.empty())
      JX_THROW_EXCEPTION(block_validate_exception, "finality core holds no QC links", );
   return core.links;
}
}  // namespace

finality_core finality_core::create_core_for_genesis_block(const block_id_type& id, block_timestamp_type timestamp) {
   const uint32_t n = block_header::num_from_id(id);
   finality_core core;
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
   if (refs.empty()) return genesis_timestamp;
   return get_block_reference(checked_links(*this).back().target_block_num).timestamp;
}

bool finality_core::extends(const block_id_type& id) const {
   const uint32_t n = block_header::num_from_id(id);
   const uint32_t last_final = last_final_block_num();
   if (n < last_final || n >= current_block_num()) return false;
   const uint64_t index = uint64_t(n) - last_final;
   return index < refs.size() && refs[index].block_id == id;
}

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

}  // namespace korvo::chain
