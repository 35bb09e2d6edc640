#pragma once
// Bounds on the waits of the compile monitor's tests that have no end of their own (a
// session's answer, a compile's result): far above what any load makes of a wait that ends,
// so that a hang fails naming what it awaited instead of running into CTest's timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace zulvmoc_test {

/// How long a test waits for one such event before it fails naming it.
inline constexpr auto wait_bound = std::chrono::minutes(5);

namespace bound_detail {

inline std::string first_line_of(const std::filesystem::path& file) {
   std::ifstream in(file);
   std::string   line;
   std::getline(in, line);
   return line;
}

/// The parent of `pid` and its name, from /proc; parent -1 when it is gone.
inline std::pair<pid_t, std::string> parent_and_name(pid_t pid, char* state = nullptr) {
   const std::string stat = first_line_of("/proc/" + std::to_string(pid) + "/stat");
   // "pid (name) state ppid ...": the name may hold blanks and parentheses.
   const size_t open = stat.find('('), close = stat.rfind(')');
   if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) return {-1, ""};
   std::istringstream rest(stat.substr(close + 2));
   char               s = '?';
   pid_t              parent = -1;
   rest >> s >> parent;
   if (state) *state = s;
   return {parent, stat.substr(open + 1, close - open - 1)};
}

/// Whether the descriptor that /proc's `fdinfo` file tells of is open for writing: a pipe's two
/// ends are one file, and the reader of this program's output (the runner, a `tee`) is not held
/// by it.
inline bool open_for_writing(const std::filesystem::path& fdinfo) {
   std::ifstream in(fdinfo);
   for (std::string line; std::getline(in, line);)
      if (line.rfind("flags:", 0) == 0) return (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) != O_RDONLY;
   return false;
}

/// The system call a thread waits in, by name where it is one a hang is met in.
inline std::string call_of(const std::filesystem::path& task) {
   const std::string line = first_line_of(task / "syscall");
   static const std::map<std::string, std::string> names = {
       {"0", "read"},      {"1", "write"},         {"7", "poll"},        {"23", "select"},      {"34", "pause"},
       {"35", "nanosleep"}, {"43", "accept"},      {"44", "sendto"},     {"45", "recvfrom"},
       {"46", "sendmsg"},  {"47", "recvmsg"},      {"57", "fork"},       {"61", "wait4"},
       {"202", "futex"},   {"230", "clock_nanosleep"}, {"232", "epoll_wait"}, {"247", "waitid"},
       {"271", "ppoll"},   {"281", "epoll_pwait"}, {"435", "clone3"}};
   const std::string number = line.substr(0, line.find(' '));
   const auto        named = names.find(number);
   return named == names.end() ? line : named->second + " (" + line + ")";
}

}  // namespace bound_detail

/// Tells on standard error where each process stands that holds this program's standard output
/// or error open, beside this one and its forebears: its children and what they started, also
/// those whose parent has ended, the processes a test runner waits for before it sees the end.
/// Then it ends them, so that a hang ends the test with a picture of where everything waited
/// instead of holding the runner to its own timeout. A process of a forebear's (the monitor of
/// the program that started this one) is left alone.
inline void tell_and_end_the_holders_of_this_programs_output() {
   namespace fs = std::filesystem;
   std::set<std::string> ours;
   for (const char* fd : {"/proc/self/fd/1", "/proc/self/fd/2"}) {
      std::error_code ec;
      const std::string target = fs::read_symlink(fd, ec).string();
      if (!ec && (target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0)) ours.insert(target);
   }
   const pid_t     self = ::getpid(), parent = ::getppid();
   std::set<pid_t> forebears;
   for (pid_t p = parent; p > 0 && forebears.insert(p).second;) p = bound_detail::parent_and_name(p).first;

   std::vector<pid_t> holders;
   std::error_code    ec;
   for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (pid == self || forebears.count(pid) != 0) continue;
      // The first of this program or its forebears up its line: one of the program that started
      // this one is not this test's.
      pid_t up = bound_detail::parent_and_name(pid).first;
      for (int steps = 0; up > 0 && up != self && forebears.count(up) == 0 && steps < 64; ++steps)
         up = bound_detail::parent_and_name(up).first;
      if (up == parent) continue;
      std::error_code fd_ec;
      for (const auto& fd : fs::directory_iterator(e.path() / "fd", fd_ec)) {
         std::error_code link_ec;
         if (ours.count(fs::read_symlink(fd.path(), link_ec).string()) != 0 && !link_ec &&
             bound_detail::open_for_writing(e.path() / "fdinfo" / fd.path().filename())) {
            holders.push_back(pid);
            break;
         }
      }
   }
   std::ostringstream told;
   told << "Processes that hold this test's output: " << holders.size() << "\n";
   for (const pid_t pid : holders) {
      char       state = '?';
      const auto [up, name] = bound_detail::parent_and_name(pid, &state);
      told << "  process " << pid << " (" << name << "), state " << state << ", parent " << up << ", files:";
      std::error_code fd_ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", fd_ec)) {
         std::error_code link_ec;
         told << " " << fd.path().filename().string() << "=" << fs::read_symlink(fd.path(), link_ec).string();
      }
      told << "\n";
      std::error_code task_ec;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", task_ec)) {
         told << "    thread " << task.path().filename().string() << ": waits in "
              << bound_detail::first_line_of(task.path() / "wchan") << ", call " << bound_detail::call_of(task.path())
              << "\n";
         std::ifstream stack(task.path() / "stack");
         for (std::string line; std::getline(stack, line);) told << "      " << line << "\n";
      }
   }
   const std::string text = told.str();
   (void)!::write(2, text.data(), text.size());
   for (const pid_t pid : holders) ::kill(pid, SIGKILL);
}

/// Holds one wait that cannot be given a bound of its own (a call that blocks inside the
/// code under test): past `bound` the program ends, naming what it waited for, since the
/// waiting thread cannot be freed.
class bounded_wait {
 public:
   explicit bounded_wait(std::string what, std::chrono::minutes bound = wait_bound)
       : what_(std::move(what)), bound_(bound), guard_([this] {
            std::unique_lock lock(mutex_);
            started_ = true;
            started_cv_.notify_one();
            if (!done_cv_.wait_for(lock, bound_, [this] { return done_; })) {
               std::fprintf(stderr, "FAILED: waited %d minutes for %s, and it did not come\n",
                            static_cast<int>(bound_.count()), what_.c_str());
               std::fflush(stderr);
               tell_and_end_the_holders_of_this_programs_output();
               std::_Exit(1);
            }
         }) {
      // Back only once the guard waits, holding nothing: a test that forks next (a child that
      // starts a monitor of its own) copies no lock or half-made state of a thread starting.
      std::unique_lock lock(mutex_);
      started_cv_.wait(lock, [this] { return started_; });
   }
   ~bounded_wait() {
      {
         std::lock_guard lock(mutex_);
         done_ = true;
      }
      done_cv_.notify_one();
      guard_.join();
   }
   bounded_wait(const bounded_wait&) = delete;
   bounded_wait& operator=(const bounded_wait&) = delete;

 private:
   std::string             what_;
   std::chrono::minutes    bound_;
   std::mutex              mutex_;
   std::condition_variable done_cv_;
   std::condition_variable started_cv_;
   bool                    done_ = false;
   bool                    started_ = false;
   std::thread             guard_;
};

/// Every test of these programs ends within twice the bound, whatever it waits for inside
/// the code under test (a code cache's session, a waiting lookup's compile): past it the
/// program ends naming the test.
class each_test_bounded : public ::testing::EmptyTestEventListener {
   void OnTestStart(const ::testing::TestInfo& t) override {
      held_ = std::make_unique<bounded_wait>(
          std::string("the test ") + t.test_suite_name() + "." + t.name() +
              " to end (a session's answer or a compile's result it waits for never came)",
          2 * wait_bound);
   }
   void OnTestEnd(const ::testing::TestInfo&) override { held_.reset(); }

   std::unique_ptr<bounded_wait> held_;
};

inline const bool each_test_is_bounded = [] {
   ::testing::UnitTest::GetInstance()->listeners().Append(new each_test_bounded);
   return true;
}();

}  // namespace zulvmoc_test
