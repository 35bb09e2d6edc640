#pragma once
// A damaged block log read a piece at a time: its bytes, a span of them as a stream the block codec
// decodes, and a window read down from a point. Whatever a damaged start names, a proof holds a
// few entries (or a window) at a time.

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>

#include <jx/exception/failure_to_judge.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace korvo::chain::damaged_log {
class span_stream;
}  // namespace korvo::chain::damaged_log

/// A block read from a log's span keeps no copy of its bytes: the block codec takes the stream
/// for a mirror whose buffer stays empty.
template <>
struct jx::raw::detail::is_mirror<korvo::chain::damaged_log::span_stream> : std::true_type {};

namespace korvo::chain::damaged_log {


/// The smallest entry: a header's first 18 bytes (up to its block number) and the 8-byte start.
/// No size bounds an entry but the file: a block's transactions and extensions may each take as
/// much as the codec lets them, far more than any file holds.
constexpr uint64_t smallest_entry = blknum_offset + 4 + 8;

/// How far back from a cut end the whole entries' end is looked for first, and a header below an
/// entry: more than blocks take but the largest. Where no whole end lies there, and below damage,
/// whole entries are looked for further down.
constexpr uint64_t window_bytes = uint64_t(1) << 20;
/// A search down from a point reads its first window of this size, each next one twice as large
/// up to window_bytes: what it looks for most often lies just below, and a window costs its bytes.
constexpr uint64_t first_window_bytes = uint64_t(64) << 10;
/// The first piece of a header read on its own: a header takes a few hundred bytes, but for its
/// extensions.
constexpr size_t header_piece = 4096;
/// Entries larger than this are read a header at a time when their chain is checked.
constexpr uint64_t far_entry_bytes = uint64_t(16) << 10;

/// What gets the bytes of a span a proof reads of the log, as it reads them (see span_stream).
using piece_sink = std::function<void(const char* p, size_t n)>;

/// A block read whole from its entry: its number and the ids that chain it to its neighbours.
struct read_block {
   uint32_t num = 0;
   block_id_type id;
   block_id_type previous;
   /// Where the bytes that only the producer's own signing proves end (its signature, and its
   /// block extensions' types, sizes and data): neither the chain nor the receipts prove them.
   uint64_t unproved_end = 0;
   uint32_t slot = 0;      ///< its timestamp's slot
   uint64_t producer = 0;  ///< its producer's name
};

template <typename Header>
read_block block_of(const Header& h, uint64_t unproved_end = 0) {
   return read_block{h.block_num(), h.calculate_id(), h.previous, unproved_end, h.timestamp.slot,
                     h.producer.to_uint64_t()};
}

/// Whether `later` follows `before` in a chain: it names it as its previous, and it was made
/// after it by a producer. Zeros over a header's first bytes (a lost page whose edge falls there)
/// leave its previous id in place: its time going back, or its producer gone, tells them.
inline bool follows(const read_block& later, const read_block& before) {
   return later.previous == before.id && later.num == before.num + 1 && later.slot > before.slot &&
          later.producer != 0;
}

class log_bytes {
 public:
   log_bytes(int fd, const std::filesystem::path& path, below_damage_searches* searches = nullptr)
       : _fd(fd), _path(path), _searches(searches) {}

   /// The log's descriptor: the words of its mend look at its names and size through it.
   int fd() const noexcept { return _fd; }

   /// Where what this run's searches below damage found is kept, when it is.
   below_damage_searches* searches() const noexcept { return _searches; }

   void read(uint64_t at, void* into, size_t n) const {
      auto* p = static_cast<char*>(into);
      size_t done = 0;
      while (done < n) {
         const ssize_t r = ::pread(_fd, p + done, n - done, static_cast<off_t>(at + done));
         if (r < 0 && errno == EINTR) continue;
         if (r < 0)
            throw std::ios_base::failure("cfile: " + _path.generic_string() + " unable to read " + std::to_string(n) +
                                         " bytes at " + std::to_string(at) + ": " + std::strerror(errno));
         // A file that ends before the size taken of it was cut while it was read.
         if (r == 0)
            throw std::ios_base::failure("unexpected end of file " + _path.generic_string() + ": unable to read " +
                                         std::to_string(n) + " bytes at " + std::to_string(at) + "; only read " +
                                         std::to_string(done));
         done += static_cast<size_t>(r);
      }
   }
   uint64_t u64(uint64_t at) const {
      unsigned char b[8];
      read(at, b, sizeof b);
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
      return v;
   }
   /// Where the run of zeros that ends [floor, end) begins: `end` when its last byte is no zero.
   uint64_t zeros_from(uint64_t floor, uint64_t end) const {
      unsigned char b[4096];
      uint64_t at = end;
      while (at > floor) {
         const uint64_t n = std::min<uint64_t>(sizeof b, at - floor);
         read(at - n, b, static_cast<size_t>(n));
         for (uint64_t i = n; i > 0; --i)
            if (b[i - 1] != 0) return at - n + i;
         at -= n;
      }
      return floor;
   }
   uint32_t block_num(uint64_t entry) const {
      unsigned char b[4];
      read(entry + blknum_offset, b, sizeof b);
      return ((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3])) + 1;
   }
   /// The block that [start, end) holds exactly, its receipts giving the transaction root its
   /// header holds, with what ties it to the blocks around it. The bytes are decoded as they are
   /// read, a piece at a time: an entry of any size costs what its block holds, and a span a
   /// damaged start names costs what decodes of it, never the span. `seen`, where given, gets
   /// each byte of [start, end) the proof reads, once and in order, as it is read.
   std::optional<read_block> whole_block(uint64_t start, uint64_t end, bool* decoded = nullptr,
                                         std::string* why = nullptr, const piece_sink* seen = nullptr) const;
   /// As whole_block, of the `n` bytes at `p` that the entry at `start` holds.
   /// `decoded`, when given, tells whether the bytes decode as exactly one block; `why`, when
   /// given, says what keeps them from being a whole block (the decoder's own message where they
   /// do not decode).
   std::optional<read_block> whole_block_in(const char* p, size_t n, uint64_t start, bool* decoded = nullptr,
                                            std::string* why = nullptr) const {
      jx::datastream<const char*> ds(p, n);
      return block_from(ds, start, n, decoded, why);
   }
   /// The header that begins the entry at `start`, whose bytes run to `end`, read a piece at a time.
   std::optional<read_block> header_at(uint64_t start, uint64_t end) const;
   /// As whole_block, of an entry whose header `named_before` is asked of first, which sets
   /// `named` to its answer; the bytes after the header are read only then.
   std::optional<read_block> whole_block_named_before(uint64_t start, uint64_t end,
                                                      const std::function<bool(const read_block&)>& named_before,
                                                      bool* named) const;

   const std::filesystem::path& path() const { return _path; }

   /// Inside a catch handler of a proof of the entry at `start`: a failure to judge is thrown,
   /// naming the file and the entry, as no verdict on it.
   void rethrow_failure_to_judge(uint64_t start) const { jx::rethrow_failure_to_judge(unproved_words(start)); }

 private:
   /// The block that the `n` bytes of the entry at `start` hold whole, read from `ds`, a stream
   /// over them at its start.
   template <typename Stream>
   std::optional<read_block> block_from(Stream& ds, uint64_t start, uint64_t n, bool* decoded, std::string* why) const {
      if (decoded) *decoded = false;
      const auto no_block = [&](std::string words) -> std::optional<read_block> {
         if (why) *why = std::move(words);
         return std::nullopt;
      };
      try {
         signed_block b;
         jx::raw::unpack(ds, b);
         if (ds.remaining() != 0)
            return no_block("its entry holds " + std::to_string(ds.remaining()) + " bytes after block " +
                            std::to_string(b.block_num()) + " that no block takes");
         if (decoded) *decoded = true;
         // Zeros decode: where a lost last page left them in place of a block's bytes, the
         // block still reads. Only its receipts giving the root its header holds prove it.
         if (!receipts_give_transaction_root(b))
            return no_block("its receipts do not give the transaction root its header holds");
         if (!names_its_producer(b)) return no_block("it names no producer");
         // The signature ends the signed header; a list of extensions, when it holds any, runs
         // to the block's end (an empty list is its count alone, which proves itself).
         uint64_t unproved_end = start + n;
         if (b.block_extensions.empty()) {
            // Read again from the entry's start, to tell where the header ends.
            ds.seekp(0);
            signed_block_header h;
            jx::raw::unpack(ds, h);
            unproved_end = start + ds.tellp();
         }
         return block_of(b, unproved_end);
      } catch (...) {
         // A proof that could not be made (memory, a thread) is no "not a block": it stops, as
         // does a read of the bytes that failed.
         rethrow_failure_to_judge(start);
         if constexpr (requires { ds.rethrow_read_failure(); }) ds.rethrow_read_failure();
         // Not a block: these bytes are no whole entry. The decoder's own words say why.
         if (!why) return std::nullopt;
         try {
            throw;
         } catch (const jx::exception& e) {
            return no_block(e.top_message());
         } catch (const std::exception& e) {
            return no_block(e.what());
         } catch (...) {
         }
         return no_block("its bytes do not decode as a block");
      }
   }

   std::string unproved_words(uint64_t start) const {
      return "cannot tell whether the entry at byte " + std::to_string(start) + " of " + _path.generic_string() +
             " is a whole block: the proof could not be made";
   }

   int _fd;
   const std::filesystem::path& _path;
   below_damage_searches* _searches;
};

/// The bytes [at, end) of a log as a stream of the packed form, read a piece at a time: a
/// decoder holds what it decodes of them, never the span. As a memory stream does, it refuses a
/// read past its end with the codec's own shortage error. It keeps no copy of the bytes a block
/// is read from, which no proof needs.
class span_stream {
 public:
   /// The first piece read is `first_piece` bytes (or what is left, when less); each next one
   /// twice as large, up to a window. `seen`, where given, gets each byte of the span the decoder
   /// reaches once, in order, as it is read from the log: bytes passed over are read for it, bytes
   /// read again after a move back are not handed again.
   span_stream(const log_bytes& log, uint64_t at, uint64_t end, uint64_t first_piece,
               const piece_sink* seen = nullptr)
       : _log(log), _at(at), _pos(at), _end(end),
         _piece(static_cast<size_t>(std::min(std::max<uint64_t>(first_piece, 1), window_bytes))), _seen(seen),
         _seen_to(at) {}

   bool read(char* d, size_t n) {
      if (remaining() < n) fail("read", n);
      while (n != 0) {
         if (_pos >= _buf_at && _pos < _buf_at + _buf_len) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, _buf_at + _buf_len - _pos));
            std::memcpy(d, _buf.get() + (_pos - _buf_at), k);
            d += k;
            n -= k;
            _pos += k;
         } else if (n >= window_bytes) {
            // A large field goes straight to its place.
            read_log(_pos, d, n);
            _pos += n;
            n = 0;
         } else {
            if (!_buf) {
               _buf_size = static_cast<size_t>(std::min<uint64_t>(window_bytes, _end - _at));
               _buf = std::make_unique_for_overwrite<char[]>(_buf_size);
            }
            _buf_at = _pos;
            _buf_len = 0;
            const size_t len = static_cast<size_t>(std::min<uint64_t>(std::min(_piece, _buf_size), _end - _pos));
            _piece = static_cast<size_t>(std::min<uint64_t>(2 * uint64_t(_piece), window_bytes));
            read_log(_buf_at, _buf.get(), len);
            _buf_len = len;
         }
      }
      return true;
   }
   bool get(char& c) { return read(&c, 1); }
   bool get(unsigned char& c) { return read(reinterpret_cast<char*>(&c), 1); }
   bool skip(size_t n) {
      if (remaining() < n) fail("skip", n);
      if (!_seen) {
         _pos += n;
         return true;
      }
      // What `seen` gets has no holes: the bytes passed over are read for it.
      char passed[4096];
      while (n != 0) {
         const size_t k = std::min(n, sizeof passed);
         read(passed, k);
         n -= k;
      }
      return true;
   }
   /// Moves to `p` bytes from the start; what the buffer holds there is read from it again.
   bool seekp(size_t p) {
      if (p > _end - _at)
         jx::detail::throw_datastream_range_error("seekp", static_cast<size_t>(_end - _at),
                                                  static_cast<int64_t>(p - (_end - _at)));
      if (_seen && _at + p > _pos) return skip(static_cast<size_t>(_at + p - _pos));
      _pos = _at + p;
      // What is read again after a move back is a header: its pieces start small again, so that
      // reading it twice costs it twice, not a window.
      if (_pos < _buf_at || _pos >= _buf_at + _buf_len) _piece = std::min(_piece, header_piece);
      return true;
   }
   size_t tellp() const noexcept { return static_cast<size_t>(_pos - _at); }
   size_t remaining() const noexcept { return static_cast<size_t>(_end - _pos); }
   /// As a mirror's buffer, to the block codec: always empty, as nothing is kept.
   std::vector<char>& buffer() noexcept { return _none; }
   /// Inside a catch handler of a decode from this stream: a read of the log that failed (the
   /// decoder wraps what it meets) is thrown as it was, no verdict on the bytes.
   void rethrow_read_failure() const {
      if (_read_failure) std::rethrow_exception(_read_failure);
   }

 private:
   void read_log(uint64_t at, char* into, size_t n) {
      try {
         _log.read(at, into, n);
         // Every read starts at or below _seen_to (nothing is passed over unread while a sink is
         // given): what lies above it is new. A sink's own failure (a write) stops the proof as
         // a failed read does, no verdict on the bytes.
         if (_seen && at + n > _seen_to) {
            (*_seen)(into + (_seen_to - at), static_cast<size_t>(at + n - _seen_to));
            _seen_to = at + n;
         }
      } catch (...) {
         _read_failure = std::current_exception();
         throw;
      }
   }
   [[noreturn]] void fail(const char* method, size_t n) const {
      jx::detail::throw_datastream_range_error(method, static_cast<size_t>(_end - _at),
                                               static_cast<int64_t>(n - remaining()));
   }
   const log_bytes& _log;
   uint64_t _at;
   uint64_t _pos;
   uint64_t _end;
   std::unique_ptr<char[]> _buf;
   uint64_t _buf_at = 0;
   size_t _buf_len = 0;
   size_t _buf_size = 0;
   size_t _piece;
   std::vector<char> _none;
   std::exception_ptr _read_failure;
   const piece_sink* _seen;
   uint64_t _seen_to;  ///< where the bytes handed to _seen end
};

/// A log's bytes read from a point down in pieces of about a window each: a walk down small
/// entries reads every byte once, in large reads, holding no more than a window (or the one
/// entry asked for, when it is larger). Entries far apart are read a header at a time instead,
/// as the bytes between them would cost more to read than the calls saved.
class backward_window {
 public:
   backward_window(const log_bytes& log, uint64_t floor) : _log(log), _floor(floor) {}

   /// The size of the entries now walked: it decides how far below a miss is read.
   void spacing(uint64_t entry_bytes) { _far = entry_bytes > far_entry_bytes; }
   /// About how many bytes below the walk still reads: a short walk reads no whole window.
   void expect(uint64_t bytes) { _expect = std::max<uint64_t>(bytes, 8); }

   /// The bytes [at, at + n), at or above the floor.
   const char* bytes(uint64_t at, size_t n) {
      if (at < _low || at + n > _top) {
         // The 8 bytes before a far entry are the start of the one before it: read with it.
         const uint64_t below = _far ? 8 : std::min(window_bytes, _expect);
         _low = std::min(at, std::max(_floor, at > below ? at - below : 0));
         _top = at + n;
         try {
            _buf.resize(static_cast<size_t>(_top - _low));
         } catch (...) {
            _log.rethrow_failure_to_judge(at);
            throw;
         }
         _log.read(_low, _buf.data(), _buf.size());
      }
      return _buf.data() + (at - _low);
   }
   uint64_t u64(uint64_t at) {
      const auto* b = reinterpret_cast<const unsigned char*>(bytes(at, 8));
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
      return v;
   }
   /// The header of the entry in [start, end), with what ties it to the blocks around it: from
   /// its first bytes, and from the whole entry only when a header fills more of it. Where a
   /// pruned log's bytes were released its header is (they are released from the front).
   std::optional<read_block> header_in(uint64_t start, uint64_t end) {
      constexpr uint64_t most_headers = 512;
      const uint64_t n = std::min(end - start, most_headers);
      const char* p = bytes(start, static_cast<size_t>(n));
      try {
         jx::datastream<const char*> ds(p, static_cast<size_t>(n));
         block_header h;
         jx::raw::unpack(ds, h);
         return block_of(h);
      } catch (...) {
         _log.rethrow_failure_to_judge(start);
         if (n == end - start) return std::nullopt;  // no header: these bytes are no block
      }
      // A larger header is read from the log a piece at a time, never the entry whole.
      return _log.header_at(start, end);
   }
   /// The block the entry [at, end) holds whole (see log_bytes::whole_block): from the window
   /// where the entry fits one, from the log a piece at a time where it is larger.
   std::optional<read_block> whole_block(uint64_t at, uint64_t end, bool* decoded = nullptr,
                                         std::string* why = nullptr) {
      if (end - at > window_bytes) return _log.whole_block(at, end, decoded, why);
      const size_t n = static_cast<size_t>(end - at);
      return _log.whole_block_in(bytes(at, n), n, at, decoded, why);
   }

 private:
   const log_bytes& _log;
   uint64_t _floor;
   uint64_t _low = 0;
   uint64_t _top = 0;
   bool _far = false;
   uint64_t _expect = window_bytes;
   std::vector<char> _buf;
};

}  // namespace korvo::chain::damaged_log
