// The compile monitor, its sessions, the trampoline and the compile processes, in a program
// that starts them before main.

#include "monitor_fixture.hpp"
#include "cache_fixture.hpp"
#include "session_end_hold.hpp"

#include "../../compile_monitor_session.hpp"
#include "support/codec_trail.hpp"
#include "../../../../../../libjx/tests/verdict_marks.hpp"
#include <open_fds.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_trampoline.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

using namespace zulvmoc_test;
using brivon_test::expect_throw;

namespace {

subjective_compile_limits tight_limits() {
   subjective_compile_limits l;
   l.cpu_seconds_limit = 1;
   l.address_space_limit = 256ull << 20;
   return l;
}

/// Holds the monitor between sizing the files of a "resize" stand-in and copying them, until
/// the stand-in has resized one, however long that takes; a stand-in that ends first lets the
/// monitor go on. The files of every other compile pass at once.
void hold_while_resized(int code_fd, int) {
   char head[sizeof(resized_file_marker)] = {};
   pid_t stand_in = 0;
   if (pread(code_fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
       std::memcmp(head, resized_file_marker, sizeof(head)) != 0 ||
       pread(code_fd, &stand_in, sizeof(stand_in), resized_file_pid_at) != static_cast<ssize_t>(sizeof(stand_in)))
      return;
   // Readable once the stand-in has ended; without it (an older kernel), its end is seen when
   // the trampoline has reaped it.
   const wrapped_fd ended(static_cast<int>(::syscall(SYS_pidfd_open, stand_in, 0)));
   if (pwrite(code_fd, &resized_file_held, 1, 0) != 1) return;
   for (char c = 0;;) {
      if (pread(code_fd, &c, 1, 1) == 1 && c == resized_file_done) return;
      if (ended >= 0) {
         pollfd p = {.fd = ended, .events = POLLIN, .revents = 0};
         if (poll(&p, 1, 1) == 1) break;
      } else {
         if (::kill(stand_in, 0) != 0 && errno == ESRCH) break;
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   }
}

// Before main, so before the entry hook forks the monitor (and in every monitor that a test
// starts in a child).
const bool holds_resized_files = [] {
   test_hooks::before_result_copy = hold_while_resized;
   return true;
}();

/// The cache file whose lock the seam below tries, by name: set by a test before it forks the
/// child that starts a monitor of its own, so that this monitor knows it.
std::filesystem::path cache_file_tried_at_the_end;

/// Says on the monitor's standard error, at the instant the node can first see a session's
/// end, whether the node could take that session's cache file's lock then, as a node that
/// opens its cache again at once does: a descriptor or a mapping of the file that the monitor
/// still holds keeps the lock the node took on it.
void tell_whether_the_cache_file_is_free_at_the_end(dev_t device, ino_t inode) {
   if (cache_file_tried_at_the_end.empty()) return;
   const wrapped_fd again(::open(cache_file_tried_at_the_end.c_str(), O_RDWR | O_CLOEXEC));
   struct stat      st = {};
   if (again < 0 || ::fstat(again, &st) != 0 || st.st_dev != device || st.st_ino != inode) return;
   std::fputs(::flock(again, LOCK_EX | LOCK_NB) == 0
                  ? "the cache file's lock is free when the node can first see the session's end\n"
                  : "the cache file's lock is held when the node can first see the session's end\n",
              stderr);
}

/// The seam at a session's end: tells of the cache file's lock, then waits there while a test
/// holds that session's end.
void tell_and_wait_at_the_session_end(dev_t device, ino_t inode) {
   tell_whether_the_cache_file_is_free_at_the_end(device, inode);
   wait_while_the_session_end_is_held(device, inode);
}

const bool tells_whether_the_cache_file_is_free = [] {
   test_hooks::session_end_seen_by_the_node = tell_and_wait_at_the_session_end;
   return true;
}();

/// Holds a "held" stand-in's process at its start, before it watches its result socket, until
/// the monitor has closed its end of that socket: a compile that starts only after its session
/// went away. Every other compile starts at once.
void hold_until_the_session_is_gone(int result_socket, int wasm_memfd) {
   char head[5] = {};
   if (pread(wasm_memfd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
       std::memcmp(head, "held ", sizeof(head)) != 0)
      return;
   const auto text = vector_for_memfd(wrapped_fd(::dup(wasm_memfd)));
   leave_pid_in(std::string(text.begin() + sizeof(head), text.end()));
   for (;;) {
      pollfd p = {.fd = result_socket, .events = 0, .revents = 0};
      if (poll(&p, 1, -1) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
   }
}

const bool holds_compiles_at_their_start = [] {
   test_hooks::compile_process_start = hold_until_the_session_is_gone;
   return true;
}();

std::string process_name(pid_t pid) {
   std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
   std::string   name;
   std::getline(in, name);
   return name;
}

}  // namespace

TEST(compile_monitor, runs_as_a_child_named_oc_monitor) {
   ASSERT_GT(compile_monitor_pid(), 0);
   EXPECT_TRUE(eventually([] { return process_name(compile_monitor_pid()) == "oc-monitor"; }));
}

TEST(compile_monitor, a_compile_result_is_placed_in_the_arena) {
   arena_file file;
   auto       session = connect_session(file.fd());
   const auto free_before = file.arena().get_free_memory();
   ASSERT_TRUE(send_compile(session, request("a"), "ok hello"));
   const auto r = read_result(session);
   EXPECT_EQ(r.code, request("a").code);
   EXPECT_EQ(r.cache_free_bytes, free_before);
   EXPECT_EQ(r.queued_time, jx::time_point(jx::microseconds(4242)));
   ASSERT_TRUE(std::holds_alternative<code_descriptor>(r.result));
   const auto& cd = std::get<code_descriptor>(r.result);
   EXPECT_EQ(cd.code_hash, jx::sha256::hash("a"));
   EXPECT_EQ(cd.codegen_version, 2);
   EXPECT_EQ(file.bytes(cd.code_begin, 10), "CODE:hello");
   EXPECT_EQ(cd.initdata_size, 12u);
   EXPECT_EQ(file.bytes(cd.initdata_begin + 8, 4), "DATA");
   EXPECT_EQ(cd.initdata_prologue_size, 8u);
   EXPECT_EQ(cd.start, start_offset(code_offset{1}));
   EXPECT_EQ(cd.apply_offset, 2u);
   EXPECT_EQ(cd.starting_memory_pages, 1);
   EXPECT_LT(file.arena().get_free_memory(), free_before);

   // Evicting it gives both blocks back; an empty eviction changes nothing and gets no answer:
   // the next message of the session is the answer of the compile asked after it.
   ASSERT_TRUE(write_message_with_fds(session, evict_wasms_message{{cd}}));
   ASSERT_TRUE(write_message_with_fds(session, evict_wasms_message{}));
   EXPECT_TRUE(eventually([&] { return file.arena().get_free_memory() == free_before; }));
   ASSERT_TRUE(send_compile(session, request("after"), "ok after"));
   EXPECT_EQ(read_result(session).code, request("after").code) << "the empty eviction was answered";
}

TEST(compile_monitor, the_node_hears_its_own_queued_time_whatever_the_compile_process_answers) {
   arena_file file;
   auto       session = connect_session(file.fd());
   // The node times its tier-up interrupt from this value: the extremes of a 64-bit count
   // are where its arithmetic would break.
   for (const std::string which : {"max", "min"}) {
      SCOPED_TRACE(which);
      ASSERT_TRUE(send_compile(session, request(which), "queued " + which));
      const auto r = read_result(session);
      ASSERT_TRUE(std::holds_alternative<code_descriptor>(r.result));
      EXPECT_EQ(file.bytes(std::get<code_descriptor>(r.result).code_begin, 8), "CODE:" + which);
      EXPECT_EQ(r.queued_time, request(which).queued_time);
   }
}

TEST(compile_monitor, failed_compiles_are_answered_as_unknown_failures) {
   arena_file file;
   auto       session = connect_session(file.fd());
   const auto free_before = file.arena().get_free_memory();
   const std::vector<std::string> failing = {"crash", "spin", "hog", "exit", "nothing",
                                             "badprologue", "badapply", "badpages"};
   // All at once: each runs in its own process, and each is answered once.
   for (const auto& w : failing) ASSERT_TRUE(send_compile(session, request(w, tight_limits()), w));
   std::set<std::string> answered;
   for (size_t i = 0; i < failing.size(); ++i) {
      const auto r = read_result(session);
      EXPECT_TRUE(std::holds_alternative<compilation_result_unknownfailure>(r.result));
      EXPECT_EQ(r.queued_time, jx::time_point());
      for (const auto& w : failing)
         if (r.code.code_id == jx::sha256::hash(w)) answered.insert(w);
   }
   EXPECT_EQ(answered.size(), failing.size());
   EXPECT_EQ(file.arena().get_free_memory(), free_before);
   // The monitor and the session keep serving.
   ASSERT_TRUE(send_compile(session, request("after"), "ok after"));
   EXPECT_TRUE(std::holds_alternative<code_descriptor>(read_result(session).result));
}

TEST(compile_monitor, a_result_that_does_not_fit_takes_nothing) {
   arena_file file(64 * 1024);
   auto       session = connect_session(file.fd());
   const auto free_before = file.arena().get_free_memory();
   // Code too large, or code that fits with initial data that does not.
   for (const std::string& w : {"sized " + std::to_string(free_before - 64), "bigdata " + std::to_string(free_before - 64)}) {
      ASSERT_TRUE(send_compile(session, request("big"), w));
      const auto r = read_result(session);
      EXPECT_TRUE(std::holds_alternative<compilation_result_toofull>(r.result)) << w;
      EXPECT_EQ(r.cache_free_bytes, free_before) << w;
      EXPECT_EQ(file.arena().get_free_memory(), free_before) << w;
   }
}

TEST(compile_monitor, limits_reach_code_generation) {
   arena_file                file;
   auto                      session = connect_session(file.fd());
   subjective_compile_limits l;
   if (sanitized_build) l.address_space_limit.reset();
   l.function_stack_limit = 100;
   l.code_size_limit = 200;
   struct row {
      std::optional<subjective_compile_limits> limits;
      std::string                              expected;
   };
   const std::string none = std::to_string(UINT64_MAX);
   subjective_compile_limits absent{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
   for (const row& r : {row{std::nullopt, none + "/" + none}, row{l, "100/200"}, row{absent, none + "/" + none}}) {
      ASSERT_TRUE(send_compile(session, request("limits", r.limits), "limits"));
      const auto res = read_result(session);
      ASSERT_TRUE(std::holds_alternative<code_descriptor>(res.result));
      const auto& cd = std::get<code_descriptor>(res.result);
      EXPECT_EQ(file.bytes(cd.code_begin, r.expected.size()), r.expected);
   }
}

TEST(compile_monitor, sessions_serve_concurrent_requests) {
   arena_file                    file(8 << 20);
   constexpr int                 sessions = 4, per_session = 4;
   std::vector<std::thread>      threads;
   std::atomic<int>              met{0};
   std::vector<wrapped_fd>       ends;
   for (int s = 0; s < sessions; ++s) ends.push_back(connect_session(file.fd()));
   // Every compile waits until all sixteen run at once: they meet only when they run side by
   // side, not one after another, however slow the machine.
   jx::temp_directory meeting(std::filesystem::temp_directory_path());
   const std::string  meet = "meet " + std::to_string(sessions * per_session) + " " + meeting.path().string();
   for (int s = 0; s < sessions; ++s) {
      threads.emplace_back([&, s] {
         for (int i = 0; i < per_session; ++i)
            send_compile(ends[s], request(std::string("c") + std::to_string(s) + "." + std::to_string(i)), meet);
         for (int i = 0; i < per_session; ++i) {
            const auto res = read_result(ends[s]);
            if (const auto* cd = std::get_if<code_descriptor>(&res.result);
                cd && file.bytes(cd->code_begin, 8) == "CODE:met")
               ++met;
         }
      });
   }
   for (auto& t : threads) t.join();
   EXPECT_EQ(met.load(), sessions * per_session);
}

TEST(compile_monitor, a_session_woken_with_nothing_to_read_stops_no_other) {
   // Two sessions on one socket: a datagram makes both readable, and the one that reads second
   // finds nothing there. It waits again; the monitor's other sessions, a new one and both of
   // these go on being served.
   arena_file file;
   auto       other = connect_session(file.fd());
   auto [node_end, monitor_end] = make_seqpacket_pair();
   test_hooks::open_compile_monitor_session_on(monitor_end, file.fd());
   test_hooks::open_compile_monitor_session_on(monitor_end, file.fd());
   monitor_end = wrapped_fd();

   // Held at the end of a session of its own meanwhile, the monitor hears of the datagram for
   // both sessions in one look.
   {
      arena_file       held_file;
      session_end_hold hold(held_file.path());
      if (!hold.armed()) GTEST_SKIP() << "no memory file to share with the monitor can be made here (memfd_create, mmap)";
      (void)connect_session(held_file.fd());
      ASSERT_TRUE(eventually([&] { return hold.holds(); })) << "the monitor never came to the held session's end";
      ASSERT_TRUE(send_compile(node_end, request("shared"), "ok shared"));
   }
   EXPECT_TRUE(std::holds_alternative<code_descriptor>(read_result(node_end).result));

   ASSERT_TRUE(send_compile(other, request("other"), "ok other"));
   EXPECT_TRUE(std::holds_alternative<code_descriptor>(read_result(other).result));
   auto fresh = connect_session(file.fd());
   ASSERT_TRUE(send_compile(fresh, request("fresh"), "ok fresh"));
   EXPECT_TRUE(std::holds_alternative<code_descriptor>(read_result(fresh).result));
   for (const char* again : {"again 1", "again 2"}) {
      ASSERT_TRUE(send_compile(node_end, request(again), std::string("ok ") + again));
      EXPECT_TRUE(std::holds_alternative<code_descriptor>(read_result(node_end).result)) << again;
   }
}

TEST(compile_monitor, a_misbehaving_session_ends_alone) {
   arena_file file;
   auto       good = connect_session(file.fd());
   struct row {
      const char*     name;
      zulvmoc_message message;
      size_t          fds;
   };
   for (const row& r : {row{"compile without code", request("x"), 0}, row{"compile with two files", request("x"), 2},
                        row{"initialize on a session", initialize_message{}, 0},
                        row{"a result from the node", wasm_compilation_result_message{}, 0}}) {
      auto                    bad = connect_session(file.fd());
      std::vector<wrapped_fd> fds;
      for (size_t i = 0; i < r.fds; ++i) fds.push_back(memfd_for_bytearray(std::span<const char>("ok x", 4)));
      ASSERT_TRUE(write_message_with_fds(bad, r.message, fds)) << r.name;
      ASSERT_TRUE(readable(bad)) << r.name;
      EXPECT_FALSE(read_message_with_fds(bad).ok) << r.name;
   }
   ASSERT_TRUE(send_compile(good, request("still"), "ok still"));
   EXPECT_TRUE(std::holds_alternative<code_descriptor>(read_result(good).result));
}

TEST(compile_monitor, a_cache_file_that_cannot_be_mapped_is_refused) {
   int p[2];
   ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
   wrapped_fd r(p[0]), w(p[1]);
   const auto e = expect_throw<korvo::chain::misc_exception>([&] {
      bounded_wait w("the compile monitor's refusal of a cache file it cannot map");
      (void)get_connection_to_compile_monitor(r);
   });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(), "Error message from monitor process: ${e}");
   // The next session is served normally.
   arena_file file;
   auto       session = connect_session(file.fd());
   ASSERT_TRUE(send_compile(session, request("n"), "ok n"));
   EXPECT_TRUE(std::holds_alternative<code_descriptor>(read_result(session).result));
}

TEST(compile_monitor, no_descriptor_is_left_behind) {
   const pid_t monitor = compile_monitor_pid();
   {
      // One session first, so the monitor is in its loop with everything it makes once.
      arena_file file;
      auto       session = connect_session(file.fd());
   }
   auto settled = [&] {
      const auto a = zulvmoc_test::open_fds(monitor);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return a == zulvmoc_test::open_fds(monitor);
   };
   ASSERT_TRUE(eventually(settled));
   // The monitor closes a session's descriptors once it sees the session go, which a loaded
   // machine may put off past any instant: what it holds now may still hold the first session's,
   // and only a descriptor it did not hold now, or holds on another file, is one left behind.
   const auto node_before = zulvmoc_test::open_fds();
   const auto monitor_before = zulvmoc_test::open_files(monitor);
   {
      arena_file file;
      auto       session = connect_session(file.fd());
      for (const std::string w : {"ok a", "crash", "sized 100000000", "nothing"}) {
         ASSERT_TRUE(send_compile(session, request(w), w));
         (void)read_result(session);
      }
      // A session that goes away with a compile still running.
      auto other = connect_session(file.fd());
      ASSERT_TRUE(send_compile(other, request("slow"), "slow 200"));
   }
   EXPECT_EQ(zulvmoc_test::open_fds(), node_before);
   EXPECT_TRUE(eventually([&] { return zulvmoc_test::opened_since(zulvmoc_test::open_files(monitor), monitor_before).empty(); }));
}

TEST(compile_monitor, a_compile_ends_with_its_session) {
   // A session that goes away while its compile runs, and one that is gone when its compile
   // starts: neither compile is left running, whatever it would still do.
   for (const std::string word : {"hang", "held"}) {
      SCOPED_TRACE(word);
      const jx::temp_directory scratch;
      const std::string        pid_file = (scratch.path() / "pid").string();
      int                      compile = -1;
      {
         arena_file file;
         auto       session = connect_session(file.fd());
         ASSERT_TRUE(send_compile(session, request(word), word + " " + pid_file));
         ASSERT_TRUE(eventually([&] { return (compile = pid_left_in(pid_file)) > 0; }));
      }
      // Compile processes are reaped by the kernel: a process that ended is gone.
      EXPECT_TRUE(eventually([&] { return ::kill(compile, 0) != 0 && errno == ESRCH; })) << "compile " << compile;
   }
}

namespace {

// Runs `body` in a child process that starts a monitor of its own with standard error
// going to a pipe; returns what the child's monitor wrote once every process holding the
// pipe has ended. The child makes its files under the folder that `body` is given, which
// this process removes, so that a child that ends without cleaning up leaves nothing.
std::string stderr_of_monitor_of_child(const std::function<void(const std::filesystem::path& scratch)>& body) {
   const jx::temp_directory scratch;
   int                      p[2];
   EXPECT_EQ(pipe(p), 0);
   const pid_t child = fork();
   if (child == 0) {
      dup2(p[1], 2);
      ::close(p[0]);
      ::close(p[1]);
      start_compile_monitor();
      body(scratch.path());
      _exit(0);
   }
   ::close(p[1]);
   std::string out;
   char        buf[256];
   // Read to the end, however long the child is silent: a compile that a CPU-time limit ends
   // may take many seconds of a loaded machine's time. What arrives is also this program's own
   // output, so that a test that never ends shows what the child and its monitor said.
   for (;;) {
      const ssize_t n = read(p[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      (void)!::write(2, buf, static_cast<size_t>(n));
   }
   ::close(p[0]);
   int status = 0;
   waitpid(child, &status, 0);
   return out;
}

}  // namespace

TEST(compile_monitor, the_monitor_ends_with_its_node) {
   // Every process holding the pipe (monitor and trampoline included) has ended once it
   // reads empty.
   EXPECT_EQ(stderr_of_monitor_of_child([](const std::filesystem::path&) {}), "");
   EXPECT_EQ(stderr_of_monitor_of_child([](const std::filesystem::path& scratch) {
                arena_file file(1 << 20, scratch);
                auto       session = connect_session(file.fd());
                // The session's socket lives on in another program while the main socket
                // closes with this process.
                fcntl(session, F_SETFD, 0);
                execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
             }),
             "ERROR: ZUL VM OC compiler monitor exiting with active sessions\n");
   // A node killed outright takes its monitor along (the call returns only once every holder
   // of the pipe has ended). Its sockets close together, so the monitor may see the session's
   // end before or after the node's: either no line or the active-sessions line, nothing else.
   const std::string killed = stderr_of_monitor_of_child([](const std::filesystem::path& scratch) {
      arena_file file(1 << 20, scratch);
      auto       session = connect_session(file.fd());
      send_compile(session, request("s"), "slow 100000");
      raise(SIGKILL);
   });
   EXPECT_TRUE(killed.empty() || killed == "ERROR: ZUL VM OC compiler monitor exiting with active sessions\n") << killed;
}

namespace {

/// The lines of `text` that contain `word`.
std::vector<std::string> lines_with(const std::string& text, const std::string& word) {
   std::istringstream       in(text);
   std::vector<std::string> out;
   for (std::string line; std::getline(in, line);)
      if (line.find(word) != std::string::npos) out.push_back(line);
   return out;
}

/// The child's "answer" lines.
std::vector<std::string> answers(const std::string& text) {
   std::vector<std::string> out;
   for (const std::string& line : lines_with(text, "answer "))
      if (line.rfind("answer ", 0) == 0) out.push_back(line);
   return out;
}

struct compile_step {
   compile_wasm_message request;
   std::string          wasm;
};

/// A compile of `wasm` under its own hash as the code id, from a node that logs warnings
/// (or at `level`).
compile_step step(const std::string& wasm, std::optional<subjective_compile_limits> limits = {},
                  jx::log_level level = jx::log_level::info) {
   compile_step s{request(wasm, limits), wasm};
   s.request.log_level = level;
   return s;
}

/// What a monitor of its own logs while a child program runs `steps` on one session, one
/// after the other, each answered before the next is sent. The child adds a line
/// "answer <code>" for each compile placed in the cache, <code> being its code's bytes up to
/// the first that is not printable (the stand-in's code is text).
std::string monitor_log_of(const std::vector<compile_step>& steps) {
   return stderr_of_monitor_of_child([&](const std::filesystem::path& scratch) {
      arena_file file(1 << 20, scratch);
      auto       session = connect_session(file.fd());
      for (const compile_step& s : steps) {
         if (!send_compile(session, s.request, s.wasm)) _exit(3);
         const auto r = read_result(session);
         if (const auto* cd = std::get_if<code_descriptor>(&r.result)) {
            std::string code;
            for (const char c : file.bytes(cd->code_begin, 64)) {
               if (!std::isprint(static_cast<unsigned char>(c))) break;
               code += c;
            }
            std::fprintf(stderr, "answer %s\n", code.c_str());
         }
      }
   });
}

const std::string not_compiled = ": not compiled, it stays on the engine it runs on: ";

/// Checks that the log holds exactly one line on the code `wasm`, naming the receiver, the
/// code and `why`.
void expect_logged_once(const std::string& log, const std::string& wasm, const std::string& why) {
   const std::string hash = jx::sha256::hash(wasm).str();
   const auto        lines = lines_with(log, hash);
   ASSERT_EQ(lines.size(), 1u) << wasm << "\n" << log;
   EXPECT_NE(lines[0].find("receiver alice, code " + hash + not_compiled + why), std::string::npos)
       << wasm << ": " << lines[0];
}

}  // namespace

TEST(compile_monitor, a_compile_that_ends_without_an_answer_is_logged_once_per_code) {
   struct ending {
      std::string wasm;
      const char* how;
   };
   const std::vector<ending> endings = {
       {"spin", "killed by its CPU-time limit"},
       {"hog", "memory beyond its address-space limit, then terminate"},
       {"throw", "a failed assertion of code generation, then terminate"},
       {"crash", "a crash"},
   };
   std::vector<compile_step> steps;
   for (int round = 0; round < 2; ++round)
      for (const ending& e : endings) steps.push_back(step(e.wasm, tight_limits()));
   const std::string log = monitor_log_of(steps);
   EXPECT_EQ(lines_with(log, not_compiled).size(), endings.size()) << log;
   for (const ending& e : endings) {
      SCOPED_TRACE(e.how);
      expect_logged_once(log, e.wasm, "its compile ended without an answer after ");
      for (const std::string& line : lines_with(log, jx::sha256::hash(e.wasm).str()))
         EXPECT_NE(line.find(" ms: the compile process crashed or a limit ended it (CPU time 1 s, address space "
                             "268435456 bytes)"),
                   std::string::npos)
             << line;
   }
}

TEST(compile_monitor, a_refusal_is_logged_once_per_code_with_the_reason_it_gave) {
   const std::string import = "refuse module imports env.x, which is no host function";
   const std::string size = "refuse the generated code is 9 bytes, not under the limit of 1 bytes";
   const std::string quiet = "refuse quiet";
   // A reason comes from a process that runs code generation on contract input: it stays one line.
   const std::string forging = "refuse a reason\nwarn  a line of its own";
   const std::string log = monitor_log_of({
       step(import), step(size),
       // A node that logs no warnings hears nothing, and the code is logged on a later request.
       step(quiet, {}, jx::log_level::error),
       step(import), step(quiet), step(size), step(forging), step("ok fine"),
   });
   EXPECT_EQ(lines_with(log, not_compiled).size(), 4u) << log;
   expect_logged_once(log, import, "module imports env.x, which is no host function");
   expect_logged_once(log, size, "the generated code is 9 bytes, not under the limit of 1 bytes");
   expect_logged_once(log, quiet, "quiet");
   expect_logged_once(log, forging, "a reason?warn  a line of its own");
   EXPECT_EQ(lines_with(log, "a line of its own").size(), 1u) << log;
   EXPECT_EQ(answers(log), std::vector<std::string>{"answer CODE:fine"}) << log;
}

TEST(compile_monitor, a_session_lets_go_of_the_cache_file_before_the_node_can_see_its_end) {
   // A node that closes its cache and opens it again at once takes the file's lock: at the
   // instant the node can first see its session end, nothing of the monitor's may hold that
   // file, whether the node ended the session or the monitor ended as the node's main socket
   // closed. The node has let go of the file itself by then, so only the monitor's hold could
   // keep its lock.
   struct row {
      const char* ended_by;
      bool        main_socket_closes;  // the node's program is replaced, its session kept
   };
   for (const row& r : {row{"the node", false}, row{"the monitor", true}}) {
      SCOPED_TRACE(r.ended_by);
      const jx::temp_directory tried;
      cache_file_tried_at_the_end = tried.path() / "code_cache.bin";
      const std::string log = stderr_of_monitor_of_child([&](const std::filesystem::path&) {
         wrapped_fd file(::open(cache_file_tried_at_the_end.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         if (file < 0 || ::ftruncate(file, 1 << 20) != 0 || ::flock(file, LOCK_EX | LOCK_NB) != 0) _exit(3);
         void* map = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
         if (map == MAP_FAILED) _exit(3);
         new (map) code_cache_allocator(1 << 20, code_cache_extra_header_bytes);
         ::munmap(map, 1 << 20);
         auto session = connect_session(file);
         if (!send_compile(session, request("ok A"), "ok A")) _exit(3);
         read_result(session);
         file = wrapped_fd();
         if (r.main_socket_closes) {
            // The main socket closes with the exec; the session's socket is the program's input,
            // read to its end.
            if (::dup2(session, 0) != 0) _exit(3);
            ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
            _exit(3);
         }
         // Ended as a node's cache ends it, waiting for the monitor's end.
         ::shutdown(session, SHUT_WR);
         while (read_message_with_fds(session).ok) {
         }
      });
      cache_file_tried_at_the_end.clear();
      EXPECT_EQ(lines_with(log, "the cache file's lock is free when the node can first see").size(), 1u) << log;
      EXPECT_EQ(lines_with(log, "the cache file's lock is held").size(), 0u) << log;
   }
}

TEST(compile_monitor, a_compile_process_cannot_silence_another_codes_refusal) {
   const std::string victim = "refuse the victim's reason";
   const std::string log =
       monitor_log_of({step("poison " + jx::sha256::hash(victim).str()), step(victim)});
   // No memory written by one compile process is read by the monitor or by another compile.
   EXPECT_EQ(answers(log), std::vector<std::string>{"answer marked 0"}) << log;
   expect_logged_once(log, victim, "the victim's reason");
}

TEST(compile_monitor, a_result_file_that_changes_size_after_it_was_sized_is_refused) {
   struct row {
      std::string wasm;
      bool        placed;
   };
   const std::vector<row> rows = {
       // The control: a file left as it was is placed, into the hole before its canary.
       {"resize keep code", true},
       {"resize grow code", false},
       {"resize shrink code", false},
       {"resize grow data", false},
       {"resize shrink data", false},
       // Of the size it was sized at, but unreadable: the block would keep another code's bytes.
       {"resize writeonly code", false},
       {"resize writeonly data", false},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.wasm);
      arena_file            file;
      auto                  session = connect_session(file.fd());
      code_cache_allocator& arena = file.arena();
      // Holes of the two files' sizes, each with a canary block right after: the monitor's
      // blocks go into the holes, the smallest free blocks that fit them.
      constexpr size_t canary_bytes = 4096;
      char*            code_hole = static_cast<char*>(arena.allocate(resized_file_bytes));
      char*            code_canary = static_cast<char*>(arena.allocate(canary_bytes));
      char*            data_hole = static_cast<char*>(arena.allocate(resized_data_bytes));
      char*            data_canary = static_cast<char*>(arena.allocate(canary_bytes));
      ASSERT_TRUE(code_hole && code_canary && data_hole && data_canary);
      std::memset(code_canary, 0x5A, canary_bytes);
      std::memset(data_canary, 0x5A, canary_bytes);
      arena.deallocate(code_hole);
      arena.deallocate(data_hole);
      const auto free_before = arena.get_free_memory();

      ASSERT_TRUE(send_compile(session, request(r.wasm), r.wasm));
      const auto res = read_result(session);
      for (const char* canary : {code_canary, data_canary})
         EXPECT_EQ(std::count(canary, canary + canary_bytes, 0x5A), static_cast<std::ptrdiff_t>(canary_bytes))
             << "canary at " << canary - file.base();
      if (r.placed) {
         ASSERT_TRUE(std::holds_alternative<code_descriptor>(res.result));
         const auto& cd = std::get<code_descriptor>(res.result);
         EXPECT_EQ(cd.code_begin, static_cast<uint64_t>(code_hole - file.base()));
         EXPECT_EQ(cd.initdata_begin, static_cast<uint64_t>(data_hole - file.base()));
         EXPECT_EQ(cd.initdata_size, resized_data_bytes);
      } else {
         EXPECT_TRUE(std::holds_alternative<compilation_result_unknownfailure>(res.result));
         EXPECT_EQ(res.queued_time, jx::time_point());
         EXPECT_EQ(arena.get_free_memory(), free_before);
      }
      // The monitor has not faulted: it serves on.
      ASSERT_TRUE(send_compile(session, request("after"), "ok after"));
      EXPECT_TRUE(std::holds_alternative<code_descriptor>(read_result(session).result));
   }
}

TEST(compile_monitor, a_result_file_that_changes_size_or_cannot_be_read_is_logged_once_per_code) {
   const std::string grown = "resize grow code", shrunk = "resize shrink data", unreadable = "resize writeonly code";
   const std::string log = monitor_log_of(
       {step(grown), step(shrunk), step(unreadable), step(grown), step(shrunk), step(unreadable), step("ok fine")});
   EXPECT_EQ(lines_with(log, not_compiled).size(), 3u) << log;
   expect_logged_once(log, grown, "the compile process's code file changed size after it was sized (4096 bytes, then 8192)");
   expect_logged_once(log, shrunk,
                      "the compile process's initial-data file changed size after it was sized (8192 bytes, then 4096)");
   expect_logged_once(log, unreadable, "the compile process's code file could not be read in full (0 of 4096 bytes)");
   EXPECT_EQ(answers(log), std::vector<std::string>{"answer CODE:fine"}) << log;
}

TEST(compile_monitor, a_refusal_longer_than_one_message_arrives_with_its_start) {
   // A module that imports "env." and 9,000 letters: the reason names the import.
   const std::string name = "env." + std::string(9000, 'a');
   const std::string wasm = "refuse module imports " + name + ", which is no host function";
   const std::string log = monitor_log_of({step(wasm)});
   // The monitor keeps 1,024 characters of a reason.
   expect_logged_once(log, wasm, ("module imports " + name).substr(0, 1024) + "...");
   EXPECT_TRUE(lines_with(log, "ended without an answer").empty()) << log;
}

TEST(compile_monitor, the_refusal_log_says_what_becomes_of_the_action_in_each_engine_setup) {
   struct row {
      const char* setup;
      bool        only_engine;  // the optimizing tier forced as the node's engine
      std::string says;
   };
   const std::vector<row> rows = {
       {"the optimizing tier alone, on the synchronous cache", true,
        ": not compiled, the action fails, the optimizing tier being the only engine: "},
       {"tier-up beside the interpreter or the JIT, on the asynchronous cache", false, not_compiled},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.setup);
      const std::string wasm = "refuse module imports env.x, which is no host function";
      const std::string log = stderr_of_monitor_of_child([&](const std::filesystem::path& scratch) {
         jx::temp_directory dir(scratch);
         code_rows          contracts;
         const auto         id = contracts.add(wasm);
         const auto         alice = korvo::chain::name("alice");
         if (r.only_engine) {
            code_cache_sync cache(dir.path(), small_config(), contracts);
            try {
               (void)cache.get_descriptor_for_code_sync(in_window(), alice, id, 0);
               std::fputs("answer placed\n", stderr);
            } catch (const korvo::chain::wasm_execution_error&) {
            }
         } else {
            code_cache_async cache(dir.path(), small_config(), contracts, [](auto&, auto&, auto) {});
            // The lookups go on until the failure is known: the monitor has logged by then.
            const bool known = comes_true([&] {
               code_cache_base::get_cd_failure failure = code_cache_base::get_cd_failure::not_yet;
               return cache.get_descriptor_for_code(in_window(), alice, id, 0, failure) == nullptr &&
                      failure == code_cache_base::get_cd_failure::never;
            });
            if (!known) std::fputs("answer unknown\n", stderr);
         }
      });
      // The monitor's line; the asynchronous cache logs a line of its own on the code.
      const std::string on_code = "receiver alice, code " + jx::sha256::hash(wasm).str();
      const auto        lines = lines_with(log, on_code);
      ASSERT_EQ(lines.size(), 1u) << log;
      EXPECT_NE(lines[0].find(on_code + r.says + "module imports env.x, which is no host function"), std::string::npos)
          << lines[0];
      EXPECT_TRUE(answers(log).empty()) << log;
   }
}

TEST(test_bound, a_wait_past_its_bound_ends_the_program_naming_what_it_awaited) {
   // A bound of nothing: the wait is past it at once, whatever the machine's load. The
   // processes the test started meanwhile (a child, and a grandchild below another child, as a
   // hung monitor and its trampoline would be), which hold the pipe the death test's runner
   // reads to its end, are told and ended, whatever the program's output is.
   const jx::temp_directory scratch;
   const std::string        pid_file = (scratch.path() / "pids").string();
   EXPECT_EXIT(
       {
          int known[2];
          if (::pipe(known) != 0) _exit(3);
          std::vector<pid_t> pids;
          pids.push_back(fork());
          if (pids.back() == 0) {
             for (;;) pause();
          }
          pids.push_back(fork());
          if (pids.back() == 0) {
             const pid_t grandchild = fork();
             if (grandchild == 0) {
                for (;;) pause();
             }
             (void)!::write(known[1], &grandchild, sizeof(grandchild));
             for (;;) pause();
          }
          pids.push_back(0);
          if (::read(known[0], &pids.back(), sizeof(pids.back())) != static_cast<ssize_t>(sizeof(pids.back()))) _exit(3);
          {
             std::ofstream out(pid_file);
             for (const pid_t pid : pids) out << pid << "\n";
          }
          bounded_wait w("an answer that never comes", std::chrono::minutes(0));
          for (;;) pause();
       },
       ::testing::ExitedWithCode(1),
       "waited 0 minutes for an answer that never comes, and it did not come\n"
       "Processes this test started: 3\n  process [0-9]+ \\(");
   std::vector<pid_t> started;
   std::ifstream      in(pid_file);
   for (pid_t pid = 0; in >> pid;) started.push_back(pid);
   ASSERT_EQ(started.size(), 3u);
   for (const pid_t pid : started) {
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "process " << pid;
   }
}

TEST(test_bound, a_process_beside_the_test_that_holds_its_output_is_named_and_left_alone) {
   // A process the test did not start (one of the program that runs the death test, as a job
   // of a script that runs the tests beside them would be) holds the pipe that the test writes
   // its output to: the bound names it and leaves it be.
   int p[2];
   ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
   const wrapped_fd read_end(p[0]), write_end(p[1]);
   const pid_t      beside = fork();
   if (beside == 0) {
      for (;;) pause();
   }
   ASSERT_GT(beside, 0);
   struct ended {
      pid_t pid;
      ~ended() {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
      }
   } at_the_end{beside};
   EXPECT_EXIT(
       {
          if (::dup2(write_end, 1) != 1) _exit(3);
          bounded_wait w("an answer that never comes", std::chrono::minutes(0));
          for (;;) pause();
       },
       ::testing::ExitedWithCode(1),
       "Processes this test started: 0\n"
       "Processes beside this test that hold its output, left alone: 1\n"
       "  process " + std::to_string(beside) + " \\(");
   const auto seen = bound_detail::process_of(beside);
   EXPECT_TRUE(seen.pid == beside && seen.state != 'Z' && seen.state != 'X') << "the process beside the test was ended";
}

namespace {

/// Reads what arrives on `fd` on a thread of its own, so that a run writing to it never waits
/// for room, until its end or until `finish` is called and nothing more is there.
class drained {
 public:
   explicit drained(wrapped_fd fd)
       : fd_(std::move(fd)), reader_([this] {
            for (;;) {
               pollfd    p = {.fd = fd_, .events = POLLIN, .revents = 0};
               const int n = ::poll(&p, 1, 100);
               if (n < 0 && errno == EINTR) continue;
               if (n <= 0) {
                  if (n < 0 || finishing_) return;
                  continue;
               }
               char          buf[4096];
               const ssize_t got = ::read(fd_, buf, sizeof(buf));
               if (got < 0 && errno == EINTR) continue;
               // A terminal whose other side is closed reads as an error.
               if (got <= 0) return;
               std::lock_guard lock(mutex_);
               text_.append(buf, static_cast<size_t>(got));
            }
         }) {}
   ~drained() { finish(); }
   drained(const drained&) = delete;
   drained& operator=(const drained&) = delete;

   std::string finish() {
      finishing_ = true;
      if (reader_.joinable()) reader_.join();
      std::lock_guard lock(mutex_);
      return text_;
   }

 private:
   wrapped_fd        fd_;
   std::atomic<bool> finishing_{false};
   std::mutex        mutex_;
   std::string       text_;
   std::thread       reader_;
};

/// Whether `f` comes true before `until` (the bound of the monitor tests' waits from now).
template <typename F>
bool within_the_bound(F f, std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + wait_bound) {
   while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return f();
}

/// Starts `argv` in a process group of its own (the group is its id), reading /dev/null and
/// writing both its standard output and its error to `output`.
pid_t start_in_a_group_of_its_own(const std::vector<std::string>& argv, int output) {
   std::vector<char*> args;
   for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
   args.push_back(nullptr);
   const wrapped_fd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
   const pid_t      pid = fork();
   if (pid == 0) {
      ::setpgid(0, 0);
      if (::dup2(nothing, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) _exit(126);
      ::execv(args[0], args.data());
      _exit(127);
   }
   if (pid > 0) ::setpgid(pid, pid);
   return pid;
}

/// Reaps the processes of the group `group` that ended and became this process's (the group's
/// first process, whose status is waited for, aside), as the first process of the system reaps
/// the orphans that no other keeps: one that a run waits to see gone (a process it ended) is
/// gone then.
void reap_the_ended_of(pid_t group) {
   for (const auto& p : bound_detail::processes())
      if (p.group == group && p.pid != group && p.parent == ::getpid() && (p.state == 'Z' || p.state == 'X'))
         (void)::waitpid(p.pid, nullptr, WNOHANG);
}

/// The wait status of `run` once it ended, or nothing when it has not ended before `until`;
/// it and its group are then ended.
std::optional<int> status_of(pid_t run, std::chrono::steady_clock::time_point until) {
   int        status = 0;
   const bool ended = within_the_bound(
       [&] {
          reap_the_ended_of(run);
          return ::waitpid(run, &status, WNOHANG) == run;
       },
       until);
   if (ended) return status;
   ::kill(-run, SIGKILL);
   ::waitpid(run, &status, 0);
   return std::nullopt;
}

/// The processes of the group `group` that are alive, `spared` aside, once those that are
/// ending have ended (up to the bound), reaping those that became this process's. This
/// process keeps the orphans of what it started, so a process of the group that outlived its
/// parent is here or below a process that is.
std::vector<bound_detail::process> living_in_group(pid_t group, pid_t spared = -1) {
   std::vector<bound_detail::process> living;
   within_the_bound([&] {
      reap_the_ended_of(group);
      living.clear();
      for (const auto& p : bound_detail::processes())
         if (p.group == group && p.pid != spared && p.state != 'Z' && p.state != 'X') living.push_back(p);
      return living.empty();
   });
   if (!living.empty()) ::kill(-group, SIGKILL);
   return living;
}

std::string named(const std::vector<bound_detail::process>& ps) {
   std::ostringstream out;
   for (const auto& p : ps) out << " " << p.pid << " (" << p.name << ", state " << p.state << ")";
   return out.str();
}

const std::string this_program = std::filesystem::read_symlink("/proc/self/exe").string();
const std::string bound_tests = "--gtest_filter=test_bound.*";

/// Starts the bound's tests with `output` as their standard output and error. This process
/// keeps the orphans of what it starts, so whatever the run leaves is below it to be seen.
pid_t start_the_bound_tests(wrapped_fd output) {
   if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return -1;
   return start_in_a_group_of_its_own({this_program, bound_tests}, output);
}

/// Checks that the run `run` of the bound's tests ends before `until`, passes and leaves no
/// process of its own; `printed` reads what it wrote once it ended.
void expect_an_end_that_passes_and_leaves_nothing(pid_t run, std::chrono::steady_clock::time_point until,
                                                  const std::function<std::string()>& printed) {
   ASSERT_GT(run, 0) << std::strerror(errno);
   const auto        status = status_of(run, until);
   const auto        left = living_in_group(run);
   // The bound's tests' own skips are theirs, never shown as this test's.
   const std::string text = jx_test::quoted_run(printed());
   ASSERT_TRUE(status) << "the bound's tests did not end within " << wait_bound.count() << " minutes:\n" << text;
   EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << ":\n" << text;
   EXPECT_TRUE(left.empty()) << "left alive:" << named(left) << "\n" << text;
}

}  // namespace

TEST(test_bound_outputs, the_bound_tests_end_and_leave_no_process_whatever_their_output_is) {
   // As `prog > log 2>&1` keeps a test program's output, and as a job that logs nothing runs
   // it; the runs go side by side.
   const jx::temp_directory dir;
   struct row {
      const char*           output;
      std::filesystem::path log;  // empty for /dev/null
      pid_t                 run = -1;
   };
   std::vector<row> rows = {{"a file", dir.path() / "log"}, {"/dev/null", {}}};
   for (row& r : rows) {
      wrapped_fd out(r.log.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                   : ::open(r.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_GE(out, 0) << r.output << ": " << std::strerror(errno);
      r.run = start_the_bound_tests(std::move(out));
   }
   const auto until = std::chrono::steady_clock::now() + wait_bound;
   for (const row& r : rows) {
      SCOPED_TRACE(r.output);
      expect_an_end_that_passes_and_leaves_nothing(r.run, until, [&] { return r.log.empty() ? "" : read_file(r.log); });
   }
}

TEST(test_bound_outputs, the_bound_tests_end_and_leave_no_process_with_a_terminal_as_their_output) {
   wrapped_fd terminal(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
   if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
      GTEST_SKIP() << "no terminal can be made here: /dev/ptmx: " << std::strerror(errno);
   char side[64];
   if (::ptsname_r(terminal, side, sizeof(side)) != 0) GTEST_SKIP() << "no terminal can be made here: ptsname";
   wrapped_fd out(::open(side, O_RDWR | O_NOCTTY | O_CLOEXEC));
   if (out < 0) GTEST_SKIP() << "no terminal can be made here: " << side << ": " << std::strerror(errno);
   drained     shown(std::move(terminal));
   const pid_t run = start_the_bound_tests(std::move(out));
   expect_an_end_that_passes_and_leaves_nothing(run, std::chrono::steady_clock::now() + wait_bound,
                                                [&] { return shown.finish(); });
}

TEST(test_bound_outputs, a_job_of_the_script_that_shares_their_output_lives_on) {
   // A script that starts a job beside the tests, both writing to one pipe: the job is not the
   // tests', and their bound leaves it be.
   ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
   const jx::temp_directory dir;
   const std::string        job_file = (dir.path() / "job").string();
   int                      p[2];
   ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
   wrapped_fd read_end(p[0]), write_end(p[1]);
   drained    shown(std::move(read_end));
   // The tests are not the script's last command, which the shell would run in its own place.
   const pid_t script = start_in_a_group_of_its_own(
       {"/bin/bash", "-c", "sleep 100000 & echo $! > \"$1\"; \"$0\" \"$2\"; exit $?", this_program, job_file, bound_tests},
       write_end);
   ASSERT_GT(script, 0);
   write_end = wrapped_fd();
   const auto  status = status_of(script, std::chrono::steady_clock::now() + wait_bound);
   const pid_t job = pid_left_in(job_file);
   const auto  seen = bound_detail::process_of(job);
   const bool  lives = job > 0 && seen.pid == job && seen.state != 'Z' && seen.state != 'X';
   const auto  left = living_in_group(script, job);
   if (job > 0) ::kill(job, SIGKILL);
   (void)living_in_group(script);
   const std::string printed = jx_test::quoted_run(shown.finish());
   ASSERT_TRUE(status) << "the bound's tests did not end within " << wait_bound.count() << " minutes:\n" << printed;
   EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << ":\n" << printed;
   EXPECT_TRUE(lives) << "the script's job " << job << " was ended\n" << printed;
   EXPECT_TRUE(left.empty()) << "left alive:" << named(left) << "\n" << printed;
}

TEST(test_bound_reaping, the_orphans_that_rounds_of_tests_leave_are_reaped_test_by_test) {
   // A test whose nodes end (by their end, by an exec, killed) leaves their monitors and
   // trampolines to the program, which keeps its orphans: run round after round, the program
   // reaps them after each test, so no look at its children finds more zombies than a few
   // tests leave, however many rounds ran, nor does its end hand more on.
   constexpr size_t         most_zombies = 10;
   const jx::temp_directory dir;
   const auto               log = dir.path() / "log";
   wrapped_fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
   ASSERT_GE(out, 0) << log << ": " << std::strerror(errno);
   // Its orphans come to this process once it ended, to be counted then.
   ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << std::strerror(errno);
   const pid_t run = start_in_a_group_of_its_own(
       {this_program, "--gtest_repeat=3", "--gtest_filter=compile_monitor.the_monitor_ends_with_its_node"}, out);
   ASSERT_GT(run, 0) << std::strerror(errno);
   out = wrapped_fd();
   const auto zombies_below = [](pid_t parent, pid_t group) {
      size_t n = 0;
      for (const auto& p : bound_detail::processes())
         if (p.parent == parent && p.group == group && p.pid != group && p.state == 'Z') ++n;
      return n;
   };
   size_t     most_seen = 0;
   int        status = 0;
   const bool ended = within_the_bound([&] {
      most_seen = std::max(most_seen, zombies_below(run, run));
      // Not reaped yet: only a look after its end can tell what its end handed on.
      siginfo_t info = {};
      return ::waitid(P_PID, static_cast<id_t>(run), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == run;
   });
   const size_t handed_on = zombies_below(::getpid(), run);
   if (ended) ::waitpid(run, &status, 0);
   const auto left = living_in_group(run);
   reap_the_ended_of(run);
   ASSERT_TRUE(ended) << "the rounds did not end within " << wait_bound.count() << " minutes:\n"
                      << jx_test::quoted_run(read_file(log));
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ":\n"
                                                               << jx_test::quoted_run(read_file(log));
   EXPECT_LE(most_seen, most_zombies) << "zombie children of the program at one look";
   EXPECT_LE(handed_on, most_zombies) << "zombies the program left at its end";
   EXPECT_TRUE(left.empty()) << "left alive:" << named(left);
}
