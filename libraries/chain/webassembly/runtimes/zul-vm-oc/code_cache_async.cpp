/*
 * Serves compiled code without holding up the caller: a lookup that misses sends the wasm to the
 * compile monitor process, or queues it when _threads requests are already out, and reports
 * not_yet. A second thread runs the socket loop, pushes each result on _results and refills the
 * freed slot from the queue. Lookups with write_window set drain _results into the descriptor
 * index on their own thread. _queue_mutex guards _in_flight, _pending_compiles and _session_ended,
 * which both threads use.
 */
#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/loop_socket.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/log/logger.hpp>

#include <pthread.h>

namespace korvo::chain::zulvmoc {

code_cache_async::code_cache_async(const std::filesystem::path& data_dir, const config& cfg, const wasm_code_source& db,
                                   compile_complete_callback on_complete)
    : code_cache_base(data_dir, cfg, db),
      _on_compile_complete(std::move(on_complete)),
      _results(cfg.threads * 2),
      _threads(cfg.threads) {
   // A constructor that throws never gets its own class's destructor run, so the session has to be
   // ended here.
   try {
      JX_ASSERT(_threads, "ZUL VM OC requires at least 1 compile thread");
   } catch (...) {
      // The base destructor writes to the file: the monitor must be done with it first.
      end_session();
      throw;
   }
   // The first read is posted before the thread starts, because run() returns at once when it has
   // no work.
   wait_on_compile_monitor_message();
   _result_thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "oc-monitor");
      _io_context.run();
   });
}

code_cache_async::~code_cache_async() {
   _ending = true;
   {
      std::lock_guard lock(_queue_mutex);
      _session_ended = true;
      boost::system::error_code ec;
      _monitor_write_socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
      // Without the shutdown the monitor would never close its side; stop the loop instead.
      if (ec) _io_context.stop();
   }
   // The loop ends once the monitor closes its side. After the join nothing pushes to _results any
   // more, so the drain below takes the last of them.
   if (_result_thread.joinable()) _result_thread.join();
   consume_compile_thread_queue();
}

void code_cache_async::wait_on_compile_monitor_message() {
   async_read_message(_monitor_read_socket, _alive, [this](const boost::system::error_code& ec, received_message got) {
      if (ec) {
         _io_context.stop();
         return;
      }
      const auto* result = got.ok ? std::get_if<wasm_compilation_result_message>(&got.message) : nullptr;
      if (result == nullptr) {
         if (!_ending)
            JX_ELOG("ZUL VM OC compile monitor connection lost; no compile results will arrive for the rest of this run");
         _io_context.stop();
         return;
      }
      // The slot is free from here on, though the id stays in _in_flight until the result is
      // consumed. With _threads at 2 and three requests, the third waits in the queue until this
      // takes the count from 2 to 1 and process_queued_compiles sends it.
      --_in_flight_count;
      _results.push(*result);
      _on_compile_complete(_io_context, result->code.code_id, result->queued_time);
      process_queued_compiles();
      wait_on_compile_monitor_message();
   });
}

bool code_cache_async::write_message(const jx::sha256& code_id, const zulvmoc_message& message,
                                     std::span<wrapped_fd> fds) {
   // Callers hold _queue_mutex. A false flag means the result is wanted; true makes
   // consume_compile_thread_queue discard it.
   _in_flight.emplace(code_id, false);
   ++_in_flight_count;
   if (!_session_ended && write_message_with_fds(_monitor_write_socket, message, fds)) return true;
   // Nothing will answer a request that was not sent: forget it so the next lookup retries.
   JX_WLOG("ZUL VM failed to communicate to OOP manager");
   _in_flight.erase(code_id);
   --_in_flight_count;
   return false;
}

void code_cache_async::process_queued_compiles() {
   std::lock_guard lock(_queue_mutex);
   if (_session_ended) return;
   while (_in_flight_count < _threads && !_pending_compiles.empty()) {
      const queued_compile_entry& entry = _pending_compiles.front();
      wrapped_fd                  fds[1] = {memfd_for_bytearray(std::span<const char>(entry.code))};
      write_message(entry.code_id(), entry.message, fds);
      _pending_compiles.pop_front();
   }
}

std::pair<size_t, size_t> code_cache_async::consume_compile_thread_queue() {
   std::unordered_map<jx::sha256, bool, code_id_hash> in_flight;
   {
      std::lock_guard lock(_queue_mutex);
      // Working from a copy leaves the lock free while results are handled, so the loop thread can
      // go on sending queued requests.
      in_flight = _in_flight;
   }
   std::vector<jx::sha256>      done;
   std::vector<code_descriptor> unkept;
   size_t                       count = 0;
   size_t                       free_bytes = 0;
   wasm_compilation_result_message result;
   while (_results.pop(result)) {
      const jx::sha256& id = result.code.code_id;
      const auto        f = in_flight.find(id);
      const bool        discarded = f != in_flight.end() && f->second;
      if (const auto* cd = std::get_if<code_descriptor>(&result.result)) {
         if (discarded || !_descriptor_index.push_front(*cd).second) unkept.push_back(*cd);
      } else if (!discarded && std::holds_alternative<compilation_result_unknownfailure>(result.result)) {
         JX_WLOG("code ${c} failed to tier-up with ZUL VM OC", ("c", id));
         _failed_codes.insert(id);
      } else if (!discarded) {
         // Other outcomes, such as a full cache, do not mark the code as failed, so a later lookup
         // can request it again.
         run_eviction_round();
      }
      done.push_back(id);
      ++count;
      free_bytes = result.cache_free_bytes;
   }
   std::lock_guard lock(_queue_mutex);
   for (const auto& id : done) _in_flight.erase(id);
   release_unkept(std::move(unkept));
   return {count, free_bytes};
}

const code_descriptor* code_cache_async::get_descriptor_for_code(mode m, korvo::chain::name receiver,
                                                                 const jx::sha256& code_id, const uint8_t& vm_version,
                                                                 get_cd_failure& failure) {
   if (m.write_window) {
      const auto [taken, free_bytes] = consume_compile_thread_queue();
      // free_bytes is 0 when nothing was taken, so without the first test an idle lookup could
      // start an eviction.
      if (taken > 0 && free_bytes < _eviction_threshold) run_eviction_round();
   }
   if (const code_descriptor* cd = find_cached(m, code_id)) return cd;
   if (!m.write_window) {
      failure = get_cd_failure::not_yet;
      return nullptr;
   }
   if (auto f = _failed_codes.find(code_id); f != _failed_codes.end()) {
      if (!m.whitelisted) {
         failure = get_cd_failure::never;
         return nullptr;
      }
      _failed_codes.erase(f);
   }
   {
      std::lock_guard lock(_queue_mutex);
      if (auto f = _in_flight.find(code_id); f != _in_flight.end()) {
         // The code is wanted again, so a result that was marked for discarding will now be kept.
         f->second = false;
         failure = get_cd_failure::not_yet;
         return nullptr;
      }
      if (_pending_compiles.get<by_hash>().count(code_id)) {
         failure = get_cd_failure::not_yet;
         return nullptr;
      }
   }
   const auto code = _state_db.find_code(code_id, 0, vm_version);
   if (!code) {
      failure = get_cd_failure::never;
      return nullptr;
   }
   compile_wasm_message msg = make_request(m, receiver, code_id, vm_version, jx::time_point::now());

   std::lock_guard lock(_queue_mutex);
   // The loop thread lowers the count before it takes this lock. An entry queued here against a
   // full count is therefore seen by the pass that follows the next result.
   if (_in_flight_count < _threads) {
      wrapped_fd fds[1] = {memfd_for_bytearray(std::span<const char>(code->data(), code->size()))};
      write_message(code_id, msg, fds);
   } else {
      queued_compile_entry entry{std::move(msg), std::vector<char>(code->begin(), code->end())};
      if (m.prioritized)
         _pending_compiles.push_front(std::move(entry));
      else
         _pending_compiles.push_back(std::move(entry));
   }
   failure = get_cd_failure::not_yet;
   return nullptr;
}

}  // namespace korvo::chain::zulvmoc
