#pragma once
// Fails chosen system calls of this process as a failing disk fails them (EIO at a stat, a
// read, a listing, a rename), every other call running as it would. Meant for a child process
// (jx_test::answer_in_child): the filter, once set, binds the process to its end. A thread of
// the process answers each traced call through seccomp's user notification, so no tracer is
// needed and nothing outside the child is touched.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "seccomp_filter.hpp"

namespace jx_test {

/// The calls a test fails: looks at a name that leave a final link (lstat), looks at a name of
/// either kind (stat or lstat), reads of a descriptor, listings of a directory, renames, looks at
/// the file system of a name or a descriptor (statfs, fstatfs), writes to a descriptor, cuts of one
/// (ftruncate), looks at a descriptor's file flags (the FS_IOC_GETFLAGS ioctl), looks at a
/// descriptor (fstat), syncs and closes of a descriptor.
enum class call_kind { lstat, look, open, read, list, rename, file_system, write, cut, file_flags, descriptor_look, sync, close };

namespace failing_calls_detail {

inline std::string text_at(uint64_t at) {
   const char* p = reinterpret_cast<const char*>(at);
   return p == nullptr ? std::string() : std::string(p, ::strnlen(p, 4096));
}

/// What the descriptor `fd` of this process is open on, by its link's text.
inline std::string descriptor_name(int fd) {
   char link[4096];
   const std::string name = "/proc/self/fd/" + std::to_string(fd);
   const ssize_t n = ::readlink(name.c_str(), link, sizeof link);
   return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

/// The name `name` of a call relative to the folder descriptor `at`, told with that folder's
/// path, as the call resolves it: a walk by descriptors names what a look by path named.
inline std::string name_in(uint64_t at_arg, const std::string& name) {
   const int at = static_cast<int>(at_arg);
   if (at == AT_FDCWD || name.empty() || name[0] == '/') return name;
   const std::string folder = descriptor_name(at);
   return folder.empty() ? name : folder + "/" + name;
}

/// The name a traced call concerns, read in this very process (the call's thread waits), or
/// empty when the call is not of the kind (a stat that follows links is not an lstat; a stat
/// of a descriptor names nothing).
inline std::string name_of_call(call_kind kind, const seccomp_data& d) {
   switch (kind) {
      case call_kind::lstat:
      case call_kind::look: {
         const bool any = kind == call_kind::look;
         if (d.nr == __NR_lstat || (any && d.nr == __NR_stat)) return text_at(d.args[0]);
         if (d.nr == __NR_newfstatat && (any || (d.args[3] & AT_SYMLINK_NOFOLLOW) != 0))
            return name_in(d.args[0], text_at(d.args[1]));
         if (d.nr == __NR_statx && (any || (d.args[2] & AT_SYMLINK_NOFOLLOW) != 0))
            return name_in(d.args[0], text_at(d.args[1]));
         return {};
      }
      case call_kind::open:
         if (d.nr == __NR_open) return text_at(d.args[0]);
         return name_in(d.args[0], text_at(d.args[1]));  // openat: the name in its folder
      case call_kind::file_flags:
         if (d.args[1] != FS_IOC_GETFLAGS) return {};
         return failing_calls_detail::descriptor_name(static_cast<int>(d.args[0]));
      case call_kind::descriptor_look:
         // fstat, or a look at a descriptor with an empty name (as glibc's fstat makes it).
         if ((d.nr == __NR_newfstatat && (d.args[3] & AT_EMPTY_PATH) != 0 && text_at(d.args[1]).empty()) ||
             (d.nr == __NR_statx && (d.args[2] & AT_EMPTY_PATH) != 0 && text_at(d.args[1]).empty()))
            return failing_calls_detail::descriptor_name(static_cast<int>(d.args[0]));
         if (d.nr != __NR_fstat) return {};
         [[fallthrough]];
      case call_kind::sync:
      case call_kind::close: return failing_calls_detail::descriptor_name(static_cast<int>(d.args[0]));
      case call_kind::file_system:
         if (d.nr == __NR_statfs) return text_at(d.args[0]);
         [[fallthrough]];
      case call_kind::read:
      case call_kind::write:
      case call_kind::cut:
      case call_kind::list: return descriptor_name(static_cast<int>(d.args[0]));
      case call_kind::rename: {
         if (d.nr == __NR_rename) return text_at(d.args[0]);
         // A name in a folder's descriptor is told with that folder's path, as the call resolves it.
         const std::string name = text_at(d.args[1]);
         const int at = static_cast<int>(d.args[0]);
         if (at == AT_FDCWD || name.empty() || name[0] == '/') return name;
         return descriptor_name(at) + "/" + name;
      }
   }
   return {};
}

}  // namespace failing_calls_detail

/// What a test does to chosen calls of this process: of the calls of `kind` whose file's name
/// holds `part` (ends with it, for a listing), the first `skip` run and the `times` after them
/// are acted on: `seen` is told the call's name and `before` runs (each when given) just before
/// each of them, in the answering thread while the call waits (its own calls are not traced),
/// and then the call fails with `err`, or runs when `err` is 0. Every other call runs.
struct call_plan {
   call_kind kind = call_kind::open;
   std::string part;
   int err = 0;
   int times = 1;
   int skip = 0;
   std::function<void()> before;
   std::function<void(const std::string& name)> seen = {};
   /// The name ends with `part` (as a listing's does) instead of holding it: calls at that very
   /// file, not at the files below a folder of that name.
   bool at_end = false;
};

/// From now on, in this process: `plan` acts on its calls. False when this system does not let
/// a process answer its own calls.
inline bool act_on_calls(call_plan plan) {
   std::vector<long> calls;
   const call_kind kind = plan.kind;
   if (kind == call_kind::lstat) calls = {__NR_lstat, __NR_newfstatat, __NR_statx};
   if (kind == call_kind::look) calls = {__NR_stat, __NR_lstat, __NR_newfstatat, __NR_statx};
   if (kind == call_kind::open) calls = {__NR_open, __NR_openat};
   if (kind == call_kind::read) calls = {__NR_read, __NR_pread64, __NR_readv, __NR_preadv};
   if (kind == call_kind::list) calls = {__NR_getdents64};
   if (kind == call_kind::rename) calls = {__NR_rename, __NR_renameat, __NR_renameat2};
   if (kind == call_kind::file_system) calls = {__NR_statfs, __NR_fstatfs};
   if (kind == call_kind::write) calls = {__NR_write, __NR_pwrite64, __NR_writev, __NR_pwritev};
   if (kind == call_kind::cut) calls = {__NR_ftruncate};
   if (kind == call_kind::file_flags) calls = {__NR_ioctl};
   if (kind == call_kind::descriptor_look) calls = {__NR_fstat, __NR_newfstatat, __NR_statx};
   if (kind == call_kind::sync) calls = {__NR_fsync, __NR_fdatasync};
   if (kind == call_kind::close) calls = {__NR_close};
   const seccomp_filter filter(calls, SECCOMP_RET_USER_NOTIF);
   // The answering thread starts before the filter, which binds only the thread that installs
   // it: none of its own calls (nor those of `before`) waits on itself.
   std::promise<int> listener_of;
   auto listener_there = listener_of.get_future();
   std::thread([plan = std::move(plan), listener_there = std::move(listener_there)]() mutable {
      const int listener = listener_there.get();
      if (listener < 0) return;
      int to_skip = plan.skip;
      int left = plan.times;
      bool acted = false;  // `before` ran for the call now answered (a withdrawn one comes again)
      const auto answer = [&](const seccomp_notif& call, seccomp_notif_resp& response) {
         const std::string name = failing_calls_detail::name_of_call(plan.kind, call.data);
         const std::string& part = plan.part;
         const bool named = plan.kind == call_kind::list || plan.at_end
                                ? name.size() >= part.size() && name.compare(name.size() - part.size(), part.size(), part) == 0
                                : !name.empty() && name.find(part) != std::string::npos;
         if (named && to_skip == 0 && left > 0) {
            if (plan.seen && !acted) plan.seen(name);
            if (plan.before && !acted) plan.before();
            acted = true;
            if (plan.err != 0) {
               response.flags = 0;
               response.error = -plan.err;
            }
         }
         return named && (to_skip > 0 || left > 0);
      };
      // Counted once the call took its answer: a withdrawn call comes again and is answered alike.
      const auto taken = [&] {
         if (to_skip > 0) --to_skip;
         else --left;
         acted = false;
      };
      answer_calls(listener, answer, taken);
   }).detach();
   const int listener = filter.install_with(SECCOMP_FILTER_FLAG_NEW_LISTENER);
   listener_of.set_value(listener);
   return listener >= 0;
}

/// From now on, in this process: of the calls of `kind` whose file's name holds `part` (ends
/// with it, for a listing), the first `skip` run and the `times` after them fail with `err`;
/// every other call runs. False when this system does not let a process answer its own calls.
inline bool fail_calls(call_kind kind, const std::string& part, int err, int times, int skip = 0) {
   return act_on_calls({kind, part, err, times, skip, {}});
}

/// Exchanges the names `a` and `b` (each path as given, so either may be a link or a folder),
/// as another user does to names of a folder it owns; false when the exchange failed.
inline bool exchange_names(const std::string& a, const std::string& b) {
   return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

/// From now on, in this process: just before the call of `kind` naming `part` that comes after
/// `skip` such calls, the names `a` and `b` are exchanged; then that call and every other runs.
/// False when this system does not let a process answer its own calls.
inline bool swap_before_call(call_kind kind, const std::string& part, int skip, std::string a, std::string b) {
   return act_on_calls({kind, part, 0, 1, skip, [a = std::move(a), b = std::move(b)] { exchange_names(a, b); }});
}

}  // namespace jx_test
