#pragma once
// `block-log print-log`: the blocks of a block log, then the reversible blocks of the fork
// database file beside it, as JSON. Nothing it reads is changed: the fork database file is
// opened read-only and the block log is only read.

#include "blocklog.hpp"

#include <korvo/chain/block.hpp>

#include <jx/io/durable_file.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace print_log {

/// The reversible blocks of a fork database file.
class reversible_blocks {
 public:
   virtual ~reversible_blocks() = default;
   /// The branch of the fork database in use, from its oldest block to its head; empty when
   /// it holds no block.
   virtual std::vector<korvo::chain::signed_block_ptr> oldest_to_head() = 0;
};

/// Opens the fork database file at the path without changing it.
using reversible_opener = std::function<std::unique_ptr<reversible_blocks>(const std::filesystem::path& fork_db_file)>;

/// The opener of this build's fork database.
reversible_opener fork_database_opener();

/// Where the JSON goes: standard output, or a file that replaces the named one only once
/// every block is written. Every write is checked; a reader that went away (a closed pipe)
/// is reported as output_closed, any other failure as an exception naming the output.
class json_output {
 public:
   /// An empty path means standard output. A new file is made with `options`.
   explicit json_output(const std::string& output_file, const jx::durable_file_options& options = {});
   ~json_output();
   json_output(const json_output&) = delete;
   json_output& operator=(const json_output&) = delete;

   void write(std::string_view text);
   /// Everything written reaches its destination (a file is made durable and put in place).
   void finish();
   /// The command failed: what was written to standard output still reaches it (the reader
   /// keeps the blocks before the failure); a file output is dropped and the old file stays.
   /// Never throws: the failure being reported matters more than a second one.
   void abandon() noexcept;

 private:
   struct impl;
   std::unique_ptr<impl> my;
};

/// Thrown when the reader of standard output closed it: printing stops quietly.
struct output_closed {};

/// The printed object of one block: "block_num", "id", "ref_block_prefix", then the block's
/// readable form.
jx::variant printable_block(const korvo::chain::signed_block& block);

/// The whole command over prepared options; 0 when it printed what it found. Failures throw.
int print_blocks(const blocklog_options& options, const reversible_opener& open_reversible);

}  // namespace print_log
