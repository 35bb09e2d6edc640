#pragma once
// Internals of the block log shared by its sources: the implementations behind the facade,
// the read-only view of one log file and the log-and-index pair the offline tools open.

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>
#include <korvo/chain/log_index.hpp>

#include <jx/io/cfile.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/log/log_message.hpp>
#include <jx/time.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace korvo::chain {

/// Offset of the previous block's id inside an entry: timestamp 4, producer 8, confirmed 2.
inline constexpr uint64_t blknum_offset = 14;

/// Whether `h` names the producer that made it, as every block does but a chain's first, the
/// genesis block, which follows none and no producer made. Zeros a crash left over a header's
/// first bytes name none.
inline bool names_its_producer(const block_header& h) {
   return !h.producer.empty() || (h.block_num() == 1 && h.previous == block_id_type());
}

/// What a backward walk of a log asked of the system so far.
struct index_read_counts {
   uint64_t reads = 0;            ///< read calls, those that did not wait included
   uint64_t bytes_read = 0;       ///< bytes they gave
   uint64_t cold_windows = 0;     ///< windows whose pages were not all cached, or not known to be
   /// Reads that had to wait: windows whose read without waiting (RWF_NOWAIT) was refused for
   /// pages not in memory, each then read by a read that waits for the disk.
   uint64_t waits = 0;
   uint64_t readahead_bytes = 0;  ///< bytes of the log below the walk the system was asked to read ahead
   uint64_t readahead_calls = 0;  ///< the pieces they were asked in, a call each
   uint64_t told_bytes = 0;       ///< bytes asked ahead at entries far apart, told by their spacing
};

/// How index construction reads the log. The defaults suit real logs; tests shrink the
/// windows so that a small log spans many windows.
struct index_read_options {
   /// The most bytes of the log read at a time: at the start of a walk, and where its entries
   /// lie close together (rounded down to whole pages, at least one page). The reader holds
   /// this one window and nothing more: a cold log streams from the system's readahead, asked
   /// far below the walk, not from the size of these reads.
   uint64_t window_bytes = uint64_t(1) << 20;
   /// The bytes read at a time where entries lie far apart (rounded down to whole pages, at
   /// least one page, at most `window_bytes`).
   uint64_t small_window_bytes = uint64_t(4) << 10;
   /// Where the entries lie close together (up to `stream_jump_bytes`) and were not all
   /// cached: how far below the walk the log is asked of the system ahead (rounded down to
   /// whole pages; 0 asks for none). It is asked (posix_fadvise WILLNEED) on a thread of the
   /// reader's own, first with the window the walk reads next, then a window's worth or more
   /// at a time as the walk comes down (each time in pieces of `readahead_piece_bytes`, nearest
   /// the walk first), so that all of it stays that far ahead and the disk is kept busy while
   /// the walk goes on. Where they lie further apart, the pages of the next entries are asked
   /// ahead instead, on that thread too, told from the spacing of the last ones.
   uint64_t readahead_bytes = uint64_t(32) << 20;
   /// The most bytes asked ahead in one call (rounded down to whole pages, at least one). The
   /// system brings in no more of one call than the device's readahead size (often 128 KiB, a
   /// few MiB on some devices and file systems) and silently drops the rest of it, so a
   /// larger call would leave the walk to find most of its region cold.
   uint64_t readahead_piece_bytes = uint64_t(128) << 10;
   /// Entries further apart than this (over the walk's last two requests: it asks at both ends
   /// of each entry) are far apart: the walk reads a small window at each and nothing between,
   /// since a page of each costs less than the bytes between. Closer ones are read in whole
   /// windows, and read ahead where their pages are not known to be cached.
   uint64_t far_jump_bytes = uint64_t(32) << 10;
   /// Entries up to this far apart whose pages were not all cached are still read ahead whole
   /// (one large request streams faster than a small one for each entry, one at a time); only
   /// those further apart have the pages of each entry asked for alone.
   uint64_t stream_jump_bytes = uint64_t(192) << 10;
   /// An index that is not a regular file (a device, a pipe, standard output: an output the
   /// operator named) is written in place; when false it is refused, as a blocks directory's own
   /// index must be a file the node can read.
   bool write_in_place = false;
   /// Where set, is given what the walk asked of the system once the index is written.
   index_read_counts* counts_out = nullptr;
};

/// Gives the bytes of a file while a walk moves from its end towards its start. The bytes are
/// read with pread, one window ending at the request at a time. The first window is a whole
/// one; then the window's size follows the walk: where a request lies within `far_jump_bytes`
/// of the entry before and the last window was cold (or within two small windows where it was
/// cached), the entries lie close together and the window doubles (up to `window_bytes`), so
/// that one read serves many of them; where the walk jumps further (or back up), a small window
/// is read at the request, so that the bytes jumped over (most of a large block) are not
/// copied. The file is not mapped: the log belongs to the node, which may cut it
/// while it is read, and a mapped page past the new end would kill the process instead of
/// failing.
///
/// Each window is first read without waiting for the disk (RWF_NOWAIT) where the system can,
/// which tells whether its pages were cached. Where they were, nothing more is done: no thread,
/// no buffer but the one window. Where they were not (or cannot be told) and the entries lie
/// close (up to `stream_jump_bytes` apart), the region below is asked ahead (posix_fadvise
/// WILLNEED, on a thread of the reader's own), the window's own pages with it before the walk
/// reads them, so that the disk streams the log while the walk goes on; where
/// the entries lie further apart than `far_jump_bytes`, the walk still reads only a small
/// window at each. Where they lie further apart than `stream_jump_bytes`, only the pages the
/// walk needs of the next entries are asked ahead, on a thread of the reader's own, told from
/// the spacing of the last ones, so that the disk brings them in together instead of one at a
/// time.
class backward_file_reader {
 public:
   /// The largest request `at` serves.
   static constexpr size_t max_request = 64;

   /// What the reader asked of the system so far.
   using counts = index_read_counts;

   /// Reads `fd` (named `path` in messages, kept by reference), whose first `file_size`
   /// bytes are read.
   backward_file_reader(int fd, const std::filesystem::path& path, uint64_t file_size,
                        const index_read_options& opts);
   backward_file_reader(const backward_file_reader&) = delete;
   backward_file_reader& operator=(const backward_file_reader&) = delete;
   ~backward_file_reader();

   /// The n bytes at off, valid until the next call. Throws std::ios_base::failure when they
   /// do not lie within `file_size`, when n exceeds max_request, or when the file now ends
   /// before them.
   const unsigned char* at(uint64_t off, size_t n);

   const counts& calls() const { return _counts; }

   /// Returns once the reader's thread has asked the system for every piece it was given (at
   /// once where it has none), so that a walk paced by it finds what its thread does done.
   void wait_for_ahead() const;

 private:
   class ahead_thread;
   void load(uint64_t off, size_t n);
   /// Starts the thread that asks the system ahead where none was refused; false
   /// where there is none.
   bool ensure_ahead();
   /// Fails as a read of a file cut since it was opened, whose bytes ended at `at`.
   [[noreturn]] void cut_fail(uint64_t at) const;
   /// Reads [start, start + len) into the buffer without waiting for the disk; the bytes it got.
   size_t read_cached(uint64_t start, size_t len);
   /// Asks for the region below `top` to be read ahead, down to `readahead_bytes` below `low`,
   /// continuing the region asked before where it meets it.
   void read_ahead(uint64_t low, uint64_t top);
   /// Asks ahead the pages the walk needs of the next entries below `off`, told from the
   /// `spacing` of the entries it just read, where they lie far apart and are not cached.
   void told_ahead(uint64_t off, uint64_t spacing);
   /// Asks for [from, to) to be read ahead (on the reader's thread where it has one); `walk`
   /// is where the walk reads now.
   void advise(uint64_t from, uint64_t to, uint64_t walk);
   [[noreturn]] void read_fail(uint64_t off, size_t n, int err) const;

   int _fd;
   const std::filesystem::path& _path;
   uint64_t _size;
   uint64_t _page = 4096;
   uint64_t _max_window;
   uint64_t _small_window;
   uint64_t _readahead;
   uint64_t _readahead_piece;
   uint64_t _far_jump;
   uint64_t _stream_jump;
   uint64_t _window;  ///< the size the next window is read at
   std::vector<unsigned char> _buf;  ///< the window the requests are served from
   uint64_t _start = 0;
   size_t _len = 0;
   /// The offset of the request served last, once there is one.
   std::optional<uint64_t> _last;
   /// The offset of the request before that one, once there is one.
   std::optional<uint64_t> _before_last;
   /// False once the system has refused a read that does not wait: every window is then read
   /// plainly, and taken as possibly cold.
   bool _can_tell_cached = true;
   /// Set for a file system kept in memory, whose pages are never cold.
   bool _in_memory = false;
   /// Whether the window read last was not all cached (or not known to be).
   bool _was_cold = true;
   /// The region [_ahead_low, _ahead_top) asked to be read ahead last (empty at first).
   uint64_t _ahead_low = 0;
   uint64_t _ahead_top = 0;
   /// Entries far apart: the lowest entry asked ahead, where the walk is expected next, and
   /// how many entries are asked ahead of it.
   uint64_t _told_low = 0;
   std::optional<uint64_t> _told_next;
   uint64_t _told_depth = 1;
   counts _counts;
   /// Asks ahead once the walk first needs it.
   std::unique_ptr<ahead_thread> _ahead;
   bool _no_thread = false;  ///< set once a thread was refused
};

/// The 8 bytes that end block `block`'s entry, where they alone are damaged.
struct damaged_trailer {
   uint32_t block = 0;
   uint64_t at = 0;     ///< where those 8 bytes lie
   uint64_t holds = 0;  ///< what they hold
   uint64_t start = 0;  ///< what they should hold: where the entry starts
};

/// Where a log whose end is cut inside its last entry (a crash while the node appended) ends
/// its whole entries.
/// The bytes of a log's whole blocks that a mend leaves out of it where it lowers a pruned log's
/// count to the blocks above damage: [from, to) holds the entries of blocks `first` to `last`, kept
/// in a file beside the log before the count is written.
struct released_blocks {
   uint64_t from = 0;
   uint64_t to = 0;
   uint32_t first = 0;
   uint32_t last = 0;
};

/// A whole block whose previous id alone rotted (a few bits from the id of the block before it,
/// and with that id its own id the one the block after it names): written back, every block stays.
struct rotted_previous {
   uint32_t block = 0;
   uint64_t start = 0;       ///< where its entry starts
   block_id_type holds{};    ///< the previous id it holds
   uint32_t before = 0;      ///< the block before it
   block_id_type id{};       ///< that block's id, to write back
};

struct torn_tail {
   uint64_t whole_end = 0;                    ///< the byte at which the whole entries end
   std::optional<uint32_t> last_whole_block;  ///< the block of the last whole entry; none when none is whole
   std::optional<uint32_t> next_block;        ///< the block the bytes after whole_end begin, when they begin one
   bool whole_block_after = false;            ///< those bytes hold that whole block; only its last 8 are damaged
   /// A pruned log: the entries up to whole_end that still hold their blocks, the count its cut
   /// end is given.
   std::optional<uint32_t> retained;
   /// The lowest entry found damaged below whole ones (a crash lost sectors of appends the node
   /// had not synced, while later ones were written): the block it should hold. whole_end is
   /// then where the whole entries below it end.
   std::optional<uint32_t> damaged_block;
   /// With damaged_block: the highest block found whole above the damage.
   std::optional<uint32_t> written_above;
   /// With damaged_block: whether its entry's bytes decode as one block (that is not whole).
   bool damaged_decodes = true;
   /// With damaged_block: what is wrong with it, in words (a decoder's own message where its bytes
   /// do not decode).
   std::string damaged_reason;
   /// With damaged_block: its entry holds a whole block chained by its id that breaks the chain's
   /// rules (its time does not go forward).
   bool damaged_whole = false;
   /// Where the last whole block's entry starts (with last_whole_block): the 8 bytes that end it
   /// may be damaged (see rotted_trailers).
   uint64_t last_start = 0;
   /// The whole blocks kept whose 8 trailing bytes alone were damaged, from the highest down: a
   /// mend writes each start back.
   std::vector<damaged_trailer> rotted_trailers;
   /// A pruned log whose mend keeps the side above the damage: the whole blocks below it that the
   /// count it writes releases, kept beside the log first.
   std::optional<released_blocks> released;
   /// With next_block and no damage: the bytes after whole_end hold whole blocks up to this one
   /// (the entry after them is cut), which the cut keeps beside the log.
   std::optional<uint32_t> whole_in_cut;
   /// The highest damage below the whole entries is a rotted previous id: it is written back. With
   /// damaged_block (below a whole end, or above other damage) nothing else is done; without, it was
   /// the one damage below a torn end, which is cut as the fields above say.
   std::optional<struct rotted_previous> rotted_previous;
};

/// Where an index puts the entry of a block: its start, or nothing where it has no slot for it
/// (no index, or one that does not fit the log).
using index_slot_reader = std::function<std::optional<uint64_t>(uint32_t block)>;

/// What the searches below a log's damage found, kept for the rest of a run over the log as it was
/// read: such a search reads up to 64 MiB, and the end's proof and the search for where the whole
/// entries end ask the same ones. Emptied whenever the log is opened or its end read again.
class below_damage_searches {
 public:
   /// A search down from the entry at `start`, through `reach` bytes, for the header whose id is
   /// `named`: where it begins, or none found.
   struct search {
      uint64_t start;
      uint64_t reach;
      block_id_type named;
      std::optional<uint64_t> at;
   };
   const search* find(uint64_t start, uint64_t reach, const block_id_type& named) const noexcept;
   void keep(const search& s);
   void clear() noexcept { _kept.clear(); }

 private:
   std::vector<search> _kept;
};

/// What keeps the entry [start, end) of the log open at `fd`, named `path`, its last 8 bytes its
/// start, from holding exactly the whole block `num` (it decodes to exactly those bytes, its receipts
/// giving the transaction root its header holds), in words: nothing where it holds it. Its bytes
/// are read from `in_memory` where given (the entry's bytes from its start), else from the log a
/// piece at a time; then `seen`, where given, gets each byte of [start, end - 8) the proof reads,
/// once and in order, as it is read: a copy writes what the proof read and reads the entry once.
std::optional<std::string> not_whole_block(int fd, const std::filesystem::path& path, uint64_t start, uint64_t end,
                                           uint32_t num, const char* in_memory = nullptr,
                                           const std::function<void(const char*, size_t)>* seen = nullptr);

/// The mend of the pruned log open at `fd`, named `path` (entries in [begin, end), its last entry,
/// proved with the end, from `last_start`), whose kept block `n`, in the entry [n_start, n_end),
/// is not whole while the kept blocks below it, from the first kept one `first_kept` at
/// `first_start`, were read whole and chained: the side of it with more whole blocks stays in the
/// log (see side_above), the whole blocks of the other side first kept beside it, as the words
/// that tell damage give it (from ". The blocks ..."). Empty where no side is left to keep.
std::string unwhole_kept_block_mend(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                    uint64_t last_start, uint32_t first_kept, uint64_t first_start, uint32_t n,
                                    uint64_t n_start, uint64_t n_end);

/// Whether `stored`, the value in the 8 bytes before `end`, can be the start of an entry that
/// ends at `end` in an entry area that begins at `begin`.
bool is_last_entry_start(uint64_t stored, uint64_t begin, uint64_t end) noexcept;

/// Whether the end of the log open at `fd`, named `path`, whose entries lie in [begin, end)
/// from block `first_block` on, proves itself: `stored`, the value in the 8 bytes before
/// `end`, is where an entry starts that holds exactly one packed block ending at those 8
/// bytes, whose receipts give the transaction root its header holds, whose number can follow
/// the first block in the room before it, and whose `previous` is the id of the whole block
/// before it. The first entry follows no block of the log, nor, in a `pruned` log, one whose
/// entry before was released: its own bytes alone prove it. That number when it does. Reads
/// that entry and the one before it.
std::optional<uint32_t> proved_last_entry(int fd, const std::filesystem::path& path, uint64_t stored, uint64_t begin,
                                          uint64_t end, uint32_t first_block, bool pruned,
                                          below_damage_searches* searches = nullptr);

/// While one lives (the utility's command runs inside one), each end that proved_last_entry
/// proves is kept for the rest of the run, known again by what was asked and by the file's own
/// identity and state (device, inode, size, change and modification times): a command that opens
/// a log several times (vacuum, merge-blocks' parts) proves its end once. A file changed since
/// (appended, cut, replaced) is asked anew. Outside one, every call proves the end again.
class end_proofs_of_run {
 public:
   end_proofs_of_run();
   ~end_proofs_of_run();
   end_proofs_of_run(const end_proofs_of_run&) = delete;
   end_proofs_of_run& operator=(const end_proofs_of_run&) = delete;

   /// What proved_last_entry was asked of a file.
   struct question {
      uint64_t stored, begin, end;
      uint32_t first_block;
      bool pruned;
   };
   /// A question of the file open at `fd`, the file looked at before its proof is made.
   class asked {
    public:
      asked(int fd, const question& q);
      /// The number a proof of the same question found earlier in the run, on the file as it is.
      std::optional<uint32_t> kept() const;
      /// Keeps `num` as its answer, while a run lives, where the file is still as it was looked at.
      void keep(uint32_t num) const;

    private:
      int _fd;
      question _q;
      /// Device, inode, size and the change and modification times (seconds, nanoseconds).
      std::optional<std::array<int64_t, 7>> _file;
   };
};

/// Looks for the end of the whole entries of the (unpruned) log open at `fd`, named `path`,
/// whose entries lie in [begin, end) from block `first_block` on: the highest place at which an
/// entry ends that holds exactly one block (its receipts giving its header's transaction root:
/// zeros in place of its last bytes decode, but do not give it), led to by the entry before it,
/// and whose `previous` is the id of the whole block before it (see proved_last_entry). A block
/// after it whose 8 trailing bytes alone were damaged is taken for whole only when it follows that
/// block too and the run of zeros that ends the file reaches none of the bytes only its producer's
/// signing proves (its signature, its block extensions' types, sizes and data). Searches the last
/// 64 MiB first; where no whole entry ends there, further down to the first entry (an entry of
/// any size may be cut), stopping at the highest whole end; the whole entries below damage are
/// looked for down to the first entry too, past damaged entries of any size. For a
/// `pruned` log, `end` is the file's end (its count is cut away with the entry that was being
/// written over it), and the entries still held up to the whole end are counted: where its own
/// count ends it after a whole last entry and `slot` (where an index puts a block's entry) gives
/// the first block that count keeps, an entry holding exactly it and named as its previous by the
/// block after it, from that block on, without a walk of every kept entry.
std::optional<torn_tail> find_torn_tail(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                        uint32_t first_block, bool pruned = false,
                                        below_damage_searches* searches = nullptr,
                                        const index_slot_reader& slot = {});

/// Fails with the message of a log whose last 8 bytes hold `stored`, which is no start of its
/// last entry: what is there, where the whole entries end and the last whole block, and the
/// commands that cut the log back to it (a damaged end that no search explained when `torn`
/// is empty). `fd`, when not -1, is the log open: the commands then give a log with other names
/// (a hard-link copy's) a file of its own before they change it, and tell what stands where they
/// keep what they cut.
[[noreturn]] void throw_torn_tail(const std::filesystem::path& log, uint64_t stored, uint64_t begin,
                                  uint64_t file_size, const std::optional<torn_tail>& torn, bool pruned = false,
                                  int fd = -1);

/// Fails telling damage inside the log open at `fd`, named `path` (entries in [begin, end) from
/// block `first_block` on, `file_size` bytes), where a walk of its entries or index broke below
/// the entry [above_start, above_end): where that entry holds a whole block and the entries below
/// it, within the end's proof's reach, do not each hold the block the one after it follows, while
/// whole chained entries lie below them, the damage is told with its block and reason, and the cut
/// that keeps every whole block below it (throw_torn_tail). Returns, telling nothing, where that
/// does not hold: what broke the walk is then no damage the log's own bytes show.
void throw_damage_inside(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end, uint64_t file_size,
                         uint32_t first_block, bool pruned, uint64_t above_start, uint64_t above_end);

/// As throw_damage_inside, where the read of block `n` broke: the entry above it is the first of
/// the next few blocks whose span by `slot` proves itself (its last 8 bytes give its start back),
/// `last_block`'s entry, proved with the end, being [last_start, end).
void throw_damage_at_block(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                           uint64_t file_size, uint32_t first_block, bool pruned, uint32_t n, uint32_t last_block,
                           uint64_t last_start, const index_slot_reader& slot);

/// Fails telling that block `n` of the log open at `fd`, named `path` (entries in [begin, end) from
/// block `first_block` on, `file_size` bytes, `last_block`'s entry, proved with the end, from
/// `last_start`), in the entry [n_start, n_end), is not whole (`why`), with the mend that keeps
/// every whole block. Where the reader proved every kept block below it, from the first kept one
/// `first_kept` on (`below_proved`), a pruned log keeps the side with more whole blocks
/// (unwhole_kept_block_mend); else the damage is told as one found below the entries above it
/// (throw_damage_at_block). `slot` gives the starts of the blocks from `first_kept` to `last_block`.
/// The one refusal of a block that decodes but is not whole, for every reader that proves blocks.
[[noreturn]] void throw_unwhole_block(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                      uint64_t file_size, uint32_t first_block, bool pruned, uint32_t first_kept,
                                      bool below_proved, uint32_t n, uint64_t n_start, uint64_t n_end,
                                      uint32_t last_block, uint64_t last_start, const index_slot_reader& slot,
                                      const std::string& why);

/// What a reader can tell of another process writing a log.
struct log_writer {
   enum class state {
      none,     ///< no one writes it: an end cut inside an entry is a crash's
      writing,  ///< another process writes it
      unknown,  ///< whether one does cannot be told (its lock cannot be looked at)
   };
   state is = state::none;
   std::string why;  ///< writing: why it is taken for one being written; unknown: why it cannot be told
};

/// Whether the log open at `fd`, named `path`, whose end was read when it was `file_size` bytes,
/// is one another process is writing: a blocks directory's own log whose directory's lock
/// another process holds whole (the node holds it while it runs and appends), or whose size
/// changed since it was read. An end cut inside an entry is then an entry not yet whole, no
/// crash's. Where the lock cannot be looked at (a lock file this user may not open, a lock query
/// that fails), it cannot be told: only a lock asked and found free makes the end a crash's.
log_writer being_written_by(int fd, const std::filesystem::path& path, uint64_t file_size);

/// The words for a log being written (`why`, from being_written_by) whose end, as read, is
/// `torn` (see find_torn_tail): the last whole block it holds, and that nothing is to be mended.
std::string being_written_text(const std::filesystem::path& log, uint64_t file_size,
                               const std::optional<torn_tail>& torn, const std::string& why);

/// The words for a log whose end, as read, is `torn`, where whether a node writes it cannot be
/// told (`why`, from being_written_by): the last whole block it holds, that nothing was changed,
/// and to run the command again once the node is stopped; no command that changes the log.
std::string cannot_tell_text(const std::filesystem::path& log, uint64_t file_size,
                             const std::optional<torn_tail>& torn, const std::string& why);

/// being_written_text or cannot_tell_text, as `writer` (not state::none) says.
std::string unfinished_end_text(const std::filesystem::path& log, uint64_t file_size,
                                const std::optional<torn_tail>& torn, const log_writer& writer);

/// Fails for a log whose end does not prove itself (see proved_last_entry), `stored` being the
/// value before `end`: as a whole last block whose number cannot follow the first block though it
/// follows the block before it (the preamble's first block is wrong), or else as a torn tail
/// (find_torn_tail, throw_torn_tail).
[[noreturn]] void throw_unproved_end(int fd, const std::filesystem::path& path, uint64_t stored, uint64_t begin,
                                     uint64_t end, uint64_t file_size, uint32_t first_block, bool pruned,
                                     below_damage_searches* searches = nullptr);

/// Fails unless the last `count` entries of the pruned log open at `fd`, named `path`, whose
/// entries lie in [begin, end) and whose last entry starts at `last_start`, each hold exactly
/// their block, each the block whose id the block after it names as its previous. A count that
/// claims released bytes is told with the first entry, back from the last, that is not there; a
/// chain that breaks, with its lowest break.
///
/// `slot`, when given, is where an index puts a block's entry: where the 8 bytes that end an
/// entry do not give its start, the entry there is taken when it holds exactly its block and that
/// block chains, so that one damaged trailer does not stop a chain the entries around it prove.
void check_retained_chain(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                          uint64_t last_start, uint32_t count, const index_slot_reader& slot = {});

/// As check_retained_chain at the cost of the blocks `low` to `high` alone (clipped to those the
/// count claims): the entry where the count says the kept blocks begin holds exactly that block,
/// and the block after it names it as its previous (that entry found by `slot` once its span
/// proves itself, else by the starts that end the entries, walked down from the last); and the
/// blocks from the one before `low` up to `high` chain. A claim that does not hold is told as
/// check_retained_chain tells it.
void check_retained_range(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                          uint64_t last_start, uint32_t count, uint32_t low, uint32_t high,
                          const index_slot_reader& slot);

/// What the entries around a span prove of where it lies (see damaged_trailer_in).
struct span_neighbours {
   /// The start of the entry before, where the log holds it: the span must begin where that
   /// entry's own last 8 bytes say it ends.
   std::optional<uint64_t> before;
   /// Where the entry after the span ends, whose last 8 bytes must give back the span's end;
   /// nothing where the span's end is already proved (the start of the log's proved last entry).
   std::optional<uint64_t> after_end;
};

/// For block `n`, whose span [pos, next) from an index unproved_span refused: the damaged 8 bytes
/// that end it, where they alone are wrong. The entries around it prove where the span lies (see
/// span_neighbours; without an entry before, the span is no larger than any block): by the start
/// their own last 8 bytes give, or, where those were damaged too, by holding exactly the whole
/// block chained to block `n`. And it holds
/// exactly block `n`, whose receipts give its transaction root. Nothing otherwise: the index is
/// then what is wrong.
std::optional<damaged_trailer> damaged_trailer_in(int fd, const std::filesystem::path& log, uint32_t n, uint64_t pos,
                                                  uint64_t next, const span_neighbours& around);

/// For block `n`, whose entry ends at `cur` where block n + 1's entry begins (and ends at
/// `cur_end`), when the 8 bytes before `cur` give no start of block n: those 8 bytes as damaged
/// where block n's entry is found below by the header whose id block n + 1 names as its previous,
/// and its span proves itself as damaged_trailer_in proves one. Nothing otherwise. A walk down
/// the trailers (a log read without its index) goes past a damaged one so.
std::optional<damaged_trailer> damaged_trailer_below(int fd, const std::filesystem::path& log, uint64_t begin,
                                                     uint32_t first_block, uint32_t n, uint64_t cur, uint64_t cur_end);

/// The words for a damaged trailer of the log `log`: which block's entry, the byte it lies at,
/// that the block itself is whole, and the command that writes the start back (`fd`, when not -1,
/// the log open: one with other names is first given a file of its own).
std::string damaged_trailer_text(const std::filesystem::path& log, const damaged_trailer& d, int fd = -1);

/// The 8 bytes at `at` of the file open at `fd`, named `path`, as a little-endian u64, read with
/// one pread (the descriptor's position stays where it was). Throws std::ios_base::failure when
/// they cannot be read whole.
uint64_t pread_u64(int fd, const std::filesystem::path& path, uint64_t at);

/// What is wrong with the span [pos, next) that an index gives block `n` of the log open at `fd`,
/// named `log`: an entry's last 8 bytes give back its start, so these must hold `pos`. They are
/// read first, with one small pread, so that no span is read (nor sized) before it proves itself.
/// Nothing when it is the entry's span. The caller has checked that the span lies within the
/// log's entries and holds more than those 8 bytes.
std::optional<std::string> unproved_span(int fd, const std::filesystem::path& log, uint32_t n, uint64_t pos,
                                         uint64_t next);

/// As unproved_span, where the 8 bytes that end the span were read already (with the span, into
/// a window of a size that no index value chose): `stored` is what they hold.
std::optional<std::string> unproved_span(const std::filesystem::path& log, uint32_t n, uint64_t pos, uint64_t next,
                                         uint64_t stored);
/// The same, with `trailer` the 8 bytes that end the span as the log holds them.
std::optional<std::string> unproved_span(const std::filesystem::path& log, uint32_t n, uint64_t pos, uint64_t next,
                                         const char* trailer);

/// The `size` bytes at `at` of the file open at `fd`, named `path`, into `to`, by pread (the
/// descriptor's position stays where it was). Throws std::ios_base::failure when they cannot be
/// read whole.
void pread_whole(int fd, const std::filesystem::path& path, char* to, size_t size, uint64_t at);

/// Fails telling the index `index` of the blocks folder `dir` as invalid (`detail`, when not
/// empty, saying how), with the make-index that makes it again from the log.
[[noreturn]] void throw_invalid_index(const std::filesystem::path& index, const std::filesystem::path& dir,
                                      const std::string& detail = {});

/// Fails, as the node's open refuses the pair, where the last slot of the index `index` of the
/// blocks folder `dir` (`index_pos`) is not where the last entry of the log `log` starts
/// (`block_pos`): the slots the node writes after its entries read zeros after a crash. Told with
/// the make-index that makes the index again from the log.
void check_index_end(const std::filesystem::path& log, uint64_t block_pos, const std::filesystem::path& index,
                     uint64_t index_pos, const std::filesystem::path& dir);

/// The blocks folder `block_dir` walked once by descriptors, for its files to be opened in it
/// (jx::regular_input::open_in). A link on the way that is refused throws block_log_exception
/// "cannot read <log_text>: <refusal>", as opening the log through it would.
jx::walked_path walk_blocks_folder(const std::filesystem::path& block_dir, const std::string& log_text);

/// Read-only view of one block log file.
class block_log_data {
 public:
   block_log_data() = default;
   explicit block_log_data(const std::filesystem::path& path) { open(path); }
   block_log_data(const block_log_data&) = delete;
   block_log_data& operator=(const block_log_data&) = delete;

   /// Opens `path` read-only, reads and checks its preamble, notes the first entry position
   /// and the file size. A file held before is closed first.
   void open(const std::filesystem::path& path);
   /// As open(path), `path` by its last name in the folder open at `dir_fd`, never through a
   /// link: a folder swapped for a link since it was opened leads it nowhere else.
   void open_in(int dir_fd, const std::filesystem::path& path);
   /// As open(path), the file `in` already opened (in a folder's descriptor), named `path`.
   void adopt(jx::regular_input in, const std::filesystem::path& path);
   void close() { log_stream.close(); }
   bool is_open() const noexcept { return log_stream.is_open(); }
   const std::filesystem::path& path() const noexcept { return log_stream.path(); }

   /// The number of the block whose entry begins at `position` (the big-endian number in
   /// the 4 bytes at position + 14, plus 1). Positions whose 4 bytes do not lie inside the
   /// file (npos included) throw "Read outside of file".
   uint32_t block_num_at(uint64_t position);

   /// Reads the u64 at `position`; throws when it does not lie inside the file.
   uint64_t read_u64_at(uint64_t position);

   bool is_pruned() const noexcept { return preamble.is_pruned(); }
   uint32_t version_number() const noexcept { return preamble.version_number(); }
   uint32_t first_block_num() const noexcept { return preamble.first_block_num; }
   /// The end of the entry area: the file size, less the 4-byte trailer of a pruned log.
   uint64_t log_end() const noexcept;
   /// True when no entry follows the preamble (a pruned log: nothing but its trailer).
   bool has_no_entries() const noexcept;
   /// The offset stored in the 8 bytes before the log end: the start of the last entry.
   /// Throws when the log holds no entry.
   uint64_t last_entry_offset();
   uint32_t last_block_num();
   /// For a log whose end does not prove itself (see proved_last_entry; a pruned log's count
   /// must fit its blocks too): where its whole entries end (see find_torn_tail). Nothing for a
   /// log whose last entry is in place, and where no whole entry ends in the searched tail.
   /// `slot`, when given, is where an index puts a block's entry: a pruned log's count is proved
   /// by its slots of the first block the count keeps, where they hold (see find_torn_tail).
   std::optional<torn_tail> cut_inside_last_entry(const index_slot_reader& slot = {});
   /// Index slots the log needs: 0 without entries, else last block - first block + 1.
   uint32_t span_count();
   /// Entries actually held: the trailer count of a pruned log, else the span count.
   uint32_t entry_count();
   /// The trailer of a pruned log; throws for a log that is not pruned.
   uint32_t trailer_count();
   /// The index slots the log needs (its span) and the entries it holds, as make-index proves
   /// them: the end proves itself (see last_entry_offset), the blocks fit the bytes, and a pruned
   /// log's count names only entries that are there, each whole and chained to the next (see
   /// check_retained_chain). Throws naming what does not hold. Every reader of a log's blocks
   /// takes them from here.
   std::pair<uint32_t, uint32_t> index_span();
   /// As index_span(), a pruned log's count proved with the index's help (see
   /// check_retained_chain's `slot`), and, where `range` is given, at the cost of the blocks it
   /// names alone (see check_retained_range).
   std::pair<uint32_t, uint32_t> index_span(const index_slot_reader& slot,
                                            std::optional<std::pair<uint32_t, uint32_t>> range = std::nullopt);
   /// Takes the file's size again and forgets the end proved before: for a reader beside a
   /// writer, whose log grows and whose pruned count changes while it is read.
   void reread_end();

   /// Builds the index of this log at `index_file_name` (see block_log::construct_index).
   /// Does nothing when the log holds no block.
   void construct_index(const std::filesystem::path& index_file_name, const index_read_options& opts = {});
   /// As construct_index, the slots written straight into the new, empty regular file open for
   /// writing at `out_fd` (named `out_path` in a failure), which the caller made and puts in place.
   void construct_index_into(int out_fd, const std::filesystem::path& out_path, const index_read_options& opts = {});

   /// Full validation walk of the repair tool (defined with the repair sources).
   std::tuple<uint64_t, uint32_t, std::string> full_validate_blocks(uint32_t stop_block_num,
                                                                     const std::filesystem::path& blocks_dir,
                                                                     jx::time_point now);

   jx::datastream<jx::cfile> log_stream;
   block_log_preamble preamble;
   uint64_t first_entry_pos = 0;
   uint64_t file_size = 0;

 private:
   /// Reads and checks the preamble of the file just opened, notes the first entry position and the size.
   void read_preamble();
   /// index_span() of an index about to be written at `index_file_name`, told in the log as
   /// every making of an index tells it; nothing when the log holds no blocks.
   std::optional<std::pair<uint32_t, uint32_t>> told_index_span(const std::filesystem::path& index_file_name);
   void write_index(uint32_t n, uint32_t remaining, int out_fd, const std::filesystem::path& out_path,
                    const index_read_options& opts);
   /// Whether the log's end proves itself; the proof is kept in `_proved_end`.
   bool end_proves_itself();
   std::optional<torn_tail> search_torn_tail(const index_slot_reader& slot = {});
   /// The last entry's start and its block, once the end proved itself.
   std::optional<std::pair<uint64_t, uint32_t>> _proved_end;
   below_damage_searches _searches;
};

/// "blocks.log" and "blocks.index" of one blocks directory, open read-only together.
/// Refuses a pruned log; with `validate` checks that the index has one slot per block.
class block_log_bundle {
 public:
   block_log_bundle(const std::filesystem::path& block_dir, bool validate);

   /// Fails unless the log's entry count equals the index's slot count.
   void validate_index();

   std::filesystem::path block_file_name;
   std::filesystem::path index_file_name;
   block_log_data log_view;
   log_index<block_log_exception> index;
};

/// Reads a signed block header at the stream's position and checks its block number.
template <typename Stream>
signed_block_header read_block_header(Stream& stream, uint32_t expected_block_num) {
   signed_block_header h;
   jx::raw::unpack(stream, h);
   const uint32_t found = h.block_num();
   if (found != expected_block_num)
      JX_THROW_EXCEPTION(block_log_exception, "Wrong block header was read from block log.",
                         ("returned", found)("expected", expected_block_num));
   return h;
}

/// Replaces `target` with a file written through `fill`, which receives an open, empty
/// file beside the target. The new file is synced and renamed over the target, then the
/// directory is synced: at every instant the target is the complete old file or the
/// complete new one. A failure removes the new file and leaves the target untouched. A target
/// that is not a regular file (a device, a pipe, standard output) is refused, or, with
/// `in_place_allowed`, written in place with the content `fill` makes. A replaced target keeps
/// its owner, group and mode; a new one takes its folder's owner under root, and its group and
/// other bits never exceed those of `beside_mode` (the log a new index indexes), when given, and
/// it carries the access ACL of that log in `beside_access` (jx::file_owner::carry_access_acl_of;
/// none read: none), fitted for a copy that others only read: no one the log's ACL kept out
/// reads it, and no one it let read is kept out. A new one given `like` (an index made in its
/// log's own folder) takes that owner, group, mode and ACL instead, and so does a replaced one
/// with `like_replaced` (the log's own index, which serves whoever uses the log). `before_replacing`,
/// when given, runs once the target is known to be replaced by a new file, before a byte of it is
/// written (a check of the room that file needs; a target written in place takes none).
void replace_file(const std::filesystem::path& target, const std::function<void(jx::cfile&)>& fill,
                  bool in_place_allowed = false, std::optional<mode_t> beside_mode = std::nullopt,
                  const jx::file_owner& beside_access = {}, const std::optional<jx::file_owner>& like = std::nullopt,
                  bool like_replaced = false, const std::function<void()>& before_replacing = {});

namespace detail {

class block_log_impl {
 public:
   struct head_t {
      signed_block_ptr block;
      block_id_type id;
   };

   virtual ~block_log_impl() = default;

   virtual uint32_t first_block_num() = 0;
   virtual void append(const signed_block_ptr& b, const block_id_type& id, const std::vector<char>& packed_block) = 0;
   virtual uint64_t get_block_pos(uint32_t block_num) = 0;
   virtual void reset(const genesis_state& gs, const signed_block_ptr& first_block) = 0;
   virtual void reset(const chain_id_type& chain_id, uint32_t first_block_num) = 0;
   virtual void flush() = 0;
   virtual signed_block_ptr read_block_by_num(uint32_t block_num) = 0;
   virtual std::vector<char> read_serialized_block_by_num(uint32_t block_num) = 0;
   virtual std::optional<signed_block_header> read_block_header_by_num(uint32_t block_num) = 0;
   virtual uint32_t version() const = 0;
   virtual signed_block_ptr read_head() = 0;

   /// A null block empties the head; otherwise the head is the block with `id`, or with the
   /// id computed from its header when none is given.
   void update_head(const signed_block_ptr& b, const std::optional<block_id_type>& id = {});

   /// The preamble of the log that best describes the chain of a blocks directory: a
   /// retained part starting at block 1, else "blocks.log", else any retained part.
   static std::optional<block_log_preamble> extract_block_log_preamble(const std::filesystem::path& block_dir,
                                                                       const std::filesystem::path& retained_dir);

   std::mutex mtx;
   std::optional<head_t> head;

   static uint32_t default_initial_version;
};

/// One "blocks.log" and "blocks.index" pair in a directory.
class basic_block_log : public block_log_impl {
 public:
   explicit basic_block_log(const std::filesystem::path& log_dir);
   ~basic_block_log() override;

   uint32_t first_block_num() override;
   void append(const signed_block_ptr& b, const block_id_type& id, const std::vector<char>& packed_block) override;
   uint64_t get_block_pos(uint32_t block_num) override;
   void reset(const genesis_state& gs, const signed_block_ptr& first_block) override;
   void reset(const chain_id_type& chain_id, uint32_t first_block_num) override;
   void flush() override;
   signed_block_ptr read_block_by_num(uint32_t block_num) override;
   std::vector<char> read_serialized_block_by_num(uint32_t block_num) override;
   std::optional<signed_block_header> read_block_header_by_num(uint32_t block_num) override;
   uint32_t version() const override;
   signed_block_ptr read_head() override;

   /// Converts a log that open() has just found into this implementation's kind: the basic
   /// log vacuums a pruned log (defined with the vacuum sources).
   virtual void transform_block_log();
   virtual uint32_t working_block_file_first_block_num();
   virtual void post_append(uint64_t pos);
   virtual signed_block_ptr retry_read_block_by_num(uint32_t block_num);
   virtual std::vector<char> retry_read_serialized_block_by_num(uint32_t block_num);
   virtual std::optional<signed_block_header> retry_read_block_header_by_num(uint32_t block_num);

   /// Start and packed size of the block's entry; (npos, 0) when it is not in the files.
   std::pair<uint64_t, uint64_t> get_block_position_and_size(uint32_t block_num);

   /// Makes a block read from the stream; a non-zero `expected_num` must be its number.
   template <typename Stream>
   static signed_block_ptr read_block(Stream& ds, uint32_t expected_num);

   // Vacuum of a pruned log into a plain one (defined with the vacuum sources).
   void vacuum(uint64_t keep_from_num, uint64_t index_first_num);
   /// Throws the failure `e` of a step after a vacuum that is in place (`what`: that step),
   /// saying that the vacuum is done.
   [[noreturn]] void vacuum_done_but(const std::exception& e, const char* what) const;
   /// Set once this object vacuumed its pruned log: the plain pair is in place from then on.
   bool vacuumed = false;
   // Repair support (defined with the repair sources).
   static void write_incomplete_block_data(const std::filesystem::path& blocks_dir, jx::time_point now,
                                           uint32_t block_num, jx::cfile& file);

   const std::filesystem::path& log_dir() const noexcept { return _log_dir; }

 protected:
   /// Creates the directory when missing and takes its lock (see blocks_dir_lock), unless
   /// held already. open() calls it before anything there is read or settled.
   void lock_directory(const std::filesystem::path& log_dir);
   /// The index slots the log open in `view` needs, its end proved (see block_log_data::span_count).
   /// open() calls it on the log it finds, before anything there is read by its index.
   virtual uint32_t proved_span(block_log_data& view);
   /// Opens the file at `f`'s path for reading and writing ("rb+"), never waiting, made when
   /// missing with `create`; anything but a regular file is refused ("cannot read <file>:
   /// it is a named pipe (FIFO), not a regular file"), judged by the descriptor opened.
   static void open_for_update(jx::cfile& f, bool create = false);
   /// Declared before the files, so that it is released after they are closed.
   std::optional<blocks_dir_lock> _dir_lock;

 public:
   jx::datastream<jx::cfile> block_file;
   jx::datastream<jx::cfile> index_file;
   block_log_preamble preamble;
   bool genesis_written = false;
   /// Where the first entry may begin: just after the preamble on disk.
   uint64_t first_entry_pos = 0;

 protected:
   /// For subclasses that must set themselves up before the files are opened.
   struct defer_open_t {};
   basic_block_log(const std::filesystem::path& log_dir, defer_open_t);
   void open(const std::filesystem::path& log_dir);
   /// Replaces "blocks.index" with an empty file and then "blocks.log" with the new preamble
   /// (followed by a pruned log's empty trailer when asked), each file durably; reopens both.
   void write_new_preamble(uint32_t version, uint32_t first_block_num, chain_context_type ctx, bool with_trailer);
   uint32_t head_num() const;
   /// The block at the end of "blocks.log" as stored (pruned trailer honoured), or null.
   signed_block_ptr read_last_block_from_file();

   std::filesystem::path _log_dir;
};

/// Keeps only the most recent blocks by punching holes into the front of "blocks.log".
class punch_hole_block_log : public basic_block_log {
 public:
   punch_hole_block_log(const std::filesystem::path& log_dir, const prune_blocklog_config& config);
   ~punch_hole_block_log() override;

   uint32_t first_block_num() override;
   void reset(const genesis_state& gs, const signed_block_ptr& first_block) override;
   void reset(const chain_id_type& chain_id, uint32_t first_block_num) override;
   void transform_block_log() override;
   uint32_t working_block_file_first_block_num() override;
   void post_append(uint64_t pos) override;

   /// Releases every block older than the last keep_block_count; returns the number of
   /// blocks retained afterwards.
   uint32_t prune(jx::log_level level);
   void try_exit_vacuum();

   /// The first offset a hole may begin at: no preamble of this system ends after it once
   /// rounded to the hole granularity (see prune).
   static uint64_t first_punchable_offset();

 protected:
   /// A pruned log's count of the blocks it still holds is proved as make-index proves it (see
   /// block_log_data::index_span): its blocks are served by it.
   uint32_t proved_span(block_log_data& view) override;

 public:
   prune_blocklog_config settings;
   uint32_t first_retained_block_num = 0;
};

/// Stores nothing; keeps only the head.
class empty_block_log : public block_log_impl {
 public:
   explicit empty_block_log(const std::filesystem::path& log_dir);

   uint32_t first_block_num() override;
   void append(const signed_block_ptr& b, const block_id_type& id, const std::vector<char>& packed_block) override;
   uint64_t get_block_pos(uint32_t block_num) override;
   void reset(const genesis_state& gs, const signed_block_ptr& first_block) override;
   void reset(const chain_id_type& chain_id, uint32_t first_block_num) override;
   void flush() override;
   signed_block_ptr read_block_by_num(uint32_t block_num) override;
   std::vector<char> read_serialized_block_by_num(uint32_t block_num) override;
   std::optional<signed_block_header> read_block_header_by_num(uint32_t block_num) override;
   uint32_t version() const override;
   signed_block_ptr read_head() override;

   uint32_t first_block_number = ~uint32_t(0);
};

/// Builds the partitioned implementation (defined with the partitioned log's sources).
std::unique_ptr<block_log_impl> make_partitioned_block_log(const std::filesystem::path& log_dir,
                                                           const partitioned_blocklog_config& config);

template <typename Stream>
signed_block_ptr basic_block_log::read_block(Stream& ds, uint32_t expected_num) {
   auto b = std::make_shared<signed_block>();
   jx::raw::unpack(ds, *b);
   if (expected_num != 0 && b->block_num() != expected_num)
      JX_THROW_EXCEPTION(block_log_exception, "Wrong block was read from block log.");
   return b;
}

}  // namespace detail
}  // namespace korvo::chain
