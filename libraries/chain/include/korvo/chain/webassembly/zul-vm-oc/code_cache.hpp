#pragma once
// The code caches: the persistent file of compiled contract code ("code_cache.bin"), the
// in-memory index of what it holds in least-recently-used order, the session with the
// compile monitor, and the two ways of asking for code: the synchronous cache, which
// compiles on a miss and waits, and the asynchronous one, which never waits and takes
// results on a thread of its own.

#include <korvo/chain/webassembly/zul-vm-oc/code_source.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/config.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/lockfree/queue.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace korvo::chain::zulvmoc {

/// Hash of a code id for hashed containers: its last 8 bytes, little-endian.
struct code_id_hash {
   size_t operator()(const jx::sha256& id) const noexcept {
      uint64_t v;
      std::memcpy(&v, id.data() + 24, sizeof(v));
      return static_cast<size_t>(v);
   }
};

class code_cache_base {
 public:
   /// How a lookup may act.
   struct mode {
      /// The receiver is whitelisted: no compile limits, and it may retry failed code.
      bool whitelisted = false;
      /// A request that has to wait goes to the front of the waiting list.
      bool prioritized = false;
      /// The caller is in the write window: only then may the cache change its index,
      /// request compiles and evict.
      bool write_window = true;
   };

   /// Why a lookup returned no code.
   enum class get_cd_failure { not_yet = 0, never = 1 };

   /// Opens (creating or recreating as needed) and locks the cache file in `data_dir`,
   /// loads its index, marks it in use and opens a session with the compile monitor.
   code_cache_base(const std::filesystem::path& data_dir, const config& cfg, const wasm_code_source& db);
   /// Stores the index and marks the file cleanly closed.
   ~code_cache_base();

   code_cache_base(const code_cache_base&) = delete;
   code_cache_base& operator=(const code_cache_base&) = delete;

   /// The open cache file, for mapping the compiled code.
   const int& fd() const { return _file_fd; }

   /// Forgets the code: its compiled code, a waiting request and a compile under way.
   void free_code(const jx::sha256& code_id, const uint8_t& vm_version);
   /// Runs an eviction round when `free_bytes` is below a tenth of the cache size.
   void check_eviction_threshold(size_t free_bytes);
   /// Drops up to 25 least recently used descriptors (never the last one) and tells the
   /// monitor to free their blocks.
   void run_eviction_round();

   /// The cached code ids, most recently used first.
   std::vector<jx::sha256> cached_code_ids() const;
   /// Whether compiled code for the id is cached (its use is not recorded).
   bool has_code(const jx::sha256& code_id) const;

 protected:
   struct by_hash;
   using descriptor_index = boost::multi_index_container<
       code_descriptor,
       boost::multi_index::indexed_by<
           boost::multi_index::sequenced<>,
           boost::multi_index::hashed_unique<boost::multi_index::tag<by_hash>,
                                             boost::multi_index::member<code_descriptor, jx::sha256, &code_descriptor::code_hash>,
                                             code_id_hash>>>;

   /// A compile request waiting for a free compile slot, with its own copy of the code.
   struct queued_compile_entry {
      compile_wasm_message message;
      std::vector<char>    code;
      const jx::sha256&    code_id() const { return message.code.code_id; }
   };
   using queued_compiles = boost::multi_index_container<
       queued_compile_entry,
       boost::multi_index::indexed_by<
           boost::multi_index::sequenced<>,
           boost::multi_index::hashed_unique<
               boost::multi_index::tag<by_hash>,
               boost::multi_index::const_mem_fun<queued_compile_entry, const jx::sha256&, &queued_compile_entry::code_id>,
               code_id_hash>>>;

   /// The shared first step of a lookup: the cached descriptor (moved to the front in the
   /// write window) or null.
   const code_descriptor* find_cached(const mode& m, const jx::sha256& code_id);
   /// A compile request for the code, as the configuration and mode want it.
   compile_wasm_message make_request(const mode& m, korvo::chain::name receiver, const jx::sha256& code_id,
                                     uint8_t vm_version, jx::time_point queued_time) const;
   /// Gives back the blocks of compiled code that will not be kept (a result that was
   /// discarded or duplicates cached code): through the monitor while the session lasts,
   /// directly in the file when the cache closes. Called with _queue_mutex held.
   void release_unkept(std::vector<code_descriptor>&& codes);
   /// Ends the session: shuts the sending direction and waits for the monitor to close
   /// its side. Returns whether a message still came meanwhile.
   bool end_session();

   descriptor_index                                       _descriptor_index;
   const wasm_code_source&                                _state_db;
   config                                                 _config;
   std::filesystem::path                                  _file_path;
   wrapped_fd                                             _file_owner;
   int                                                    _file_fd = -1;
   boost::asio::io_context                                _io_context;
   boost::asio::local::datagram_protocol::socket          _monitor_write_socket;
   boost::asio::local::datagram_protocol::socket          _monitor_read_socket;
   std::mutex                                             _queue_mutex;
   queued_compiles                                        _pending_compiles;
   std::unordered_map<jx::sha256, bool, code_id_hash>     _in_flight;
   std::atomic<size_t>                                    _in_flight_count{0};
   size_t                                                 _eviction_threshold = 0;
   bool                                                   _session_ended = false;
   std::vector<code_descriptor>                           _free_at_close;

 private:
   void create_file();
   void check_file();
   void set_on_disk_region_dirty(bool dirty);
   /// Reads and checks the stored index against the arena; false when the file is damaged.
   bool read_stored_index(std::vector<code_descriptor>& stored, uint64_t& index_offset);
   void grow_file();
   void load_index(const std::vector<code_descriptor>& stored, uint64_t index_offset);
   void store_index();
};

/// Compiles on a miss and waits for the result.
class code_cache_sync : public code_cache_base {
 public:
   using code_cache_base::code_cache_base;
   ~code_cache_sync();

   /// The compiled code for `code_id`, or null when there is none (outside the write
   /// window, or no code in the state); throws korvo::chain::wasm_execution_error when the
   /// compile fails.
   const code_descriptor* get_descriptor_for_code_sync(mode m, korvo::chain::name receiver, const jx::sha256& code_id,
                                                       const uint8_t& vm_version);
};

/// Never waits: a miss requests a compile (or queues it behind the in-flight limit) and
/// the code shows at a later lookup in the write window.
class code_cache_async : public code_cache_base {
 public:
   using compile_complete_callback = std::function<void(boost::asio::io_context&, const jx::sha256&, jx::time_point)>;

   code_cache_async(const std::filesystem::path& data_dir, const config& cfg, const wasm_code_source& db,
                    compile_complete_callback on_complete);
   ~code_cache_async();

   /// The compiled code for `code_id`, or null with `failure` saying whether it may come.
   const code_descriptor* get_descriptor_for_code(mode m, korvo::chain::name receiver, const jx::sha256& code_id,
                                                  const uint8_t& vm_version, get_cd_failure& failure);

 private:
   std::pair<size_t, size_t> consume_compile_thread_queue();
   void                      process_queued_compiles();
   bool                      write_message(const jx::sha256& code_id, const zulvmoc_message& message, std::span<wrapped_fd> fds);
   void                      wait_on_compile_monitor_message();

   compile_complete_callback                                _on_compile_complete;
   std::thread                                              _result_thread;
   boost::lockfree::queue<wasm_compilation_result_message> _results;
   std::unordered_set<jx::sha256, code_id_hash>             _failed_codes;
   size_t                                                   _threads;
   std::atomic<bool>                                        _ending{false};
   /// Owns the result thread's reads; lives until that thread is joined.
   std::shared_ptr<int>                                     _alive = std::make_shared<int>(0);
};

}  // namespace korvo::chain::zulvmoc
