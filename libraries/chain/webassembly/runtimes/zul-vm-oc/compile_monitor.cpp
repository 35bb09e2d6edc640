/*
 * Runs a separate monitor process that hosts the compile sessions, and gives the node its way to
 * open them. start_compile_monitor forks the monitor, which forks the trampoline and then loops on
 * its socket to the node. For each session the node sends one end of a new socket pair and a
 * duplicate of the cache file's descriptor, then blocks for the answer; from then on that
 * session's traffic uses its own socket. The monitor ends when the node's socket closes or carries
 * something unexpected, and dies with its parent in any case.
 */
#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_trampoline.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/loop_socket.hpp>

#include "compile_monitor_session.hpp"

#include <korvo/chain/exceptions.hpp>

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvo::chain::zulvmoc {

namespace {

// Written once by the entry hook before the program's own entry and its threads start.
struct {
   // Stays -1 until a fork has succeeded; requests for a session assert on it.
   pid_t compile_manager_pid = -1;
   int   compile_manager_socket = -1;
} the_compile_monitor_trampoline;

// Requests and responses on the main socket are matched by order alone.
std::mutex& connection_mutex() {
   static std::mutex m;
   return m;
}

class compile_monitor {
 public:
   using socket = boost::asio::local::datagram_protocol::socket;

   compile_monitor(boost::asio::io_context& ctx, int node_fd, wrapped_fd&& trampoline)
       : node_socket(ctx), trampoline_fd(std::move(trampoline)) {
      node_socket.assign(boost::asio::local::datagram_protocol(), node_fd);
   }

   ~compile_monitor() {
      // Sessions hold references to trampoline_fd and refusals, so they are destroyed while both
      // still exist.
      sessions.clear();
      boost::system::error_code ec;
      node_socket.close(ec);
   }

   void wait_for_new_incomming_session(boost::asio::io_context& ctx) {
      async_read_message(node_socket, _alive, [this, &ctx](const boost::system::error_code& ec, received_message got) {
         if (ec) return ctx.stop();
         // Exactly two descriptors are expected, in this order: the session's socket, then the
         // cache file. Anything else stops the loop and with it the whole monitor.
         if (!got.ok || !std::holds_alternative<initialize_message>(got.message) || got.fds.size() != 2)
            return ctx.stop();
         try {
            socket session_socket(ctx);
            session_socket.assign(boost::asio::local::datagram_protocol(), got.fds[0].release());
            sessions.emplace_back(ctx, std::move(session_socket), std::move(got.fds[1]), trampoline_fd, refusals);
            auto it = std::prev(sessions.end());
            it->connection_lost.connect([this, &ctx, it]() {
               // The signal is raised from inside the session's own member function, so erasing it
               // there would destroy an object still in use. The list keeps the iterator valid
               // until the posted erase runs, and a session raises the signal once.
               boost::asio::post(ctx, [this, it]() { sessions.erase(it); });
            });
            write_message_with_fds(node_socket, initalize_response_message{});
         } catch (const std::exception& e) {
            // A session that cannot be set up is refused with a reason, and the monitor goes on to
            // the next request.
            write_message_with_fds(node_socket, initalize_response_message{std::string(e.what())});
         } catch (...) {
            write_message_with_fds(node_socket, initalize_response_message{std::string("Failed to create compile process")});
         }
         wait_for_new_incomming_session(ctx);
      });
   }

   bool has_sessions() const { return !sessions.empty(); }

 private:
   socket                             node_socket;
   wrapped_fd                         trampoline_fd;
   compile_refusal_log                refusals; ///< outlives the sessions that report to it
   std::list<compile_monitor_session> sessions;
   std::shared_ptr<int>               _alive = std::make_shared<int>(0);
};

}  // namespace

void die_with_parent(pid_t parent_before_fork) {
   prctl(PR_SET_PDEATHSIG, SIGKILL);
   // The parent may have died between the fork and the line above, in which case no
   // signal will ever come.
   if (getppid() != parent_before_fork) _exit(0);
}

void start_compile_monitor() {
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
   the_compile_monitor_trampoline.compile_manager_socket = fds[0];
   // Taken before the fork, so the child can tell whether its parent has already changed.
   const pid_t parent = getpid();
   const pid_t pid = fork();
   if (pid == 0) {
      die_with_parent(parent);
      ::close(fds[0]);
      // Does not return: the monitor leaves through _exit and never runs on into the node's
      // startup.
      launch_compile_monitor(fds[1]);
   }
   ::close(fds[1]);
   if (pid < 0) {
      ::close(fds[0]);
      the_compile_monitor_trampoline.compile_manager_socket = -1;
      return;
   }
   the_compile_monitor_trampoline.compile_manager_pid = pid;
}

pid_t compile_monitor_pid() { return the_compile_monitor_trampoline.compile_manager_pid; }

void launch_compile_monitor(int node_fd) {
   prctl(PR_SET_NAME, "oc-monitor");

   sigset_t set;
   sigemptyset(&set);
   // Blocked signals do not end the monitor, which stops when its socket closes instead. The
   // trampoline forked below inherits the mask. SIGKILL cannot be blocked, so die_with_parent
   // still works.
   for (int s : {SIGHUP, SIGTERM, SIGPIPE, SIGINT, SIGQUIT}) sigaddset(&set, s);
   sigprocmask(SIG_BLOCK, &set, nullptr);

   struct sigaction act = {};
   act.sa_handler = SIG_DFL;
   // With this flag the kernel discards exited children, so none stay as zombies and nobody has to
   // wait for them.
   act.sa_flags = SA_NOCLDWAIT;
   sigemptyset(&act.sa_mask);
   sigaction(SIGCHLD, &act, nullptr);

   int t[2];
   if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, t) != 0) {
      fputs("ERROR: ZUL VM OC compiler monitor failed to create the trampoline socket\n", stderr);
      _exit(1);
   }
   const pid_t monitor = getpid();
   const pid_t pid = fork();
   if (pid == 0) {
      die_with_parent(monitor);
      ::close(t[0]);
      ::close(node_fd);
      // Both closes come first: a copy of node_fd kept here would hide the monitor's end from the
      // node.
      run_compile_trampoline(t[1]);
   }
   ::close(t[1]);

   bool active_sessions = false;
   {
      boost::asio::io_context ctx;
      {
         // Declared after ctx and in an inner scope, because its sockets must be destroyed before
         // the context they belong to.
         compile_monitor monitor_state(ctx, node_fd, wrapped_fd(t[0]));
         monitor_state.wait_for_new_incomming_session(ctx);
         try {
            ctx.run();
         } catch (const std::exception& e) {
            fprintf(stderr, "ERROR: ZUL VM OC compiler monitor failed: %s\n", e.what());
            _exit(1);
         }
         // Read before the scope ends, since the destructor empties the session list.
         active_sessions = monitor_state.has_sessions();
      }
   }
   if (active_sessions) fputs("ERROR: ZUL VM OC compiler monitor exiting with active sessions\n", stderr);
   // Skips the exit handlers and static destructors inherited from the node through fork.
   _exit(0);
}

namespace {

/// Sends the monitor `monitor_end` and a duplicate of `cache_fd` for a new session and reads
/// its answer; throws when it refuses.
void ask_for_session(int monitor_end, int cache_fd) {
   JX_ASSERT(the_compile_monitor_trampoline.compile_manager_pid >= 0, "ZUL VM oop connection doesn't look active");
   std::lock_guard lock(connection_mutex());

   const int dup_of_end = dup(monitor_end);
   JX_ASSERT(dup_of_end != -1, "failed to dup the session's socket");
   // Wrapped before the second dup, so a failure there does not leak this descriptor.
   wrapped_fd end(dup_of_end);
   const int dup_of_cache_fd = dup(cache_fd);
   JX_ASSERT(dup_of_cache_fd != -1, "failed to dup cache_fd");
   {
      wrapped_fd fds[2] = {std::move(end), wrapped_fd(dup_of_cache_fd)};
      if (!write_message_with_fds(the_compile_monitor_trampoline.compile_manager_socket, initialize_message{}, fds))
         JX_THROW_EXCEPTION(korvo::chain::misc_exception, "failed to send request to monitor process", );
   }

   // The mutex is still held, so the next answer on the shared socket belongs to this request.
   received_message got = read_message_with_fds(the_compile_monitor_trampoline.compile_manager_socket);
   if (!got.ok) JX_THROW_EXCEPTION(korvo::chain::misc_exception, "failed to read response from monitor process", );
   const auto* response = std::get_if<initalize_response_message>(&got.message);
   if (response == nullptr)
      JX_THROW_EXCEPTION(korvo::chain::misc_exception, "unexpected response from monitor process", );
   // An answer without a text means the session was opened.
   if (response->error_message)
      JX_THROW_EXCEPTION(korvo::chain::misc_exception, "Error message from monitor process: ${e}",
                         ("e", *response->error_message));
}

}  // namespace

wrapped_fd get_connection_to_compile_monitor(int cache_fd) {
   JX_ASSERT(the_compile_monitor_trampoline.compile_manager_pid >= 0, "ZUL VM oop connection doesn't look active");
   auto [mine, theirs] = make_seqpacket_pair();
   ask_for_session(theirs, cache_fd);
   // A structured binding is not moved from implicitly on return, hence the explicit move. The
   // monitor's end is closed here, leaving only the duplicate that was sent.
   return std::move(mine);
}

void test_hooks::open_compile_monitor_session_on(int monitor_end, int cache_fd) { ask_for_session(monitor_end, cache_fd); }

}  // namespace korvo::chain::zulvmoc
