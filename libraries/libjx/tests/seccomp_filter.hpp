#pragma once
// A seccomp filter that hands chosen system calls to a tracer or a listener, or fails them,
// every other call running: the one way the tests build one, and the one loop that answers
// what it hands to a listener.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
   /// The call `call` whose argument `arg` (0 to 5, its low 32 bits) is `value` gets `action`
   /// (one command of fcntl, say); every other call runs.
   seccomp_filter(long call, unsigned arg, uint32_t value, uint32_t action) {
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
      code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 3));
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                              static_cast<uint32_t>(offsetof(seccomp_data, args) + sizeof(uint64_t) * arg)));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
      code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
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

namespace seccomp_detail {

/// A message of one byte that carries one descriptor (SCM_RIGHTS), to send or to receive into.
struct descriptor_message {
   char byte = 'l';
   iovec io{&byte, 1};
   alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
   msghdr m{};
   descriptor_message() {
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
   }
   descriptor_message(const descriptor_message&) = delete;
   descriptor_message& operator=(const descriptor_message&) = delete;
};

}  // namespace seccomp_detail

/// In a child, before exec: installs `filter` with a listener of its own and sends the
/// listener's descriptor over the socket `to` (one end of a socketpair whose other end the
/// parent keeps), then closes it here, where the program never sees it. False when either
/// fails. Async-signal-safe.
inline bool hand_listener_over(const seccomp_filter& filter, int to) {
   const int fd = filter.install_with(SECCOMP_FILTER_FLAG_NEW_LISTENER);
   if (fd < 0) return false;
   seccomp_detail::descriptor_message message;
   cmsghdr* c = CMSG_FIRSTHDR(&message.m);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
   const bool sent = ::sendmsg(to, &message.m, 0) == 1;
   ::close(fd);
   return sent;
}

/// In the parent: the listener a child sent over `from` with hand_listener_over; -1 when none
/// came (the child ended first).
inline int take_listener(int from) {
   seccomp_detail::descriptor_message message;
   if (::recvmsg(from, &message.m, 0) != 1) return -1;
   const cmsghdr* c = CMSG_FIRSTHDR(&message.m);
   if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
   int fd = -1;
   std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
   return fd;
}

/// Answers, one at a time, the calls that a filter installed with SECCOMP_FILTER_FLAG_NEW_LISTENER
/// hands to `listener`. `answer` fills the response to each (it comes set to let the call run)
/// and returns whether the call is one the caller counts; `taken` runs for such a call once
/// the call has taken its answer. A call whose process is stopped or interrupted while it
/// waits is withdrawn (ENOENT at the receive or at the send) and made again once the process
/// goes on, so it is answered anew and counted once. Only the filter's end ends the loop: every
/// process it binds gone, the listener closed, or `stop` (when given) set.
inline void answer_calls(int listener, const std::function<bool(const seccomp_notif&, seccomp_notif_resp&)>& answer,
                         const std::function<void()>& taken, const std::atomic<bool>* stop = nullptr) {
   seccomp_notif_sizes sizes{};
   if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
   std::vector<char> call_buf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
   std::vector<char> response_buf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
   while (stop == nullptr || !stop->load()) {
      pollfd p{listener, POLLIN, 0};
      // With a stop to watch, the wait is bounded so that it is seen; it decides nothing.
      const int ready = ::poll(&p, 1, stop == nullptr ? -1 : 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      if ((p.revents & POLLIN) == 0) {
         if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
         continue;
      }
      std::fill(call_buf.begin(), call_buf.end(), 0);
      auto* call = reinterpret_cast<seccomp_notif*>(call_buf.data());
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
         if (errno == EINTR || errno == ENOENT) continue;
         return;
      }
      std::fill(response_buf.begin(), response_buf.end(), 0);
      auto* response = reinterpret_cast<seccomp_notif_resp*>(response_buf.data());
      response->id = call->id;
      response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      const bool counted = answer(*call, *response);
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response) == 0) {
         if (counted && taken) taken();
      }
   }
}

}  // namespace jx_test
