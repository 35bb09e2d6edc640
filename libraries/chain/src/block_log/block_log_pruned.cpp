// The pruned block log: a basic log that releases the bytes of all but its most recent
// blocks by punching holes into "blocks.log". The pruned flag in the version word and the
// u32 trailer (blocks retained) after the last entry mark the file as pruned.

#include <korvo/chain/block_log_detail.hpp>

#include <jx/io/raw.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <ios>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain::detail {

namespace {

void copy_whole_file(int from_fd, int to_fd, uint64_t size, const std::filesystem::path& to) {
   uint64_t done = 0;
   while (done < size) {
      const uint64_t want = std::min<uint64_t>(size - done, uint64_t(1) << 30);
      const ssize_t n = ::copy_file_range(from_fd, nullptr, to_fd, nullptr, static_cast<size_t>(want), 0);
      if (n > 0) {
         done += static_cast<uint64_t>(n);
         continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
         throw std::ios_base::failure("cfile: " + to.generic_string() + " unable to copy, error: " +
                                      std::to_string(errno));
      // No in-kernel copy here (or the source ended early): plain reads and writes.
      std::vector<char> buf(4u << 20);
      while (done < size) {
         const size_t len = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size()));
         const ssize_t r = ::pread(from_fd, buf.data(), len, static_cast<off_t>(done));
         if (r < 0 && errno == EINTR) continue;
         if (r <= 0)
            throw std::ios_base::failure("cfile: " + to.generic_string() + " unable to read the source, error: " +
                                         std::to_string(r < 0 ? errno : 0));
         size_t w = 0;
         while (w < static_cast<size_t>(r)) {
            const ssize_t k = ::pwrite(to_fd, buf.data() + w, static_cast<size_t>(r) - w, static_cast<off_t>(done + w));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0)
               throw std::ios_base::failure("cfile: " + to.generic_string() + " unable to write, error: " +
                                            std::to_string(errno));
            w += static_cast<size_t>(k);
         }
         done += static_cast<uint64_t>(r);
      }
   }
}

}  // namespace

punch_hole_block_log::punch_hole_block_log(const std::filesystem::path& log_dir, const prune_blocklog_config& config)
    : basic_block_log(log_dir, defer_open_t{}), settings(config) {
   if (std::popcount(settings.prune_threshold) != 1)
      JX_THROW_EXCEPTION(block_log_exception, "block log prune threshold must be power of 2");
   // Keeping no block would release the whole log.
   if (settings.keep_block_count == 0)
      JX_THROW_EXCEPTION(block_log_exception, "block log prune keep block count must be at least 1");
   settings.prune_threshold = ~(settings.prune_threshold - 1);
   open(log_dir);
   if (head) {
      block_file.seek_end(-4);
      uint32_t trailer = 0;
      jx::raw::unpack(block_file, trailer);
      const uint32_t h = head_num();
      if (trailer == 0 || trailer - 1 > h - preamble.first_block_num)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Pruned block log ${file} says it retains ${count} blocks, which does not fit its blocks "
                            "${first} to ${head}",
                            ("file", block_file.path().generic_string())("count", trailer)(
                                "first", preamble.first_block_num)("head", h));
      first_retained_block_num = h - trailer + 1;
   } else {
      first_retained_block_num = preamble.first_block_num == 0 ? 1 : preamble.first_block_num;
   }
   preamble.version |= pruned_version_flag;
}

punch_hole_block_log::~punch_hole_block_log() {
   try {
      if (block_file.is_open()) block_file.flush();
      if (index_file.is_open()) index_file.flush();
      try_exit_vacuum();
   } catch (const std::exception& e) {
      JX_ELOG("Closing the pruned block log in ${dir} failed: ${e}", ("dir", log_dir().generic_string())("e", e.what()));
   }
}

uint32_t punch_hole_block_log::proved_span(block_log_data& view) {
   if (!view.is_pruned() || view.has_no_entries()) return view.span_count();
   // The index, where it fits the log, lets one damaged trailer not stop a chain it proves.
   const int index_fd = index_file.is_open() ? index_file.descriptor() : -1;
   const std::filesystem::path index_path = index_file.path();
   struct stat st {};
   const uint64_t slots = index_fd >= 0 && ::fstat(index_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) / 8 : 0;
   const uint32_t first = view.first_block_num();
   const uint64_t span = view.span_count();
   const index_slot_reader slot = [&](uint32_t block) -> std::optional<uint64_t> {
      if (slots != span || block < first || block - first >= span) return std::nullopt;
      return pread_u64(index_fd, index_path, uint64_t(block - first) * 8);
   };
   return view.index_span(slot).first;
}

uint32_t punch_hole_block_log::first_block_num() { return first_retained_block_num; }

uint32_t punch_hole_block_log::working_block_file_first_block_num() { return first_retained_block_num; }

uint64_t punch_hole_block_log::first_punchable_offset() {
   jx::datastream<size_t> counter;
   jx::raw::pack(counter, genesis_state{});
   return std::max<uint64_t>(48, 12 + counter.tellp());
}

void punch_hole_block_log::reset(const genesis_state& gs, const signed_block_ptr& first_block) {
   // Set before the append of block 1 so that its trailer holds 1; a refused reset (any
   // other first block) changes nothing.
   if (first_block && first_block->block_num() == 1) first_retained_block_num = 1;
   basic_block_log::reset(gs, first_block);
}

void punch_hole_block_log::reset(const chain_id_type& chain_id, uint32_t first_block_num) {
   // The basic reset writes the preamble together with the empty trailer.
   basic_block_log::reset(chain_id, first_block_num);
   first_retained_block_num = first_block_num;
}

void punch_hole_block_log::post_append(uint64_t pos) {
   const uint64_t end = block_file.tellp();
   const uint32_t h = head_num();
   if (((pos ^ end) & settings.prune_threshold) != 0 && h - first_retained_block_num >= settings.keep_block_count) {
      // The trailer that states the pruned range is durable before any byte is released,
      // so a crash in between leaves a log that is merely pruned early.
      const uint32_t count = settings.keep_block_count;
      block_file.seek(static_cast<long>(end));
      jx::raw::pack(block_file, count);
      block_file.sync();
      prune(jx::log_level::debug);
      return;
   }
   const uint32_t count = h - first_retained_block_num + 1;
   block_file.seek(static_cast<long>(end));
   jx::raw::pack(block_file, count);
}

uint32_t punch_hole_block_log::prune(jx::log_level level) {
   if (!head) return 0;
   const uint32_t h = head_num();
   if (h - first_retained_block_num < settings.keep_block_count) return h - first_retained_block_num + 1;
   const uint32_t to = h - settings.keep_block_count + 1;
   const uint64_t to_pos = get_block_pos(to);
   // Never below the end of the preamble on disk: a long genesis state ends after the
   // fixed offset.
   const uint64_t begin = std::max(first_punchable_offset(), first_entry_pos);
   if (to_pos != npos && to_pos > begin) block_file.punch_hole(begin, to_pos);
   first_retained_block_num = to;
   block_file.flush();
   auto& log = jx::logger::default_logger();
   if (log.is_enabled(level))
      log.log(jx::log_message(jx::log_context(level, __FILE__, __LINE__, "prune"), "blocks.log pruned to blocks ${b}-${e}",
                              jx::variant_object(jx::mutable_variant_object()("b", first_retained_block_num)("e", h))));
   return settings.keep_block_count;
}

void punch_hole_block_log::transform_block_log() {
   if (preamble.is_pruned()) return;
   open_for_update(block_file);
   open_for_update(index_file);
   update_head(read_last_block_from_file());
   first_retained_block_num = preamble.first_block_num;

   uint32_t count = 0;
   if (head) {
      const uint32_t h = head_num();
      count = h - first_retained_block_num < settings.keep_block_count ? h - first_retained_block_num + 1
                                                                         : settings.keep_block_count;
   }
   // The converted file is written completely beside the plain one and renamed over it, so
   // the directory always holds either the plain log or the flagged one with its trailer;
   // holes are punched only afterwards.
   const uint64_t size = [&] {
      block_file.seek_end(0);
      return static_cast<uint64_t>(block_file.tellp());
   }();
   const uint32_t flagged = preamble.version | pruned_version_flag;
   const int from_fd = block_file.descriptor();
   replace_file(block_file.path(), [&](jx::cfile& out) {
      copy_whole_file(from_fd, out.descriptor(), size, out.path());
      out.seek(0);
      const char vw[4] = {char(flagged & 0xff), char((flagged >> 8) & 0xff), char((flagged >> 16) & 0xff),
                          char((flagged >> 24) & 0xff)};
      out.write(vw, 4);
      out.seek(static_cast<long>(size));
      const char tr[4] = {char(count & 0xff), char((count >> 8) & 0xff), char((count >> 16) & 0xff),
                          char((count >> 24) & 0xff)};
      out.write(tr, 4);
   });
   block_file.close();
   open_for_update(block_file);
   preamble.version = flagged;

   if (head && head_num() - first_retained_block_num >= settings.keep_block_count) prune(jx::log_level::info);
}

void punch_hole_block_log::try_exit_vacuum() {
   if (!settings.exit_vacuum_limit) return;
   // Without a preamble on disk there is nothing to vacuum.
   if (!genesis_written) return;
   if (!head) {
      vacuum(first_retained_block_num, preamble.first_block_num);
      first_retained_block_num = preamble.first_block_num;
      return;
   }
   const uint64_t first_data = get_block_pos(first_retained_block_num);
   block_file.seek_end(0);
   const uint64_t size = block_file.tellp();
   const uint64_t last_data = size < 4 ? 0 : size - 4;
   if (first_data != npos && last_data >= first_data && last_data - first_data < *settings.exit_vacuum_limit) {
      JX_ILOG("Vacuuming pruned block log");
      vacuum(first_retained_block_num, preamble.first_block_num);
      first_retained_block_num = preamble.first_block_num;
   }
}

}  // namespace korvo::chain::detail
