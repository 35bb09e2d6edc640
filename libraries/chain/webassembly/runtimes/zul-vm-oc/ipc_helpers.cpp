/*
 * Carries messages and file descriptors between processes over local sockets, and moves byte
 * arrays through memory-backed files. A writer packs the message into one datagram and attaches
 * descriptors as SCM_RIGHTS control data; the readers share one routine that takes ownership of
 * what arrives, checks it and then unpacks. Socket failures and refused datagrams are reported
 * through the return value, while the memfd and socket pair helpers assert.
 */
#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include <jx/log/logger.hpp>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace korvo::chain::zulvmoc {

namespace {

// Room for one control-message header and four descriptors, aligned for cmsghdr.
union control_buffer {
   // CMSG_SPACE includes the padding after the data, which CMSG_LEN leaves out; the buffer needs
   // the former and the header's length field the latter.
   char           bytes[CMSG_SPACE(max_message_fds * sizeof(int))];
   struct cmsghdr align;
};
static_assert(sizeof(control_buffer) == 32);

template <typename Bytes>
wrapped_fd memfd_for(const Bytes& bytes) {
   int raw = ::memfd_create("zulvmoc_code", MFD_CLOEXEC | MFD_NOEXEC_SEAL);
   // Kernels that don't know MFD_NOEXEC_SEAL reject it with EINVAL, so the call is repeated
   // without that flag. Other errors go straight to the assertion.
   if (raw < 0 && errno == EINVAL) raw = ::memfd_create("zulvmoc_code", MFD_CLOEXEC);
   const int fd = raw;
   JX_ASSERT(fd >= 0, "Failed to create memfd");
   // Owned from here on, so a failing assertion below still closes the descriptor.
   wrapped_fd owner(fd);
   JX_ASSERT(ftruncate(fd, bytes.size()) == 0, "failed to grow memfd");
   // mmap rejects a length of zero; an empty input yields an empty memfd.
   if (!bytes.empty()) {
      void* b = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      JX_ASSERT(b != MAP_FAILED, "failed to mmap memfd");
      std::memcpy(b, bytes.data(), bytes.size());
      ::munmap(b, bytes.size());
   }
   return owner;
}

}  // namespace

// Returns false if the message is too large, cannot be packed, has too many descriptors or cannot
// be sent. The descriptors stay owned by the caller, as the kernel passes duplicates to the
// receiver.
bool write_message_with_fds(int fd, const zulvmoc_message& message, std::span<wrapped_fd> fds) {
   // The size pass is left unguarded: an oversized string or list is the caller's fault.
   jx::datastream<size_t> counter;
   jx::raw::pack(counter, message);
   if (counter.tellp() > max_message_size) return false;

   char   buffer[max_message_size];
   size_t length = 0;
   try {
      jx::datastream<char*> ds(buffer, sizeof(buffer));
      jx::raw::pack(ds, message);
      length = ds.tellp();
   } catch (...) {
      return false;
   }
   if (fds.size() > max_message_fds) return false;

   struct iovec  io = {.iov_base = buffer, .iov_len = length};
   struct msghdr msg = {};
   msg.msg_iov = &io;
   msg.msg_iovlen = 1;

   control_buffer control;
   // Without descriptors msg_control stays null, so no empty control header is sent.
   if (!fds.empty()) {
      std::memset(&control, 0, sizeof(control));
      msg.msg_control = control.bytes;
      msg.msg_controllen = CMSG_LEN(fds.size() * sizeof(int));
      struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      for (size_t i = 0; i < fds.size(); ++i) {
         const int d = fds[i];
         std::memcpy(CMSG_DATA(cmsg) + i * sizeof(int), &d, sizeof(int));
      }
   }

   ssize_t sent;
   do {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
      // the process.
      sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
   } while (sent < 0 && errno == EINTR);
   return sent >= 0;
}

bool write_message_with_fds(boost::asio::local::datagram_protocol::socket& s, const zulvmoc_message& message,
                            std::span<wrapped_fd> fds) {
   return write_message_with_fds(s.native_handle(), message, fds);
}

namespace {

// Sets ok to true as the last step, so each earlier return is a refusal. On refusal the local fds
// vector closes the descriptors received.
received_message read_one(int fd, int flags) {
   received_message result;

   char           buffer[max_message_size];
   control_buffer control;
   std::memset(&control, 0, sizeof(control));
   struct iovec  io = {.iov_base = buffer, .iov_len = sizeof(buffer)};
   struct msghdr msg = {};
   msg.msg_iov = &io;
   msg.msg_iovlen = 1;
   msg.msg_control = control.bytes;
   msg.msg_controllen = sizeof(control.bytes);

   ssize_t got;
   do {
      got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | flags);
   } while (got < 0 && errno == EINTR);
   if (got < 0) {
      // Separates an empty queue from a real failure; a blocking read does not set this flag to
      // true.
      result.nothing_yet = (flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return result;
   }

   // Take ownership of every descriptor that arrived before deciding anything, so that a
   // refused datagram closes them instead of leaking them into this process.
   std::vector<wrapped_fd> fds;
   bool                    control_ok = true;
   if (msg.msg_controllen != 0) {
      for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
         if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS && cmsg->cmsg_len >= CMSG_LEN(0)) {
            // The count comes from the header's length: 8 bytes of data after the header make two
            // 4-byte descriptors.
            const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
               int d;
               std::memcpy(&d, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
               fds.emplace_back(d);
            }
            if (fds.size() > max_message_fds) control_ok = false;
         } else {
            control_ok = false;
         }
      }
   }
   // The kernel sets these flags when it had to cut data or control content; a partial message is
   // refused whole.
   if ((msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) control_ok = false;
   if (!control_ok) return result;
   // Zero bytes means an empty datagram or a closed peer.
   if (got < 1 || static_cast<size_t>(got) >= max_message_size) return result;

   try {
      jx::datastream<char*> ds(buffer, static_cast<size_t>(got));
      jx::raw::unpack(ds, result.message);
   } catch (...) {
      return result;
   }
   result.fds = std::move(fds);
   result.ok = true;
   return result;
}

}  // namespace

received_message read_message_with_fds(int fd) { return read_one(fd, 0); }

received_message read_message_waiting(boost::asio::local::datagram_protocol::socket& s) {
   boost::system::error_code ec;
   // Asio may have put the descriptor into non-blocking mode, in which the read below would return
   // at once instead of waiting.
   s.native_non_blocking(false, ec);
   if (ec) JX_WLOG("Failed to set socket's native blocking mode");
   return read_one(s.native_handle(), 0);
}

received_message read_message_if_any(boost::asio::local::datagram_protocol::socket& s) {
   // MSG_DONTWAIT whatever mode the descriptor is in: the handler's wait may have completed
   // with nothing there, and this read must then come back at once.
   return read_one(s.native_handle(), MSG_DONTWAIT);
}

wrapped_fd memfd_for_bytearray(std::span<const char> bytes) { return memfd_for(bytes); }
wrapped_fd memfd_for_bytearray(std::span<const uint8_t> bytes) { return memfd_for(bytes); }

// Returns a private copy, so the result doesn't depend on the memfd afterwards. An empty file
// returns early because mmap refuses length zero.
std::vector<uint8_t> vector_for_memfd(const wrapped_fd& memfd) {
   struct stat st;
   JX_ASSERT(fstat(memfd, &st) == 0, "failed to get memfd size");
   if (st.st_size == 0) return {};
   void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
   JX_ASSERT(p != MAP_FAILED, "failed to map memfd");
   std::vector<uint8_t> out(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + st.st_size);
   ::munmap(p, static_cast<size_t>(st.st_size));
   return out;
}

// SOCK_SEQPACKET keeps message boundaries, which the one-datagram-per-message reader relies on.
// Both ends are close-on-exec.
std::pair<wrapped_fd, wrapped_fd> make_seqpacket_pair() {
   int        s[2];
   const bool made = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) == 0;
   JX_ASSERT(made, "failed to create a local socket pair");
   return {wrapped_fd(s[0]), wrapped_fd(s[1])};
}

}  // namespace korvo::chain::zulvmoc
