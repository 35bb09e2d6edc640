#pragma once
// The fork database: the tree of reversible block states above the last irreversible block.
//
// `fork_database_t<BSP>` holds the tree of one consensus mode (BSP is block_state_legacy_ptr
// or block_state_ptr): a root (the last irreversible block, validated, never part of the
// index) and every block state that descends from it, ordered by the mode's fork choice so
// that the first one is the head. Every public member takes the instance's own lock for its
// whole call; branches and block states handed out are shared pointers that stay valid after
// the lock is released.
//
// `fork_database` is the facade the node holds: one instance per mode, the selector of the
// instance in use, and the file "fork_db.dat" that keeps the tree between runs. `open` reads
// and then deletes the file and the destructor writes it again (through a temporary file,
// synced and renamed); `open_read_only` reads it for inspection and leaves it exactly as it
// was, also when the facade is destroyed.

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/block_header_state_legacy.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/block_timestamp.hpp>

#include <jx/crypto/sha256.hpp>

#include <boost/container/flat_set.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace jx {
class cfile_datastream;
class durable_file_writer;
}  // namespace jx

namespace korvo::chain {

/// Whether a getter may answer with the root.
enum class include_root_t : uint8_t { no = 0, yes = 1 };
/// Whether adding a block that is already held is answered with a result instead of an error.
enum class ignore_duplicate_t : uint8_t { no = 0, yes = 1 };

/// What an insertion did.
enum class add_result_t : uint8_t {
   duplicate_ignored = 1,  ///< already held, ignore_duplicate_t::yes; nothing changed
   added = 2,              ///< inserted; the head is another block
   head_extended = 3,      ///< inserted as the new head, child of the previous head
   head_switched = 4,      ///< inserted as the new head on another branch
};

/// Checks the protocol features a stored block activates: the block's timestamp, the
/// features active as of its parent, and the features it activates. Refuses by throwing.
using fork_db_validator_t = std::function<void(block_timestamp_type, const boost::container::flat_set<digest_type>&,
                                               const std::vector<digest_type>&)>;

template <typename BSP>
struct fork_database_impl;

/// The writer of "fork_db.dat": the new content goes to a temporary file beside the target,
/// which commit() syncs and renames over it. A failure is recorded instead of thrown, so
/// that every section is still logged and emptied; the old file is then left as it was.
class fork_db_file_writer {
 public:
   explicit fork_db_file_writer(const std::filesystem::path& file);
   ~fork_db_file_writer();
   fork_db_file_writer(const fork_db_file_writer&) = delete;
   fork_db_file_writer& operator=(const fork_db_file_writer&) = delete;

   bool write(const char* d, std::size_t n);
   bool put(char c) { return write(&c, 1); }
   /// Records the first failure; nothing is written afterwards.
   void fail(const std::string& what);
   /// Puts the new file in place. False when anything failed (see error()).
   bool commit();
   bool failed() const { return !_error.empty(); }
   const std::string& error() const { return _error; }

 private:
   std::unique_ptr<jx::durable_file_writer> _out;
   std::string _error;
};

template <typename BSP>
class fork_database_t {
 public:
   using bsp_t = BSP;
   using bs_t = typename BSP::element_type;
   using bhs_t = std::conditional_t<std::is_same_v<bs_t, block_state>, block_header_state, block_header_state_legacy>;
   using bhsp_t = std::shared_ptr<bhs_t>;
   using branch_t = std::vector<BSP>;
   using block_branch_t = std::vector<signed_block_ptr>;
   using full_branch_t = std::vector<bhsp_t>;
   using branch_pair_t = std::pair<branch_t, branch_t>;

   fork_database_t();
   ~fork_database_t();
   fork_database_t(const fork_database_t&) = delete;
   fork_database_t& operator=(const fork_database_t&) = delete;

   // ---- index, fork choice and insertion ----
   std::size_t size() const;
   bool has_root() const;
   BSP root() const;
   /// A root is set; only such an instance is written to the file.
   bool is_valid() const;
   /// The first block of the fork-choice order; with an empty index the root when
   /// `include_root` is yes, else null.
   BSP head(include_root_t include_root = include_root_t::no) const;
   BSP get_block(const block_id_type& id, include_root_t include_root = include_root_t::no) const;
   /// Held in the index (the root never counts).
   bool block_exists(const block_id_type& id) const;
   /// Walking from `id` toward the root, a validated block (the root counts) comes before
   /// `claimed_id`.
   bool validated_block_exists(const block_id_type& id, const block_id_type& claimed_id) const;
   /// Makes `new_root` (marked validated) the only content; the pending tolvane LIB is reset.
   void reset_root(const BSP& new_root);
   add_result_t add(const BSP& n, ignore_duplicate_t ignore_duplicate);

   // ---- branches and searches (all newest first) ----
   bool is_descendant_of(const block_id_type& ancestor, const block_id_type& descendant) const;
   BSP search_on_branch(const block_id_type& start, uint32_t block_num, include_root_t include_root) const;
   BSP search_on_head_branch(uint32_t block_num, include_root_t include_root) const;
   /// `first_kept` and its ancestors down to the child of the root, when `first_kept` lies on
   /// the branch of `start`.
   branch_t fetch_branch(const block_id_type& start, const block_id_type& first_kept) const;
   /// The blocks of the branch of `start` numbered at most `highest_kept`.
   branch_t fetch_branch(const block_id_type& start, uint32_t highest_kept = UINT32_MAX) const;
   block_branch_t fetch_block_branch(const block_id_type& start, uint32_t highest_kept = UINT32_MAX) const;
   /// The branch of `start` as header states, then the root (always).
   full_branch_t fetch_full_branch(const block_id_type& start) const;
   /// The two branches from `first` and `second` down to their common ancestor (excluded).
   /// A block that is missing throws fork_db_block_not_found.
   branch_pair_t fetch_branch_from(const block_id_type& first, const block_id_type& second) const;

   // ---- root advance, removal and the pending tolvane LIB ----
   block_id_type pending_tolvane_lib_id() const;
   /// Stores `id` when its block number is above the current one's.
   bool set_pending_tolvane_lib_id(const block_id_type& id);
   bool is_descendant_of_pending_tolvane_lib(const block_id_type& id) const;
   /// Erases `id` and all its descendants.
   void remove(const block_id_type& id);
   /// Erases every block numbered at or above `block_num`.
   void remove(uint32_t block_num);
   /// Makes the validated block `id` the root and erases everything that does not descend
   /// from it.
   void advance_root(const block_id_type& id);

   // ---- the file section (used by the facade) ----
   /// Reads one section into the instance. The instance changes only when the whole section
   /// was read and every block added; `file` names the file in messages.
   void open(jx::cfile_datastream& ds, const fork_db_validator_t& validator, const std::filesystem::path& file);
   /// Logs and writes one section, then empties the index (root and pending id stay). A
   /// failure is recorded in `out`, never thrown.
   void close(fork_db_file_writer& out);
   /// Drops the index, keeping the root and the pending id.
   void clear_index();

   /// Exchanges the whole content with `other`, both locks held (taken deadlock-free).
   void swap(fork_database_t& other);

 private:
   std::unique_ptr<fork_database_impl<BSP>> my;
};

using fork_database_legacy_t = fork_database_t<block_state_legacy_ptr>;
using fork_database_if_t = fork_database_t<block_state_ptr>;

extern template class fork_database_t<block_state_legacy_ptr>;
extern template class fork_database_t<block_state_ptr>;

/// The facade over the two modes.
class fork_database {
 public:
   enum class in_use_t : uint32_t { legacy = 0, tolvane = 1, both = 2 };

   static constexpr uint32_t magic_number = 0x30510fdb;
   static constexpr uint32_t min_supported_version = 1;
   static constexpr uint32_t max_supported_version = 3;
   static constexpr const char* file_name = "fork_db.dat";

   explicit fork_database(const std::filesystem::path& data_dir);
   /// Writes the file (close) unless the database was opened read-only.
   ~fork_database();
   fork_database(const fork_database&) = delete;
   fork_database& operator=(const fork_database&) = delete;

   /// Loads the file into the instances, then deletes it. Creates `data_dir` when missing; no
   /// file is no error. A failure leaves both instances and the selector as they were and
   /// the file in place.
   void open(const fork_db_validator_t& validator);
   /// Loads the file without creating the directory, deleting the file or ever writing it
   /// back: afterwards close() and the destructor write nothing. No file is no error.
   void open_read_only(const fork_db_validator_t& validator);
   /// Writes the file from the instances that have a root (and empties their indices).
   /// Failures are logged, never thrown.
   void close();
   /// From now on, close() and the destructor write nothing: the state is thrown away.
   void discard_at_close() noexcept { discarded = true; }

   bool file_exists() const;
   std::filesystem::path file_path() const { return data_dir / file_name; }
   bool is_read_only() const { return read_only; }
   std::size_t size() const;

   void switch_from_legacy(const block_state_ptr& new_root);
   /// The blocks from the head of the instance in use down to the child of its root, head
   /// first.
   std::vector<signed_block_ptr> fetch_branch_from_head() const;

   in_use_t get_in_use() const { return in_use.load(); }
   void set_in_use(in_use_t v) { in_use.exchange(v); }

   template <typename R, typename F>
   R apply(const F& f) {
      if (in_use.load() == in_use_t::legacy) return f(fork_db_legacy);
      return f(fork_db_tolvane);
   }
   template <typename R, typename F>
   R apply(const F& f) const {
      if (in_use.load() == in_use_t::legacy) return f(fork_db_legacy);
      return f(fork_db_tolvane);
   }
   template <typename R, typename F>
   R apply_legacy(const F& f) {
      const in_use_t v = in_use.load();
      if (v == in_use_t::legacy || v == in_use_t::both) return f(fork_db_legacy);
      if constexpr (!std::is_void_v<R>) return R{};
   }
   template <typename R, typename F>
   R apply_legacy(const F& f) const {
      const in_use_t v = in_use.load();
      if (v == in_use_t::legacy || v == in_use_t::both) return f(fork_db_legacy);
      if constexpr (!std::is_void_v<R>) return R{};
   }
   template <typename R, typename F>
   R apply_tolvane(const F& f) {
      const in_use_t v = in_use.load();
      if (v == in_use_t::tolvane || v == in_use_t::both) return f(fork_db_tolvane);
      if constexpr (!std::is_void_v<R>) return R{};
   }
   template <typename R, typename F>
   R apply_tolvane(const F& f) const {
      const in_use_t v = in_use.load();
      if (v == in_use_t::tolvane || v == in_use_t::both) return f(fork_db_tolvane);
      if constexpr (!std::is_void_v<R>) return R{};
   }

 private:
   void load(const fork_db_validator_t& validator);

   std::filesystem::path data_dir;
   std::atomic<in_use_t> in_use{in_use_t::legacy};
   fork_database_legacy_t fork_db_legacy;
   fork_database_if_t fork_db_tolvane;
   bool read_only = false;
   bool discarded = false;
};

/// The fork-choice values of a block state as the fork-switch log line shows them.
std::string log_fork_comparison(const block_state& bs);
std::string log_fork_comparison(const block_state_legacy& bs);

}  // namespace korvo::chain
