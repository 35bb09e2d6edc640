/*
 * Sums up a snapshot as a variant with its version, chain id and the id, number and time of its
 * head block. The header row is read first, because its version decides which row type decodes the
 * sections read after it. Each section is selected, read for a single row and cleared again before
 * the next one is selected.
 */
#include <korvo/chain/block_header.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/snapshot/block_state_rows.hpp>
#include <korvo/chain/snapshot/chain_snapshot_header.hpp>
#include <korvo/chain/snapshot/global_property_rows.hpp>
#include <korvo/chain/snapshot/snapshot_info.hpp>

#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain {

namespace {

/// Reads the first row of a section into `row`; further rows are ignored.
template <typename Row>
void read_one_row(snapshot_reader& reader, const std::string& section, Row& row) {
   reader.set_section(section);
   detail::snapshot_row_reader<Row> adapter(row);
   reader.read_row(adapter);
   reader.clear_section();
}

// Row must be the layout the snapshot was written with: the section has the same name in each of
// them, so only the version tells them apart.
template <typename Row>
chain_id_type chain_id_from_global_properties(snapshot_reader& reader) {
   Row row;
   read_one_row(reader, "korvo::chain::global_property_object", row);
   return row.chain_id;
}

}  // namespace

jx::variant snapshot_info(snapshot_reader& reader) {
   chain_snapshot_header header;
   read_one_row(reader, "korvo::chain::chain_snapshot_header", header);
   const uint32_t version = header.version;
   // Only a warning: an unsupported version still falls into one of the branches below, so one
   // above the current version is decoded with the newest layouts.
   if (version < chain_snapshot_header::minimum_compatible_version || version > chain_snapshot_header::current_version)
      JX_WLOG("Snapshot version ${v} is not supported by this version of brivon-util, trying to parse anyways...",
              ("v", version));

   chain_id_type chain_id;
   // Up to version 2 the chain id is computed from the genesis state; from 3 on it is read from
   // the global properties.
   if (version <= 2) {
      genesis_state genesis;
      read_one_row(reader, "korvo::chain::genesis_state", genesis);
      chain_id = genesis.compute_chain_id();
   } else if (version <= 4) {
      chain_id = chain_id_from_global_properties<legacy::snapshot_global_property_object_v3>(reader);
   } else if (version <= 6) {
      chain_id = chain_id_from_global_properties<legacy::snapshot_global_property_object_v5>(reader);
   } else {
      chain_id = chain_id_from_global_properties<snapshot_global_property_object>(reader);
   }

   block_id_type head_id;
   block_timestamp_type head_time;
   const std::string block_state_section = "korvo::chain::block_state";
   // The block state changes layout at other versions than the global properties: version 5 reads
   // the v5 properties but still the v3 block state.
   if (version <= 2) {
      snapshot_detail::snapshot_block_header_state_legacy_v2 row;
      read_one_row(reader, block_state_section, row);
      head_id = row.id;
      head_time = row.header.timestamp;
   } else if (version <= 6) {
      snapshot_detail::snapshot_block_header_state_legacy_v3 row;
      read_one_row(reader, block_state_section, row);
      head_id = row.id;
      head_time = row.header.timestamp;
   } else {
      snapshot_detail::snapshot_block_state_data_v8 row;
      read_one_row(reader, block_state_section, row);
      // The row can carry either form, and bs_l wins if both are present. With neither, the head
      // id and time keep their initial values.
      if (row.bs_l) {
         head_id = row.bs_l->id;
         head_time = row.bs_l->header.timestamp;
      } else if (row.bs) {
         head_id = row.bs->block_id;
         head_time = row.bs->header.timestamp;
      }
   }

   jx::mutable_variant_object result;
   result("version", version)("chain_id", chain_id)("head_block_id", head_id)(
       "head_block_num", block_header::num_from_id(head_id))("head_block_time", head_time.to_time_point());
   return jx::variant(std::move(result));
}

}  // namespace korvo::chain
