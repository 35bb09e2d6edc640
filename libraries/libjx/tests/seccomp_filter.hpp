#pragma once
// A seccomp filter that hands chosen system calls to a tracer or a listener, or fails them,
// every other call running: the one way the tests build one.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace jx_test {

/// A seccomp filter: each call of `calls` gets `action` (SECCOMP_RET_TRACE hands it to the
/// tracer, SECCOMP_RET_USER_NOTIF to a listener, SECCOMP_RET_ERRNO | e fails it with e); every
/// other call runs. Built in the parent before fork; the child only installs it, without
/// allocating (a forked child of a threaded test may not).
class seccomp_filter {
 public:
   explicit seccomp_filter(const std::vector<long>& calls, uint32_t action = SECCOMP_RET_TRACE) {
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
      code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      for (const long c : calls) {
         code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c), 0, 1));
         code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
      }
      code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      program.len = static_cast<unsigned short>(code.size());
      program.filter = code.data();
   }
   seccomp_filter(const seccomp_filter&) = delete;
   seccomp_filter& operator=(const seccomp_filter&) = delete;

   /// In the child, before exec: false when this system has no seccomp filters.
   bool install() const { return install_with(0) == 0; }
   /// In the child, before exec: installs it with `flags` (such as
   /// SECCOMP_FILTER_FLAG_NEW_LISTENER); the call's result (a listener's descriptor), -1 on failure.
   int install_with(unsigned flags) const {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
      return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
   }

 private:
   std::vector<sock_filter> code;
   sock_fprog program{};
};

}  // namespace jx_test
