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
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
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

/// One process as /proc shows it.
struct process {
   pid_t       pid = -1;
   pid_t       parent = -1;
   pid_t       group = -1;
   char        state = '?';
   std::string name;
};

/// What /proc tells of `pid`; no process (pid -1) when it is gone.
inline process process_of(pid_t pid) {
   const std::string stat = first_line_of("/proc/" + std::to_string(pid) + "/stat");
   // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
   const size_t open = stat.find('('), close = stat.rfind(')');
   if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) return {};
   std::istringstream rest(stat.substr(close + 2));
   process            p;
   rest >> p.state >> p.parent >> p.group;
   if (!rest) return {};
   p.pid = pid;
   p.name = stat.substr(open + 1, close - open - 1);
   return p;
}

/// Every process there is now.
inline std::vector<process> processes() {
   std::vector<process> all;
   std::error_code      ec;
   for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (process p = process_of(std::stoi(name)); p.pid > 0) all.push_back(std::move(p));
   }
   return all;
}

/// The processes below `root` down every line: its children, theirs, and so on. A process
/// that keeps its orphans (keep_the_orphans_of_this_process) has among its children those whose
/// parent ended before them.
inline std::vector<process> descendants_of(pid_t root) {
   const std::vector<process> all = processes();
   std::vector<process>       below;
   std::set<pid_t>            reached = {root};
   for (bool grew = true; grew;) {
      grew = false;
      for (const process& p : all)
         if (reached.count(p.parent) != 0 && reached.insert(p.pid).second) {
            below.push_back(p);
            grew = true;
         }
   }
   return below;
}

/// The processes up the line of this one: its parent, theirs, up to the first.
inline std::set<pid_t> forebears() {
   std::set<pid_t> up;
   for (pid_t p = ::getppid(); p > 0 && up.insert(p).second;) p = process_of(p).parent;
   return up;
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

/// Where a process stands: its name, state, parent, files, and where each of its threads waits.
inline void tell_where_it_stands(std::ostream& told, pid_t pid) {
   namespace fs = std::filesystem;
   const process p = process_of(pid);
   told << "  process " << pid << " (" << p.name << "), state " << p.state << ", parent " << p.parent << ", files:";
   std::error_code fd_ec;
   for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", fd_ec)) {
      std::error_code link_ec;
      told << " " << fd.path().filename().string() << "=" << fs::read_symlink(fd.path(), link_ec).string();
   }
   told << "\n";
   std::error_code task_ec;
   for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", task_ec)) {
      told << "    thread " << task.path().filename().string() << ": waits in " << first_line_of(task.path() / "wchan")
           << ", call " << call_of(task.path()) << "\n";
      std::ifstream stack(task.path() / "stack");
      for (std::string line; std::getline(stack, line);) told << "      " << line << "\n";
   }
}

/// The processes other than this one, its forebears and `ours` that hold this program's
/// standard output or error open for writing, where that is a pipe or a socket: a runner
/// that waits for its output's end waits for them too.
inline std::vector<process> others_that_hold_this_programs_output(const std::vector<process>& ours) {
   namespace fs = std::filesystem;
   std::set<std::string> outputs;
   for (const char* fd : {"/proc/self/fd/1", "/proc/self/fd/2"}) {
      std::error_code   ec;
      const std::string target = fs::read_symlink(fd, ec).string();
      if (!ec && (target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0)) outputs.insert(target);
   }
   std::vector<process> others;
   if (outputs.empty()) return others;
   std::set<pid_t> known = forebears();
   known.insert(::getpid());
   for (const process& p : ours) known.insert(p.pid);
   for (const process& p : processes()) {
      if (known.count(p.pid) != 0) continue;
      std::error_code fd_ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p.pid) + "/fd", fd_ec)) {
         std::error_code link_ec;
         if (outputs.count(fs::read_symlink(fd.path(), link_ec).string()) != 0 && !link_ec &&
             open_for_writing(fs::path("/proc/" + std::to_string(p.pid)) / "fdinfo" / fd.path().filename())) {
            others.push_back(p);
            break;
         }
      }
   }
   return others;
}

}  // namespace bound_detail

/// Makes this process keep the orphans of what it starts as its own children (a subreaper):
/// a process that the test started stays below the process whose bound may end it, also where
/// the process between them ended first.
inline void keep_the_orphans_of_this_process() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

/// Tells on standard error where each process stands that this one started (its descendants,
/// which it knows because they are below it, its orphans kept), then ends them all and
/// reaps those that became its own, so that a hang ends with a picture of where everything
/// waited and leaves no process behind, whatever the program's output is (a pipe, a file,
/// /dev/null, a terminal): one of them that holds a pipe a death test's runner reads, or this
/// program's output, would hold that runner to its own timeout. The others that hold this
/// program's output (a job of the script that runs it, a process of a forebear's) were not
/// started here: they are named and left alone.
inline void tell_and_end_what_this_test_started() {
   const pid_t                              self = ::getpid();
   const std::vector<bound_detail::process> started = bound_detail::descendants_of(self);
   std::ostringstream                       told;
   told << "Processes this test started: " << started.size() << "\n";
   for (const auto& p : started) bound_detail::tell_where_it_stands(told, p.pid);
   if (const auto others = bound_detail::others_that_hold_this_programs_output(started); !others.empty()) {
      told << "Processes beside this test that hold its output, left alone: " << others.size() << "\n";
      for (const auto& p : others) told << "  process " << p.pid << " (" << p.name << "), parent " << p.parent << "\n";
   }
   std::string text = told.str();
   (void)!::write(2, text.data(), text.size());

   // Until none is left: a process may start another before its end, and one that ends
   // below another becomes this process's to reap once the other is gone. A process that
   // does not end in many thousand rounds (stuck in the kernel) is told.
   std::vector<bound_detail::process> left = started;
   for (int round = 0; !left.empty() && round < 60000; ++round) {
      for (const auto& p : left) {
         if (p.state != 'Z' && p.state != 'X') ::kill(p.pid, SIGKILL);
         else if (p.parent == self) (void)::waitpid(p.pid, nullptr, WNOHANG);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      left = bound_detail::descendants_of(self);
   }
   if (!left.empty()) {
      told.str("");
      told << "Processes this test started that did not end: " << left.size() << "\n";
      for (const auto& p : left) bound_detail::tell_where_it_stands(told, p.pid);
      text = told.str();
      (void)!::write(2, text.data(), text.size());
   }
}

/// Holds one wait that cannot be given a bound of its own (a call that blocks inside the
/// code under test): past `bound` the program ends, naming what it waited for, since the
/// waiting thread cannot be freed.
class bounded_wait {
 public:
   explicit bounded_wait(std::string what, std::chrono::minutes bound = wait_bound)
       : what_(std::move(what)), bound_(bound), guard_([this] {
            // What the test starts from here on stays below this process, orphans included,
            // before the bound may end it.
            keep_the_orphans_of_this_process();
            std::unique_lock lock(mutex_);
            started_ = true;
            started_cv_.notify_one();
            if (!done_cv_.wait_for(lock, bound_, [this] { return done_; })) {
               std::fprintf(stderr, "FAILED: waited %d minutes for %s, and it did not come\n",
                            static_cast<int>(bound_.count()), what_.c_str());
               std::fflush(stderr);
               tell_and_end_what_this_test_started();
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

namespace bound_detail {

/// The children of this process now, forked or kept as orphans.
inline std::set<pid_t> children_of_this_process() {
   std::set<pid_t> children;
   std::error_code ec;
   for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t pid = 0; in >> pid;) children.insert(pid);
   }
   return children;
}

/// Reaps the children of this process that ended, but those in `kept`. Called only between
/// tests: which children this process forked and which it kept as orphans the system does not
/// tell, and a reaper that took the status of a child a test waits for would fail that test;
/// but a test waits only for children that it started and only while it runs, so between one
/// test's end and the next one's start no such wait is pending, and every child that ended is
/// either a test's that no one will wait for or an orphan that no one else can.
inline void reap_the_ended_children(const std::set<pid_t>& kept) {
   for (const pid_t pid : children_of_this_process())
      if (kept.count(pid) == 0 && process_of(pid).state == 'Z') (void)::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace bound_detail

/// Every test of these programs ends within twice the bound, whatever it waits for inside
/// the code under test (a code cache's session, a waiting lookup's compile): past it the
/// program ends naming the test. Between tests the program reaps what its tests left that
/// ended, orphans it kept included (keep_the_orphans_of_this_process), so that rounds of
/// tests leave no zombies behind to take the machine's process ids. The children it had
/// before its first test (the entry hook's monitor) it leaves alone: a test finds them by their
/// process ids, which a reaped one would give to another process.
class each_test_bounded : public ::testing::EmptyTestEventListener {
   void OnTestProgramStart(const ::testing::UnitTest&) override { before_the_tests_ = bound_detail::children_of_this_process(); }
   void OnTestStart(const ::testing::TestInfo& t) override {
      bound_detail::reap_the_ended_children(before_the_tests_);
      held_ = std::make_unique<bounded_wait>(
          std::string("the test ") + t.test_suite_name() + "." + t.name() +
              " to end (a session's answer or a compile's result it waits for never came)",
          2 * wait_bound);
   }
   void OnTestEnd(const ::testing::TestInfo&) override {
      held_.reset();
      bound_detail::reap_the_ended_children(before_the_tests_);
   }

   std::set<pid_t>               before_the_tests_;
   std::unique_ptr<bounded_wait> held_;
};

inline const bool each_test_is_bounded = [] {
   ::testing::UnitTest::GetInstance()->listeners().Append(new each_test_bounded);
   return true;
}();

}  // namespace zulvmoc_test
