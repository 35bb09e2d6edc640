#include <korvo/chain/webassembly/zul-vm-oc/compile_trampoline.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include <jx/log/logger.hpp>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace korvo::chain::zulvmoc {

namespace {

compile_function& the_compile_function() {
   static compile_function f;
   return f;
}

/// The result socket of the compile running in this process, where a refusal says why.
const wrapped_fd* current_result_socket = nullptr;
bool              refusal_reported = false;

/// `reason`, cut so that the refusal's message fits one datagram, which the monitor takes
/// when it is shorter than max_message_size: a reason names what the contract chose (the
/// import a module names), so a contract makes it as long as it likes, and a message that
/// does not fit is never sent. The cut falls before a UTF-8 character and is marked "…".
std::string reason_that_fits(const std::string& reason) {
   const auto packed_size = [](const std::string& r) {
      return jx::raw::pack_size(zulvmoc_message(initalize_response_message{r}));
   };
   // A reason as long as a message is cut without packing it: packing a text of any length could throw.
   if (reason.size() < max_message_size && packed_size(reason) < max_message_size) return reason;
   static constexpr std::string_view mark = "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS
   // What the message takes beside a text of the largest size that could fit: its kind,
   // the optional's flag and the text's length.
   const size_t around = packed_size(std::string(max_message_size, ' ')) - max_message_size;
   size_t       keep = max_message_size - 1 - around - mark.size();
   // Back over continuation bytes (10xxxxxx) to the start of the character that is cut.
   for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80; ++i) --keep;
   return reason.substr(0, keep).append(mark);
}

/// A compile whose session went away answers no one: the monitor closed its end of the result
/// socket when it removed the session, whether that was before this process started or while
/// code generation runs. From here on the kernel kills this process the moment that end
/// closes (the socket's I/O signal, made SIGKILL, is raised at its hangup); an end already
/// closed is seen by the poll after the watch is set. The monitor never writes on a result
/// socket, so no other event of it raises the signal. A process whose socket cannot be
/// watched compiles as before and ends when its answer finds no one.
void end_with_the_session(int result_socket) {
   if (::fcntl(result_socket, F_SETOWN, ::getpid()) != 0 || ::fcntl(result_socket, F_SETSIG, SIGKILL) != 0) return;
   const int flags = ::fcntl(result_socket, F_GETFL);
   if (flags < 0 || ::fcntl(result_socket, F_SETFL, flags | O_ASYNC) != 0) return;
   pollfd p = {.fd = result_socket, .events = 0, .revents = 0};
   if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) _exit(0);
}

void set_limit(int resource, uint64_t value) {
   struct rlimit l = {.rlim_cur = value, .rlim_max = value};
   setrlimit(resource, &l);
}

[[noreturn]] void run_compile_process(const compile_wasm_message& msg, std::vector<wrapped_fd>& fds) {
   prctl(PR_SET_NAME, "oc-compile");
   if (test_hooks::compile_process_start) test_hooks::compile_process_start(fds[0], fds[1]);
   end_with_the_session(fds[0]);

   constexpr uint64_t none = std::numeric_limits<uint64_t>::max();
   uint64_t           max_stack_frame = none;
   uint64_t           max_code_size = none;
   if (msg.limits) {
      if (msg.limits->cpu_seconds_limit) set_limit(RLIMIT_CPU, *msg.limits->cpu_seconds_limit);
      if (msg.limits->address_space_limit) set_limit(RLIMIT_AS, *msg.limits->address_space_limit);
      if (msg.limits->function_stack_limit) max_stack_frame = *msg.limits->function_stack_limit;
      if (msg.limits->code_size_limit) max_code_size = *msg.limits->code_size_limit;
   }
   set_limit(RLIMIT_CORE, 0);

   run_compile(std::move(fds[0]), std::move(fds[1]), max_stack_frame, max_code_size, msg.log_level, msg.receiver,
               msg.queued_time);
   _exit(0);
}

}  // namespace

void (*test_hooks::compile_process_start)(int result_socket, int wasm_memfd) = nullptr;

void set_compile_function(compile_function f) { the_compile_function() = std::move(f); }

bool has_compile_function() { return bool(the_compile_function()); }

void report_compile_refusal(const std::string& reason) {
   if (current_result_socket == nullptr || refusal_reported) return;
   refusal_reported = true;
   // The protocol's record with a failure's text. The monitor answers the node with a
   // failure for it, as for any answer that is not a result, and logs the reason once per
   // code; this process may end right after, and what it sent stays readable.
   write_message_with_fds(*current_result_socket, initalize_response_message{reason_that_fits(reason)});
}

void run_compile_trampoline(int fd) {
   prctl(PR_SET_NAME, "oc-trampoline");

   struct sigaction act = {};
   act.sa_handler = SIG_DFL;
   act.sa_flags = SA_NOCLDWAIT;
   sigemptyset(&act.sa_mask);
   sigaction(SIGCHLD, &act, nullptr);

   for (;;) {
      received_message got = read_message_with_fds(fd);
      if (!got.ok) _exit(0);
      const auto* msg = std::get_if<compile_wasm_message>(&got.message);
      if (msg == nullptr || got.fds.size() != 2) {
         fputs("ZUL VM OC compile trampoline got unexpected message; ignoring\n", stderr);
         continue;
      }
      const pid_t trampoline = getpid();
      const pid_t pid = fork();
      if (pid == 0) {
         die_with_parent(trampoline);
         // Only the compile's own descriptors stay: with the trampoline's socket held by a
         // compile, a dead trampoline would look alive to the monitor.
         ::close(fd);
         run_compile_process(*msg, got.fds);
      }
      if (pid < 0) fputs("ZUL VM OC compile trampoline failed to spawn compile task\n", stderr);
   }
}

void run_compile(wrapped_fd&& result_socket, wrapped_fd&& wasm_memfd, uint64_t max_stack_frame, size_t max_code_size,
                 jx::log_level log_level, korvo::chain::name receiver, jx::time_point queued_time) noexcept {
   const jx::time_point       start = jx::time_point::now();
   const std::vector<uint8_t> wasm = vector_for_memfd(wasm_memfd);

   current_result_socket = &result_socket;
   refusal_reported = false;
   struct forget {
      ~forget() { current_result_socket = nullptr; }
   } forget_at_return;

   const compile_function& compile = the_compile_function();
   if (!compile) {
      report_compile_refusal("this program has no code generation");
      return;
   }
   std::optional<compiled_module> out = compile(wasm, max_stack_frame, max_code_size);
   if (!out) return;

   if (log_level == jx::log_level::all && jx::logger::default_logger().is_enabled(jx::log_level::info)) {
      struct rusage ru = {};
      getrusage(RUSAGE_SELF, &ru);
      JX_ILOG("receiver ${a}, wasm size: ${ws} KB, oc code size: ${c} KB, max compile memory usage: ${rs} MB, time: ${t} "
              "ms, time since queued: ${qt} ms",
              ("a", receiver.to_string())("ws", uint64_t(wasm.size() >> 10))("c", uint64_t(out->code.size() >> 10))(
                  "rs", int64_t(ru.ru_maxrss / 1024))(
                  "t", int64_t((jx::time_point::now() - start).count() / 1000))(
                  "qt", int64_t((jx::time_point::now() - queued_time).count() / 1000)));
   }

   code_compilation_result_message answer;
   answer.start = out->start;
   answer.apply_offset = out->apply_offset;
   answer.starting_memory_pages = out->starting_memory_pages;
   answer.initdata_prologue_size = out->initdata_prologue_size;
   answer.queued_time = queued_time;

   wrapped_fd fds[2] = {memfd_for_bytearray(std::span<const uint8_t>(out->code)),
                        memfd_for_bytearray(std::span<const uint8_t>(out->initdata))};
   write_message_with_fds(result_socket, answer, fds);
}

}  // namespace korvo::chain::zulvmoc
