// The block log file format: the preamble, the read-only view of one log file, the
// log-and-index pair of a directory and the construction of an index from a log.

#include <korvo/chain/block_log_detail.hpp>

#include <jx/crypto/hex.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <atomic>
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

/// The threads that read ahead for a walk. Where its entries lie close, they read the log down
/// from a top, in windows of one size, into a few buffers of their own that the walk takes in
/// turn: two threads, so that while one copies a window the disk already reads the next, each
/// read one request as large as a forward read's. A window a thread is reading is its own until
/// it is handed over; the walk takes a window only once it is handed over, and a thread fills
/// only the windows below the one the walk holds. Where the entries lie far apart, a thread asks
/// for the pieces the walk names (posix_fadvise WILLNEED): a request that waits for room in the
/// device's queue holds up that thread, not the walk. A piece the walk has come below by the
/// time it is taken is dropped: reading it would only slow the pages the walk waits for.
class backward_file_reader::ahead_readers {
 public:
   /// A window as the walk takes it: its bytes, or where reading them failed.
   struct window {
      const unsigned char* data = nullptr;
      uint64_t start = 0;
      size_t len = 0;
      bool cold = false;
      int err = 0;            ///< the read's error, where it failed
      bool cut = false;       ///< set where the file ended early
      uint64_t fail_at = 0;   ///< where the failed read or the file's end was met
      size_t fail_len = 0;    ///< the bytes the failed read asked for
   };

   ahead_readers(int fd, bool can_tell_cached, bool in_memory)
       : _fd(fd), _can_tell_cached(can_tell_cached), _in_memory(in_memory) {
      _threads.reserve(2);
      _threads.emplace_back([this] { run(); });
      try {
         _threads.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
         // One thread reads all the windows: slower, still whole.
      }
   }
   ahead_readers(const ahead_readers&) = delete;
   ahead_readers& operator=(const ahead_readers&) = delete;
   ~ahead_readers() {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _stop = true;
      }
      _wake.notify_all();
      for (auto& t : _threads) t.join();
   }

   /// Adds [from, to) below the pieces asked before; `walk` is where the walk reads now.
   void ask(uint64_t from, uint64_t to, uint64_t walk) {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _pieces.emplace_back(from, to);
         _walk = walk;
      }
      _wake.notify_all();
   }

   /// Starts reading the log down from `top` in windows of `size` bytes, `slots` of them held
   /// at once; each window also holds the first `overlap` bytes of the one above it (within
   /// `top`), so that a request across their boundary is served from one. Windows read for a
   /// stream before are dropped.
   void start(uint64_t top, uint64_t size, size_t slots, size_t overlap) {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         if (_slots.empty()) {
            // Made once, of one size: a thread may still be filling one for a stream stopped
            // before.
            _slots.resize(slots);
            for (auto& s : _slots) s.buf.resize(size + overlap);
            _size = size;
            _overlap = overlap;
         }
         ++_stream;
         _top = top;
         _count = (top + _size - 1) / _size;
         _want = 0;
         _advised_low = top;
         _stream_cold = false;
         _streaming = true;
      }
      _wake.notify_all();
   }

   /// Stops the stream: its windows are no longer read.
   void stop() {
      std::lock_guard<std::mutex> lock(_mutex);
      _streaming = false;
   }

   /// Waits for window `k` of the stream (counted from its top) and takes it; the window taken
   /// before is given back. Windows above `k` are no longer read.
   window take(uint64_t k) {
      std::unique_lock<std::mutex> lock(_mutex);
      _want = k;
      _wake.notify_all();
      slot& s = _slots[k % _slots.size()];
      _taken.wait(lock, [&] { return s.full && s.stream == _stream && s.index == k; });
      return s.got;
   }

   /// What the threads asked of the system so far, added to `c`.
   void add_counts(counts& c) const {
      std::lock_guard<std::mutex> lock(_mutex);
      c.reads += _counts.reads;
      c.bytes_read += _counts.bytes_read;
      c.cold_windows += _counts.cold_windows;
      c.readahead_bytes += _counts.readahead_bytes;
      c.readahead_calls += _counts.readahead_calls;
   }

 private:
   struct slot {
      std::vector<unsigned char> buf;
      uint64_t stream = 0;  ///< the stream and the window it holds, once full
      uint64_t index = 0;
      bool full = false;
      bool busy = false;  ///< a thread is reading into it
      window got;
   };

   /// The next window of the stream a thread may read: the highest one not yet read, below
   /// the one the walk holds and within the slots.
   std::optional<uint64_t> next_window() const {
      if (!_streaming) return std::nullopt;
      for (uint64_t k = _want; k < _want + _slots.size() && k < _count; ++k) {
         const slot& s = _slots[k % _slots.size()];
         if (s.busy) continue;
         if (s.full && s.stream == _stream && s.index == k) continue;
         return k;
      }
      return std::nullopt;
   }

   void run() {
      std::unique_lock<std::mutex> lock(_mutex);
      for (;;) {
         std::optional<uint64_t> k;
         _wake.wait(lock, [&] { return _stop || (k = next_window()) || !_pieces.empty(); });
         // The pieces asked are all given, also at the end: few, and each names pages the walk
         // was told it would find brought in.
         if (_stop && _pieces.empty()) return;
         if (k && !_stop) {
            slot& s = _slots[*k % _slots.size()];
            s.busy = true;
            s.full = false;
            const uint64_t stream = _stream;
            const uint64_t top = _top - *k * _size;
            const uint64_t start = top > _size ? top - _size : 0;
            const uint64_t end = std::min(top + _overlap, _top);
            // The windows after those the slots hold are asked of the system too, so that the
            // device has more than the threads' own requests to stream.
            // Once it met pages not cached: a cached log is not asked for.
            const bool asked = _stream_cold && start >= _advised_low;
            const uint64_t ahead = _size * _slots.size();
            const uint64_t want = start > ahead ? start - ahead : 0;
            const uint64_t ask_to = std::min(_advised_low, start);
            const uint64_t ask_from = _stream_cold ? std::min(want, ask_to) : ask_to;
            if (_stream_cold && _advised_low > want) _advised_low = want;
            lock.unlock();
            // In pieces the system takes whole (it cuts one larger than its readahead).
            constexpr uint64_t piece = uint64_t(1) << 20;
            for (uint64_t at = ask_to; at > ask_from;) {
               const uint64_t from = at - std::min(piece, at - ask_from);
               (void)::posix_fadvise(_fd, static_cast<off_t>(from), static_cast<off_t>(at - from), POSIX_FADV_WILLNEED);
               at = from;
            }
            counts c;
            window w = read_window(s.buf.data(), start, static_cast<size_t>(end - start), asked, c);
            lock.lock();
            s.busy = false;
            add(c);
            if (stream == _stream && w.cold) _stream_cold = true;
            if (stream == _stream) {
               s.stream = stream;
               s.index = *k;
               s.got = w;
               s.full = true;
               _taken.notify_all();
            }
            continue;
         }
         const auto [from, to] = _pieces.front();
         _pieces.pop_front();
         if (from >= _walk) continue;
         lock.unlock();
         // Advice only: where it is refused, the plain reads still bring in every byte.
         (void)::posix_fadvise(_fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
         lock.lock();
      }
   }

   /// Reads [start, start + len) into `buf`, first without waiting for the disk where the
   /// system can, which tells whether it was cached; `asked` where it was asked ahead.
   window read_window(unsigned char* buf, uint64_t start, size_t len, bool asked, counts& c) {
      window w;
      w.data = buf;
      w.start = start;
      w.len = len;
      size_t done = 0;
      bool can_tell = _can_tell_cached.load(std::memory_order_relaxed);
      while (can_tell && done < len) {
         ++c.reads;
         iovec v{buf + done, len - done};
         const ssize_t r = ::preadv2(_fd, &v, 1, static_cast<off_t>(start + done), RWF_NOWAIT);
         if (r > 0) {
            c.bytes_read += static_cast<uint64_t>(r);
            done += static_cast<size_t>(r);
            continue;
         }
         if (r < 0 && errno == EINTR) continue;
         if (r < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
            _can_tell_cached.store(false, std::memory_order_relaxed);
            can_tell = false;
         }
         break;  // not cached, the file ends here now, or refused: the plain read tells
      }
      // Asked ahead before, it was not cached either, whether or not its pages are in by now.
      w.cold = (done < len || asked) && !_in_memory;
      if (w.cold) {
         ++c.cold_windows;
         c.readahead_bytes += len;
         ++c.readahead_calls;
      }
      while (done < len) {
         ++c.reads;
         const ssize_t r = ::pread(_fd, buf + done, len - done, static_cast<off_t>(start + done));
         if (r < 0) {
            if (errno == EINTR) continue;
            w.err = errno;
            w.fail_at = start + done;
            w.fail_len = len - done;
            return w;
         }
         if (r == 0) {
            w.cut = true;
            w.fail_at = start + done;
            return w;
         }
         c.bytes_read += static_cast<uint64_t>(r);
         done += static_cast<size_t>(r);
      }
      return w;
   }

   void add(const counts& c) {
      _counts.reads += c.reads;
      _counts.bytes_read += c.bytes_read;
      _counts.cold_windows += c.cold_windows;
      _counts.readahead_bytes += c.readahead_bytes;
      _counts.readahead_calls += c.readahead_calls;
   }

   const int _fd;
   std::atomic<bool> _can_tell_cached;
   const bool _in_memory;
   mutable std::mutex _mutex;
   std::condition_variable _wake;   ///< for the threads: work, or the end
   std::condition_variable _taken;  ///< for the walk: a window handed over
   std::deque<std::pair<uint64_t, uint64_t>> _pieces;
   uint64_t _walk = UINT64_MAX;
   std::vector<slot> _slots;
   uint64_t _size = 0;
   size_t _overlap = 0;
   uint64_t _stream = 0;  ///< counts the streams started
   bool _streaming = false;
   uint64_t _top = 0;
   uint64_t _count = 0;  ///< windows of the stream
   uint64_t _want = 0;   ///< the window the walk holds or waits for
   uint64_t _advised_low = 0;  ///< the stream is asked of the system down to here
   bool _stream_cold = false;  ///< set once a window of the stream was not all cached
   counts _counts;
   bool _stop = false;
   std::vector<std::thread> _threads;  ///< last: they start once the rest is set up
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
   _far_jump = o.far_jump_bytes;
   // A file kept in memory is never cold, though reads that do not wait may be refused there.
   struct statfs fs;
   _in_memory = ::fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
   // The walk starts with a whole window: a log of small entries (or a small log) is read in as
   // few calls as ever; one of large entries drops to small windows at its first far jump.
   _window = _max_window;
}

backward_file_reader::~backward_file_reader() = default;

backward_file_reader::counts backward_file_reader::calls() const {
   counts c = _counts;
   if (_ahead) _ahead->add_counts(c);
   return c;
}

const unsigned char* backward_file_reader::at(uint64_t off, size_t n) {
   if (off > _size || _size - off < n || n > max_request)
      io_fail("cfile: " + _path.generic_string() + " unable to read " + std::to_string(n) + " bytes at " +
              std::to_string(off) + " of a file of " + std::to_string(_size) + " bytes");
   if (off < _start || off - _start > _len || _len - (off - _start) < n) load(off, n);
   _before_last = _last;
   _last = off;
   return _data + (off - _start);
}

void backward_file_reader::load(uint64_t off, size_t n) {
   // Far apart by the last two requests, which a walk makes one at each end of an entry: a
   // single step is at times only the few bytes from one entry's start to the end before it.
   // Entries close together: a larger window serves more of them per read. Far apart (or a
   // step upwards): a small window at each copies only the bytes the walk reads, not those of
   // the entries between.
   const uint64_t step = _last && off <= *_last ? std::max(*_last, _before_last.value_or(*_last)) - off : UINT64_MAX;
   const bool far = _last && step > _far_jump;
   // The page end of the request, within the file.
   const uint64_t need_end = off + n;
   uint64_t end = need_end % _page == 0 ? need_end : need_end + (_page - need_end % _page);
   if (end > _size) end = _size;
   if (_stream) {
      // The walk goes on down through the windows read for it.
      if (!far && step != UINT64_MAX && need_end <= _stream_top) return take_window(off);
      _ahead->stop();
      _stream = false;
   }
   // Close entries, cold (or not known to be cached), or close enough that their pages are
   // read whole anyway: the threads read the log below for the walk, from the end of this
   // request down. Between, where the pages were cached, a page of each entry still costs less
   // than the bytes between once they lie more than two small windows apart.
   const bool close = _before_last && !far && step != UINT64_MAX;
   if (close && _readahead > 0 && (_was_cold || step <= 2 * _small_window) && ensure_ahead()) {
      const size_t slots = static_cast<size_t>(std::clamp<uint64_t>(_readahead / _max_window, 2, 16));
      _ahead->start(end, _max_window, slots, max_request);
      _stream = true;
      _stream_top = end;
      return take_window(off);
   }
   if (far || (_last && !_was_cold && step > 2 * _small_window))
      _window = _small_window;
   else if (_last)
      _window = std::min(_window * 2, _max_window);
   // The new window ends at the end of the request and starts on a page boundary at or below
   // the request, so the walk below it continues inside the window.
   const uint64_t start = std::min(end > _window ? end - _window : 0, off) / _page * _page;
   const size_t len = static_cast<size_t>(end - start);
   if (_buf.size() < len) _buf.resize(len);
   _data = _buf.data();
   _len = 0;
   size_t done = read_cached(start, len);
   // Not all cached, or not known to be: a system that cannot read without waiting tells
   // nothing, so the spacing of the entries alone decides.
   const bool cold = done < len && !_in_memory;
   if (cold) ++_counts.cold_windows;
   // Without threads, readahead follows a walk of close entries, once two requests have told
   // how close. Inside a region being read ahead, the region is kept ahead of the walk even
   // where its pages have already come in; otherwise the walk would wait at its bottom.
   const bool streaming = _ahead_low < _ahead_top && end > _ahead_low && end <= _ahead_top;
   // Pages being read ahead are served by whole windows, whether or not they are in yet.
   _was_cold = cold || streaming;
   if ((cold || streaming) && close) read_ahead(start, end);
   // Far apart and cold: each entry's page would be waited for alone. The last step tells the
   // size of the entries, so the pages of the next ones are asked ahead at that spacing, to be
   // brought in together.
   // A step of a few bytes is the same entry's other end, below a page boundary: told already.
   if (cold && far && _before_last && off < *_last && *_last - off > 2 * max_request)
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

void backward_file_reader::take_window(uint64_t off) {
   _len = 0;
   const ahead_readers::window w = _ahead->take((_stream_top - off - 1) / _max_window);
   if (w.err != 0) read_fail(w.fail_at, w.fail_len, w.err);
   if (w.cut) cut_fail(w.fail_at);
   _data = w.data;
   _start = w.start;
   _len = w.len;
   _was_cold = w.cold;
}

bool backward_file_reader::ensure_ahead() {
   if (!_ahead && !_no_thread) {
      try {
         _ahead = std::make_unique<ahead_readers>(_fd, _can_tell_cached, _in_memory);
      } catch (const std::system_error&) {
         // No thread to spare: the walk reads, and asks for readahead, itself.
         _no_thread = true;
      }
   }
   return _ahead != nullptr;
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
      if (errno == EAGAIN) break;  // not cached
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
   const uint64_t piece = std::max(_readahead / 8 / _page * _page, _page);
   // In whole pieces, however little the walk came down since: large requests keep the disk
   // streaming, and the calls are one per piece, not one per window.
   while (_ahead_low > want) {
      const uint64_t from = _ahead_low - std::min(piece, _ahead_low);
      // Advice only: where it is refused, the plain reads still bring in every byte.
      (void)::posix_fadvise(_fd, static_cast<off_t>(from), static_cast<off_t>(_ahead_low - from), POSIX_FADV_WILLNEED);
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
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (!ec && size < sizeof(version))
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

void block_log_data::open(const std::filesystem::path& path) {
   if (log_stream.is_open()) log_stream.close();
   // Opened without waiting: a named pipe would block a plain open.
   auto in = jx::regular_input::open(path);
   if (const auto& reason = in.refusal())
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}",
                         ("file", path.generic_string())("reason", *reason));
   log_stream.set_path(path);
   log_stream.adopt(in.release(), "rb", in.open_error());
   preamble = block_log_preamble{};
   _proved_end.reset();
   preamble.read_from(log_stream, path);
   first_entry_pos = log_stream.tellp();
   log_stream.seek_end(0);
   file_size = log_stream.tellp();
   // A pruned log always ends with its 4-byte trailer; without it nothing can be located.
   if (preamble.is_pruned() && file_size - first_entry_pos < 4)
      JX_THROW_EXCEPTION(block_log_exception, "Pruned block log ${file} has no trailer after its preamble",
                         ("file", path.generic_string()));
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

uint64_t block_log_data::log_end() const noexcept { return is_pruned() ? file_size - 4 : file_size; }

bool block_log_data::has_no_entries() const noexcept { return log_end() == first_entry_pos; }

bool block_log_data::end_proves_itself() {
   if (_proved_end) return true;
   const uint64_t end = log_end();
   if (end - first_entry_pos < 8) return false;
   const uint64_t stored = read_u64_at(end - 8);
   const auto num =
       proved_last_entry(log_stream.descriptor(), path(), stored, first_entry_pos, end, first_block_num());
   if (!num) return false;
   // A pruned log's count of the blocks it still holds ends it: it must fit the blocks there.
   if (is_pruned()) {
      const uint32_t count = trailer_count();
      if (count == 0 || count - 1 > *num - first_block_num()) return false;
   }
   _proved_end.emplace(stored, *num);
   return true;
}

std::optional<torn_tail> block_log_data::search_torn_tail() {
   // A pruned log's count is cut away with the entry that was written over it: the whole
   // entries are looked for up to the file's end.
   return find_torn_tail(log_stream.descriptor(), path(), first_entry_pos, is_pruned() ? file_size : log_end(),
                         first_block_num(), is_pruned());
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
                         first_block_num(), is_pruned());
   return _proved_end->first;
}

std::optional<torn_tail> block_log_data::cut_inside_last_entry() {
   if (has_no_entries() || end_proves_itself()) return std::nullopt;
   return search_torn_tail();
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
                  bool in_place_allowed, std::optional<mode_t> beside_mode) {
   // Checked before the writer exists: it would open a device or a pipe to write in place.
   const auto st = jx::status_of(target);
   const bool exists = std::filesystem::exists(st);
   if (exists && !std::filesystem::is_regular_file(st) && !in_place_allowed)
      io_fail("cfile: " + target.generic_string() + " is not a regular file and cannot be replaced: it is " +
              jx::non_regular_kind(target).value_or("of another kind"));
   jx::durable_file_options options;
   // A replaced file keeps its own owner and mode. A new one gets 0644 whatever the umask, yet
   // is readable by no one who may not read the file it stands beside.
   if (!exists) {
      constexpr mode_t group_and_others = 0077;
      const mode_t bound = beside_mode ? *beside_mode : mode_t(0777);
      options.mode = (0644 & ~group_and_others) | (0644 & bound & group_and_others);
   }
   jx::durable_file_writer out(target, options);
   if (!out.replaces()) {
      if (in_place_allowed) return fill_in_place(out, target, fill);
      io_fail("cfile: " + target.generic_string() + " is not a regular file and cannot be replaced: it is " +
              jx::non_regular_kind(target).value_or("a special location"));
   }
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

void block_log_data::construct_index(const std::filesystem::path& index_file_name, const index_read_options& opts) {
   JX_ILOG("Will write new blocks.index file ${file}", ("file", index_file_name.generic_string()));
   if (has_no_entries()) {
      JX_ILOG("block log version= ${version}, number of blocks ${n}", ("version", version_number())("n", 0));
      JX_ILOG("${file} holds no blocks, so no index is written", ("file", path().generic_string()));
      return;
   }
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
   JX_ILOG("block log version= ${version}, number of blocks ${n}", ("version", version_number())("n", n));
   JX_ILOG("first block= ${first}         last block= ${last}", ("first", first)("last", last));

   uint32_t remaining = n;
   if (is_pruned()) {
      remaining = trailer_count();
      if (remaining == 0 || remaining > n)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Pruned block log ${file} retains ${count} blocks, but its blocks run from ${first} to "
                            "${last}",
                            ("file", path().generic_string())("count", remaining)("first", first)("last", last));
   }

   const int log_fd = log_stream.descriptor();
   const std::filesystem::path log_path = path();
   // A new index is readable by no one who may not read its log.
   struct stat log_st {};
   if (::fstat(log_fd, &log_st) != 0)
      JX_THROW_EXCEPTION(block_log_exception, "cannot examine ${file}: ${why}",
                         ("file", log_path.generic_string())("why", std::strerror(errno)));
   // An index the operator named may go to a device or a pipe (`-o /dev/null`, `-o /dev/stdout`).
   replace_file(index_file_name, [&](jx::cfile& out) {
      const int out_fd = out.descriptor();
      // Failures name the index being made, not the temporary file that becomes it.
      const std::filesystem::path& out_path = index_file_name;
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
      uint32_t slot = n - 1;
      for (uint32_t left = remaining; left > 0; --left, --slot) {
         if (cur - begin < 8) format_error(cur, begin, end, log_path);
         const uint64_t pos = load_le64(reader.at(cur - 8, 8));
         // Each entry must start inside the entry area, strictly before the entry after it,
         // with room for its block number.
         if (pos < begin || pos > cur - 8 || (cur - 8) - pos < blknum_offset + 4) format_error(pos, begin, cur - 8, log_path);
         const uint32_t expected = first + slot;
         const uint32_t found = load_be32(reader.at(pos + blknum_offset, 4)) + 1;
         if (found != expected)
            JX_THROW_EXCEPTION(block_log_exception,
                               "Block log file formatting is incorrect, the entry at position ${pos} holds block "
                               "${found} where block ${expected} belongs",
                               ("pos", pos)("found", found)("expected", expected));
         if ((left & 0xFFFFFu) == 0)
            JX_ILOG("blocks remaining to index: ${blocks_left}      position in log file: ${pos}",
                    ("blocks_left", left)("pos", pos));
         if (chunk_hi - chunk_lo == chunk_slots) flush_chunk();
         --chunk_lo;
         store_le64(chunk.data() + chunk.size() - size_t(chunk_hi - chunk_lo) * 8, pos);
         cur = pos;
      }
      flush_chunk();
      // A plain log's walk must land exactly on its first entry: anything else means the
      // chain of positions skipped or invented entries.
      if (!is_pruned() && cur != begin)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Block log file formatting is incorrect, block ${first} starts at ${pos} but the first "
                            "entry of the log starts at ${begin_pos}",
                            ("first", first)("pos", cur)("begin_pos", begin));
   }, opts.write_in_place, log_st.st_mode & 0777);
}

// ---------------------------------------------------------------- bundle

block_log_bundle::block_log_bundle(const std::filesystem::path& block_dir, bool validate)
    : block_file_name(block_dir / "blocks.log"), index_file_name(block_dir / "blocks.index") {
   log_view.open(block_file_name);
   index.open(index_file_name);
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
