#pragma once
// The catalog of retained block log parts: pairs "blocks-<first>-<last>.log" and ".index"
// in a retained directory, listed by first block number, all of one chain.

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/log_index.hpp>

#include <jx/io/walked_path.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

namespace korvo::chain {

/// The chain id every part of a catalog must carry; all zero until the first part is seen.
struct block_log_verifier {
   chain_id_type chain_id;

   /// Takes the log's chain id when none is held; otherwise fails unless it is the same.
   void verify(block_log_data& log, const std::filesystem::path& log_path);
};

class log_catalog {
 public:
   struct mapped_type {
      uint32_t last_block_num = 0;
      /// The part's path without extension; its files are base_path + ".log" and + ".index".
      std::filesystem::path base_path;
      /// False when the part's index does not match its log and was left as it is (a
      /// catalog opened without rebuilding indexes).
      bool index_matches = true;
   };
   using collection_t = std::map<uint32_t, mapped_type>;

   log_catalog() = default;
   log_catalog(const log_catalog&) = delete;
   log_catalog& operator=(const log_catalog&) = delete;
   ~log_catalog();

   /// Resolves (and creates) the retained and archive directories, then catalogs every part
   /// of one chain found in the retained directory. An index that does not match its part is
   /// rebuilt when `rebuild_indexes` is true, else only marked. A part holding no block is
   /// skipped with a warning.
   void open(const std::filesystem::path& log_dir, const std::filesystem::path& retained_dir,
             const std::filesystem::path& archive_dir, const char* name_prefix = "blocks",
             const char* suffix_pattern = R"(-\d+-\d+\.log)", bool rebuild_indexes = true);

   /// Renames `old_name` to `new_name`. When `new_name` exists already nothing is moved or
   /// deleted and block_log_exception is thrown: both files are kept.
   static void rename_if_not_exists(std::filesystem::path old_name, std::filesystem::path new_name);
   /// Moves a part's ".log" and ".index" from one base path to another; both targets are
   /// checked to be free before anything moves.
   static void rename_bundle(std::filesystem::path orig_path, std::filesystem::path new_path);

   /// Moves source_dir's "<name>.log"/"<name>.index" into the retained directory as the part
   /// for blocks first..last, registers it and applies max_retained_files.
   void add_part(uint32_t first, uint32_t last, const std::filesystem::path& source_dir, const char* name);
   /// Gives the retained directory a second name for source_dir's working pair (the part for
   /// first..last) without removing the working pair, and registers the part. Returns its
   /// base path. The caller then replaces the working pair.
   std::filesystem::path retain_copy(uint32_t first, uint32_t last, const std::filesystem::path& source_dir,
                                     const char* name);

   /// The start of block n inside its retained part, that part left open in log_view/index;
   /// none when no part holds n, or when its part is gone, short or malformed. A read or a
   /// look that the system refused (EIO of a failing disk) is thrown: it says nothing of n.
   std::optional<uint64_t> locate_block(uint32_t n);

   bool empty() const noexcept { return entries.empty(); }
   uint32_t first_block_num() const { return entries.begin()->first; }
   uint32_t last_block_num() const { return entries.rbegin()->second.last_block_num; }
   const chain_id_type& chain_id() const noexcept { return verifier.chain_id; }

   std::filesystem::path retained_dir;
   std::filesystem::path archive_dir;
   uint64_t max_retained_files = ~uint64_t(0);
   collection_t entries;
   uint64_t active_entry = ~uint64_t(0);
   block_log_data log_view;
   log_index<block_log_exception> index;
   block_log_verifier verifier;

 private:
   /// The retained and archive folders, walked once when the catalog is read: every later
   /// listing, look, open and rename of a part reaches them through what that walk reached.
   jx::held_folder held_retained;
   jx::held_folder held_archive;
   void register_part(uint32_t first, uint32_t last, const std::filesystem::path& base);
   void apply_limit();
};

}  // namespace korvo::chain
