#include "fake_compile.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/compile_trampoline.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace korvo::chain::zulvmoc;
using namespace zulvmoc_test;

namespace {

/// Writes, into every writable mapping that this process shares with others, records that
/// say "hash logged" for the code hash given in hex, as a 4-byte state 2 and the 32-byte
/// hash, the form a table of logged hashes in such memory would take: what a compile
/// process whose code generation runs hostile input could do to such a table. Returns the
/// number of mappings written.
size_t mark_logged_in_shared_memory(const std::string& hex) {
   uint8_t record[36] = {2, 0, 0, 0};
   for (size_t i = 0; i < 32 && 2 * i + 1 < hex.size(); ++i)
      record[4 + i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
   std::ifstream maps("/proc/self/maps");
   size_t        marked = 0;
   for (std::string line; std::getline(maps, line);) {
      unsigned long      begin = 0, end = 0;
      char               perms[5] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
      if (std::string(perms) != "rw-s") continue;
      for (unsigned long at = begin; end - at >= sizeof record; at += sizeof record)
         std::memcpy(reinterpret_cast<void*>(at), record, sizeof record);
      ++marked;
   }
   return marked;
}

/// The parent of process `pid`, from /proc.
pid_t parent_of(pid_t pid) {
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string   stat;
   std::getline(in, stat);
   // "pid (name) state ppid ...", and the name may hold blanks and parentheses.
   const size_t name_end = stat.rfind(')');
   if (name_end == std::string::npos || name_end + 2 > stat.size()) return -1;
   std::istringstream rest(stat.substr(name_end + 2));
   char               state = 0;
   pid_t              parent = -1;
   rest >> state >> parent;
   return parent;
}

/// The compile's result socket: the local sequenced-packet socket of this process whose pair
/// the monitor, the trampoline's parent, made (its peer credentials name the maker of the
/// pair). A compile process may hold others that it inherited, for example the node's socket
/// to the first monitor in a compile for a monitor that a test started in a child. -1 when
/// there is not exactly one.
int result_socket_of_this_process() {
   const pid_t     monitor = parent_of(getppid());
   int             found = -1;
   std::error_code ec;
   for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int    fd = std::stoi(e.path().filename().string());
      int          type = 0;
      socklen_t    length = sizeof(type);
      struct ucred peer = {};
      socklen_t    peer_length = sizeof(peer);
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) continue;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 || peer.pid != monitor) continue;
      if (found != -1) return -1;
      found = fd;
   }
   return found;
}

/// A compile process whose code generation a contract subverted: it answers with files
/// that it keeps, and resizes one of them once the monitor has sized them.
void answer_then_resize(const std::string& how, const std::string& file) {
   const int result_socket = result_socket_of_this_process();
   if (result_socket < 0) return;
   std::vector<char> code(resized_file_bytes, char(0xC3));
   std::memcpy(code.data(), resized_file_marker, sizeof(resized_file_marker));
   const pid_t self = getpid();
   std::memcpy(code.data() + resized_file_pid_at, &self, sizeof(self));
   const std::vector<char> data(resized_data_bytes, 0);
   wrapped_fd              files[2] = {memfd_for_bytearray(std::span<const char>(code)),
                                       memfd_for_bytearray(std::span<const char>(data))};
   code_compilation_result_message answer;
   answer.start = no_offset{};
   answer.apply_offset = 0;
   answer.starting_memory_pages = 1;
   answer.initdata_prologue_size = 8;
   if (how == "writeonly") {
      // The named file goes as a descriptor open for writing only: its size stays as it was
      // sized, and every read of it fails.
      // Nothing will resize: a monitor held on the files goes on at once.
      if (pwrite(files[0], &resized_file_done, 1, 1) != 1) _exit(2);
      wrapped_fd& sent = file == "data" ? files[1] : files[0];
      const std::string path = "/proc/self/fd/" + std::to_string(int(sent));
      sent = wrapped_fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      if (sent < 0) _exit(2);
      write_message_with_fds(result_socket, answer, files);
      return;
   }
   if (!write_message_with_fds(result_socket, answer, files)) return;

   // Until the monitor has sized the files and holds them, however long a loaded machine
   // takes; a monitor that goes away (its end of the result socket closed) ends the wait.
   for (char first = 0;;) {
      if (pread(files[0], &first, 1, 0) == 1 && first == resized_file_held) break;
      pollfd p = {.fd = result_socket, .events = 0, .revents = 0};
      if (poll(&p, 1, 1) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
   }
   const int    fd = file == "data" ? int(files[1]) : int(files[0]);
   const size_t size = file == "data" ? resized_data_bytes : resized_file_bytes;
   if (how != "keep" && ftruncate(fd, static_cast<off_t>(how == "grow" ? 2 * size : size / 2)) != 0) _exit(2);
   if (pwrite(files[0], &resized_file_done, 1, 1) != 1) _exit(2);
}

/// A compile process that answers by itself, as code generation subverted by a contract
/// could, with a valid result and a queued time of its choice: the largest ("max") or the
/// smallest ("min") 64-bit count.
void answer_with_queued_time(const std::string& which) {
   const int result_socket = result_socket_of_this_process();
   if (result_socket < 0) return;
   const std::string code = "CODE:" + which;
   const char        data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 'D', 'A', 'T', 'A'};
   wrapped_fd        files[2] = {memfd_for_bytearray(std::span<const char>(code.data(), code.size())),
                                 memfd_for_bytearray(std::span<const char>(data))};
   code_compilation_result_message answer;
   answer.start = no_offset{};
   answer.apply_offset = 0;
   answer.starting_memory_pages = 1;
   answer.initdata_prologue_size = 8;
   answer.queued_time = jx::time_point(jx::microseconds(which == "max" ? std::numeric_limits<int64_t>::max()
                                                                       : std::numeric_limits<int64_t>::min()));
   write_message_with_fds(result_socket, answer, files);
}

}  // namespace

void zulvmoc_test::leave_pid_in(const std::string& file) {
   const std::string part = file + ".part";
   {
      std::ofstream out(part, std::ios::trunc);
      out << getpid() << '\n';
      if (!out.flush()) return;
   }
   std::error_code ec;
   std::filesystem::rename(part, file, ec);
}

int zulvmoc_test::pid_left_in(const std::string& file) {
   std::ifstream in(file);
   int           pid = -1;
   if (!(in >> pid) || pid <= 0) return -1;
   return pid;
}

namespace {

std::optional<compiled_module> fake_compile(const std::vector<uint8_t>& wasm, uint64_t max_stack_frame,
                                            uint64_t max_code_size) {
   const std::string text(wasm.begin(), wasm.end());
   const std::string word = text.substr(0, text.find(' '));
   const std::string rest = text.find(' ') == std::string::npos ? std::string() : text.substr(text.find(' ') + 1);

   compiled_module m;
   m.start = no_offset{};
   m.apply_offset = 0;
   m.starting_memory_pages = 1;
   m.initdata_prologue_size = 8;
   m.initdata = {1, 2, 3, 4, 5, 6, 7, 8, 'D', 'A', 'T', 'A'};

   if (word == "ok" || word == "slow") {
      if (word == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
      const std::string code = "CODE:" + rest;
      m.code.assign(code.begin(), code.end());
      m.apply_offset = 2;
      m.start = code_offset{1};
      return m;
   }
   if (word == "meet") {
      // Joins the compiles gathered in the folder and waits until as many as asked run at
      // once: only compiles that run side by side all meet. The bound ends one left alone.
      const auto        space = rest.find(' ');
      const size_t      wanted = std::stoul(rest.substr(0, space));
      const std::string dir = rest.substr(space + 1);
      const int         mine = ::open((dir + "/" + std::to_string(getpid())).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (mine >= 0) ::close(mine);
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      bool       met = false;
      while (!met && std::chrono::steady_clock::now() < end) {
         std::error_code ec;
         size_t          here = 0;
         for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec))
            if (it->path().filename().string().front() != '.') ++here;
         met = here >= wanted;
         if (!met) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const std::string code = met ? "CODE:met" : "CODE:alone";
      m.code.assign(code.begin(), code.end());
      return m;
   }
   if (word == "sized") {
      m.code.assign(std::stoull(rest), 0xC3);
      m.initdata.assign(16, 0);
      return m;
   }
   if (word == "bigdata") {
      m.code.assign(16, 0xC3);
      m.initdata.assign(std::stoull(rest), 0);
      m.initdata_prologue_size = 0;
      return m;
   }
   if (word == "hang" || word == "held") {
      leave_pid_in(rest);
      for (;;) pause();
   }
   if (word == "crash") {
      raise(SIGSEGV);
   }
   if (word == "spin") {
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
   }
   if (word == "hog") {
      std::vector<std::vector<char>> held;
      for (;;) {
         held.emplace_back(64 << 20);
         std::memset(held.back().data(), 1, held.back().size());
      }
   }
   if (word == "exit") _exit(1);
   if (word == "refuse") {
      report_compile_refusal(rest);
      return std::nullopt;
   }
   if (word == "throw") throw std::runtime_error("dozi assert: a failed assertion of code generation");
   if (word == "poison") {
      const size_t marked = mark_logged_in_shared_memory(rest);
      const std::string code = "marked " + std::to_string(marked);
      m.code.assign(code.begin(), code.end());
      return m;
   }
   if (word == "resize") {
      answer_then_resize(rest.substr(0, rest.find(' ')), rest.substr(rest.find(' ') + 1));
      return std::nullopt;
   }
   if (word == "queued") {
      answer_with_queued_time(rest);
      return std::nullopt;
   }
   if (word == "limits") {
      const std::string code = std::to_string(max_stack_frame) + "/" + std::to_string(max_code_size);
      m.code.assign(code.begin(), code.end());
      return m;
   }
   if (word == "badprologue" || word == "badapply" || word == "badpages") {
      m.code = {1, 2, 3, 4};
      if (word == "badprologue") m.initdata_prologue_size = 4;
      if (word == "badapply") m.apply_offset = 4;
      if (word == "badpages") m.starting_memory_pages = -2;
      return m;
   }
   return std::nullopt;
}

// Installed before main, so before the entry hook forks the monitor.
const bool installed = [] {
   set_compile_function(fake_compile);
   return true;
}();

}  // namespace
