// Every command that writes a file, with its output on a full file system: the failure names
// the file written and the system's reason in words, never blames an input, ends the command
// with a failure, and leaves the inputs as they were and nothing behind.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"

#include <tovarix/tovarix.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using program_run::read_file;
using small_file_systems::contents;
using small_file_systems::failure_lines;
using small_file_systems::fill;
using small_file_systems::private_mounts;

namespace {

/// Whether `text` names the file `path` as a whole: not as a part of a longer name, such as a
/// temporary file beside it (".blocks.index.tmp-…") or a file in a folder of that name.
bool names_whole(const std::string& text, const std::string& path) {
   const auto delimits = [](char c) {
      return c == ' ' || c == '\'' || c == '"' || c == '\n' || c == ':' || c == ',' || c == ';' || c == '(' || c == ')' ||
             c == '[' || c == ']';
   };
   for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
      const size_t end = at + path.size();
      if ((at == 0 || delimits(text[at - 1])) && (end == text.size() || delimits(text[end]))) return true;
   }
   return false;
}

/// Faults put into the calls a command makes on its output, as a failing disk or another
/// process would make them: the child stops at each such call (a seccomp filter that hands it to
/// this process), and this process fails it or lets it run on, judged by the file it touches.
class output_faults {
 public:
   enum class kind {
      write_error,     ///< EIO at a write of the output (or its temporary file)
      sync_error,      ///< EIO at a sync of it
      rename_error,    ///< EIO at the rename that puts it in place
      folder_removed,  ///< its folder removed just before that rename, which then runs
   };

   /// Faults `k` into the calls on `output` (a path): the file itself, or its temporary files
   /// ".<name>.tmp-…" wherever they are written.
   output_faults(kind k, fs::path output) : k(k), output(std::move(output)) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
         parent_end = pair[0];
         child_end = pair[1];
      }
      build_filter();
   }
   ~output_faults() {
      stop();
      for (int fd : {parent_end, child_end, listener})
         if (fd != -1) ::close(fd);
   }
   output_faults(const output_faults&) = delete;
   output_faults& operator=(const output_faults&) = delete;

   /// For run_options::before_start: installs the filter in the child and hands its listener
   /// over; only async-signal-safe calls.
   static bool install(const void* context) {
      const auto* self = static_cast<const output_faults*>(context);
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
      const int fd = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                                &self->program));
      if (fd < 0) return false;
      char byte = 'l';
      iovec io{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
      const bool sent = ::sendmsg(self->child_end, &m, 0) == 1;
      ::close(fd);
      return sent;
   }

   /// Takes the child's listener and answers its calls until stop().
   bool start() {
      char byte = 0;
      iovec io{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      if (::recvmsg(parent_end, &m, 0) != 1) return false;
      const cmsghdr* c = CMSG_FIRSTHDR(&m);
      if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return false;
      std::memcpy(&listener, CMSG_DATA(c), sizeof(int));
      supervisor = std::thread([this] { answer(); });
      return true;
   }
   void stop() {
      done = true;
      if (supervisor.joinable()) supervisor.join();
   }
   /// How many calls were failed (or, for a removed folder, preceded by the removal).
   int faults() const { return faulted.load(); }

 private:
   void build_filter() {
      const auto load = [](uint32_t at) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at); };
      filter.push_back(load(offsetof(seccomp_data, arch)));
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      filter.push_back(load(offsetof(seccomp_data, nr)));
      std::vector<long> calls;
      switch (k) {
         case kind::write_error:
            calls = {SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2, SYS_copy_file_range, SYS_sendfile};
            break;
         case kind::sync_error: calls = {SYS_fsync, SYS_fdatasync, SYS_sync_file_range}; break;
         case kind::rename_error:
         case kind::folder_removed: calls = {SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat}; break;
      }
      for (size_t i = 0; i < calls.size(); ++i) {
         // Equal: on to the last statement, which hands the call over.
         const auto to_notify = static_cast<uint8_t>(calls.size() - i);
         filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]), to_notify, 0));
      }
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
      program.len = static_cast<unsigned short>(filter.size());
      program.filter = filter.data();
   }

   /// Whether `path` is the output or one of its temporary files.
   bool is_output(const fs::path& path) const {
      const std::string name = path.filename().string();
      const std::string own = output.filename().string();
      return path == output || name.rfind("." + own + ".tmp-", 0) == 0;
   }

   static std::string link_of(const std::string& link) {
      char buf[4096];
      const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
   }

   /// The path a call of task `pid` names: the string at `address` in its memory, made absolute
   /// against the folder `dirfd` (or the working folder) when relative.
   static fs::path path_argument(pid_t pid, uint64_t address, int dirfd) {
      const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      if (mem == -1) return {};
      char buf[4096] = {};
      const ssize_t n = ::pread(mem, buf, sizeof(buf) - 1, static_cast<off_t>(address));
      ::close(mem);
      if (n <= 0) return {};
      const fs::path p(std::string(buf, ::strnlen(buf, static_cast<size_t>(n))));
      if (p.is_absolute()) return p;
      const std::string base = "/proc/" + std::to_string(pid) + (dirfd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(dirfd));
      return fs::path(link_of(base)) / p;
   }

   /// Whether the call is one to fail (or to remove the folder before).
   bool hits(const seccomp_notif& req) const {
      const pid_t pid = static_cast<pid_t>(req.pid);
      const auto* a = req.data.args;
      const long nr = req.data.nr;
      if (k == kind::write_error || k == kind::sync_error) {
         const auto fd = static_cast<int>(nr == SYS_copy_file_range ? a[2] : a[0]);
         if (fd <= 2) return false;
         return is_output(link_of("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)));
      }
      fs::path to;
      if (nr == SYS_rename || nr == SYS_link) to = path_argument(pid, a[1], AT_FDCWD);
      else to = path_argument(pid, a[3], static_cast<int>(a[2]));
      return is_output(to.lexically_normal());
   }

   void answer() {
      seccomp_notif_sizes sizes{};
      if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
      std::vector<char> req_buf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
      std::vector<char> resp_buf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
      // The wait is bounded only so that stop() is seen once the command has ended.
      while (!done) {
         pollfd p{listener, POLLIN, 0};
         const int ready = ::poll(&p, 1, 100);
         if (ready <= 0) continue;
         if ((p.revents & POLLIN) == 0) {
            if ((p.revents & (POLLHUP | POLLERR)) != 0) return;
            continue;
         }
         std::fill(req_buf.begin(), req_buf.end(), 0);
         auto* req = reinterpret_cast<seccomp_notif*>(req_buf.data());
         if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;
         std::fill(resp_buf.begin(), resp_buf.end(), 0);
         auto* resp = reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
         resp->id = req->id;
         resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
         if (hits(*req)) {
            ++faulted;
            if (k == kind::folder_removed) {
               std::error_code ec;
               fs::remove_all(output.parent_path(), ec);
            } else {
               resp->flags = 0;
               resp->error = -EIO;
            }
         }
         ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
      }
   }

   kind k;
   fs::path output;
   int parent_end = -1;
   int child_end = -1;
   int listener = -1;
   std::vector<sock_filter> filter;
   sock_fprog program{};
   std::thread supervisor;
   std::atomic<bool> done{false};
   std::atomic<int> faulted{0};
};

class output_failures : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-output-failures-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      full = dir / "full";
      fs::create_directories(full);
      fs::create_directories(dir / "tmp");
   }
   void TearDown() override {
      if (mounted) ::umount2(full.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   /// A new small tmpfs at `full`.
   bool mount_small_file_system() {
      if (mounted) ::umount2(full.c_str(), MNT_DETACH);
      mounted = ::mount("none", full.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
      return mounted;
   }

   /// The inputs of the tables, on the ordinary file system.
   struct table_inputs {
      fs::path blocks;         ///< a block log
      fs::path parts;          ///< the same log split in parts
      fs::path snapshot;       ///< a snapshot, when `snapshots`
      bool snapshots = false;  ///< python3 wrote the snapshots
   };
   /// Writes them, and a pruned log beside them.
   void write_inputs(table_inputs& in) {
      in.blocks = dir / "blocks";
      generated_logs::write_log(in.blocks, 1, 30);
      generated_logs::write_log(dir / "pruned" / "blocks", 1, 200, korvo::chain::prune_blocklog_config{120, 4096, {}}, 200);
      in.parts = dir / "parts";
      const auto r = program_run::run_brivon_util({"block-log", "split-blocks", "--blocks-dir", in.blocks.string(),
                                                   "--output-dir", in.parts.string(), "--stride", "10"},
                                                  dir);
      ASSERT_EQ(r.status, 0) << r.err;
      in.snapshots = program_run::golden_writer_output("full_snapshots.py", dir).has_value();
      in.snapshot = dir / "v8.bin";
   }

   fs::path dir;
   fs::path full;
   bool mounted = false;
};

TEST_F(output_failures, a_full_file_system_under_any_output_is_told_as_that_output_s) {
   if (!private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
   ASSERT_TRUE(mount_small_file_system()) << "a tmpfs cannot be mounted here";
   ::umount2(full.c_str(), MNT_DETACH);
   mounted = false;

   table_inputs inputs;
   ASSERT_NO_FATAL_FAILURE(write_inputs(inputs));
   const auto& [blocks, parts, snapshot, snapshots] = inputs;

   struct row {
      std::string name;
      std::vector<std::string> args;  ///< "@" is replaced by the tmpfs's path
      std::string output;             ///< the file written, under the tmpfs
      std::vector<fs::path> inputs;   ///< none of them may be named or changed
      std::string in_place;           ///< a folder of inputs copied onto the tmpfs, written there
      bool needs_snapshot = false;
      off_t spare = 0;                ///< bytes left free: the block-log tools' journal fits
   };
   constexpr off_t journal_room = 8192;
   const std::string b = blocks.string();
   const std::vector<row> rows = {
      {"print-log -o", {"block-log", "print-log", "--blocks-dir", b, "-o", "@/out.json"}, "out.json",
       {blocks / "blocks.log", blocks / "blocks.index"}, "", false, 0},
      {"make-index -o", {"block-log", "make-index", "--blocks-dir", b, "-o", "@/blocks.index"}, "blocks.index",
       {blocks / "blocks.log", blocks / "blocks.index"}, "", false, 0},
      {"make-index in place", {"block-log", "make-index", "--blocks-dir", "@/blocks"}, "blocks/blocks.index",
       {}, "blocks", false, 0},
      {"genesis -o", {"block-log", "genesis", "--blocks-dir", b, "-o", "@/genesis.json"}, "genesis.json",
       {blocks / "blocks.log", blocks / "blocks.index"}, "", false, 0},
      {"chain-state build-info -o", {"chain-state", "build-info", "-o", "@/build.json"}, "build.json", {}, "", false, 0},
      {"snapshot to-json", {"snapshot", "to-json", "-i", snapshot.string(), "-o", "@/out.json"}, "out.json",
       {snapshot}, "", true, 0},
      {"bls create key -f", {"bls", "create", "key", "-f", "@/key.txt"}, "key.txt", {}, "", false, 0},
      {"extract-blocks", {"block-log", "extract-blocks", "--blocks-dir", b, "--first", "3", "--last", "20",
                          "--output-dir", "@/out"}, "out/blocks-3-20.log", {blocks / "blocks.log", blocks / "blocks.index"}, "", false, journal_room},
      {"split-blocks", {"block-log", "split-blocks", "--blocks-dir", b, "--output-dir", "@/out", "--stride", "10"},
       "out/blocks-1-10.log", {blocks / "blocks.log", blocks / "blocks.index"}, "", false, journal_room},
      {"merge-blocks", {"block-log", "merge-blocks", "--blocks-dir", parts.string(), "--output-dir", "@/out"},
       "out/blocks-1-30.log", {parts / "blocks-1-10.log", parts / "blocks-11-20.log", parts / "blocks-21-30.log"}, "", false, journal_room},
      {"trim-blocklog", {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last", "20"},
       "blocks/blocks.log", {}, "blocks", false, journal_room},
      {"trim-blocklog, its journal", {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last",
                                      "20"}, "blocks/blocks.journal", {}, "blocks", false, 0},
      {"vacuum", {"block-log", "vacuum", "--blocks-dir", "@/blocks"}, "blocks/blocks.log", {}, "pruned/blocks", false, journal_room},
   };

   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      if (r.needs_snapshot && !snapshots) {
         std::cout << "[ SKIPPED  ] " << r.name << ": python3 cannot write the snapshot\n";
         continue;
      }
      ASSERT_TRUE(mount_small_file_system());
      if (!r.in_place.empty()) {
         fs::create_directories(full / "blocks");
         fs::copy(dir / r.in_place, full / "blocks", fs::copy_options::recursive);
      }
      if (r.output.rfind("out/", 0) == 0) fs::create_directories(full / "out");
      fill(full / ".filler", r.spare);
      const auto inputs_before = contents(dir / "blocks");
      const auto parts_before = contents(parts);
      const auto snapshot_before = fs::exists(snapshot) ? read_file(snapshot) : std::string();
      const auto full_before = contents(full);

      std::vector<std::string> args = r.args;
      for (auto& a : args)
         if (a.rfind("@", 0) == 0) a = full.string() + a.substr(1);
      const auto run = program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = dir / "tmp"});
      const std::string output = (full / r.output).generic_string();

      EXPECT_TRUE(run.exited);
      EXPECT_NE(run.status, 0) << run.err;
      const std::string failure = failure_lines(run.err);
      EXPECT_TRUE(names_whole(failure, output)) << output << " is not named:\n" << run.err;
      EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << "no reason in words:\n" << run.err;
      for (const auto& in : r.inputs)
         EXPECT_EQ(failure.find(in.generic_string()), std::string::npos) << in << " is named:\n" << run.err;
      for (const char* blame : {"cannot read", "damaged", "ends before", "corrupt"})
         EXPECT_EQ(failure.find(blame), std::string::npos) << "an input is blamed:\n" << run.err;
      EXPECT_EQ(contents(dir / "blocks"), inputs_before);
      EXPECT_EQ(contents(parts), parts_before);
      if (fs::exists(snapshot)) {
         EXPECT_EQ(read_file(snapshot), snapshot_before);
      }
      // Nothing left behind on the full file system, and the inputs copied there unchanged.
      EXPECT_EQ(contents(full), full_before);
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
   }
}

// Every command that prints, with its standard output on a full device and closed: the command
// fails with 255 and says why in the system's words, once. A closed standard output is taken by
// /dev/null opened read-only, so its writes fail as a closed descriptor's do; an output named
// "/dev/stdout" is that descriptor, never /dev/null opened anew for writing.
TEST_F(output_failures, a_failed_write_to_standard_output_is_told_with_its_reason) {
   const fs::path blocks = dir / "blocks";
   generated_logs::write_log(blocks, 1, 5);
   {
      fs::create_directories(dir / "state");
      tovarix::database db(dir / "state", tovarix::database::read_write, 8 * 1024 * 1024);
   }
   const auto key = program_run::run_brivon_util({"bls", "create", "key", "--to-console"}, dir);
   ASSERT_EQ(key.status, 0) << key.err;
   const std::string private_key = key.out.substr(13, key.out.find('\n') - 13);
   ASSERT_EQ(private_key.rfind("PVT_BLS_", 0), 0u) << key.out;
   const std::optional<std::string> snapshots = program_run::golden_writer_output("full_snapshots.py", dir);
   const std::string snapshot = (dir / "v8.bin").string();
   const std::string b = blocks.string();

   struct row {
      std::vector<std::string> args;
      bool needs_snapshot = false;
   };
   const std::vector<row> rows = {
      {{"version", "client"}},
      {{"version", "full"}},
      {{"--help"}},
      {{"block-log", "--blocks-dir", b, "genesis"}},
      {{"block-log", "--blocks-dir", b, "smoke-test"}},
      {{"block-log", "--blocks-dir", b, "print-log"}},
      {{"block-log", "--blocks-dir", b, "print-log", "-o", "/dev/stdout"}},
      {{"chain-state", "build-info", "-p"}},
      {{"chain-state", "last-shutdown-state", "--state-dir", (dir / "state").string()}},
      {{"bls", "create", "pop", "--private-key", private_key}},
      {{"bls", "create", "key", "--to-console"}},
      {{"snapshot", "info", snapshot}, true},
      {{"snapshot", "to-json", "-i", snapshot, "-o", "/dev/stdout"}, true},
   };
   struct kind {
      std::string name;
      program_run::run_options how;
      int reason;
   };
   const std::vector<kind> kinds = {
      {"on /dev/full", {.cwd = dir, .tmpdir = dir / "tmp", .stdout_to = "/dev/full"}, ENOSPC},
      {"closed", {.cwd = dir, .tmpdir = dir / "tmp", .close_stdout = true}, EBADF},
   };
   for (const auto& r : rows) {
      std::string line;
      for (const auto& a : r.args) line += a + " ";
      if (r.needs_snapshot && !snapshots) {
         std::cout << "[ SKIPPED  ] " << line << ": python3 cannot write the snapshot\n";
         continue;
      }
      for (const auto& k : kinds) {
         SCOPED_TRACE(line + "with standard output " + k.name);
         const auto run = program_run::run_brivon_util(r.args, dir, k.how);
         EXPECT_TRUE(run.exited);
         EXPECT_EQ(run.status, 255) << run.err;
         const std::string failure = failure_lines(run.err);
         EXPECT_NE(failure.find(std::string(": ") + std::strerror(k.reason)), std::string::npos)
             << "no reason in words:\n" << run.err;
         EXPECT_EQ(failure.find("write error"), std::string::npos) << run.err;
         EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      }
   }
   EXPECT_FALSE(fs::exists(dir / "v8.bin.json"));
}

// Every command that writes a file, with a failing call on its output: an I/O error at a write
// or at a sync, a failed rename, the output's folder removed before the rename, a file system
// mounted read-only. The failure names the output whole with the system's reason, ends the
// command with a failure (never a signal), and leaves the inputs as they were and nothing
// behind.
TEST_F(output_failures, a_failing_call_on_any_output_is_told_as_that_output_s) {
   if (!private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
   ASSERT_TRUE(mount_small_file_system()) << "a tmpfs cannot be mounted here";
   {
      output_faults probe(output_faults::kind::write_error, full / "x");
      program_run::run_options how{.before_start = output_faults::install, .context = &probe};
      const pid_t pid = program_run::start_brivon_util({"version", "client"}, dir, how);
      const bool started = probe.start();
      int status = 0;
      ::waitpid(pid, &status, 0);
      probe.stop();
      if (!started) {
         GTEST_SKIP() << "no seccomp listener can be made here";
      }
   }

   table_inputs inputs;
   ASSERT_NO_FATAL_FAILURE(write_inputs(inputs));
   const auto& [blocks, parts, snapshot, snapshots] = inputs;

   struct row {
      std::string name;
      std::vector<std::string> args;  ///< "@" is replaced by the tmpfs's path
      std::string output;             ///< the file written, under the tmpfs
      std::vector<fs::path> inputs;   ///< none of them may be named
      std::string in_place{};         ///< a folder of inputs copied onto the tmpfs, written there
      bool needs_snapshot = false;
      /// A block-log tool: a failed rename may leave its journal, which the next run settles.
      bool journalled = false;
      /// It locks the output's folder first: on a read-only file system it names that folder.
      bool locks_folder = journalled;
   };
   const std::string b = blocks.string();
   const std::vector<row> rows = {
      {"print-log -o", {"block-log", "print-log", "--blocks-dir", b, "-o", "@/out/out.json"}, "out/out.json",
       {blocks / "blocks.log", blocks / "blocks.index"}},
      {"make-index -o", {"block-log", "make-index", "--blocks-dir", b, "-o", "@/out/blocks.index"}, "out/blocks.index",
       {blocks / "blocks.log", blocks / "blocks.index"}},
      {"make-index in place", {"block-log", "make-index", "--blocks-dir", "@/blocks"}, "blocks/blocks.index", {}, "blocks",
       false, false, true},
      {"genesis -o", {"block-log", "genesis", "--blocks-dir", b, "-o", "@/out/genesis.json"}, "out/genesis.json",
       {blocks / "blocks.log", blocks / "blocks.index"}},
      {"chain-state build-info -o", {"chain-state", "build-info", "-o", "@/out/build.json"}, "out/build.json", {}},
      {"snapshot to-json", {"snapshot", "to-json", "-i", snapshot.string(), "-o", "@/out/out.json"}, "out/out.json",
       {snapshot}, "", true},
      {"bls create key -f", {"bls", "create", "key", "-f", "@/out/key.txt"}, "out/key.txt", {}},
      {"extract-blocks", {"block-log", "extract-blocks", "--blocks-dir", b, "--first", "3", "--last", "20",
                          "--output-dir", "@/out"}, "out/blocks-3-20.log", {blocks / "blocks.log", blocks / "blocks.index"}, "", false, true},
      {"split-blocks", {"block-log", "split-blocks", "--blocks-dir", b, "--output-dir", "@/out", "--stride", "10"},
       "out/blocks-1-10.log", {blocks / "blocks.log", blocks / "blocks.index"}, "", false, true},
      {"merge-blocks", {"block-log", "merge-blocks", "--blocks-dir", parts.string(), "--output-dir", "@/out"},
       "out/blocks-1-30.log", {parts / "blocks-1-10.log", parts / "blocks-11-20.log", parts / "blocks-21-30.log"}, "",
       false, true},
      {"trim-blocklog", {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last", "20"},
       "blocks/blocks.log", {}, "blocks", false, true},
      {"vacuum", {"block-log", "vacuum", "--blocks-dir", "@/blocks"}, "blocks/blocks.log", {}, "pruned/blocks", false, true},
   };
   struct fault {
      std::string name;
      std::optional<output_faults::kind> call;  ///< none: the file system is made read-only, or its limit is set
      int reason;
      bool file_size_limit = false;             ///< a limit on the size of any file the command writes
   };
   const std::vector<fault> faults = {
      {"an I/O error at a write", output_faults::kind::write_error, EIO},
      {"an I/O error at a sync", output_faults::kind::sync_error, EIO},
      {"a failed rename", output_faults::kind::rename_error, EIO},
      {"the output's folder removed before the rename", output_faults::kind::folder_removed, ENOENT},
      {"a read-only file system", std::nullopt, EROFS},
      {"a file-size limit", std::nullopt, EFBIG, true},
   };

   for (const auto& f : faults)
      for (const auto& r : rows) {
         SCOPED_TRACE(r.name + ", " + f.name);
         if (r.needs_snapshot && !snapshots) continue;
         // Its state database in the temporary folder meets the limit before its output does.
         if (f.file_size_limit && r.needs_snapshot) continue;
         ASSERT_TRUE(mount_small_file_system());
         if (!r.in_place.empty()) {
            fs::create_directories(full / "blocks");
            fs::copy(dir / r.in_place, full / "blocks", fs::copy_options::recursive);
         }
         fs::create_directories(full / "out");
         if (!f.call && !f.file_size_limit) {
            ASSERT_EQ(::mount("none", full.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
         }
         const auto inputs_before = contents(dir / "blocks");
         const auto parts_before = contents(parts);
         const auto snapshot_before = fs::exists(snapshot) ? read_file(snapshot) : std::string();
         auto full_before = contents(full);

         std::vector<std::string> args = r.args;
         for (auto& a : args)
            if (a.rfind("@", 0) == 0) a = full.string() + a.substr(1);
         const fs::path output = full / r.output;
         program_run::run_result run;
         std::optional<output_faults> faulted;
         program_run::run_options how{.cwd = dir, .tmpdir = dir / "tmp"};
         if (f.call) {
            faulted.emplace(*f.call, output);
            how.before_start = output_faults::install;
            how.context = &*faulted;
         }
         // Below every output, above a block-log tool's journal, which is written first. The
         // standard error goes to a pipe, which no limit on file sizes cuts short.
         struct limited {
            rlim_t size;
            int err[2] = {-1, -1};
         } limit{r.journalled ? rlim_t(4096) : rlim_t(64)};
         if (f.file_size_limit) {
            ASSERT_EQ(::pipe2(limit.err, O_CLOEXEC), 0);
            how.before_start = [](const void* context) {
               const auto* l = static_cast<const limited*>(context);
               const rlimit size{l->size, l->size};
               return ::dup2(l->err[1], 2) == 2 && ::setrlimit(RLIMIT_FSIZE, &size) == 0;
            };
            how.context = &limit;
         }
         const pid_t pid = program_run::start_brivon_util(args, dir, how);
         std::thread err_reader;
         if (f.file_size_limit) {
            ::close(limit.err[1]);
            err_reader = std::thread([&] {
               char buf[4096];
               ssize_t n;
               while ((n = ::read(limit.err[0], buf, sizeof(buf))) > 0) run.err.append(buf, static_cast<size_t>(n));
               ::close(limit.err[0]);
            });
         }
         if (faulted) {
            ASSERT_TRUE(faulted->start());
         }
         int wstatus = 0;
         EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
         if (faulted) faulted->stop();
         run.exited = WIFEXITED(wstatus);
         run.status = run.exited ? WEXITSTATUS(wstatus) : -1;
         if (err_reader.joinable()) {
            err_reader.join();
         } else {
            run.err = read_file(dir / ".stderr");
         }
         if (faulted) {
            EXPECT_GT(faulted->faults(), 0) << "the fault was never met:\n" << run.err;
         }

         EXPECT_TRUE(run.exited) << "ended by signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
         EXPECT_NE(run.status, 0) << run.err;
         const std::string failure = failure_lines(run.err);
         // On a read-only file system a command that locks the output's folder stops there,
         // before the output: it names that folder.
         EXPECT_TRUE(names_whole(failure, output.generic_string()) ||
                     (!f.call && !f.file_size_limit && r.locks_folder && names_whole(failure, output.parent_path().generic_string())))
             << output << " is not named:\n" << run.err;
         EXPECT_NE(failure.find(std::strerror(f.reason)), std::string::npos) << "no reason in words:\n" << run.err;
         for (const auto& in : r.inputs)
            EXPECT_EQ(failure.find(in.generic_string()), std::string::npos) << in << " is named:\n" << run.err;
         for (const char* blame : {"cannot read", "damaged", "ends before", "corrupt"})
            EXPECT_EQ(failure.find(blame), std::string::npos) << "an input is blamed:\n" << run.err;
         EXPECT_EQ(contents(dir / "blocks"), inputs_before);
         EXPECT_EQ(contents(parts), parts_before);
         if (fs::exists(snapshot)) {
            EXPECT_EQ(read_file(snapshot), snapshot_before);
         }
         if (f.call == output_faults::kind::folder_removed) {
            // The folder went with what it held; nothing else is left.
            const std::string gone = fs::relative(output.parent_path(), full).generic_string();
            std::erase_if(full_before, [&](const auto& e) { return e.first == gone || e.first.rfind(gone + "/", 0) == 0; });
         }
         if (f.call == output_faults::kind::rename_error && r.journalled) {
            // What the failed rename left, the next run settles: it runs to its end and leaves
            // nothing but its outputs.
            const auto again = program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = dir / "tmp"});
            EXPECT_EQ(again.status, 0) << "the next run does not settle it:\n" << again.err;
            EXPECT_TRUE(fs::exists(output));
            EXPECT_FALSE(fs::exists(output.parent_path() / "blocks.journal"));
            EXPECT_FALSE(fs::exists(output.parent_path() / "blocks.work"));
         } else {
            EXPECT_EQ(contents(full), full_before);
         }
         EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      }
}

}  // namespace
