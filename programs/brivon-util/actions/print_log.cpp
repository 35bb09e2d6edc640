#include "print_log.hpp"

#include "subcommand.hpp"

#include <korvo/chain/abi_serializer.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/log_index.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/fork_database.hpp>

#include <jx/exception/failure_to_judge.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/json.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace korvo::chain;

namespace print_log {

// ---------------------------------------------------------------- output

struct json_output::impl {
   std::optional<jx::durable_file_writer> file;
   std::string buffer;
   bool failed = false;

   static constexpr size_t flush_size = size_t(1) << 20;

   void flush_stdout() {
      const char* p = buffer.data();
      size_t left = buffer.size();
      while (left > 0) {
         const ssize_t n = ::write(STDOUT_FILENO, p, left);
         if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            if (errno == EPIPE) throw output_closed{};
            throw std::runtime_error(std::string("unable to write to standard output: ") + std::strerror(errno));
         }
         p += n;
         left -= static_cast<size_t>(n);
      }
      buffer.clear();
   }
};

json_output::json_output(const std::string& output_file, const jx::durable_file_options& options)
    : my(std::make_unique<impl>()) {
   if (!output_file.empty()) {
      try {
         my->file.emplace(fs::path(output_file), options);
      } catch (const std::exception& e) {
         throw std::runtime_error("Unable to open file '" + output_file + "': " + e.what());
      }
   } else {
      // Whatever the stream layer holds goes first, so the text stays in order.
      std::cout.flush();
      my->buffer.reserve(impl::flush_size + (impl::flush_size >> 2));
   }
}

json_output::~json_output() = default;  // an unfinished file output removes its temporary file

void json_output::write(std::string_view text) {
   if (my->file) {
      my->file->write(text);
      return;
   }
   my->buffer.append(text);
   if (my->buffer.size() >= impl::flush_size) my->flush_stdout();
}

void json_output::finish() {
   if (my->file) {
      try {
         my->file->commit();
      } catch (const jx::output_failure& e) {
         if (!e.in_place()) throw;
         throw std::runtime_error(in_place_message("the blocks were printed", "output file", e));
      }
      return;
   }
   my->flush_stdout();
}

void json_output::abandon() noexcept {
   if (my->failed) return;
   if (my->file) {
      // Standard output named as the output (`-o -`, `-o /dev/stdout`) holds what was printed
      // before the failure, as without -o; a file is left as it was.
      if (!my->file->writes_standard_output()) return;
      try {
         my->file->write_out_in_place();
      } catch (...) {
         // The reader went away or the write failed: the command's own failure is still reported.
      }
      return;
   }
   try {
      my->flush_stdout();
   } catch (...) {
      // The reader went away or the write failed: the command's own failure is still reported.
   }
}

// ---------------------------------------------------------------- the log, read-only

namespace {

/// The blocks of "blocks.log" read without changing or creating anything: the positions come
/// from "blocks.index" when it matches the log, otherwise from the position that ends every
/// entry, walked back from the end of the log.
class block_log_reader {
 public:
   /// The log of `dir`, of which blocks `low` to `high` are to be read: a pruned log's count is
   /// proved at their cost.
   block_log_reader(const fs::path& dir, uint32_t low, uint32_t high) : _log_path(dir / "blocks.log"), _low(low), _high(high) {
      // The folder is walked once, by descriptors: the log and its index are looked at and
      // opened in the folder reached, whatever takes its name or theirs meanwhile.
      const jx::walked_path folder = jx::walk_to_folder(dir);
      if (!folder.reached() && folder.error() != ENOENT) throw jx::look_failure(folder.unreached(), folder.error());
      // No file is not a log without blocks: the operator looks for the file, not for blocks.
      const auto there = [&](bool follow) {
         if (!folder.reached()) return false;
         const jx::walked_path at = jx::walk_in(folder.dir_fd(), _log_path, follow);
         struct stat st {};
         if (at.reached() && at.look(st) == 0) return true;
         const int err = at.reached() ? errno : at.error();
         if (err != ENOENT) throw jx::look_failure(_log_path, err);
         return false;
      };
      if (!there(true)) {
         if (there(false))
            JX_THROW_EXCEPTION(block_log_exception,
                               "The block log ${file} does not exist: that name is a symbolic link that leads to "
                               "no file",
                               ("file", _log_path.generic_string()));
         JX_THROW_EXCEPTION(block_log_exception,
                            "The block log ${file} does not exist: there is no blocks.log in ${dir}",
                            ("file", _log_path.generic_string())("dir", dir.generic_string()));
      }
      {
         // Opened where its judged link (an operator's, to another disk) leads, by the folder
         // that walk reached and the name there.
         const jx::walked_path log = jx::walk_in(folder.dir_fd(), _log_path, true);
         if (!log.reached()) throw jx::look_failure(_log_path, log.error());
         _data.open_in(log.dir_fd(), log.name() == _log_path.filename() ? _log_path : fs::path(log.resolved()));
      }
      if (_data.has_no_entries()) return;
      const fs::path index_path = dir / "blocks.index";
      auto index_in = jx::regular_input::open_in(folder.dir_fd(), index_path);
      _index_there = index_in.is_open() || index_in.refusal() || index_in.open_error() != ENOENT;
      if (_index_there) {
         try {
            _index.adopt(std::move(index_in), index_path);
         } catch (const block_log_exception&) {
            _index_there = false;  // an index that does not fit the log is not trusted
         }
      }
      prove_end_beside_writer();
      _print_head = *_head;
   }

   /// Ends the reading of a log whose end may be cut inside its last entry. A writer's entry not
   /// yet whole is told, as the crash's cut is when the blocks asked for were all printed whole
   /// before it (`range_whole`); otherwise the crash's cut fails the command. Where whether a
   /// writer runs cannot be told, that is said in place of the crash's mend, with no command.
   void end_reading(bool range_whole) {
      if (!_torn) return;
      const log_writer writer = being_written_by(_data.log_stream.descriptor(), _log_path, _data.file_size);
      if (writer.is == log_writer::state::writing) {
         JX_WLOG("${text}", ("text", being_written_text(_log_path, _data.file_size, _torn, writer.why)));
         return;
      }
      if (writer.is == log_writer::state::unknown) {
         const std::string text = cannot_tell_text(_log_path, _data.file_size, _torn, writer.why);
         if (!range_whole)
            JX_THROW_EXCEPTION(block_log_exception, "${text}", ("text", text)("file", _log_path.generic_string()));
         JX_WLOG("The blocks asked for were printed whole; whether the log's end after them is whole is not known: "
                 "${why}",
                 ("why", text));
         return;
      }
      if (!range_whole) refuse_torn_tail();
      // Every block asked for was whole: the cut after them is told beside them, and fails nothing.
      try {
         refuse_torn_tail();
      } catch (const block_log_exception& e) {
         JX_WLOG("The blocks asked for were printed whole, but the log's end after them is not: ${why}",
                 ("why", e.top_message()));
      }
   }

   /// Fails, telling the cut, when the log's end is cut inside its last entry.
   void refuse_torn_tail() {
      if (!_torn) return;
      const uint64_t stored = _data.read_u64_at(_data.log_end() - 8);
      throw_torn_tail(_log_path, stored, _data.first_entry_pos, _data.file_size, _torn, _data.is_pruned(),
                      _data.log_stream.descriptor());
   }

   bool empty() const { return !_head.has_value(); }
   /// The last block printed: the log's last whole block when it was opened.
   uint32_t head_num() const { return _print_head; }
   /// The first block the log holds; a pruned log's moves up as its node releases blocks.
   uint32_t first_block_num() const { return _first; }

   /// Block n, or null when the log does not hold it (any more: a pruned log's node may have
   /// released it while the blocks before it were read).
   signed_block_ptr read(uint32_t n) {
      if (!_head || n < _first || n > _print_head) return nullptr;
      try {
         return read_entry(n);
      } catch (const block_log_exception&) {
         // The node of a pruned log writes its smaller count before it releases the entries
         // before the blocks it keeps: a block that no longer reads may have been released since
         // the count was read. Only its end, read again and proved, tells.
         if (!end_moved_since_proved()) throw;
      }
      if (n < _first) return nullptr;
      return read_entry(n);
   }

 private:
   /// The smallest entry: a header's first 18 bytes and the 8-byte start that ends it.
   static constexpr uint64_t smallest_entry = blknum_offset + 4 + 8;

   /// The last block, the end of the whole entries and where the last one starts, and the first
   /// block held, proved as make-index proves them (or, for an end cut inside its last entry, as
   /// the cut's mend finds them).
   void prove_end() {
      // Where the end does not prove itself, the index's slots may prove a pruned log's count.
      const index_slot_reader torn_slot = [this](uint32_t b) -> std::optional<uint64_t> {
         const uint32_t f = _data.first_block_num();
         if (!_index_there || b < f || b - f >= _index.entry_count()) return std::nullopt;
         return _index.read_entry(b - f);
      };
      _torn = _data.cut_inside_last_entry(torn_slot);
      // A rotted previous id is mended by writing it back, before any block is read as whole.
      if (_torn && _torn->rotted_previous) refuse_torn_tail();
      if (_torn && !_torn->last_whole_block && !_torn->whole_block_after) {
         // Nothing whole to print: told as every command tells that end.
         _data.last_entry_offset();
         refuse_torn_tail();
      }
      uint32_t span = 0;
      uint32_t count = 0;
      if (_torn) {
         if (_torn->whole_block_after) {
            // A whole last block whose 8 trailing bytes alone were damaged: it is read from where
            // the entries before it end, and its mend keeps it.
            _head = *_torn->next_block;
            _last_start = _torn->whole_end;
            _end = _data.log_end();
         } else {
            _head = *_torn->last_whole_block;
            _end = _torn->whole_end;
            _last_start = _torn->last_start;
         }
         span = *_head - _data.first_block_num() + 1;
         // A pruned log holds only its last blocks: those its whole entries still hold.
         count = _torn->retained.value_or(span);
      } else {
         // The index helps where it fits the log: a pruned log's count is proved at the cost of
         // the blocks asked for, and one damaged trailer stops no chain the entries around it prove.
         const index_slot_reader slot = [this](uint32_t b) -> std::optional<uint64_t> {
            const uint32_t f = _data.first_block_num();
            if (!_index_there || b < f) return std::nullopt;
            const uint64_t slots = uint64_t(_data.last_block_num()) - f + 1;
            if (_index.entry_count() != slots || b - f >= slots) return std::nullopt;
            return _index.read_entry(b - f);
         };
         std::tie(span, count) = _data.index_span(slot, std::make_pair(_low, _high));
         _head = _data.first_block_num() + (span - 1);
         _end = _data.log_end();
         _last_start = _data.last_entry_offset();
      }
      if (count == 0 || span < count)
         JX_THROW_EXCEPTION(block_log_exception, "${file} holds ${count} blocks, which do not end at block ${head}",
                            ("file", _log_path.generic_string())("count", count)("head", *_head));
      _span = span;
      _first = *_head - count + 1;
   }

   /// The size and last 8 bytes of the file: a writer that appends or writes a pruned log's count
   /// changes them.
   std::pair<uint64_t, uint64_t> end_state() {
      return {_data.file_size, pread_u64(_data.log_stream.descriptor(), _log_path, _data.file_size - 8)};
   }

   /// prove_end and the positions of the blocks it proved, again while the end changes under
   /// them: a pruned log's node may release entries that the count read before named, before the
   /// proof or the walk of their starts has read them.
   void prove_end_beside_writer() {
      forget_window();
      if (!_data.is_pruned()) {
         prove_end();
         return choose_positions();
      }
      for (;;) {
         const auto was = end_state();
         try {
            prove_end();
            choose_positions();
            _proved_state = was;
            return;
         } catch (const block_log_exception&) {
            _data.reread_end();
            if (end_state() == was) throw;
         }
      }
   }

   /// Whether the end of a pruned log changed since it was proved, and proved again, holds as
   /// far as it goes now; false (and nothing changed) where it did not or no longer proves
   /// itself.
   bool end_moved_since_proved() {
      if (!_data.is_pruned()) return false;
      _data.reread_end();
      if (end_state() == _proved_state) return false;
      try {
         prove_end_beside_writer();
      } catch (const std::exception&) {
         return false;
      }
      return true;
   }

   /// The index gives the positions where it has a slot for every block (a cut entry may have its
   /// slot: the node writes it with its entry); else they are walked back from the last entry.
   /// Where the end's proof did not hold (a cut last entry, or damage below whole entries, as a
   /// crash that lost sectors of unsynced appends leaves), the index the node wrote may have
   /// slots past the last whole block found: one for the cut entry, or one for every block up to
   /// the highest whole one above the damage. Its slot of that block then proves it fits the
   /// entries below, each of which proves itself by its own last 8 bytes when read: the range
   /// costs what it reads, not a walk of the whole log.
   void choose_positions() {
      const auto covers_torn_span = [this] {
         if (!_torn || _index.entry_count() <= _span) return false;
         return _index.read_entry(_span - 1) == _last_start;
      };
      // A slot is used only where it proves: make-index writes 0 for a pruned log's released
      // blocks, which is no entry's start.
      const auto first_slot_fits = [this] {
         return _index.read_entry(_first - _data.first_block_num()) >= _data.first_entry_pos;
      };
      // A pruned log's index that no longer fits its blocks (its mend stopped before make-index)
      // is refused, where no node writes the log, as the node's open refuses it: by its count of slots and its last one, not
      // by a read of every slot.
      if (_data.is_pruned() && !_torn && _index_there) {
         std::string misfit;
         if (_index.entry_count() != _span)
            misfit = "It holds " + std::to_string(_index.entry_count()) + " slots where the blocks " +
                     std::to_string(_data.first_block_num()) + " to " + std::to_string(*_head) + " of " +
                     _log_path.generic_string() + " need " + std::to_string(_span);
         else if (const uint64_t last = _index.read_entry(_span - 1); last != _last_start)
            misfit = "Its last slot gives block " + std::to_string(*_head) + " the start " + std::to_string(last) +
                     ", where its entry in " + _log_path.generic_string() + " starts at " +
                     std::to_string(_last_start);
         else if (!first_slot_fits())
            misfit = "Its slot of block " + std::to_string(_first) + ", the first the log keeps, is no entry's start";
         // A node appending writes the slot before its entry is out: an index a step ahead of the
         // log it writes is read past, not refused.
         if (!misfit.empty() &&
             being_written_by(_data.log_stream.descriptor(), _log_path, _data.file_size).is == log_writer::state::none)
            throw_invalid_index(_index.file().path(), _log_path.parent_path(), misfit);
      }
      _use_index = _index_there && (_index.entry_count() == _span || covers_torn_span()) && first_slot_fits();
      if (!_use_index) walk_back(*_head - _first + 1);
   }

   uint64_t position(uint32_t n) {
      if (n == *_head) return _last_start;
      if (_use_index) return _index.read_entry(n - _data.first_block_num());
      return _positions[n - _first];
   }

   /// Where the read of block `n` broke because the log itself is damaged there (whole chained
   /// entries above and below the damage), that is told with the cut that keeps the blocks below
   /// it: the index is not what is wrong.
   void tell_damage_at(uint32_t n) {
      throw_damage_at_block(_data.log_stream.descriptor(), _log_path, _data.first_entry_pos, _end, _data.file_size,
                            _data.first_block_num(), _data.is_pruned(), n, *_head, _last_start, kept_slots());
   }

   /// The starts of the blocks this run reads, from the first kept one to the last.
   index_slot_reader kept_slots() {
      return [this](uint32_t m) -> std::optional<uint64_t> {
         if (m < _first || m > *_head) return std::nullopt;
         return position(m);
      };
   }

   signed_block_ptr read_entry(uint32_t n) {
      const uint64_t pos = position(n);
      const uint64_t next = n == *_head ? _end : position(n + 1);
      // Each entry is the packed block and the 8-byte position of the entry's start.
      const bool inside = pos >= _data.first_entry_pos && next > pos && next - pos >= smallest_entry && next <= _end;
      // The last entry's span was proved with the log's end; every other one proves itself by
      // the 8 bytes that end it, before any of it is read.
      // Read with the entries after it, as far as the window holds: its last 8 bytes come with it.
      const char* bytes = inside ? windowed(pos, next) : nullptr;
      std::optional<std::string> wrong;
      if (inside && n != *_head)
         wrong = bytes ? unproved_span(_log_path, n, pos, next, bytes + (next - pos - 8))
                       : unproved_span(_data.log_stream.descriptor(), _log_path, n, pos, next);
      // Where the index and the entries around it agree and the block there is whole, only the 8
      // bytes that end its entry were damaged: the block is read, and the log's damage told.
      if (inside && wrong) {
         span_neighbours around;
         if (n > _first) around.before = position(n - 1);
         if (n + 1 < *_head) around.after_end = position(n + 2);
         if (const auto damaged = damaged_trailer_in(_data.log_stream.descriptor(), _log_path, n, pos, next, around)) {
            JX_WLOG("${text}", ("text", damaged_trailer_text(_log_path, *damaged, _data.log_stream.descriptor())));
            wrong.reset();
         }
      }
      if (!inside || wrong) tell_damage_at(n);
      if (_use_index && (!inside || wrong))
         throw_invalid_index(_index.file().path(), _log_path.parent_path(),
                             wrong ? *wrong
                                   : "Its slots give block " + std::to_string(n) + " the entry from byte " +
                                         std::to_string(pos) + " to byte " + std::to_string(next) +
                                         ", which do not lie in the entries of " + _log_path.generic_string() +
                                         " (from byte " + std::to_string(_data.first_entry_pos) + " to byte " +
                                         std::to_string(_end) + ")");
      if (!inside || wrong)
         JX_THROW_EXCEPTION(block_log_exception, "Block ${n} of ${file} has a damaged position (${pos}, next ${next})",
                            ("n", n)("file", _log_path.generic_string())("pos", pos)("next", next));
      const uint64_t size = next - pos - 8;
      if (!bytes) {
         // Larger than the window: sized only now that its last 8 bytes proved the span.
         _buffer.resize(size);
         _data.log_stream.seek(static_cast<long>(pos));
         _data.log_stream.read(_buffer.data(), size);
         bytes = _buffer.data();
      }
      auto b = std::make_shared<signed_block>();
      // The decoder's own trace names the C++ types it was in; the operator needs the block.
      std::optional<std::string> reason;
      try {
         jx::datastream<const char*> ds(bytes, size);
         jx::raw::unpack(ds, *b);
      } catch (const jx::exception& e) {
         reason = e.top_message();
      } catch (const std::exception& e) {
         reason = e.what();
      }
      if (reason || b->block_num() != n) tell_damage_at(n);
      if (reason)
         JX_THROW_EXCEPTION(block_log_exception, "Block ${n} of ${file} cannot be decoded: ${reason}",
                            ("n", n)("file", _log_path.generic_string())("reason", *reason));
      if (b->block_num() != n)
         JX_THROW_EXCEPTION(block_log_exception, "Wrong block was read from block log.",
                            ("returned", b->block_num())("expected", n)("file", _log_path.generic_string()));
      // Only a whole block is printed as the block: its bytes are proved as a copy of them proves them.
      if (const auto why = not_whole_block(_data.log_stream.descriptor(), _log_path, pos, next, n, bytes))
         tell_unwhole(n, pos, next, *why);
      if (!_whole_from || *_whole_to + 1 != n) _whole_from = n;
      _whole_to = n;
      return b;
   }

   /// Block `n`, in the entry [pos, next), decodes but is not whole (`why`): told with the mend that
   /// keeps every whole block. Where this run proved every kept block below it, a pruned log keeps
   /// the side with more whole blocks, as a vacuum's refusal of it says; else as damage found below
   /// the entries above it is told.
   [[noreturn]] void tell_unwhole(uint32_t n, uint64_t pos, uint64_t next, const std::string& why) {
      const bool below_proved = n == _first || (_whole_from && *_whole_from == _first && *_whole_to + 1 == n);
      throw_unwhole_block(_data.log_stream.descriptor(), _log_path, _data.first_entry_pos, _end, _data.file_size,
                          _data.first_block_num(), _data.is_pruned(), _first, below_proved, n, pos, next, *_head,
                          _last_start, kept_slots(), why);
   }

   /// Where the blocks asked for end: the window reads no further ahead.
   uint64_t range_end() {
      if (!_range_end) {
         uint64_t e = _end;
         if (_high >= _first && _high < *_head) {
            try {
               e = position(_high + 1);
            } catch (const block_log_exception&) {
               e = 0;  // a slot that cannot be read: each entry is read alone, and proves itself
            }
         }
         _range_end = e;
      }
      return *_range_end;
   }

   /// The bytes [pos, next) of the log, within `_end`, from the window of consecutive entries;
   /// read with what follows them up to the end of the blocks asked for, as far as the window
   /// holds, where it does not hold them. Null for an entry larger than the window.
   const char* windowed(uint64_t pos, uint64_t next) {
      if (next - pos > window_size) return nullptr;
      if (!_window || pos < _window_at || next - _window_at > _window_held) {
         if (!_window) _window = std::make_unique_for_overwrite<char[]>(window_size);
         uint64_t ahead = range_end();
         if (ahead <= next || ahead > _end) ahead = next;
         const uint64_t size = std::min<uint64_t>(ahead - pos, window_size);
         _window_held = 0;
         pread_whole(_data.log_stream.descriptor(), _log_path, _window.get(), size, pos);
         _window_at = pos;
         _window_held = size;
      }
      return _window.get() + (pos - _window_at);
   }

   /// Forgets what the window holds and where the blocks asked for end: a writer moved the end.
   void forget_window() {
      _window_held = 0;
      _range_end.reset();
   }

   /// The starts of the `count` entries up to the last, each read from the 8 bytes that end the
   /// entry after it. The log's bytes are read down once: entries of up to 2 KiB in pieces of 64
   /// of them (the window at most), larger ones by the few bytes about each start alone (the 8
   /// before it and its block number), as copying the bytes between them would cost more than
   /// the calls saved.
   void walk_back(uint32_t count) {
      _positions.assign(count, 0);
      _positions[count - 1] = _last_start;
      if (!_window) _window = std::make_unique_for_overwrite<char[]>(window_size);
      // The window holds the walk's bytes [low, high) meanwhile, and nothing for the reads after it.
      _window_held = 0;
      uint64_t low = 0, high = 0;
      uint64_t spacing = _end - _last_start;
      const auto bytes_at = [&](uint64_t from, uint64_t n) -> const unsigned char* {
         if (from < low || from + n > high) {
            const uint64_t piece = spacing <= 2048 ? std::min<uint64_t>(64 * spacing, window_size) : 256;
            high = from + n;
            low = high - _data.first_entry_pos > piece ? high - piece : _data.first_entry_pos;
            pread_whole(_data.log_stream.descriptor(), _log_path, _window.get(), static_cast<size_t>(high - low), low);
         }
         return reinterpret_cast<const unsigned char*>(_window.get()) + (from - low);
      };
      uint64_t end = _last_start;
      uint64_t above_end = _end;  // where the entry that starts at `end` ends
      for (uint32_t i = count - 1; i-- > 0;) {
         if (end < _data.first_entry_pos + 8)
            JX_THROW_EXCEPTION(block_log_exception, "${file} ends its entries before its first block",
                               ("file", _log_path.generic_string()));
         uint64_t pos = 0;
         {
            const unsigned char* t = bytes_at(end - 8, 8);
            for (int k = 7; k >= 0; --k) pos = (pos << 8) | t[k];
         }
         const uint32_t n = _first + i;
         bool starts_block_n = pos >= _data.first_entry_pos && pos < end - 8 && end - pos >= smallest_entry;
         if (starts_block_n) {
            // The block number the entry's header holds, big-endian, is one below the block's.
            const unsigned char* h = bytes_at(pos + blknum_offset, 4);
            const uint32_t before = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | uint32_t(h[3]);
            starts_block_n = before + 1 == n;
            spacing = end - pos;
         }
         if (!starts_block_n) {
            // Only the 8 bytes that end block n's entry may be damaged: its entry is found by the
            // chain below the block after it (told when it is read).
            const auto damaged = damaged_trailer_below(_data.log_stream.descriptor(), _log_path, _data.first_entry_pos,
                                                       _data.first_block_num(), n, end, above_end);
            // Damage of the log itself below the whole entries read is told with the cut that keeps
            // every whole block below it, from the first whole entry above it.
            if (!damaged) {
               const uint32_t last_block = _first + uint32_t(_positions.size()) - 1;
               const auto read_slot = [&](uint32_t block) -> std::optional<uint64_t> {
                  if (block <= n || block > last_block) return std::nullopt;
                  return _positions[block - _first];
               };
               throw_damage_at_block(_data.log_stream.descriptor(), _log_path, _data.first_entry_pos, _end,
                                     _data.file_size, _data.first_block_num(), _data.is_pruned(), n, last_block,
                                     _last_start, read_slot);
            }
            if (!damaged)
               JX_THROW_EXCEPTION(block_log_exception, "Block log file formatting is incorrect, it contains a block "
                                  "position value: ${pos}, which is not in the range of (${begin_pos},${last_pos})",
                                  ("pos", pos)("begin_pos", _data.first_entry_pos)("last_pos", end - 8)
                                  ("file", _log_path.generic_string()));
            pos = damaged->start;
         }
         _positions[i] = pos;
         above_end = end;
         end = pos;
      }
      _window_held = 0;
   }

   fs::path _log_path;
   uint32_t _low = 0;   ///< the first block asked for
   uint32_t _high = 0;  ///< the last block asked for
   block_log_data _data;
   uint64_t _end = 0;         ///< where the whole entries end
   uint64_t _last_start = 0;  ///< where the last whole entry starts
   std::optional<torn_tail> _torn;
   log_index<block_log_exception> _index;
   bool _index_there = false;
   bool _use_index = false;
   std::vector<uint64_t> _positions;  ///< the starts of blocks _first.. when the index is not used
   std::optional<uint32_t> _head;     ///< the last block, as last proved
   uint32_t _print_head = 0;          ///< the last block printed: the head proved first
   uint32_t _span = 0;
   uint32_t _first = 0;
   /// The run of consecutive blocks this reader proved whole, from the last break in it.
   std::optional<uint32_t> _whole_from;
   std::optional<uint32_t> _whole_to;
   std::pair<uint64_t, uint64_t> _proved_state;  ///< end_state() when the end was last proved
   std::vector<char> _buffer;  ///< an entry larger than the window
   /// Consecutive entries are read together into a window of this size: a constant, so that no
   /// span an index gives, unproved, sizes what is allocated or read.
   static constexpr uint64_t window_size = 128 * 1024;
   std::unique_ptr<char[]> _window;
   uint64_t _window_at = 0;    ///< the log's byte the window starts at
   uint64_t _window_held = 0;  ///< the bytes it holds from there
   std::optional<uint64_t> _range_end;
};

}  // namespace

// ---------------------------------------------------------------- blocks

jx::variant printable_block(const signed_block& block) {
   jx::variant readable;
   abi_serializer::to_variant(
      block, readable, [](const name&) -> std::optional<abi_serializer> { return std::nullopt; },
      jx::microseconds(1000000));
   const block_id_type id = block.calculate_id();
   uint32_t ref_block_prefix = 0;
   std::memcpy(&ref_block_prefix, reinterpret_cast<const char*>(id.data()) + 8, sizeof(ref_block_prefix));

   jx::mutable_variant_object out;
   out.reserve(3 + readable.get_object().size());
   out.set("block_num", jx::variant(static_cast<uint64_t>(block.block_num())));
   jx::variant id_text;
   jx::to_variant(id, id_text);
   out.set("id", std::move(id_text));
   out.set("ref_block_prefix", jx::variant(static_cast<uint64_t>(ref_block_prefix)));
   jx::mutable_variant_object fields(std::move(readable.get_object()));
   for (auto& e : fields) out.set(e.key(), std::move(e.value()));
   return jx::variant(std::move(out));
}

namespace {

class printer {
 public:
   printer(const blocklog_options& o, json_output& out) : _opt(o), _out(out) {}

   /// Prints `block`, read from `file`.
   void print(const signed_block& block, const std::string& file) {
      // The separator belongs to the block that was read, so it stands before the
      // conversion: a block that cannot be shown still leaves "," behind the previous one.
      if (_opt.as_json_array && _printed) _out.write(",");
      const jx::variant v = readable(block, file);
      _out.write(jx::json::write_to(_text, v, !_opt.no_pretty_print));
      if (!_opt.no_pretty_print) _out.write("\n");
      _printed = true;
   }

 private:
   /// The printed object of `block`. Bytes no id or root covers (a block extension's signature)
   /// decode only now: where they do not, the block is named with its file, as any block that
   /// cannot be decoded is.
   static jx::variant readable(const signed_block& block, const std::string& file) {
      std::optional<std::string> reason;
      try {
         return printable_block(block);
      } catch (const jx::exception& e) {
         jx::rethrow_failure_to_judge("cannot print block " + std::to_string(block.block_num()) + " of " + file);
         reason = e.top_message();
      } catch (const std::exception& e) {
         jx::rethrow_failure_to_judge("cannot print block " + std::to_string(block.block_num()) + " of " + file);
         reason = e.what();
      }
      JX_THROW_EXCEPTION(block_log_exception, "Block ${n} of ${file} cannot be decoded: ${reason}",
                         ("n", block.block_num())("file", file)("reason", *reason));
   }

   const blocklog_options& _opt;
   json_output& _out;
   bool _printed = false;
   std::string _text;  ///< each block's JSON, written where the last one's was
};

/// Hands what was printed to the output's reader when a failure leaves the command.
class abandon_on_failure {
 public:
   explicit abandon_on_failure(json_output& out) : _out(out), _exceptions(std::uncaught_exceptions()) {}
   ~abandon_on_failure() {
      if (std::uncaught_exceptions() > _exceptions) _out.abandon();
   }
   abandon_on_failure(const abandon_on_failure&) = delete;
   abandon_on_failure& operator=(const abandon_on_failure&) = delete;

 private:
   json_output& _out;
   const int _exceptions;
};

/// Keeps a closed reader from ending the program by signal: the failed write says so instead.
class ignore_sigpipe {
 public:
   ignore_sigpipe() {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      _installed = ::sigaction(SIGPIPE, &ign, &_saved) == 0;
   }
   ~ignore_sigpipe() {
      if (_installed) ::sigaction(SIGPIPE, &_saved, nullptr);
   }
   ignore_sigpipe(const ignore_sigpipe&) = delete;
   ignore_sigpipe& operator=(const ignore_sigpipe&) = delete;

 private:
   struct sigaction _saved {};
   bool _installed = false;
};

}  // namespace

namespace {

/// How a new output file is made from the log of `blocks_dir`: where the log has an access ACL,
/// the output carries it, fitted for a copy that others only read, with bits no wider than the
/// log's where that ACL cannot be set, so that no one reads the blocks printed who could not read
/// them in the log, and everyone who could may. Otherwise as any new file. A log that is not
/// there gives nothing (its read tells so); a log that cannot be opened or walked to, or whose
/// ACL cannot be read, stops the command before the output is made: a failed look is no "no ACL".
jx::durable_file_options output_like_log(const fs::path& blocks_dir) {
   const fs::path log = fs::path(blocks_dir) / "blocks.log";
   // A walk that fails (a link refused, a held folder's descriptor that cannot be copied) throws,
   // naming the log and why.
   const int fd = jx::walk_to_name(log, true).open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
   if (fd == -1) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      throw std::runtime_error("cannot open " + log.generic_string() + " (to give the output no wider access): " +
                               std::strerror(errno));
   }
   struct stat st {};
   jx::file_owner read;
   const int looked = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? read.carry_access_acl_of(fd) : 0;
   ::close(fd);
   if (looked != 0)
      throw std::runtime_error("cannot read the access ACL of " + log.generic_string() + " (to give the output no wider "
                               "access): " + std::strerror(looked));
   jx::durable_file_options options;
   if (!read.access_acl || read.access_acl->empty()) return options;
   options.beside_mode = st.st_mode & 0777;
   options.access_acl = jx::fitted_acl(*read.access_acl, jx::acl_fit::read_only_copy);
   options.access_acl_owner = read.acl_owner;
   return options;
}

}  // namespace

int print_blocks(const blocklog_options& opt, const reversible_opener& open_reversible) {
   ignore_sigpipe quiet_pipe;
   try {
      // What is printed of the log and the fork database: a new output where anyone may find it
      // gives no one more of it than they gave.
      std::vector<fs::path> printed;
      if (opt.print_from != print_from_t::fork_db) printed.push_back(fs::path(opt.blocks_dir) / "blocks.log");
      if (opt.print_from != print_from_t::block_log) printed.push_back(fs::path(opt.blocks_dir) / "reversible" / "fork_db.dat");
      jx::durable_file_options options;
      if (!opt.output_file.empty()) {
         options = output_like_log(opt.blocks_dir);
         options.made_from = looks_made_from(printed);
         options.made_from_mode = mode_made_from(options.made_from);
      }
      json_output out(opt.output_file, options);
      const abandon_on_failure keep_printed(out);
      printer p(opt, out);
      if (opt.as_json_array) out.write("[");

      uint32_t n = opt.first == 0 ? 1 : opt.first;
      const bool read_log = opt.print_from != print_from_t::fork_db;
      const bool read_fork_db = opt.print_from != print_from_t::block_log;
      report_time rt(read_log && read_fork_db ? "reading both block log and fork_db"
                     : read_log               ? "reading block log"
                                              : "reading fork_db");
      uint32_t log_head = 0;

      if (read_log) {
         // Read-only: nothing of the directory is created, converted or rewritten.
         block_log_reader log(opt.blocks_dir, n, opt.last);
         const std::string log_file = (fs::path(opt.blocks_dir) / "blocks.log").generic_string();
         if (log.empty())
            JX_THROW_EXCEPTION(block_log_exception, "No blocks found in block log", ("file", log_file));
         log_head = log.head_num();
         // A log whose blocks after the first are cut or damaged is told as every command tells
         // it, with its mend: its one whole block is not all it holds.
         if (log_head < 2) log.end_reading(false);
         if (log_head < 2)
            JX_THROW_EXCEPTION(block_log_exception, "Only one block found in block log", ("file", log_file));
         JX_ILOG("existing block log contains block num ${first} through block num ${n}",
                 ("first", log.first_block_num())("n", log_head));
         const uint32_t asked = n;
         if (n < log.first_block_num()) n = log.first_block_num();
         // Every block asked for lies before the log's end: what follows them is not asked for. A
         // range below the first block it holds is not printed whole: behind a torn end, that
         // first block is what the entries read give, and a range that prints none of what was
         // asked fails there.
         const bool range_whole = opt.last < asked || (opt.last >= n && opt.last <= log_head);
         if (opt.last >= n) {
            for (;;) {
               const signed_block_ptr b = log.read(n);
               if (!b && n < log.first_block_num()) {
                  // Released by the node, which prunes the log, while the blocks before were read.
                  const uint32_t first = log.first_block_num();
                  JX_WLOG("Blocks ${from} to ${to} of ${file} were released by the node that prunes the log while the "
                          "blocks before them were printed; the first block it holds now is block ${first}",
                          ("from", n)("to", std::min(first - 1, std::min(log_head, opt.last)))("file", log_file)(
                              "first", first));
                  n = first;
                  if (n > opt.last || n > log_head) break;
                  continue;
               }
               if (!b) break;
               p.print(*b, log_file);
               if (n == UINT32_MAX) break;
               ++n;
               if (n > opt.last) break;
            }
         }
         // The whole blocks before a cut last entry are printed; a crash's cut within the range
         // asked for fails the command.
         log.end_reading(range_whole);
      }

      if (read_fork_db) {
         const fs::path fork_db_file = fs::path(opt.blocks_dir) / "reversible" / "fork_db.dat";
         // A fork database that cannot be looked at stops the command: its blocks would be missing.
         // Looked at in the folder the walk reached, every link on the way judged.
         const auto fork_db_there = [&] {
            const jx::walked_path at = jx::walk_to_name(fork_db_file, true);
            struct stat st {};
            if (at.reached() && at.look(st) == 0) return true;
            const int err = at.reached() ? errno : at.error();
            if (err == ENOENT || err == ENOTDIR) return false;
            throw jx::look_failure(fork_db_file, err);
         };
         if (fork_db_there()) {
            JX_ILOG("opening fork_db", );
            const std::unique_ptr<reversible_blocks> fork_db = open_reversible(fork_db_file);
            const std::vector<signed_block_ptr> branch = fork_db ? fork_db->oldest_to_head()
                                                                 : std::vector<signed_block_ptr>{};
            if (branch.empty()) {
               JX_ELOG("no blocks available in reversible block database: only block_log blocks are available", );
            } else {
               const uint32_t first_num = branch.front()->block_num();
               JX_ILOG("existing reversible fork_db block num ${first} through block num ${last} ",
                       ("first", first_num)("last", branch.back()->block_num()));
               if (read_log) {
                  if (first_num != log_head + 1)
                     JX_THROW_EXCEPTION(block_log_exception, "fork_db does not start at end of block log", );
               } else {
                  n = first_num;
               }
               for (const auto& b : branch) {
                  if (opt.last < n) break;
                  p.print(*b, fork_db_file.generic_string());
                  ++n;
               }
            }
         }
      }

      if (opt.as_json_array) out.write("]\n");
      out.finish();
      rt.report();
   } catch (const output_closed&) {
      // The reader has what it wanted (`| head`): nothing to report.
      return 0;
   }
   return 0;
}

// ---------------------------------------------------------------- fork database

namespace {

/// The branch in use of "fork_db.dat", read with the read-only open: the file is neither
/// removed nor written back, also when reading it fails.
class fork_database_blocks : public reversible_blocks {
 public:
   explicit fork_database_blocks(const fs::path& fork_db_file) : _db(fork_db_file.parent_path()) {
      // Every stored block is accepted as it is: printing checks no protocol feature.
      _db.open_read_only([](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                            const std::vector<digest_type>&) {});
   }
   std::vector<signed_block_ptr> oldest_to_head() override {
      std::vector<signed_block_ptr> branch = _db.fetch_branch_from_head();
      std::reverse(branch.begin(), branch.end());
      return branch;
   }

 private:
   fork_database _db;
};

}  // namespace

reversible_opener fork_database_opener() {
   return [](const fs::path& fork_db_file) -> std::unique_ptr<reversible_blocks> {
      return std::make_unique<fork_database_blocks>(fork_db_file);
   };
}

}  // namespace print_log
