// The partitioned block log: a basic log whose working pair becomes a retained part after
// every block whose number is a multiple of the stride.

#include "block_log_tools_detail.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/log_catalog.hpp>

#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain::detail {

namespace fs = std::filesystem;

namespace {

// Keeps one working pair open for appends, with the catalog holding the finished parts. An append
// goes through the basic log, and post_append then moves the full pair into the catalog and starts
// an empty one. The retry_ overrides look for a block in the catalog's parts alone.
class partitioned_block_log : public basic_block_log {
 public:
   // The base is built with its opening deferred, so the stride check, the lock and the catalog
   // come before the working files are touched.
   partitioned_block_log(const fs::path& log_dir, const partitioned_blocklog_config& config)
       : basic_block_log(log_dir, defer_open_t{}), stride(config.stride) {
      // A zero stride would make the remainder in post_append a division by zero.
      if (stride == 0)
         JX_THROW_EXCEPTION(block_log_exception, "The stride of a partitioned block log must be at least 1 block", );
      lock_directory(log_dir);  // before the catalog may rebuild an index there
      catalog.open(log_dir, config.retained_dir, config.archive_dir, "blocks");
      catalog.max_retained_files = config.max_retained_files;
      open(log_dir);
      block_file.seek_end(0);  // the file open() judged, not whatever has its name now
      const uint64_t size = block_file.tellp();
      // Parts exist but the working log has no block, so it restarts right behind them: with parts
      // ending at block 200 it begins at 201, and block 200, read back from its part, becomes the
      // head.
      if ((size == 0 || !head) && !catalog.empty()) {
         basic_block_log::reset(catalog.chain_id(), catalog.last_block_num() + 1);
         auto b = basic_block_log::read_block_by_num(catalog.last_block_num());
         // A default chain id means the catalog has none to compare.
         if (b) update_head(b);
      } else if (catalog.chain_id() != chain_id_type() && size != 0 && catalog.chain_id() != preamble.chain_id()) {
         JX_THROW_EXCEPTION(block_log_exception, "block log file ${path} has a different chain id",
                            ("path", block_file.path().string()));
      }
   }

   // An exception leaving a destructor would end the process, so errors in closing are swallowed.
   ~partitioned_block_log() override {
      try {
         catalog.index.close();
         catalog.log_view.close();
      } catch (...) {
      }
   }

   // With parts 1-100 and 101-200 and a working log from 201, the answer is 1, not the working
   // preamble's 201.
   uint32_t first_block_num() override {
      if (!catalog.empty()) return catalog.first_block_num();
      return preamble.first_block_num;
   }

   void reset(const chain_id_type& chain_id, uint32_t first_block_num) override {
      if (catalog.chain_id() != chain_id_type() && catalog.chain_id() != chain_id)
         JX_THROW_EXCEPTION(block_log_exception, "Trying to reset to the chain to a different chain id", );
      basic_block_log::reset(chain_id, first_block_num);
   }

   void post_append(uint64_t) override {
      const uint32_t h = head_num();
      // The block number is tested, not how many blocks the log holds: with stride 100, a log
      // starting at 150 is split after 200, giving a part of 51 blocks.
      if (h % stride == 0) split_log();
   }

   void split_log() {
      const fs::path dir = block_file.path().parent_path();
      fs::path tmp_log = block_file.path(), tmp_index = index_file.path();
      tmp_log.replace_extension("log.tmp");
      tmp_index.replace_extension("index.tmp");
      const uint32_t h = head_num();
      block_log_preamble next;
      next.version = block_log::max_supported_version;
      next.first_block_num = h + 1;
      next.chain_context = preamble.chain_id();
      const std::vector<char> bytes = next.to_bytes();
      // The next pair is written and synced under temporary names while the old one is still open.
      // A failure here therefore leaves files and preamble as they were, and appending goes on
      // until the next multiple: with stride 100, a failure at 200 gives a part that runs to 300.
      try {
         jx::cfile l, x;
         l.set_path(tmp_log);
         x.set_path(tmp_index);
         l.open("wb+");
         x.open("wb+");
         l.write(bytes.data(), bytes.size());
         l.sync();
         x.sync();
         l.close();
         x.close();
      } catch (...) {
         JX_WLOG("Unable to open new block or index file for writing during block log spliting, continue writing to existing block log file\n", );
         tools_detail::remove_quietly(tmp_log);
         tools_detail::remove_quietly(tmp_index);
         return;
      }
      block_file.sync();
      index_file.sync();
      block_file.close();
      index_file.close();
      // The retained part gets its own names first; only then does the new working pair
      // take the working names, so "blocks.log" names a complete log at every instant.
      catalog.retain_copy(preamble.first_block_num, h, dir, "blocks");
      // Each rename replaces the old name in one step. The directory sync after them is what makes
      // the new names last through a power loss.
      fs::rename(tmp_index, index_file.path());
      fs::rename(tmp_log, block_file.path());
      tools_detail::fsync_dir(dir);
      open_for_update(block_file);
      open_for_update(index_file);
      // The state in memory must follow the files: entries now start right after the new preamble.
      // The head stays at block h, though that block now lies in a retained part.
      preamble = std::move(next);
      first_entry_pos = bytes.size();
      genesis_written = true;
   }

   /// Position and packed size of block n in its retained part, or none.
   std::optional<std::pair<uint64_t, uint64_t>> locate(uint32_t n) {
      // This also turns log_view and index to the part holding n, which the rest of the method
      // reads.
      const auto pos = catalog.locate_block(n);
      if (!pos) return std::nullopt;
      auto& part = catalog.log_view;
      const uint64_t last_pos = part.last_entry_offset();
      const uint32_t last = part.block_num_at(last_pos);
      uint64_t next;
      if (n < last) {
         // An entry ends where the next begins: in a part 101-200, block 150 has index slot 49 and
         // its end is read from slot 50. The last block has no next slot and ends with the log.
         next = catalog.index.read_entry(uint64_t(n - part.first_block_num()) + 1);
      } else {
         next = part.log_end();
      }
      // An entry is the packed block and 8 bytes holding its start, so positions 1000 and 1508
      // give 500 bytes. Testing the order first keeps the unsigned subtraction from wrapping.
      if (next <= *pos || next - *pos <= 8 || next > part.log_end())
         JX_THROW_EXCEPTION(block_log_exception,
                            "next block position ${np} should be greater than current block position ${p} plus block position field size ${bps}",
                            ("np", next)("p", *pos)("bps", 8));
      // Trusted only once the entry's own last 8 bytes give back its start (see basic reads).
      if (const auto wrong = unproved_span(part.log_stream.descriptor(), part.path(), n, *pos, next)) {
         // Only the 8 bytes that end the entry may be damaged: where the index and the entries
         // around it agree and the block there is whole, it is read and the damage told.
         const uint64_t k = uint64_t(n - part.first_block_num());
         // The check needs the following entry's end as well. In a part 101-200, block 150 takes
         // it from slot 51 and block 199 from the end of the log, while block 200 has no follower
         // and goes on to the throw.
         if (n < last && (n + 1 == last || k + 2 < catalog.index.entry_count())) {
            span_neighbours around;
            if (k > 0) around.before = catalog.index.read_entry(k - 1);
            around.after_end = n + 1 < last ? catalog.index.read_entry(k + 2) : part.log_end();
            if (const auto damaged = damaged_trailer_in(part.log_stream.descriptor(), part.path(), n, *pos, next, around)) {
               JX_WLOG("${text}", ("text", damaged_trailer_text(part.path(), *damaged, part.log_stream.descriptor())));
               return std::make_pair(*pos, next - *pos - 8);
            }
         }
         JX_THROW_EXCEPTION(block_log_exception, "${index_file} file is invalid. ${detail}",
                            ("index_file", catalog.index.file().path().generic_string())("detail", *wrong));
      }
      return std::make_pair(*pos, next - *pos - 8);
   }

   signed_block_ptr retry_read_block_by_num(uint32_t n) override {
      const auto loc = locate(n);
      if (!loc) return {};
      auto& s = catalog.log_view.log_stream;
      s.seek(static_cast<long>(loc->first));
      jx::datastream_mirror<jx::datastream<jx::cfile>> mirror(s);
      mirror.buffer().reserve(static_cast<size_t>(loc->second));
      return read_block(mirror, n);
   }

   // Returns the packed bytes without unpacking them and without the 8 trailing position bytes; an
   // empty vector means no part holds the block.
   std::vector<char> retry_read_serialized_block_by_num(uint32_t n) override {
      const auto loc = locate(n);
      if (!loc) return {};
      auto& s = catalog.log_view.log_stream;
      s.seek(static_cast<long>(loc->first));
      std::vector<char> v(static_cast<size_t>(loc->second));
      s.read(v.data(), v.size());
      return v;
   }

   // The header opens the entry, so its start is enough and locate, which works out the entry's
   // end, is not used.
   std::optional<signed_block_header> retry_read_block_header_by_num(uint32_t n) override {
      const auto pos = catalog.locate_block(n);
      if (!pos) return std::nullopt;
      auto& s = catalog.log_view.log_stream;
      s.seek(static_cast<long>(*pos));
      return read_block_header(s, n);
   }

   // Its log_view and index show one part at a time and are shared by all reads, so a position
   // holds only until the next locate_block.
   log_catalog catalog;
   uint64_t stride;
};

}  // namespace

std::unique_ptr<block_log_impl> make_partitioned_block_log(const fs::path& log_dir,
                                                           const partitioned_blocklog_config& config) {
   return std::make_unique<partitioned_block_log>(log_dir, config);
}

}  // namespace korvo::chain::detail
