// The block log file format: the preamble, the read-only view of one log file, the
// log-and-index pair of a directory and the construction of an index from a log.

#include <korvo/chain/block_log_detail.hpp>

#include "block_log_mend_words.hpp"
#include "block_log_tools_detail.hpp"

#include <jx/crypto/hex.hpp>
#include <jx/string.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ios>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

namespace korvo::chain {

namespace {

[[noreturn]] void io_fail(const std::string& text) { throw std::ios_base::failure(text); }

/// A file being written that could not be: told with the system's reason in words.
[[noreturn]] void output_fail(const std::string& text, const std::filesystem::path& p, int err) {
   throw jx::output_failure(text, p, err);
}

uint64_t load_le64(const unsigned char* p) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
   return v;
}

void store_le64(unsigned char* p, uint64_t v) {
   for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t load_be32(const unsigned char* p) {
   return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

long to_offset(uint64_t pos, const std::filesystem::path& p) {
   if (pos > static_cast<uint64_t>(LONG_MAX))
      io_fail("cfile: " + p.generic_string() + " unable to SEEK_SET to: " + std::to_string(pos));
   return static_cast<long>(pos);
}

void pwrite_all(int fd, const unsigned char* d, size_t n, uint64_t off, const std::filesystem::path& p) {
   size_t done = 0;
   while (done < n) {
      const ssize_t w = ::pwrite(fd, d + done, n - done, static_cast<off_t>(off + done));
      if (w < 0) {
         if (errno == EINTR) continue;
         output_fail("cfile: " + p.generic_string() + " unable to write " + std::to_string(n) + " bytes; only wrote " +
                         std::to_string(done),
                     p, errno);
      }
      done += static_cast<size_t>(w);
   }
}

[[noreturn]] void format_error(uint64_t pos, uint64_t begin, uint64_t end, const std::filesystem::path& file) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "Block log file formatting is incorrect, it contains a block position value: ${pos}, which is "
                      "not in the range of (${begin_pos},${last_pos})",
                      ("pos", pos)("begin_pos", begin)("last_pos", end)("file", file.generic_string()));
}

}  // namespace

// ---------------------------------------------------------------- backward reader

/// Asks the system for the pieces of the log the walk names (the region below a walk of close
/// entries, or the pages of entries far apart), each with posix_fadvise WILLNEED, on a thread
/// of its own: the work of bringing them into the cache, and a request that waits for room in
/// the device's queue, hold up this thread, not the walk, which goes on through the pages
/// already in. A piece the walk has come below by the time it is taken is dropped: reading it
/// would only slow the pages the walk waits for.
class backward_file_reader::ahead_thread {
 public:
   explicit ahead_thread(int fd) : _fd(fd), _thread([this] { run(); }) {}
   ahead_thread(const ahead_thread&) = delete;
   ahead_thread& operator=(const ahead_thread&) = delete;
   ~ahead_thread() {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _stop = true;
      }
      _wake.notify_one();
      _thread.join();
   }

   /// Adds [from, to) below the pieces asked before; `walk` is where the walk reads now.
   void ask(uint64_t from, uint64_t to, uint64_t walk) {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _pieces.emplace_back(from, to);
         _walk = walk;
      }
      _wake.notify_one();
   }

   /// Returns once every piece added so far was given to the system (or dropped).
   void wait_idle() {
      std::unique_lock<std::mutex> lock(_mutex);
      _idle.wait(lock, [this] { return _pieces.empty() && !_giving; });
   }

 private:
   void run() {
      std::unique_lock<std::mutex> lock(_mutex);
      for (;;) {
         if (_pieces.empty()) _idle.notify_all();
         _wake.wait(lock, [this] { return _stop || !_pieces.empty(); });
         // The pieces asked are all given, also at the end: few, and each names pages the walk
         // was told it would find brought in.
         if (_pieces.empty()) return;
         const auto [from, to] = _pieces.front();
         _pieces.pop_front();
         if (from >= _walk) continue;
         _giving = true;
         lock.unlock();
         // Advice only: where it is refused, the plain reads still bring in every byte.
         (void)::posix_fadvise(_fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
         lock.lock();
         _giving = false;
      }
   }

   const int _fd;
   std::mutex _mutex;
   std::condition_variable _wake;
   std::condition_variable _idle;
   bool _giving = false;  ///< a piece is being given to the system now
   std::deque<std::pair<uint64_t, uint64_t>> _pieces;
   uint64_t _walk = UINT64_MAX;
   bool _stop = false;
   std::thread _thread;  ///< last: it starts once the rest is set up
};

backward_file_reader::backward_file_reader(int fd, const std::filesystem::path& p, uint64_t file_size,
                                           const index_read_options& o)
    : _fd(fd), _path(p), _size(file_size) {
   const long page = ::sysconf(_SC_PAGESIZE);
   _page = page > 0 ? static_cast<uint64_t>(page) : 4096;
   // Whole pages, at least one.
   _max_window = std::max<uint64_t>(o.window_bytes / _page, 1) * _page;
   _small_window = std::min(std::max<uint64_t>(o.small_window_bytes / _page, 1) * _page, _max_window);
   _readahead = o.readahead_bytes / _page * _page;
   _readahead_piece = std::max<uint64_t>(o.readahead_piece_bytes / _page, 1) * _page;
   _far_jump = o.far_jump_bytes;
   _stream_jump = std::max(o.stream_jump_bytes, o.far_jump_bytes);
   // A file kept in memory is never cold, though reads that do not wait may be refused there.
   struct statfs fs;
   _in_memory = ::fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
   // The walk starts with a whole window: a log of small entries (or a small log) is read in as
   // few calls as ever; one of large entries drops to small windows at its first far jump.
   _window = _max_window;
}

backward_file_reader::~backward_file_reader() = default;

void backward_file_reader::wait_for_ahead() const {
   if (_ahead) _ahead->wait_idle();
}

const unsigned char* backward_file_reader::at(uint64_t off, size_t n) {
   if (off > _size || _size - off < n || n > max_request)
      io_fail("cfile: " + _path.generic_string() + " unable to read " + std::to_string(n) + " bytes at " +
              std::to_string(off) + " of a file of " + std::to_string(_size) + " bytes");
   if (off < _start || off - _start > _len || _len - (off - _start) < n) load(off, n);
   _before_last = _last;
   _last = off;
   return _buf.data() + (off - _start);
}

void backward_file_reader::load(uint64_t off, size_t n) {
   // Far apart by the last two requests, which a walk makes one at each end of an entry: a
   // single step is at times only the few bytes from one entry's start to the end before it.
   // Entries close together: a larger window serves more of them per read. Far apart (or a
   // step upwards): a small window at each copies only the bytes the walk reads, not those of
   // the entries between.
   const uint64_t step = _last && off <= *_last ? std::max(*_last, _before_last.value_or(*_last)) - off : UINT64_MAX;
   const bool far = _last && step > _far_jump;
   // Too far apart for the bytes between to be worth bringing in, even from a cold log.
   const bool beyond_stream = _last && step > _stream_jump;
   // Between, where the pages were cached, a page of each entry still costs less than the
   // bytes between once they lie more than two small windows apart; where they were not, whole
   // windows serve the pages being read ahead in a read per window, not one per entry.
   if (far || (_last && !_was_cold && step > 2 * _small_window))
      _window = _small_window;
   else if (_last)
      _window = std::min(_window * 2, _max_window);
   // The new window ends at the end of the request (rounded up to a page, within the file)
   // and starts on a page boundary at or below the request, so the walk below it continues
   // inside the window.
   const uint64_t need_end = off + n;
   uint64_t end = need_end % _page == 0 ? need_end : need_end + (_page - need_end % _page);
   if (end > _size) end = _size;
   const uint64_t start = std::min(end > _window ? end - _window : 0, off) / _page * _page;
   const size_t len = static_cast<size_t>(end - start);
   if (_buf.size() < len) _buf.resize(len);
   _len = 0;
   // Readahead follows a walk of entries close enough that the whole log is worth bringing
   // in, once two requests have told how close, and where the window before was not all
   // cached. Inside a region being read ahead, the region is kept ahead of the walk even where
   // its pages have already come in; otherwise the walk would wait at its bottom.
   const bool near = _before_last && !beyond_stream && step != UINT64_MAX;
   const bool in_region = _ahead_low < _ahead_top && end > _ahead_low && end <= _ahead_top;
   // Expected cold: the window's own pages are asked with the region below before the walk
   // reads them, so that they come in with the rest in large requests, not by the read alone.
   const bool asked = near && (_was_cold || in_region) && !_in_memory;
   if (asked) read_ahead(start, end);
   size_t done = read_cached(start, len);
   // Not all cached, or not known to be: a system that cannot read without waiting tells
   // nothing, so the spacing of the entries alone decides.
   const bool cold = done < len && !_in_memory;
   if (cold) ++_counts.cold_windows;
   const bool streaming = _ahead_low < _ahead_top && end > _ahead_low && end <= _ahead_top;
   // Pages being read ahead are served by whole windows, whether or not they are in yet.
   _was_cold = cold || streaming;
   if (cold && near && !asked) read_ahead(start, end);
   // Far apart and cold: each entry's page would be waited for alone. The last step tells the
   // size of the entries, so the pages of the next ones are asked ahead at that spacing, to be
   // brought in together.
   // A step of a few bytes is the same entry's other end, below a page boundary: told already.
   if (cold && beyond_stream && _before_last && off < *_last && *_last - off > 2 * max_request)
      told_ahead(off, std::max(*_last, *_before_last) - off);
   while (done < len) {
      ++_counts.reads;
      const ssize_t r = ::pread(_fd, _buf.data() + done, len - done, static_cast<off_t>(start + done));
      if (r < 0) {
         if (errno == EINTR) continue;
         read_fail(start + done, len - done, errno);
      }
      if (r == 0) cut_fail(start + done);
      _counts.bytes_read += static_cast<uint64_t>(r);
      done += static_cast<size_t>(r);
   }
   _start = start;
   _len = len;
}

void backward_file_reader::cut_fail(uint64_t at) const {
   // Cut since its size was taken (by the node trimming or rewriting its log): said as what it
   // is, with where the file ends now.
   struct stat st;
   const std::string now = ::fstat(_fd, &st) == 0 ? " it now ends at byte " + std::to_string(st.st_size)
                                                    : " it now ends before byte " + std::to_string(at);
   io_fail("unexpected end of file " + _path.generic_string() + ":" + now + ", but it held " + std::to_string(_size) +
           " bytes when it was opened; it was cut while being read");
}

size_t backward_file_reader::read_cached(uint64_t start, size_t len) {
   size_t done = 0;
   while (_can_tell_cached && done < len) {
      ++_counts.reads;
      iovec v{_buf.data() + done, len - done};
      const ssize_t r = ::preadv2(_fd, &v, 1, static_cast<off_t>(start + done), RWF_NOWAIT);
      if (r > 0) {
         _counts.bytes_read += static_cast<uint64_t>(r);
         done += static_cast<size_t>(r);
         continue;
      }
      if (r == 0) break;  // the file ends here now: the plain read tells it
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
         ++_counts.waits;  // not cached: the plain read waits for the disk
         break;
      }
      // A system or file system that cannot read without waiting: from here on every window
      // is read plainly.
      if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
         _can_tell_cached = false;
         break;
      }
      read_fail(start + done, len - done, errno);
   }
   return done;
}

bool backward_file_reader::ensure_ahead() {
   if (!_ahead && !_no_thread) {
      try {
         _ahead = std::make_unique<ahead_thread>(_fd);
      } catch (const std::system_error&) {
         // No thread to spare: the advice is asked here instead, as the walk comes down.
         _no_thread = true;
      }
   }
   return _ahead != nullptr;
}

void backward_file_reader::advise(uint64_t from, uint64_t to, uint64_t walk) {
   if (ensure_ahead())
      _ahead->ask(from, to, walk);
   else
      (void)::posix_fadvise(_fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
}

void backward_file_reader::read_ahead(uint64_t low, uint64_t top) {
   if (_readahead == 0) return;
   // A window outside the region asked before (the walk came past cached pages, or jumped)
   // starts a new region at its top.
   if (top > _ahead_top || top < _ahead_low) _ahead_low = _ahead_top = top;
   const uint64_t want = low > _readahead ? low - _readahead : 0;
   // Kept that far ahead as the walk comes down, a window's worth or more at a time (the
   // first piece of a region holds the window the walk reads next), so that the asking is a
   // few calls per window, not one per entry.
   const bool fresh = _ahead_low == _ahead_top;
   if (!fresh && want > 0 && _ahead_low > want && _ahead_low - want < _max_window) return;
   // In pieces the system brings in whole, from the walk down: it reads no more of one call
   // than the device's readahead size, and a larger one would leave the rest of the region
   // cold for the walk to wait at. Given to the system on the reader's thread: bringing the
   // pages into the cache and sending their requests costs about as much time as the walk
   // itself, which goes on meanwhile (and where the device's queue is full, that thread waits
   // for room, not the walk).
   while (_ahead_low > want) {
      const uint64_t from = _ahead_low - std::min(_readahead_piece, _ahead_low - want);
      advise(from, _ahead_low, low);
      _counts.readahead_bytes += _ahead_low - from;
      ++_counts.readahead_calls;
      _ahead_low = from;
   }
}

void backward_file_reader::told_ahead(uint64_t off, uint64_t spacing) {
   if (_readahead == 0 || spacing == 0) return;
   // Where the walk came to the entry told last, the entries keep their size: the next ones
   // are told further ahead (twice as many each time, up to 32). Elsewhere the sizes vary, and
   // only the next one is told, so that a log of mixed sizes wastes a page per entry at most.
   const bool met = _told_next && off <= *_told_next + _page && *_told_next <= off + _page;
   _told_depth = met ? std::min<uint64_t>(_told_depth * 2, 32) : 1;
   if (!met || _told_low > off) _told_low = off;
   _told_next = off >= spacing ? std::optional<uint64_t>(off - spacing) : std::nullopt;
   const uint64_t want = off > _told_depth * spacing ? off - _told_depth * spacing : 0;
   while (_told_low >= spacing && _told_low - spacing >= want) {
      const uint64_t at = _told_low - spacing;
      // The page of the entry's number and the page of the position just below its start.
      const uint64_t from = (at > 2 * max_request ? at - 2 * max_request : 0) / _page * _page;
      const uint64_t to = std::min(at + 2 * max_request, _size);
      if (from < to) {
         advise(from, to, off);
         _counts.told_bytes += to - from;
      }
      _told_low = at;
   }
}

void backward_file_reader::read_fail(uint64_t off, size_t n, int err) const {
   io_fail("cfile: " + _path.generic_string() + " unable to read " + std::to_string(n) + " bytes at " +
           std::to_string(off) + ": " + std::strerror(err));
}

// ---------------------------------------------------------------- preamble

void block_log_preamble::read_from(jx::datastream<jx::cfile>& ds, const std::filesystem::path& path) {
   {
      // Said plainly here: the reader's own failure would name only a C++ type.
      // Only words are chosen here: the read that follows tells its own failure.
      const auto st = jx::look_for_words(path);
      const uint64_t size = st ? static_cast<uint64_t>(st->st_size) : 0;
      if (st && size < sizeof(version))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Block log ${file} holds ${size} bytes, too few for the version word of a preamble",
                            ("file", path.generic_string())("size", uint64_t(size)));
   }
   jx::raw::unpack(ds, version);
   const uint32_t v = version_number();
   if (v == 0) JX_THROW_EXCEPTION(block_log_exception, "Block log was not setup properly");
   if (v > block_log::max_supported_version)
      JX_THROW_EXCEPTION(block_log_unsupported_version,
                         "Unsupported version of block log. Block log version is ${version} while code supports "
                         "version(s) [${min},${max}], log file: ${log}",
                         ("version", v)("min", block_log::min_supported_version)(
                             "max", block_log::max_supported_version)("log", path.generic_string()));
   first_block_num = 1;
   if (v == 1) {
      genesis_state gs;
      jx::raw::unpack(ds, gs);
      chain_context = std::move(gs);
      return;
   }
   jx::raw::unpack(ds, first_block_num);
   if (v == 2 || first_block_num == 1) {
      genesis_state gs;
      jx::raw::unpack(ds, gs);
      chain_context = std::move(gs);
   } else if (first_block_num > 1) {
      chain_id_type id;
      jx::raw::unpack(ds, id);
      chain_context = id;
   } else {
      JX_THROW_EXCEPTION(block_log_exception,
                         "Block log is not supported. version: ${ver} and first_block_num: ${fbn} does not contain "
                         "a genesis_state nor a chain_id.",
                         ("ver", v)("fbn", first_block_num));
   }
   char sep[8];
   ds.read(sep, sizeof(sep));
   const char expected[8] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};
   if (std::memcmp(sep, expected, sizeof(sep)) != 0)
      JX_THROW_EXCEPTION(block_log_exception,
                         "Expected separator between block log header and blocks was not found( expected: ${e}, "
                         "actual: ${a} )",
                         ("e", jx::to_hex(expected, 8))("a", jx::to_hex(sep, 8)));
}

std::vector<char> block_log_preamble::to_bytes() const {
   jx::datastream<size_t> counter;
   jx::raw::pack(counter, version);
   write_exclude_version(counter);
   std::vector<char> out(counter.tellp());
   jx::datastream<char*> ds(out.data(), out.size());
   jx::raw::pack(ds, version);
   write_exclude_version(ds);
   return out;
}

chain_id_type block_log_preamble::chain_id() const {
   return std::visit(
       [](const auto& ctx) -> chain_id_type {
          if constexpr (std::is_same_v<std::decay_t<decltype(ctx)>, genesis_state>)
             return ctx.compute_chain_id();
          else
             return ctx;
       },
       chain_context);
}

// ---------------------------------------------------------------- file view

jx::walked_path walk_blocks_folder(const std::filesystem::path& block_dir, const std::string& log_text) {
   try {
      return jx::walk_to_folder(block_dir);
   } catch (const jx::link_refusal& e) {
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}", ("file", log_text)("reason", e.what()));
   }
}

void block_log_data::open(const std::filesystem::path& path) {
   // Opened without waiting: a named pipe would block a plain open.
   auto in = jx::regular_input::open(path);
   adopt(std::move(in), path);
}

void block_log_data::adopt(jx::regular_input in, const std::filesystem::path& path) {
   if (log_stream.is_open()) log_stream.close();
   if (const auto& reason = in.refusal())
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}",
                         ("file", path.generic_string())("reason", *reason));
   log_stream.set_path(path);
   log_stream.adopt(in.release(), "rb", in.open_error());
   read_preamble();
}

void block_log_data::open_in(int dir_fd, const std::filesystem::path& path) {
   if (log_stream.is_open()) log_stream.close();
   // Its last name in that folder, never through a link.
   const int fd = ::openat(dir_fd, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   const int err = fd == -1 ? errno : 0;
   struct stat st {};
   if (fd != -1 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd);
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}",
                         ("file", path.generic_string())("reason", "it is not a regular file"));
   }
   log_stream.set_path(path);
   log_stream.adopt(fd, "rb", err);
   read_preamble();
}

void block_log_data::read_preamble() {
   const std::filesystem::path path = log_stream.path();
   preamble = block_log_preamble{};
   _proved_end.reset();
   _searches.clear();
   preamble.read_from(log_stream, path);
   first_entry_pos = log_stream.tellp();
   log_stream.seek_end(0);
   file_size = log_stream.tellp();
   // A pruned log always ends with its 4-byte trailer; without it nothing can be located. A log
   // of no block whose count was not written yet (a reset, or a mend that cut every block, stopped
   // between the cut and the count) is given the count 0.
   if (preamble.is_pruned() && file_size - first_entry_pos < 4) {
      const int fd = log_stream.descriptor();
      const std::string words = cut_with_count(path, first_entry_pos, 0, fd);
      JX_THROW_EXCEPTION(block_log_exception,
                         "Pruned block log ${file} has no trailer after its preamble: it holds no block, and the "
                         "count 0 of a pruned log that keeps none is not written after it, as a stop between its "
                         "cut and that count leaves it. To write that count, ${who}run: ${words}",
                         ("file", path.generic_string())("who", copy_runner(path, fd, words))("words", words));
   }
}

uint32_t block_log_data::block_num_at(uint64_t position) {
   // Compared without forming position + 18, which wraps for npos.
   if (position > file_size || file_size - position < blknum_offset + 4)
      JX_THROW_EXCEPTION(block_log_exception,
                         "Read outside of file: position ${position}, blknum_offset ${o}, file size ${s}",
                         ("position", position)("o", blknum_offset)("s", file_size)("file", path().generic_string()));
   log_stream.seek(to_offset(position + blknum_offset, path()));
   unsigned char b[4];
   log_stream.read(reinterpret_cast<char*>(b), sizeof(b));
   return load_be32(b) + 1;
}

uint64_t block_log_data::read_u64_at(uint64_t position) {
   if (position > file_size || file_size - position < 8)
      JX_THROW_EXCEPTION(block_log_exception, "Read outside of file: position ${position}, file size ${s}",
                         ("position", position)("s", file_size)("file", path().generic_string()));
   log_stream.seek(to_offset(position, path()));
   unsigned char b[8];
   log_stream.read(reinterpret_cast<char*>(b), sizeof(b));
   return load_le64(b);
}

uint64_t pread_u64(int fd, const std::filesystem::path& path, uint64_t at) {
   unsigned char b[8];
   pread_whole(fd, path, reinterpret_cast<char*>(b), sizeof b, at);
   return load_le64(b);
}

void pread_whole(int fd, const std::filesystem::path& path, char* to, size_t size, uint64_t at) {
   size_t done = 0;
   while (done < size) {
      const ssize_t r = ::pread(fd, to + done, size - done, static_cast<off_t>(at + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0)
         io_fail("cfile: " + path.generic_string() + " unable to read " + std::to_string(size) + " bytes at " +
                 std::to_string(at) + ": " + std::strerror(errno));
      if (r == 0)
         io_fail("cfile: " + path.generic_string() + " unable to read " + std::to_string(size) + " bytes at " +
                 std::to_string(at) + "; only read " + std::to_string(done) + ", eof: true");
      done += static_cast<size_t>(r);
   }
}

std::optional<std::string> unproved_span(int fd, const std::filesystem::path& log, uint32_t n, uint64_t pos,
                                         uint64_t next) {
   return unproved_span(log, n, pos, next, pread_u64(fd, log, next - 8));
}

std::optional<std::string> unproved_span(const std::filesystem::path& log, uint32_t n, uint64_t pos, uint64_t next,
                                         const char* trailer) {
   return unproved_span(log, n, pos, next, load_le64(reinterpret_cast<const unsigned char*>(trailer)));
}

std::optional<std::string> unproved_span(const std::filesystem::path& log, uint32_t n, uint64_t pos, uint64_t next,
                                         uint64_t stored) {
   if (stored == pos) return std::nullopt;
   return "Its slots give block " + std::to_string(n) + " the entry from byte " + std::to_string(pos) + " to byte " +
          std::to_string(next) + " of " + log.generic_string() + ", but the 8 bytes that end those bytes hold " +
          std::to_string(stored) + ", not that start: no entry lies there";
}

void block_log_data::reread_end() {
   log_stream.seek_end(0);
   file_size = log_stream.tellp();
   _proved_end.reset();
   _searches.clear();
}

uint64_t block_log_data::log_end() const noexcept { return is_pruned() ? file_size - 4 : file_size; }

bool block_log_data::has_no_entries() const noexcept { return log_end() == first_entry_pos; }

bool block_log_data::end_proves_itself() {
   if (_proved_end) return true;
   const uint64_t end = log_end();
   if (end - first_entry_pos < 8) return false;
   const uint64_t stored = read_u64_at(end - 8);
   const auto num =
       proved_last_entry(log_stream.descriptor(), path(), stored, first_entry_pos, end, first_block_num(), is_pruned(),
                         &_searches);
   if (!num) return false;
   // A pruned log's count of the blocks it still holds ends it: it must fit the blocks there.
   if (is_pruned()) {
      const uint32_t count = trailer_count();
      if (count == 0 || count - 1 > *num - first_block_num()) return false;
   }
   _proved_end.emplace(stored, *num);
   return true;
}

std::optional<torn_tail> block_log_data::search_torn_tail(const index_slot_reader& slot) {
   // A pruned log's count is cut away with the entry that was written over it: the whole
   // entries are looked for up to the file's end.
   return find_torn_tail(log_stream.descriptor(), path(), first_entry_pos, is_pruned() ? file_size : log_end(),
                         first_block_num(), is_pruned(), &_searches, slot);
}

uint64_t block_log_data::last_entry_offset() {
   if (has_no_entries())
      JX_THROW_EXCEPTION(block_log_exception, "${file} holds no blocks", ("file", path().generic_string()));
   const uint64_t end = log_end();
   if (end - first_entry_pos < 8) format_error(end - 8, first_entry_pos, end, path());
   // A crash while the node appended leaves the log cut inside its last entry: its last bytes
   // are then part of a block, no position, or a number that names a place inside the file
   // where no such entry starts. Told as that, never trusted.
   if (!end_proves_itself())
      throw_unproved_end(log_stream.descriptor(), path(), read_u64_at(end - 8), first_entry_pos, end, file_size,
                         first_block_num(), is_pruned(), &_searches);
   return _proved_end->first;
}

std::optional<torn_tail> block_log_data::cut_inside_last_entry(const index_slot_reader& slot) {
   if (has_no_entries() || end_proves_itself()) return std::nullopt;
   return search_torn_tail(slot);
}

uint32_t block_log_data::last_block_num() {
   last_entry_offset();
   return _proved_end->second;
}

uint32_t block_log_data::span_count() {
   if (has_no_entries()) return 0;
   const uint32_t last = last_block_num();
   if (last < first_block_num())
      JX_THROW_EXCEPTION(block_log_exception, "${file} ends with block ${last}, before its first block ${first}",
                         ("file", path().generic_string())("last", last)("first", first_block_num()));
   return last - first_block_num() + 1;
}

uint32_t block_log_data::trailer_count() {
   if (!is_pruned())
      JX_THROW_EXCEPTION(block_log_exception, "${file} is not a pruned block log", ("file", path().generic_string()));
   log_stream.seek(to_offset(file_size - 4, path()));
   uint32_t count = 0;
   jx::raw::unpack(log_stream, count);
   return count;
}

uint32_t block_log_data::entry_count() {
   if (file_size == first_entry_pos) return 0;
   if (!is_pruned()) return span_count();
   if (has_no_entries()) return trailer_count();
   // Trusted only once the end proved itself, which checks that it fits the blocks.
   last_entry_offset();
   return trailer_count();
}

// ---------------------------------------------------------------- durable replacement

namespace {

/// Fills an output written in place (a device, a pipe, standard output): `fill` writes out of
/// order, so the content is made whole in an unnamed file of the temporary folder first, then
/// written to the output in order.
/// The temporary folder as the operator sets it: "/tmp (the temporary folder; TMPDIR is not set)".
std::string temporary_folder_words(const std::filesystem::path& dir) {
   const char* set = std::getenv("TMPDIR");
   return dir.generic_string() + (set != nullptr && *set != '\0' ? " (the temporary folder, TMPDIR)"
                                                                  : " (the temporary folder; TMPDIR is not set)");
}

void fill_in_place(jx::durable_file_writer& out, const std::filesystem::path& target,
                   const std::function<void(jx::cfile&)>& fill) {
   std::error_code ec;
   const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
   if (ec)
      output_fail("cfile: unable to find the temporary folder (TMPDIR) to make " + target.generic_string() + " in",
                  target, ec.value());
   int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
   if (fd == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a named one, removed at once.
      std::string name = (dir / "brivon-index-XXXXXX").string();
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd != -1) ::unlink(name.c_str());
   }
   if (fd == -1)
      output_fail("cfile: unable to make a working file in " + temporary_folder_words(dir) + " for " +
                      target.generic_string(),
                  target, errno);
   struct closer {
      int fd;
      ~closer() { ::close(fd); }
   } own{fd};
   jx::cfile f;
   f.set_path(target);
   {
      // A copy that the descriptor limit refuses is told by its reason.
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      f.adopt(copy, "wb", copy == -1 ? errno : 0);
   }
   try {
      fill(f);
      f.close();
   } catch (const jx::output_failure& e) {
      // The whole output is made in the temporary folder before a byte of it is written where
      // it goes: a full folder there is told as that folder's, not the output's.
      throw jx::output_failure("cfile: unable to write the working file in " + temporary_folder_words(dir) +
                                   ", which holds the whole of " + target.generic_string() +
                                   " before it is written there (set TMPDIR to a folder with room for it)",
                               target, e.code().value());
   }
   std::vector<char> buf(1 << 16);
   for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
         output_fail("cfile: unable to read back the working file in " + temporary_folder_words(dir) + " for " +
                         target.generic_string(),
                     target, errno);
      if (n == 0) break;
      out.write(buf.data(), static_cast<size_t>(n));
      at += n;
   }
   out.commit();
}

}  // namespace

void replace_file(const std::filesystem::path& target, const std::function<void(jx::cfile&)>& fill,
                  bool in_place_allowed, std::optional<mode_t> beside_mode, const jx::file_owner& beside_access,
                  const std::optional<jx::file_owner>& like, bool like_replaced,
                  const std::function<void()>& before_replacing) {
   // Checked before the writer exists: it would open a device or a pipe to write in place.
   const auto st = jx::status_of(target);
   const bool exists = std::filesystem::exists(st);
   if (exists && !std::filesystem::is_regular_file(st) && !in_place_allowed)
      io_fail("cfile: " + target.generic_string() + " is not a regular file and cannot be replaced: it is " +
              jx::non_regular_kind(target).value_or("of another kind"));
   jx::durable_file_options options;
   // A replaced file keeps its own owner and mode (the log's own index aside). A new one gets
   // 0644 whatever the umask, yet is readable by no one who may not read the file it stands beside.
   if (!exists) {
      constexpr mode_t group_and_others = 0077;
      const mode_t bound = beside_mode ? *beside_mode : mode_t(0777);
      options.mode = (0644 & ~group_and_others) | (0644 & bound & group_and_others);
      // The group's bits of a file with an ACL are its mask, not what its group may: its ACL
      // says who may read it.
      if (beside_access.access_acl && !beside_access.access_acl->empty()) {
         options.access_acl = jx::fitted_acl(*beside_access.access_acl, jx::acl_fit::read_only_copy);
         options.access_acl_owner = beside_access.acl_owner;
      }
      // Made from that file: never given to an account that could not read it.
      if (beside_mode && beside_access.acl_owner)
         options.made_from.push_back({beside_access.acl_owner->first, beside_access.acl_owner->second, *beside_mode});
      if (like) options.owner = like;
   } else if (like && like_replaced) {
      // The log's own index serves whoever uses the log: one an earlier build made private to
      // its maker gets back the log's group, access and ACL.
      options.owner = like;
   }
   jx::durable_file_writer out(target, options);
   if (!out.replaces()) {
      if (in_place_allowed) return fill_in_place(out, target, fill);
      io_fail("cfile: " + target.generic_string() + " is not a regular file and cannot be replaced: it is " +
              jx::non_regular_kind(target).value_or("a special location"));
   }
   if (before_replacing) before_replacing();
   // Filled through the writer's own file: its name may meanwhile stand for another file (a
   // hard link to one), which a reopen by name would overwrite. The writer refuses to put
   // such a name in place.
   jx::cfile f;
   f.set_path(out.temporary());
   {
      // A copy that the descriptor limit refuses (the writer holds its folder open too) is told
      // by its reason.
      const int copy = ::fcntl(out.descriptor(), F_DUPFD_CLOEXEC, 0);
      f.adopt(copy, "wb", copy == -1 ? errno : 0);
   }
   try {
      fill(f);
      f.close();
   } catch (const jx::output_failure& e) {
      // Told as a failure of the file being made: the temporary's name means nothing to the
      // operator, who named the target.
      const std::string temp = out.temporary().generic_string();
      std::string text = e.what();
      const std::string reason = ": " + e.reason();
      if (text.ends_with(reason)) text.resize(text.size() - reason.size());
      for (size_t at = text.find(temp); at != std::string::npos; at = text.find(temp, at + target.generic_string().size()))
         text.replace(at, temp.size(), target.generic_string());
      throw jx::output_failure(text, target, e.code().value());
   }
   out.commit();
}

// ---------------------------------------------------------------- index construction

std::optional<std::pair<uint32_t, uint32_t>> block_log_data::told_index_span(const std::filesystem::path& index_file_name) {
   JX_ILOG("Will write new blocks.index file ${file}", ("file", index_file_name.generic_string()));
   if (has_no_entries()) {
      JX_ILOG("block log version= ${version}, number of blocks ${n}", ("version", version_number())("n", 0));
      JX_ILOG("${file} holds no blocks, so its index holds none", ("file", path().generic_string()));
      return std::nullopt;
   }
   const auto span = index_span();
   JX_ILOG("block log version= ${version}, number of blocks ${n}", ("version", version_number())("n", span.first));
   JX_ILOG("first block= ${first}         last block= ${last}",
           ("first", first_block_num())("last", first_block_num() + (span.first - 1)));
   return span;
}

void block_log_data::construct_index(const std::filesystem::path& index_file_name, const index_read_options& opts) {
   // A log that holds no block gets an empty index: one that stood beside it, of blocks cut away,
   // would make its open refuse the pair.
   const auto span = told_index_span(index_file_name);
   // Plain names: the writer's lambda below captures them.
   const uint32_t n = span ? span->first : 0, remaining = span ? span->second : 0;
   const int log_fd = log_stream.descriptor();
   // A new index is readable by no one who may not read its log.
   struct stat log_st {};
   if (::fstat(log_fd, &log_st) != 0)
      JX_THROW_EXCEPTION(block_log_exception, "cannot examine ${file}: ${why}",
                         ("file", path().generic_string())("why", std::strerror(errno)));
   jx::file_owner log_access;
   if (const int err = log_access.carry_access_acl_of(log_fd))
      JX_THROW_EXCEPTION(block_log_exception, "cannot read the access ACL of ${file}: ${why}",
                         ("file", path().generic_string())("why", std::strerror(err)));
   // The index of a log in the log's own folder serves whoever uses that log: its group, its
   // access and its ACL are the log's (a team's folder, whose members read it by the log's group).
   // Told by the names as given (the blocks folder's own index): no path is looked at again.
   std::optional<jx::file_owner> like_log;
   if (index_file_name.parent_path().lexically_normal() == path().parent_path().lexically_normal())
      like_log = jx::file_owner::serving_file(log_st, log_access);
   // The new index, 8 bytes a block, is written whole beside the one it replaces, checked once the
   // writer knows it replaces one: an index the operator named on a device, a pipe or a
   // descriptor (`-o /dev/fd/1` of a file) is written in place and takes no room.
   const auto room_for_index = [&] {
      const std::filesystem::path blocks_dir = path().parent_path();
      std::string command = tools_detail::operation_command(blocks_dir, "make-index", {});
      if (opts.write_in_place) {
         std::error_code ec;
         const std::filesystem::path whole = std::filesystem::absolute(index_file_name, ec);
         command += " -o " + jx::shell_quoted((ec ? index_file_name : whole).string());
      }
      const std::filesystem::path folder = index_file_name.parent_path();
      tools_detail::refuse_writes_without_room(
          "make-index", "a new index of " + std::to_string(remaining) + " blocks",
          {{folder.empty() ? std::filesystem::path(".") : folder, {uint64_t(remaining) * 8}}}, command);
   };
   // An index the operator named may go to a device or a pipe (`-o /dev/null`, `-o /dev/stdout`).
   // Failures name the index being made, not the temporary file that becomes it.
   replace_file(index_file_name,
                [&](jx::cfile& out) {
                   if (span) write_index(n, remaining, out.descriptor(), index_file_name, opts);
                },
                opts.write_in_place, log_st.st_mode & 0777, log_access, like_log,
                index_file_name.filename() == "blocks.index", room_for_index);
}

std::pair<uint32_t, uint32_t> block_log_data::index_span() { return index_span({}); }

std::pair<uint32_t, uint32_t> block_log_data::index_span(const index_slot_reader& slot,
                                                         std::optional<std::pair<uint32_t, uint32_t>> range) {
   const uint64_t begin = first_entry_pos;
   const uint64_t end = log_end();
   const uint32_t first = first_block_num();
   const uint32_t last = last_block_num();
   // The smallest entry is the 18 bytes up to the block number plus its 8-byte position, so
   // a count that could not fit means the last entry's number is wrong: refuse it before
   // creating an index of that size.
   constexpr uint64_t min_entry = blknum_offset + 4 + 8;
   if (last < first || (end - begin) / min_entry < uint64_t(last - first) + 1)
      JX_THROW_EXCEPTION(block_log_exception,
                         "Block log file formatting is incorrect, its last entry holds block ${last} which cannot "
                         "follow first block ${first} in ${size} bytes",
                         ("last", last)("first", first)("size", end - begin));
   const uint32_t n = last - first + 1;

   uint32_t remaining = n;
   if (is_pruned()) {
      remaining = trailer_count();
      if (remaining == 0 || remaining > n)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Pruned block log ${file} retains ${count} blocks, but its blocks run from ${first} to "
                            "${last}",
                            ("file", path().generic_string())("count", remaining)("first", first)("last", last));
      // The index names only blocks that are there: the count must not claim released bytes.
      if (range)
         check_retained_range(log_stream.descriptor(), path(), begin, end, last_entry_offset(), remaining,
                              range->first, range->second, slot);
      else
         check_retained_chain(log_stream.descriptor(), path(), begin, end, last_entry_offset(), remaining, slot);
   }
   return {n, remaining};
}

void block_log_data::construct_index_into(int out_fd, const std::filesystem::path& out_path,
                                          const index_read_options& opts) {
   // Told as the making of an index by name tells it.
   JX_ILOG("Will read existing blocks.log file ${file}", ("file", path().generic_string()));
   const auto span = told_index_span(out_path);
   if (span) write_index(span->first, span->second, out_fd, out_path, opts);
}

void block_log_data::write_index(uint32_t n, uint32_t remaining, int out_fd, const std::filesystem::path& out_path,
                                 const index_read_options& opts) {
   const uint64_t begin = first_entry_pos;
   const uint64_t end = log_end();
   const uint32_t first = first_block_num();
   const int log_fd = log_stream.descriptor();
   const std::filesystem::path log_path = path();
   {
      // The full length first: the slots of pruned blocks stay zero (and sparse).
      if (::ftruncate(out_fd, static_cast<off_t>(uint64_t(n) * 8)) != 0)
         output_fail("cfile: " + out_path.generic_string() + " unable to resize to " + std::to_string(uint64_t(n) * 8) +
                         " bytes",
                     out_path, errno);

      constexpr uint32_t chunk_slots = 1u << 16;
      std::vector<unsigned char> chunk(size_t(chunk_slots) * 8);
      uint32_t chunk_hi = n;  // slots [chunk_lo, chunk_hi) are buffered
      uint32_t chunk_lo = n;
      auto flush_chunk = [&] {
         if (chunk_lo == chunk_hi) return;
         const size_t used = size_t(chunk_hi - chunk_lo) * 8;
         pwrite_all(out_fd, chunk.data() + (chunk.size() - used), used, uint64_t(chunk_lo) * 8, out_path);
         chunk_hi = chunk_lo;
      };

      backward_file_reader reader(log_fd, log_path, file_size, opts);
      uint64_t cur = end;
      uint64_t cur_end = end;  // where the entry that starts at `cur` ends
      uint32_t slot = n - 1;
      for (uint32_t left = remaining; left > 0; --left, --slot) {
         if (cur - begin < 8) format_error(cur, begin, end, log_path);
         const uint64_t pos = load_le64(reader.at(cur - 8, 8));
         const uint32_t expected = first + slot;
         // Each entry must start inside the entry area, strictly before the entry after it,
         // with room for its block number.
         const bool fits = pos >= begin && pos <= cur - 8 && (cur - 8) - pos >= blknum_offset + 4;
         const uint32_t found = fits ? load_be32(reader.at(pos + blknum_offset, 4)) + 1 : 0;
         // A whole block whose 8 trailing bytes alone were damaged (found by the header its
         // successor names): no index is made over them, and the words give the start to write back.
         std::string mend;
         if ((!fits || found != expected) && cur != end) {
            if (const auto d = damaged_trailer_below(log_fd, log_path, begin, first, expected, cur, cur_end))
               mend = ". " + damaged_trailer_text(log_path, *d, log_fd);
            // Damage of the log itself below a whole entry is told as that, with the cut that
            // keeps every whole block below it.
            if (mend.empty())
               throw_damage_inside(log_fd, log_path, begin, end, file_size, first, is_pruned(), cur, cur_end);
            // Where the damage reaches into the entry above (a lost page's zeros), from the first
            // whole one above it that the slots made so far give.
            if (mend.empty()) {
               const auto made_slot = [&](uint32_t block) -> std::optional<uint64_t> {
                  if (block < first || block - first >= n) return std::nullopt;
                  const uint32_t k = block - first;
                  if (k >= chunk_lo && k < chunk_hi)
                     return load_le64(chunk.data() + chunk.size() - size_t(chunk_hi - k) * 8);
                  if (k < chunk_hi) return std::nullopt;
                  unsigned char b[8];
                  if (::pread(out_fd, b, sizeof b, off_t(uint64_t(k) * 8)) != off_t(sizeof b)) return std::nullopt;
                  return load_le64(b);
               };
               const uint32_t last_block = first + n - 1;
               if (const auto last_start = made_slot(last_block))
                  throw_damage_at_block(log_fd, log_path, begin, end, file_size, first, is_pruned(), expected,
                                        last_block, *last_start, made_slot);
            }
         }
         if (!fits)
            JX_THROW_EXCEPTION(block_log_exception,
                               "Block log file formatting is incorrect, it contains a block position value: ${pos}, "
                               "which is not in the range of (${begin_pos},${last_pos})${mend}",
                               ("pos", pos)("begin_pos", begin)("last_pos", cur - 8)("mend", mend)(
                                   "file", log_path.generic_string()));
         if (found != expected)
            JX_THROW_EXCEPTION(block_log_exception,
                               "Block log file formatting is incorrect, the entry at position ${pos} holds block "
                               "${found} where block ${expected} belongs${mend}",
                               ("pos", pos)("found", found)("expected", expected)("mend", mend));
         if ((left & 0xFFFFFu) == 0)
            JX_ILOG("blocks remaining to index: ${blocks_left}      position in log file: ${pos}",
                    ("blocks_left", left)("pos", pos));
         if (chunk_hi - chunk_lo == chunk_slots) flush_chunk();
         --chunk_lo;
         store_le64(chunk.data() + chunk.size() - size_t(chunk_hi - chunk_lo) * 8, pos);
         cur_end = cur;
         cur = pos;
      }
      flush_chunk();
      if (opts.counts_out != nullptr) *opts.counts_out = reader.calls();
      // A plain log's walk must land exactly on its first entry: anything else means the
      // chain of positions skipped or invented entries.
      if (!is_pruned() && cur != begin)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Block log file formatting is incorrect, block ${first} starts at ${pos} but the first "
                            "entry of the log starts at ${begin_pos}",
                            ("first", first)("pos", cur)("begin_pos", begin));
   }
}

// ---------------------------------------------------------------- bundle

block_log_bundle::block_log_bundle(const std::filesystem::path& block_dir, bool validate)
    : block_file_name(block_dir / "blocks.log"), index_file_name(block_dir / "blocks.index") {
   // One walk of the folder, both files opened in it: a folder swapped in between cannot pair
   // one folder's log with another's index.
   const jx::walked_path folder = walk_blocks_folder(block_dir, block_file_name.generic_string());
   log_view.adopt(jx::regular_input::open_in(folder, block_file_name), block_file_name);
   index.adopt(jx::regular_input::open_in(folder, index_file_name), index_file_name);
   if (log_view.is_pruned())
      JX_THROW_EXCEPTION(block_log_unsupported_version,
                         "Block log is currently in pruned format, it must be vacuumed before doing this operation");
   if (validate) validate_index();
}

void block_log_bundle::validate_index() {
   const uint32_t log_num_blocks = log_view.entry_count();
   const uint32_t index_num_blocks = static_cast<uint32_t>(index.entry_count());
   if (log_num_blocks != index_num_blocks || index.entry_count() > UINT32_MAX)
      JX_THROW_EXCEPTION(block_log_exception,
                         "${block_file_name} says it has ${log_num_blocks} blocks which disagrees with "
                         "${index_num_blocks} indicated by ${index_file_name}",
                         ("block_file_name", block_file_name.string())("log_num_blocks", log_num_blocks)(
                             "index_num_blocks", index_num_blocks)("index_file_name", index_file_name.string()));
}

}  // namespace korvo::chain
