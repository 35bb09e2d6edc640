#pragma once
// The monitor's side of one node-side code cache: relays compile requests to the
// trampoline, places compile results in the code cache file's arena and frees blocks that
// the node evicts. Lives in the monitor process only.

#include <korvo/chain/webassembly/zul-vm-oc/code_cache_arena.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include "compile_refusal_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/signals2/signal.hpp>

#include <list>
#include <memory>
#include <utility>

#include <sys/types.h>

namespace korvo::chain::zulvmoc {

namespace test_hooks {
/// A seam for tests only, null everywhere else: called while a compile's answer is placed,
/// after its two files were sized, checked and their blocks allocated and before they are
/// copied, with the code file and the initial-data file. A test sets it before the monitor
/// starts (during static initialisation) to hold the monitor there.
extern void (*before_result_copy)(int code_fd, int initdata_fd);
/// A seam for tests only, null everywhere else: called as a session ends, at the instant the
/// node can first see that end (just before the session's socket closes), with the cache
/// file's identity (device and inode), so that a test can look at what the node would find of
/// that file then.
extern void (*session_end_seen_by_the_node)(dev_t cache_device, ino_t cache_inode);
}  // namespace test_hooks

class compile_monitor_session {
 public:
   using socket = boost::asio::local::datagram_protocol::socket;

   /// Takes over the session socket and the cache file, maps the file and starts reading
   /// from the node. Throws when the file cannot be mapped. Compiles that give no code are
   /// reported to `refusals`, the monitor's one record for all its sessions.
   compile_monitor_session(boost::asio::io_context& ctx, socket&& session_socket, wrapped_fd&& cache_fd,
                           wrapped_fd& trampoline_fd, compile_refusal_log& refusals);
   ~compile_monitor_session();

   compile_monitor_session(const compile_monitor_session&) = delete;
   compile_monitor_session& operator=(const compile_monitor_session&) = delete;

   /// Fired once when the node's side is gone or misbehaves.
   boost::signals2::signal<void()> connection_lost;

 private:
   /// A compile handed to the trampoline and not yet answered.
   struct compile_entry {
      compile_wasm_message request;
      socket               result_socket;
      jx::time_point       handed_on;
   };

   void read_message_from_kervod();
   void kick_compile_off(const compile_wasm_message& msg, wrapped_fd&& wasm);
   void read_message_from_compile_task(std::list<compile_entry>::iterator entry);
   /// The answer's result for the node; `refused` says why a compile gave no code, when
   /// the compile process is the cause.
   wasm_compilation_result place_result(const compile_entry& entry, received_message& answer,
                                        std::optional<std::string>& refused);
   void lose_connection();

   boost::asio::io_context& ctx;
   socket                   session_socket;
   wrapped_fd               _cache_fd;
   wrapped_fd&              trampoline_fd;
   compile_refusal_log&     refusals;
   char*                    _code_mapping = nullptr;
   size_t                   code_mapping_length = 0;
   code_cache_allocator*    arena = nullptr;
   std::list<compile_entry> compiles_in_flight;
   bool                     _lost = false;
   // Handlers that run after the session is gone find this expired and touch nothing.
   std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace korvo::chain::zulvmoc
