/*
 * Keeps compiled code in one file that is shared with a separate compile monitor process, and
 * keeps the descriptors that locate it in memory. Opening locks and checks the file, marks it
 * dirty, loads the stored index and then starts a monitor session. A lookup that misses sends the
 * wasm to the monitor and takes a descriptor back; evictions travel over the same socket. Closing
 * must end the session first, then write the index and clear the dirty mark, in that order. A file
 * whose mark is still set at the next start is recreated empty.
 */
#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_cache_arena.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/io/file_look.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unordered_set>

namespace korvo::chain::zulvmoc {

namespace {

// The allocator starts at byte 0 of the file. The 8 bytes of magic fill 512 to 519, the dirty byte
// is 520 and the index offset takes 521 to 528. That offset is unaligned, so it is read and
// written with memcpy.
constexpr size_t header_offset = 512;
constexpr size_t dirty_offset = 520;
constexpr size_t index_offset_offset = 521;
// Has no terminating zero and is compared by its full size. Changing it makes existing files fail
// check_file, so they are recreated.
constexpr char   magic[8] = {'Z', 'U', 'L', 'V', 'M', 'O', 'C', '2'};
// Bounds the codes in one eviction message and the entries given up at a time when the index does
// not fit.
constexpr size_t eviction_batch = 25;

/// A shared read-write mapping of a whole file, unmapped when it goes.
class file_mapping {
 public:
   // An empty file counts as a failed mapping. Since file_size returns 0 on error, callers catch
   // that case too by testing base() for null.
   file_mapping(int fd, size_t size) : size_(size) {
      void* p = size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
   }
   ~file_mapping() {
      if (base_) ::munmap(base_, size_);
   }
   // A copy would unmap the same range a second time.
   file_mapping(const file_mapping&) = delete;
   file_mapping& operator=(const file_mapping&) = delete;

   char*                 base() const { return base_; }
   size_t                size() const { return size_; }
   // The allocator object itself lives in the file, put there by create_file. Needs a mapping that
   // succeeded.
   code_cache_allocator& arena() const { return *reinterpret_cast<code_cache_allocator*>(base_); }
   bool                  sync() const { return ::msync(base_, size_, MS_SYNC) == 0; }

 private:
   char*  base_ = nullptr;
   size_t size_;
};

size_t file_size(int fd) {
   struct stat st;
   if (fstat(fd, &st) != 0) return 0;
   return static_cast<size_t>(st.st_size);
}

}  // namespace

// The order matters: the lock comes before any read or write of the file, the stored index is
// checked before the arena is changed, and the monitor gets the descriptor last, once the arena
// has settled.
code_cache_base::code_cache_base(const std::filesystem::path& data_dir, const config& cfg, const wasm_code_source& db)
    : _state_db(db),
      _config(cfg),
      _file_path(data_dir / "code_cache.bin"),
      _monitor_write_socket(_io_context),
      _monitor_read_socket(_io_context) {
   std::filesystem::create_directories(data_dir);

   // Only "no such file" says that the cache is new: a look that failed for another reason
   // would have an existing cache recreated empty.
   bool existed = false;
   try {
      existed = std::filesystem::exists(jx::status_of(_file_path));
   } catch (const jx::look_failure& e) {
      JX_THROW_EXCEPTION(korvo::chain::database_exception, "cannot open code cache ${path}: it cannot be examined: ${reason}",
                         ("path", _file_path.string())("reason", e.code().message()));
   }
   // Opened without waiting and judged by the descriptor: a pipe, a device (never taken as
   // the controlling terminal) or a directory at the name is refused for what it is.
   auto            in = jx::regular_input::open_for_update(_file_path, true);
   if (const auto& reason = in.refusal())
      JX_THROW_EXCEPTION(korvo::chain::database_exception, "cannot open code cache ${path}: ${reason}",
                         ("path", _file_path.string())("reason", *reason));
   const int opened = in.release();
   if (opened < 0) {
      if (existed) JX_THROW_EXCEPTION(korvo::chain::database_exception, "failure to open code cache", );
      JX_THROW_EXCEPTION(korvo::chain::database_exception, "unable to create ZUL VM Optimized Compiler code cache", );
   }
   // The wrapper owns the descriptor; _file_fd is the same number kept for plain calls and must
   // not be closed separately.
   _file_owner = wrapped_fd(opened);
   _file_fd = opened;
   // A second process (or a second cache in this one) would recreate or overwrite what
   // the first one is using; it is refused before anything is read or written.
   if (::flock(_file_fd, LOCK_EX | LOCK_NB) != 0)
      JX_THROW_EXCEPTION(korvo::chain::database_exception, "code cache ${path} is in use by another process",
                         ("path", _file_path.string()));

   // Limits the loop below to one recreation: a file that this constructor has just made and that
   // still fails raises an error instead of being made again.
   bool created = false;
   if (!existed) {
      create_file();
      created = true;
   }

   std::vector<code_descriptor> stored;
   uint64_t                     index_offset = 0;
   // A sound file passes in one round. A damaged one is recreated and goes through the same checks
   // in a second round, which ends in success or an exception.
   for (;;) {
      bool damaged = false;
      try {
         check_file();
      } catch (const jx::exception&) {
         if (created) throw;
         damaged = true;
      }
      if (!damaged) {
         // Set before the arena is modified. If the process dies before store_index clears it, the
         // next start finds the mark and does not rely on a half changed arena.
         set_on_disk_region_dirty(true);
         if (read_stored_index(stored, index_offset)) break;
         if (created) JX_THROW_EXCEPTION(korvo::chain::database_exception, "code cache ${path} is corrupt", ("path", _file_path.string()));
      }
      JX_ILOG("ZUL VM optimized Compiler code cache corrupt, recreating");
      create_file();
      created = true;
   }

   // Growing waits until the index has been checked against the arena as it was stored.
   grow_file();
   load_index(stored, index_offset);
   // A tenth of the configured size: with 1000000000 bytes, eviction starts once fewer than
   // 100000000 are free.
   _eviction_threshold = static_cast<size_t>(static_cast<double>(_config.cache_size) * 0.1);

   wrapped_fd session = get_connection_to_compile_monitor(_file_fd);
   // Each asio socket closes the descriptor it was given, so reading and writing need one apiece.
   // Both refer to the same underlying socket.
   const int  write_end = ::dup(session);
   JX_ASSERT(write_end != -1, "failed to dup the compile monitor session socket");
   _monitor_write_socket.assign(boost::asio::local::datagram_protocol(), write_end);
   _monitor_read_socket.assign(boost::asio::local::datagram_protocol(), session.release());
}

code_cache_base::~code_cache_base() {
   // Derived destructors have run by now, and code_cache_sync ends the monitor session in its own,
   // so the arena is written here after that session.
   store_index();
}

void code_cache_base::create_file() {
   if (_config.cache_size < code_cache_min_size)
      JX_THROW_EXCEPTION(korvo::chain::database_exception, "configured code cache size is too small", );
   // Cutting the file to zero first drops the old contents; the bytes gained by extending it again
   // read as zero.
   if (::ftruncate(_file_fd, 0) != 0 || ::ftruncate(_file_fd, static_cast<off_t>(_config.cache_size)) != 0)
      JX_THROW_EXCEPTION(korvo::chain::database_exception, "unable to create ZUL VM Optimized Compiler code cache", );
   file_mapping map(_file_fd, _config.cache_size);
   if (!map.base()) JX_THROW_EXCEPTION(korvo::chain::database_exception, "failure to mmap code cache", );
   // Constructs the allocator in place at the start of the file and tells it how many header bytes
   // to leave for the fields written below.
   new (map.base()) code_cache_allocator(_config.cache_size, code_cache_extra_header_bytes);
   std::memcpy(map.base() + header_offset, magic, sizeof(magic));
   map.base()[dirty_offset] = 0;
   // Offset zero means that no index is stored, which read_stored_index accepts as an empty cache.
   std::memset(map.base() + index_offset_offset, 0, 8);
}

// Looks at the header alone, without mapping the file, and reports what it finds by throwing; the
// constructor answers with a recreation unless the file is new.
void code_cache_base::check_file() {
   char       header[code_cache_extra_header_bytes];
   const auto got = ::pread(_file_fd, header, sizeof(header), 0);
   // A file shorter than the header ends up here, an empty one included.
   if (got != static_cast<ssize_t>(sizeof(header)))
      JX_THROW_EXCEPTION(korvo::chain::bad_database_version_exception, "failed to read code cache header", );
   if (std::memcmp(header + header_offset, magic, sizeof(magic)) != 0)
      JX_THROW_EXCEPTION(korvo::chain::bad_database_version_exception,
                         "existing ZUL VM OC code cache not compatible with this version", );
   // The mark is cleared as the last step of a complete close, so finding it set means that the
   // previous use did not get that far.
   if (header[dirty_offset] != 0) JX_THROW_EXCEPTION(korvo::chain::database_exception, "code cache is dirty", );
}

// Syncs before it returns, so that the mark is not left waiting in memory while the caller goes
// on. Failures go to the log and are not returned.
void code_cache_base::set_on_disk_region_dirty(bool dirty) {
   file_mapping map(_file_fd, file_size(_file_fd));
   if (!map.base()) {
      JX_ELOG("Syncing code cache failed");
      return;
   }
   map.base()[dirty_offset] = dirty ? 1 : 0;
   if (!map.sync()) JX_ELOG("Syncing code cache failed");
}

// Returns false when the arena or the index is inconsistent and throws when the file cannot be
// mapped. It changes nothing in the file, so the constructor can still choose to recreate it.
bool code_cache_base::read_stored_index(std::vector<code_descriptor>& stored, uint64_t& index_offset) {
   // A pass that failed may have left entries behind, and the constructor calls again with the
   // same vector after recreating the file.
   stored.clear();
   index_offset = 0;
   // The whole file, even when it is larger than the configured size: every block the
   // index names must be reachable.
   file_mapping map(_file_fd, file_size(_file_fd));
   if (!map.base()) JX_THROW_EXCEPTION(korvo::chain::database_exception, "failure to mmap code cache", );
   // Gives the size of each block by its offset, so that every offset read below can be checked
   // before it is used.
   const auto blocks = walk_code_cache_arena(map.base(), map.size());
   if (!blocks) return false;

   std::memcpy(&index_offset, map.base() + index_offset_offset, sizeof(index_offset));
   if (index_offset == 0) return true;
   // The offset must be the start of a block; one that points into the middle of a block is
   // refused.
   const auto index_block = blocks->find(index_offset);
   if (index_block == blocks->end()) return false;

   // Every block may be named once, the index's own included. A repeated offset would later be
   // deallocated twice and damage the arena.
   std::unordered_set<uint64_t>                 used = {index_offset};
   std::unordered_set<jx::sha256, code_id_hash> kept;
   try {
      // The stream ends with the index block, so a count that is too large runs out of data,
      // throws and is reported as false.
      jx::datastream<const char*> ds(map.base() + index_offset, index_block->second);
      uint32_t                    count = 0;
      jx::raw::unpack(ds, count);
      for (uint32_t i = 0; i < count; ++i) {
         code_descriptor cd;
         jx::raw::unpack(ds, cd);
         const auto code = blocks->find(cd.code_begin);
         const auto initdata = blocks->find(cd.initdata_begin);
         if (code == blocks->end() || initdata == blocks->end()) return false;
         if (!used.insert(cd.code_begin).second || !used.insert(cd.initdata_begin).second) return false;
         // Descriptors from another code generator version are going to be freed, so it is enough
         // that their blocks exist. Those to be used must also fit their blocks, have a unique
         // hash and hold consistent offsets.
         if (cd.codegen_version == current_codegen_version) {
            if (cd.initdata_size > initdata->second || !kept.insert(cd.code_hash).second) return false;
            if (!compile_result_is_consistent(cd.start, cd.apply_offset, cd.starting_memory_pages,
                                              cd.initdata_prologue_size, code->second, cd.initdata_size))
               return false;
         }
         stored.push_back(cd);
      }
   } catch (const jx::exception&) {
      return false;
   }
   return true;
}

// Never shrinks: with a smaller configured size the file keeps its length and its contents.
void code_cache_base::grow_file() {
   const size_t old_size = file_size(_file_fd);
   if (_config.cache_size <= old_size) return;
   if (::ftruncate(_file_fd, static_cast<off_t>(_config.cache_size)) != 0)
      JX_THROW_EXCEPTION(korvo::chain::database_exception, "unable to grow code cache to ${size} bytes",
                         ("size", _config.cache_size));
   file_mapping map(_file_fd, _config.cache_size);
   if (!map.base()) JX_THROW_EXCEPTION(korvo::chain::database_exception, "failure to mmap code cache", );
   // The arena has to learn of exactly the bytes added: going from 1 GiB to 4 GiB passes 3 GiB.
   map.arena().grow(_config.cache_size - old_size);
}

void code_cache_base::load_index(const std::vector<code_descriptor>& stored, uint64_t index_offset) {
   // Nothing was stored, so there are no entries to take over and no index block to free.
   if (index_offset == 0) return;
   file_mapping map(_file_fd, file_size(_file_fd));
   if (!map.base()) JX_THROW_EXCEPTION(korvo::chain::database_exception, "failure to mmap code cache", );
   // Appending keeps the stored order, so the entries nearest to eviction before the restart are
   // still at the back.
   for (const code_descriptor& cd : stored) {
      if (cd.codegen_version == current_codegen_version) {
         _descriptor_index.push_back(cd);
      } else {
         // Code from another generator version cannot be run, so both of its blocks go back to the
         // arena.
         map.arena().deallocate(map.base() + cd.code_begin);
         map.arena().deallocate(map.base() + cd.initdata_begin);
      }
   }
   // The index is written anew at close, so its block is free space until then. The header still
   // holds the old offset; the dirty mark keeps a later start from following it.
   map.arena().deallocate(map.base() + index_offset);
   JX_ILOG("ZUL VM Optimized Compiler code cache loaded with ${c} entries; ${f} of ${t} bytes free",
           ("c", uint64_t(stored.size()))("f", uint64_t(map.arena().get_free_memory()))("t", uint64_t(map.arena().get_size())));
}

void code_cache_base::store_index() {
   {
      file_mapping map(_file_fd, file_size(_file_fd));
      // Returning here leaves the dirty mark set, so the next start recreates the file.
      if (!map.base()) return;
      code_cache_allocator& arena = map.arena();
      // Blocks whose eviction could not be sent to the monitor; with the session over they are
      // freed here directly.
      for (const code_descriptor& cd : _free_at_close) {
         arena.deallocate(map.base() + cd.code_begin);
         arena.deallocate(map.base() + cd.initdata_begin);
      }
      _free_at_close.clear();

      // A first packing into a counting stream gives the size to allocate. It is not computed
      // again after evictions, as fewer descriptors still fit.
      jx::datastream<size_t> counter;
      jx::raw::pack(counter, uint32_t(0));
      for (const code_descriptor& cd : _descriptor_index) jx::raw::pack(counter, cd);
      const size_t size = counter.tellp();

      uint64_t index_offset = 0;
      // When the arena has no room for the index, up to 25 entries are given up from the back and
      // the allocation is tried again. 60 entries would go to 35, then 10, then none, which stores
      // offset zero.
      while (!_descriptor_index.empty()) {
         if (char* block = static_cast<char*>(arena.allocate(size))) {
            jx::datastream<char*> ds(block, size);
            jx::raw::pack(ds, static_cast<uint32_t>(_descriptor_index.size()));
            for (const code_descriptor& cd : _descriptor_index) jx::raw::pack(ds, cd);
            // Stored relative to the mapping, because the next process may map the file at another
            // address.
            index_offset = static_cast<uint64_t>(block - map.base());
            break;
         }
         for (size_t i = 0; i < eviction_batch && !_descriptor_index.empty(); ++i) {
            // A reference into the index, so both blocks must be freed before pop_back destroys
            // the entry.
            const code_descriptor& cd = _descriptor_index.back();
            arena.deallocate(map.base() + cd.code_begin);
            arena.deallocate(map.base() + cd.initdata_begin);
            _descriptor_index.pop_back();
         }
      }
      std::memcpy(map.base() + index_offset_offset, &index_offset, sizeof(index_offset));
      // The index must be on disk before the dirty mark is cleared. If this sync fails the mark
      // stays, and the next start does not rely on the file.
      if (!map.sync()) {
         JX_ELOG("Syncing code cache failed");
         return;
      }
   }
   set_on_disk_region_dirty(false);
}

std::vector<jx::sha256> code_cache_base::cached_code_ids() const {
   std::vector<jx::sha256> out;
   for (const code_descriptor& cd : _descriptor_index) out.push_back(cd.code_hash);
   return out;
}

// Unlike find_cached, a hit here leaves the eviction order alone.
bool code_cache_base::has_code(const jx::sha256& code_id) const {
   const auto& by_id = _descriptor_index.get<by_hash>();
   return by_id.find(code_id) != by_id.end();
}

// Returns a pointer into the index, or null when the code is not there. The pointer lasts until
// the entry is evicted or freed.
const code_descriptor* code_cache_base::find_cached(const mode& m, const jx::sha256& code_id) {
   auto& by_id = _descriptor_index.get<by_hash>();
   auto  it = by_id.find(code_id);
   if (it == by_id.end()) return nullptr;
   // Eviction takes from the back, so moving a hit to the front protects recently used code.
   // Outside a write window the index may not be changed, and the order stays as it is.
   if (m.write_window) _descriptor_index.relocate(_descriptor_index.begin(), _descriptor_index.project<0>(it));
   return &*it;
}

compile_wasm_message code_cache_base::make_request(const mode& m, korvo::chain::name receiver, const jx::sha256& code_id,
                                                   uint8_t vm_version, jx::time_point queued_time) const {
   compile_wasm_message msg;
   msg.log_level = jx::logger::default_logger().get_log_level();
   msg.receiver = receiver;
   msg.code = {code_id, vm_version};
   msg.queued_time = queued_time;
   // Whitelisted receivers are compiled without the configured limits; for the others the monitor
   // has to enforce them.
   if (!m.whitelisted) msg.limits = _config.compile_limits;
   return msg;
}

// Tells the monitor to free codes that did not enter the index. It reads _session_ended, which
// _queue_mutex guards, so the caller holds that mutex. 60 codes go out as 25, 25 and 10.
void code_cache_base::release_unkept(std::vector<code_descriptor>&& codes) {
   // In batches that stay well inside one datagram.
   for (size_t at = 0; at < codes.size(); at += eviction_batch) {
      evict_wasms_message msg;
      msg.codes.assign(codes.begin() + static_cast<long>(at),
                       codes.begin() + static_cast<long>(std::min(codes.size(), at + eviction_batch)));
      // Once the session has ended nothing is sent, and a failed send is treated alike: the codes
      // wait in _free_at_close until store_index frees their blocks.
      if (_session_ended || !write_message_with_fds(_monitor_write_socket, msg))
         _free_at_close.insert(_free_at_close.end(), msg.codes.begin(), msg.codes.end());
   }
}

// Sets the flag and shuts down sending under one lock, so that a thread holding the mutex sees
// either an open session or the flag. Returns whether any message was still waiting.
bool code_cache_base::end_session() {
   {
      std::lock_guard lock(_queue_mutex);
      _session_ended = true;
      boost::system::error_code ec;
      _monitor_write_socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
   }
   // Reads on until no message can be received, so that the monitor's last answers are taken off
   // the socket before the index is stored.
   bool unexpected = false;
   while (read_message_waiting(_monitor_read_socket).ok) unexpected = true;
   return unexpected;
}

void code_cache_base::check_eviction_threshold(size_t free_bytes) {
   if (free_bytes < _eviction_threshold) run_eviction_round();
}

void code_cache_base::run_eviction_round() {
   evict_wasms_message msg;
   // Leaves at least one entry: with 10 entries 9 are evicted, with 100 the last 25.
   for (size_t i = 0; i < eviction_batch && _descriptor_index.size() > 1; ++i) {
      msg.codes.push_back(_descriptor_index.back());
      _descriptor_index.pop_back();
   }
   std::lock_guard lock(_queue_mutex);
   if (!_session_ended) write_message_with_fds(_monitor_write_socket, msg);
}

// Covers the three places where a code can be: the index, the queue of waiting compiles and the
// compiles in flight.
void code_cache_base::free_code(const jx::sha256& code_id, const uint8_t&) {
   auto&           by_id = _descriptor_index.get<by_hash>();
   auto            it = by_id.find(code_id);
   std::lock_guard lock(_queue_mutex);
   if (it != by_id.end()) {
      // The message copies the descriptor, so it has to be built before the entry is erased.
      if (!_session_ended) write_message_with_fds(_monitor_write_socket, evict_wasms_message{{*it}});
      by_id.erase(it);
   }
   auto& pending = _pending_compiles.get<by_hash>();
   if (auto p = pending.find(code_id); p != pending.end()) pending.erase(p);
   // A compile already handed to the monitor cannot be withdrawn, so its entry stays and is
   // flagged instead of erased.
   if (auto f = _in_flight.find(code_id); f != _in_flight.end()) f->second = true;
}

// ---- synchronous cache ----

code_cache_sync::~code_cache_sync() {
   // Requests here wait for their answer before returning, so no message should be left. Must run
   // before the base destructor stores the index.
   if (end_session()) JX_ELOG("unexpected response from ZUL VM OC compile monitor during shutdown");
}

const code_descriptor* code_cache_sync::get_descriptor_for_code_sync(mode m, korvo::chain::name receiver,
                                                                     const jx::sha256& code_id, const uint8_t& vm_version) {
   if (const code_descriptor* cd = find_cached(m, code_id)) return cd;
   // Compiling would add to the index, which may not be changed outside a write window, so the
   // caller gets null.
   if (!m.write_window) return nullptr;

   const auto code = _state_db.find_code(code_id, 0, vm_version);
   if (!code) return nullptr;

   // The zero queued time also tells the monitor that this is the cache of a node whose only
   // engine is the optimizing tier, so that it logs a refused code as failing its action.
   const compile_wasm_message msg = make_request(m, receiver, code_id, vm_version, jx::time_point());
   {
      // The inner block closes this copy of the descriptor right after sending, before the wait
      // for the answer; the monitor receives its own.
      wrapped_fd fds[1] = {memfd_for_bytearray(std::span<const char>(code->data(), code->size()))};
      if (!write_message_with_fds(_monitor_write_socket, msg, fds))
         JX_THROW_EXCEPTION(korvo::chain::wasm_execution_error, "failed to send compile request to monitor process", );
   }

   // Blocks until the monitor answers, so a request is followed by its own result and needs no
   // matching by code id.
   received_message got = read_message_waiting(_monitor_read_socket);
   if (!got.ok) JX_THROW_EXCEPTION(korvo::chain::wasm_execution_error, "failed to read response from monitor process", );
   const auto* result = std::get_if<wasm_compilation_result_message>(&got.message);
   if (result == nullptr)
      JX_THROW_EXCEPTION(korvo::chain::wasm_execution_error, "unexpected response from monitor process", );
   const auto* cd = std::get_if<code_descriptor>(&result->result);
   // The result holds something other than a descriptor when the compile failed, and this cache
   // then fails the action.
   if (cd == nullptr) JX_THROW_EXCEPTION(korvo::chain::wasm_execution_error, "failed to compile wasm", );

   // Evicting before the insertion keeps the new code from being among those evicted.
   check_eviction_threshold(result->cache_free_bytes);
   // If the hash is already in the index, the existing entry is kept and returned, and the blocks
   // of the new copy are handed back to the monitor.
   auto [it, inserted] = _descriptor_index.push_front(*cd);
   if (!inserted) {
      std::lock_guard lock(_queue_mutex);
      release_unkept({*cd});
   }
   return &*it;
}

}  // namespace korvo::chain::zulvmoc
