// Snapshots of a running controller: a chain started from a genesis state written as a
// snapshot and a second controller started from it (same head, same integrity hash, the same
// snapshot bytes again), the integrity hash logged at start, the writing flag and the
// pending-block refusal, and a head taken in the middle of the switch to tolvane, whose
// tolvane state must come back from the snapshot unchanged.

#include "controller/binary_snapshot_rows.hpp"
#include "controller/controller_node.hpp"
#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

std::string binary_snapshot_of(controller& ctl) {
   std::ostringstream out(std::ios::binary);
   auto writer = std::make_shared<ostream_snapshot_writer>(out);
   ctl.write_snapshot(writer);
   writer->finalize();
   return out.str();
}

/// Starts `n` (built for `chain`) from the binary snapshot `bytes`.
void start_from(node& n, const std::string& bytes, const chain_id_type& chain) {
   n.make(chain);
   std::istringstream in(bytes, std::ios::binary);
   n.ctl->startup(n.h.shutdown(), n.h.check(), std::make_shared<istream_snapshot_reader>(in));
}

/// A writer that records the section names and whether the controller said it was writing.
struct recording_writer : snapshot_writer {
   const controller* ctl = nullptr;
   std::vector<std::string> sections;
   std::vector<bool> writing_flag;
   const char* name() const override { return "recording"; }
   void write_start_section(const std::string& section) override {
      sections.push_back(section);
      writing_flag.push_back(ctl->is_writing_snapshot());
   }
   void write_row(const detail::abstract_snapshot_row_writer&) override {}
   void write_end_section() override {}
};

TEST(controller_snapshots, a_genesis_chain_starts_again_from_its_snapshot) {
   node source;
   source.start_genesis();
   const std::string bytes = binary_snapshot_of(*source.ctl);
   const auto hash = source.ctl->calculate_integrity_hash();
   EXPECT_EQ(source.ctl->calculate_integrity_hash(), hash) << "the walk changes nothing";

   node copy;
   brivon_test::log_capture logs(jx::log_level::info);
   start_from(copy, bytes, source.gs.compute_chain_id());
   EXPECT_TRUE(logs.contains("Snapshot loaded, head: 1 : " + source.ctl->head_block_id().str())) << "head 1";
   EXPECT_EQ(copy.h.shutdowns, 0);
   EXPECT_EQ(copy.ctl->head_block_id(), source.ctl->head_block_id());
   EXPECT_EQ(copy.impl().snapshot_head_block_num, 1u);
   EXPECT_EQ(copy.impl().db.revision(), 1);
   EXPECT_EQ(copy.impl().blocklog.first_block_num(), 2u) << "the log begins after the snapshot's head";
   EXPECT_EQ(copy.ctl->get_account(name("korvo")).abi.size(), source.ctl->get_account(name("korvo")).abi.size());
   EXPECT_EQ(copy.ctl->calculate_integrity_hash(), hash);
   EXPECT_EQ(binary_snapshot_of(*copy.ctl), bytes);

   // The hash covers the rows: one changed field changes it.
   copy.impl().db.modify(copy.impl().db.get<dynamic_global_property_object>(),
                         [](dynamic_global_property_object& p) { ++p.global_action_sequence; });
   EXPECT_NE(copy.ctl->calculate_integrity_hash(), hash);
}

TEST(controller_snapshots, the_hash_at_start_is_the_integrity_hash) {
   node source;
   source.cfg.integrity_hash_on_start = true;
   brivon_test::log_capture logs(jx::log_level::info);
   source.start_genesis();
   // The digest of the rows of the binary snapshot, taken apart and hashed apart.
   const std::string expected = snapshot_test::rows_sha256_hex(binary_snapshot_of(*source.ctl));
   EXPECT_TRUE(logs.contains("chain database started with hash: " + expected));
   EXPECT_EQ(source.ctl->calculate_integrity_hash().str(), expected);
}

TEST(controller_snapshots, another_chain_is_refused_after_the_load) {
   node source;
   source.start_genesis();
   const std::string bytes = binary_snapshot_of(*source.ctl);
   node other;
   const chain_id_type foreign(jx::sha256::hash(std::string("another chain")));
   try {
      start_from(other, bytes, foreign);
      ADD_FAILURE() << "a snapshot of another chain was loaded";
   } catch (const chain_id_type_exception& e) {
      EXPECT_NE(chain_test::formats(e).at(0).find("chain ID in snapshot"), std::string::npos);
   }
}

TEST(controller_snapshots, writing_flag_and_pending_block_refusal) {
   node n;
   n.start_genesis();
   EXPECT_FALSE(n.ctl->is_writing_snapshot());
   auto writer = std::make_shared<recording_writer>();
   writer->ctl = n.ctl.get();
   n.ctl->write_snapshot(writer);
   ASSERT_EQ(writer->sections.size(), 25u);
   EXPECT_EQ(writer->sections.front(), "korvo::chain::chain_snapshot_header");
   EXPECT_EQ(writer->sections[1], "korvo::chain::block_state");
   EXPECT_EQ(writer->sections.back(), "korvo::chain::resource_limits::resource_limits_config_object");
   EXPECT_EQ(writer->writing_flag, std::vector<bool>(25, true));
   EXPECT_FALSE(n.ctl->is_writing_snapshot());

   // The hash is no snapshot: it does not raise the flag.
   EXPECT_NO_THROW(n.ctl->calculate_integrity_hash());

   auto& impl = n.impl();
   const auto& head = *std::get<block_state_legacy_ptr>(impl.chain_head.internal());
   impl.pending.emplace(maybe_session(impl.db), head, head.header.timestamp.next(), 0, std::vector<digest_type>{});
   auto refused = std::make_shared<recording_writer>();
   refused->ctl = n.ctl.get();
   try {
      n.ctl->write_snapshot(refused);
      ADD_FAILURE() << "written with a pending block";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "cannot take a consistent snapshot with a pending block");
   }
   EXPECT_TRUE(refused->sections.empty()) << "the writer received nothing";
   EXPECT_FALSE(n.ctl->is_writing_snapshot());
   impl.pending.reset();
}

/// The source's chain head becomes a legacy block at the switch to tolvane (its header carries
/// the finality extension) with a tolvane state of its own that no rebuild would give: its
/// genesis lies before the head.
block_state_ptr switch_head(controller_impl& impl) {
   auto head = std::make_shared<block_state_legacy>(*std::get<block_state_legacy_ptr>(impl.chain_head.internal()));
   finality_extension f;
   f.qc_claim = {head->block_num, false};
   f.new_finalizer_policy_diff = finalizer_policy_diff{
      1, 1, jx::ordered_diff<finalizer_authority, uint16_t>::diff({}, {tolvane_test::finalizer("a")})};
   head->header.header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(f));
   head->extracted_header_extensions = head->header.validate_and_extract_header_extensions();
   head->id = head->header.calculate_id();
   head->block = std::make_shared<signed_block>(head->header);
   head->action_mroot_tolvane = jx::sha256::hash(std::string("switch actions"));
   auto tolvane = block_state::create_if_genesis_block(*head);
   tolvane->core.genesis_timestamp = block_timestamp_type(head->header.timestamp.slot - 5);
   impl.chain_head = block_handle(head);
   impl.chain_head_transition_block = tolvane;
   return tolvane;
}

TEST(controller_snapshots, a_head_in_the_switch_keeps_its_tolvane_state) {
   node source;
   source.start_genesis();
   const auto tolvane = switch_head(source.impl());
   // No legacy fork database root stands for the head: the state it came with is the answer.
   const auto [legacy, tolvane_row] = source.impl().get_block_state_to_snapshot();
   ASSERT_TRUE(legacy);
   EXPECT_EQ(tolvane_row, tolvane);
   EXPECT_TRUE(source.ctl->head_finality_data().has_value());
   const std::string bytes = binary_snapshot_of(*source.ctl);

   node copy;
   start_from(copy, bytes, source.gs.compute_chain_id());
   ASSERT_TRUE(copy.impl().chain_head_transition_block);
   EXPECT_EQ(copy.impl().chain_head_transition_block->core.genesis_timestamp, tolvane->core.genesis_timestamp);
   EXPECT_EQ(copy.ctl->head_block_id(), legacy->id);
   EXPECT_TRUE(std::holds_alternative<block_state_legacy_ptr>(copy.impl().chain_head.internal()));
   // The legacy fork database's root is now the head; rebuilding from it would make the head
   // the genesis of tolvane and change the row.
   EXPECT_EQ(copy.impl().get_block_state_to_snapshot().second, copy.impl().chain_head_transition_block);
   EXPECT_EQ(binary_snapshot_of(*copy.ctl), bytes);
   EXPECT_EQ(copy.ctl->calculate_integrity_hash(), source.ctl->calculate_integrity_hash());
}

}  // namespace
