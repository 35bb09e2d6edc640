#include "compile_monitor_session.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/loop_socket.hpp>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain::zulvmoc {

namespace {

size_t get_size_of_fd(int fd) {
   struct stat st;
   JX_ASSERT(fstat(fd, &st) == 0, "failed to get size of fd");
   return static_cast<size_t>(st.st_size);
}

/// Copies the first `size` bytes of the result file `fd`, the size that was checked and
/// allocated, into `dst`, and says why when that is not the whole file. The compile process
/// that sent the file still holds it and may resize it at any time: nothing beyond `size`
/// bytes is ever written, and the file is read, not mapped, so a file cut short ends the copy
/// instead of faulting. `what` names the file in the reason.
std::optional<std::string> copy_result_file(char* dst, int fd, size_t size, const char* what) {
   size_t copied = 0;
   while (copied < size) {
      const ssize_t n = ::pread(fd, dst + copied, size - copied, static_cast<off_t>(copied));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      copied += static_cast<size_t>(n);
   }
   struct stat st;
   const bool  sized = fstat(fd, &st) == 0 && st.st_size >= 0;
   if (sized && static_cast<uint64_t>(st.st_size) != size)
      return std::string("the compile process's ") + what + " file changed size after it was sized (" +
             std::to_string(size) + " bytes, then " + std::to_string(st.st_size) + ")";
   if (!sized || copied < size)
      return std::string("the compile process's ") + what + " file could not be read in full (" +
             std::to_string(copied) + " of " + std::to_string(size) + " bytes)";
   return std::nullopt;
}

}  // namespace

void (*test_hooks::before_result_copy)(int code_fd, int initdata_fd) = nullptr;
void (*test_hooks::session_end_seen_by_the_node)(dev_t cache_device, ino_t cache_inode) = nullptr;

compile_monitor_session::compile_monitor_session(boost::asio::io_context& ctx, socket&& s, wrapped_fd&& cache_fd,
                                                 wrapped_fd& trampoline_fd, compile_refusal_log& refusals)
    : ctx(ctx),
      session_socket(std::move(s)),
      _cache_fd(std::move(cache_fd)),
      trampoline_fd(trampoline_fd),
      refusals(refusals) {
   struct stat st;
   JX_ASSERT(fstat(_cache_fd, &st) == 0, "failed to stat cache fd");
   code_mapping_length = static_cast<size_t>(st.st_size);
   void* mapping = ::mmap(nullptr, code_mapping_length, PROT_READ | PROT_WRITE, MAP_SHARED, _cache_fd, 0);
   _code_mapping = mapping == MAP_FAILED ? static_cast<char*>(MAP_FAILED) : static_cast<char*>(mapping);
   JX_ASSERT(_code_mapping != MAP_FAILED, "failed to mmap cache file");
   arena = reinterpret_cast<code_cache_allocator*>(_code_mapping);
   read_message_from_kervod();
}

compile_monitor_session::~compile_monitor_session() {
   ::munmap(_code_mapping, code_mapping_length);
   // Closing the result sockets makes compile processes still at work fail their answer.
   for (compile_entry& e : compiles_in_flight) close_when_the_loop_is_past(std::move(e.result_socket));
   compiles_in_flight.clear();
   // The node takes the session's end for the end of every hold on the cache file: one that
   // opens its cache again at once takes the file's lock, which this descriptor (one open file
   // with the node's) would keep. The file is let go before the node can see the end.
   struct stat cache_file = {};
   const bool  told = test_hooks::session_end_seen_by_the_node != nullptr && ::fstat(_cache_fd, &cache_file) == 0;
   _cache_fd = wrapped_fd();
   // The instant the node can first see the end: the seam looks at what it would find then.
   if (told) test_hooks::session_end_seen_by_the_node(cache_file.st_dev, cache_file.st_ino);
   close_when_the_loop_is_past(std::move(session_socket));
}

void compile_monitor_session::lose_connection() {
   if (_lost) return;
   _lost = true;
   connection_lost();
}

void compile_monitor_session::read_message_from_kervod() {
   async_read_message(session_socket, _alive, [this](const boost::system::error_code& ec, received_message got) {
      if (ec) return lose_connection();
      if (!got.ok) return lose_connection();
      bool keep_reading = std::visit(
          [&](auto& m) {
             using T = std::decay_t<decltype(m)>;
             if constexpr (std::is_same_v<T, compile_wasm_message>) {
                if (got.fds.size() != 1) return false;
                kick_compile_off(m, std::move(got.fds[0]));
                return true;
             } else if constexpr (std::is_same_v<T, evict_wasms_message>) {
                for (const code_descriptor& cd : m.codes) {
                   // The node names blocks that this session placed; an offset outside
                   // the mapping is never followed.
                   for (const uint64_t at : {cd.code_begin, cd.initdata_begin})
                      if (at < code_mapping_length) arena->deallocate(_code_mapping + at);
                }
                return true;
             } else {
                return false;
             }
          },
          got.message);
      if (!keep_reading) return lose_connection();
      read_message_from_kervod();
   });
}

void compile_monitor_session::kick_compile_off(const compile_wasm_message& msg, wrapped_fd&& wasm) {
   try {
      // Out of descriptors, the request fails alone; the monitor and the session go on.
      auto [mine, theirs] = make_seqpacket_pair();
      socket result_socket(ctx);
      result_socket.assign(boost::asio::local::datagram_protocol(), mine.release());

      wrapped_fd fds[2] = {std::move(theirs), std::move(wasm)};
      if (write_message_with_fds(trampoline_fd, msg, fds)) {
         compiles_in_flight.push_back(compile_entry{msg, std::move(result_socket), jx::time_point::now()});
         read_message_from_compile_task(std::prev(compiles_in_flight.end()));
         return;
      }
   } catch (const std::exception&) {
   }
   wasm_compilation_result_message reply;
   reply.code = msg.code;
   reply.result = compilation_result_unknownfailure{};
   reply.cache_free_bytes = arena->get_free_memory();
   reply.queued_time = msg.queued_time;
   write_message_with_fds(session_socket, reply);
}

void compile_monitor_session::read_message_from_compile_task(std::list<compile_entry>::iterator entry) {
   async_read_message(entry->result_socket, _alive, [this, entry](const boost::system::error_code& ec, received_message got) {
      if (ec) return;
      wasm_compilation_result_message reply;
      reply.code = entry->request.code;
      reply.cache_free_bytes = arena->get_free_memory();
      std::optional<std::string> refused;
      reply.result = place_result(*entry, got, refused);
      // The node times its tier-up interrupt from this: it is the request's own value, never
      // the one a compile process, which runs code generation on contract input, sent back.
      if (std::holds_alternative<code_descriptor>(reply.result)) reply.queued_time = entry->request.queued_time;
      // Logged before the node hears of it: a node may end as soon as it knows.
      if (refused) refusals.not_compiled(entry->request, *refused);
      write_message_with_fds(session_socket, reply);
      close_when_the_loop_is_past(std::move(entry->result_socket));
      compiles_in_flight.erase(entry);
   });
}

wasm_compilation_result compile_monitor_session::place_result(const compile_entry& entry, received_message& answer,
                                                              std::optional<std::string>& refused) {
   const code_tuple& code = entry.request.code;
   if (!answer.ok) {
      // The process is gone without a word: killed by its CPU-time limit, ended by
      // terminate (memory beyond its address-space limit, a failed assertion), or crashed.
      refused = compile_refusal_log::ended_without_answer(
          entry.request, (jx::time_point::now() - entry.handed_on).count() / 1000);
      return compilation_result_unknownfailure{};
   }
   if (const auto* refusal = std::get_if<initalize_response_message>(&answer.message)) {
      // A compile process that refuses the code says why in this record's text.
      refused = refusal->error_message.value_or("the compile process gave no reason");
      return compilation_result_unknownfailure{};
   }
   const auto* result = std::get_if<code_compilation_result_message>(&answer.message);
   if (result == nullptr || answer.fds.size() != 2) {
      refused = "the compile process answered with another message or another number of files";
      return compilation_result_unknownfailure{};
   }

   char* code_block = nullptr;
   char* initdata_block = nullptr;
   auto  free_blocks = [&] {
      if (code_block) arena->deallocate(code_block);
      if (initdata_block) arena->deallocate(initdata_block);
   };
   try {
      const size_t code_size = get_size_of_fd(answer.fds[0]);
      const size_t initdata_size = get_size_of_fd(answer.fds[1]);
      // A compile process is a separate program run on contract input: what it reports is
      // checked before anything is placed, so that the node never runs from a bad offset.
      if (initdata_size > std::numeric_limits<uint32_t>::max() ||
          !compile_result_is_consistent(result->start, result->apply_offset, result->starting_memory_pages,
                                        result->initdata_prologue_size, code_size, initdata_size)) {
         refused = "the compile process's answer does not fit its code and initial data";
         return compilation_result_unknownfailure{};
      }

      code_block = static_cast<char*>(arena->allocate(code_size));
      initdata_block = static_cast<char*>(arena->allocate(initdata_size));
      if (code_block == nullptr || initdata_block == nullptr) {
         free_blocks();
         return compilation_result_toofull{};
      }
      if (test_hooks::before_result_copy) test_hooks::before_result_copy(answer.fds[0], answer.fds[1]);
      // Exactly the checked sizes are copied; a file that changed meanwhile is refused.
      std::optional<std::string> bad = copy_result_file(code_block, answer.fds[0], code_size, "code");
      if (!bad) bad = copy_result_file(initdata_block, answer.fds[1], initdata_size, "initial-data");
      if (bad) {
         free_blocks();
         refused = std::move(bad);
         return compilation_result_unknownfailure{};
      }

      code_descriptor cd;
      cd.code_hash = code.code_id;
      cd.vm_version = code.vm_version;
      cd.codegen_version = current_codegen_version;
      cd.code_begin = static_cast<uint64_t>(code_block - _code_mapping);
      cd.start = result->start;
      cd.apply_offset = result->apply_offset;
      cd.starting_memory_pages = result->starting_memory_pages;
      cd.initdata_begin = static_cast<uint64_t>(initdata_block - _code_mapping);
      cd.initdata_size = static_cast<uint32_t>(initdata_size);
      cd.initdata_prologue_size = result->initdata_prologue_size;
      return cd;
   } catch (...) {
      free_blocks();
      return compilation_result_unknownfailure{};
   }
}

}  // namespace korvo::chain::zulvmoc
