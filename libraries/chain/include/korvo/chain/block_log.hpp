#pragma once
// The block log: the chain's irreversible blocks in "blocks.log" (a versioned preamble,
// then one entry per block: the packed block followed by the u64 offset at which the entry
// begins) and "blocks.index" (one u64 entry offset per block). Every integer in both files
// is little-endian.
//
// `block_log` is the facade: it builds one implementation from a configuration alternative
// and serialises every call on that implementation's mutex. The static members are the
// offline tools, which work on files no block log holds open.

#include <korvo/chain/block.hpp>
#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/genesis_state.hpp>

#include <jx/io/cfile.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::chain {

/// A position that is not there: all 64 bits set.
inline constexpr uint64_t npos = ~uint64_t(0);

/// Bit 31 of the version word: the log is pruned.
inline constexpr uint32_t pruned_version_flag = 0x80000000u;

using chain_context_type = std::variant<genesis_state, chain_id_type>;

/// The versioned header of a block log file.
///   version 1: u32 version | packed genesis state
///   version 2: u32 version | u32 first_block_num | packed genesis state | u64 separator
///   version 3: u32 version | u32 first_block_num | genesis state (first block 1) or
///              32-byte chain id (first block > 1) | u64 separator
/// The separator is eight 0xff bytes.
struct block_log_preamble {
   /// Bits 0..30 the format version, bit 31 the pruned flag.
   uint32_t version = 0;
   uint32_t first_block_num = 0;
   chain_context_type chain_context;

   static constexpr uint64_t separator = ~uint64_t(0);

   /// Reads and checks a preamble at the stream's position (offset 0 of the file); `path`
   /// only names the file in messages. Leaves the stream at the first entry.
   void read_from(jx::datastream<jx::cfile>& stream, const std::filesystem::path& path);

   /// Every byte after the version word, for the version held here.
   template <typename Stream>
   void write_exclude_version(Stream& s) const;

   /// The whole preamble as it is stored, the version word included.
   std::vector<char> to_bytes() const;

   /// The stored chain id, or the one computed from the stored genesis state.
   chain_id_type chain_id() const;

   uint32_t version_number() const noexcept { return version & ~pruned_version_flag; }
   bool is_pruned() const noexcept { return (version & pruned_version_flag) != 0; }
};

struct basic_blocklog_config {};
struct empty_blocklog_config {};

struct partitioned_blocklog_config {
   std::filesystem::path retained_dir;
   std::filesystem::path archive_dir;
   uint32_t stride = 0;
   uint32_t max_retained_files = 0;
};

struct prune_blocklog_config {
   /// The number of most recent blocks a prune keeps.
   uint32_t keep_block_count = 0;
   /// Bytes, a power of two: a prune is tried each time the log's end passes a multiple.
   uint64_t prune_threshold = 0;
   /// When set, the log is vacuumed at destruction if its retained data is smaller.
   std::optional<uint64_t> exit_vacuum_limit;
};

using block_log_config =
    std::variant<basic_blocklog_config, empty_blocklog_config, partitioned_blocklog_config, prune_blocklog_config>;

namespace detail {
class block_log_impl;
}

class block_log {
 public:
   static constexpr uint32_t min_supported_version = 1;
   static constexpr uint32_t max_supported_version = 3;

   block_log(const std::filesystem::path& data_dir, const block_log_config& config);
   block_log(block_log&& other) noexcept;
   block_log& operator=(block_log&&) = delete;
   block_log(const block_log&) = delete;
   block_log& operator=(const block_log&) = delete;
   ~block_log();

   void append(const signed_block_ptr& block, const block_id_type& id);
   void append(const signed_block_ptr& block, const block_id_type& id, const std::vector<char>& packed_block);
   void reset(const genesis_state& gs, const signed_block_ptr& first_block);
   void reset(const chain_id_type& chain_id, uint32_t first_block_num);
   void flush();

   signed_block_ptr read_block_by_num(uint32_t block_num) const;
   std::vector<char> read_serialized_block_by_num(uint32_t block_num) const;
   std::optional<signed_block_header> read_block_header_by_num(uint32_t block_num) const;
   std::optional<block_id_type> read_block_id_by_num(uint32_t block_num) const;
   /// The start of the block's entry in "blocks.log"; npos when absent.
   uint64_t get_block_pos(uint32_t block_num) const;
   /// The last block as stored on disk; null when the log holds none.
   signed_block_ptr read_head() const;
   /// The cached head.
   signed_block_ptr head() const;
   std::optional<block_id_type> head_id() const;
   uint32_t first_block_num() const;
   /// The format version, without the pruned flag (0 for the empty log).
   uint32_t version() const;

   static void set_initial_version(uint32_t ver);
   static bool contains_genesis_state(uint32_t version, uint32_t first_block_num);
   static bool contains_chain_id(uint32_t version, uint32_t first_block_num);
   static bool is_supported_version(uint32_t version);
   /// True when data_dir/"blocks.log" has the pruned flag; false on any failure, a file that
   /// is not a regular file (never waited on) among them.
   static bool is_pruned_log(const std::filesystem::path& data_dir);

   // Preamble extraction: reads only.
   static std::optional<chain_context_type> extract_chain_context(const std::filesystem::path& block_dir,
                                                             const std::filesystem::path& retained_dir);
   static uint32_t extract_first_block_num(const std::filesystem::path& block_dir,
                                           const std::filesystem::path& retained_dir);
   static std::optional<chain_id_type> extract_chain_id(const std::filesystem::path& block_dir,
                                                        const std::filesystem::path& retained_dir);
   static std::optional<genesis_state> extract_genesis_state(const std::filesystem::path& block_dir,
                                                             const std::filesystem::path& retained_dir);

   /// Writes a new index for `block_file_name` at `index_file_name`. The index is built in a
   /// file beside the target and renamed over it once complete and synced, so a failure
   /// leaves any existing index as it was. With `named_output` (an output the operator named)
   /// an index that is not a regular file (/dev/null, /dev/stdout) is written in place.
   static void construct_index(const std::filesystem::path& block_file_name,
                               const std::filesystem::path& index_file_name, bool named_output = false);

   // Offline tools defined with the tools sources (end and front trim, smoke test, range
   // extraction, split, merge, repair).
   static int trim_blocklog_end(const std::filesystem::path& block_dir, uint32_t n);
   /// Refuses, before anything is written (the folder's lock too), a run of `operation` (its
   /// words: "make-index", "vacuum", trim_words) that would replace, or with `in_place` cut where
   /// they stand, the files `names` of block_dir where this run may not write one of them itself
   /// (jx::unwritable_file_refusal): whoever may replace a name there, the file's own access
   /// decides, so that no run leaves in place of the log's owner's file one that owner may not
   /// write. The refusal names who may run it.
   static void refuse_rewrite_not_let(const std::filesystem::path& block_dir, const std::vector<std::string>& names,
                                      const std::string& operation, bool in_place);
   /// The words of a trim keeping blocks `first` to `last` (0 and 4294967295: that end stays).
   static std::string trim_words(uint32_t first, uint32_t last);
   static bool trim_blocklog_front(const std::filesystem::path& block_dir, const std::filesystem::path& temp_dir,
                                   uint32_t truncate_at_block);
   /// Keeps blocks `first` to `last` as one operation: 0 (no front trim) and 4294967295 (no
   /// end trim) leave that end. Every check is made before anything changes. Answers 0 when
   /// done (or nothing to do), 1 when `last` lies before the first block, 2 when it lies
   /// beyond the last, 3 when `first` is not after the first block, beyond the last, or
   /// above `last`. The replaced pair is kept in temp_dir as old.log and old.index.
   static int trim_blocklog(const std::filesystem::path& block_dir, const std::filesystem::path& temp_dir,
                            uint32_t first, uint32_t last);
   static void smoke_test(const std::filesystem::path& block_dir, uint32_t interval);
   static void extract_block_range(const std::filesystem::path& block_dir, const std::filesystem::path& output_dir,
                                   uint32_t start, uint32_t end);
   static void split_blocklog(const std::filesystem::path& block_dir, const std::filesystem::path& output_dir,
                              uint32_t stride);
   static void merge_blocklogs(const std::filesystem::path& block_dir, const std::filesystem::path& output_dir);
   static std::filesystem::path repair_log(const std::filesystem::path& dir, uint32_t stop_block_num = 0,
                                           const char* moved_subdir = "");

 private:
   std::unique_ptr<detail::block_log_impl> my;
};

/// The log and index paths of the part holding `num_blocks` blocks from `first_block_num`:
/// dir/"blocks-<first>-<last>.log" and the same name ending ".index".
std::pair<std::filesystem::path, std::filesystem::path> blocklog_files(const std::filesystem::path& dir,
                                                                       uint32_t first_block_num,
                                                                       uint32_t num_blocks);

/// Moves from_dir's "blocks.log" and "blocks.index" to the part names of the range in to_dir.
void move_blocklog_files(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir,
                         uint32_t first_block_num, uint32_t last_block_num);

/// The raw version word of a block log file, pruned flag included. A path that is not a
/// regular file throws block_log_exception "cannot read <file>: <reason>" without waiting on it.
uint32_t get_blocklog_version(const std::filesystem::path& block_file);

// ---- template definitions ----

template <typename Stream>
void block_log_preamble::write_exclude_version(Stream& s) const {
   const uint32_t v = version_number();
   if (v != 1) jx::raw::pack(s, first_block_num);
   std::visit([&](const auto& ctx) { jx::raw::pack(s, ctx); }, chain_context);
   if (v != 1) jx::raw::pack(s, separator);
}

}  // namespace korvo::chain
