// One message with its descriptors across a local sequenced-packet socket, and the memory
// files that carry bulk data.

#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include "support/codec_trail.hpp"
#include <open_fds.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace korvo::chain::zulvmoc;
using brivon_test::expect_throw;
using zulvmoc_test::open_fds;

namespace {

std::string file_text(int fd) {
   struct stat st;
   if (fstat(fd, &st) != 0) return "<bad fd>";
   std::string out(static_cast<size_t>(st.st_size), '\0');
   if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "<short>";
   return out;
}

wrapped_fd memfd_of(const std::string& text) { return memfd_for_bytearray(std::span<const char>(text.data(), text.size())); }

initalize_response_message text_message(size_t packed_size) {
   // 1 index byte, 1 flag byte, a two-byte length (for 128 and more) and the text.
   return initalize_response_message{std::string(packed_size - 4, 'x')};
}

}  // namespace

TEST(transport, descriptors_arrive_in_order_with_the_message) {
   const auto before = open_fds();
   {
      auto [a, b] = make_seqpacket_pair();
      for (size_t count = 0; count <= 4; ++count) {
         std::vector<wrapped_fd> fds;
         for (size_t i = 0; i < count; ++i) fds.push_back(memfd_of("file " + std::to_string(i)));
         ASSERT_TRUE(write_message_with_fds(a, evict_wasms_message{}, fds));
         auto got = read_message_with_fds(b);
         ASSERT_TRUE(got.ok);
         EXPECT_EQ(got.message.index(), 3u);
         ASSERT_EQ(got.fds.size(), count);
         for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(file_text(got.fds[i]), "file " + std::to_string(i));
            // Received descriptors are close-on-exec.
            EXPECT_NE(fcntl(got.fds[i], F_GETFD) & FD_CLOEXEC, 0);
         }
      }
   }
   EXPECT_EQ(open_fds(), before);
}

TEST(transport, five_descriptors_are_not_sent) {
   auto [a, b] = make_seqpacket_pair();
   std::vector<wrapped_fd> fds;
   for (int i = 0; i < 5; ++i) fds.push_back(memfd_of("x"));
   EXPECT_FALSE(write_message_with_fds(a, initialize_message{}, fds));
   // Nothing is waiting on the other end.
   char c;
   EXPECT_EQ(recv(b, &c, 1, MSG_DONTWAIT), -1);
}

TEST(transport, size_limits_of_the_datagram) {
   auto [a, b] = make_seqpacket_pair();
   EXPECT_EQ(jx::raw::pack_size(zulvmoc_message(text_message(8193))), 8193u);
   EXPECT_FALSE(write_message_with_fds(a, text_message(8193)));
   // 8192 bytes are sent, but a receiver cannot tell that from a cut datagram.
   EXPECT_TRUE(write_message_with_fds(a, text_message(8192)));
   EXPECT_FALSE(read_message_with_fds(b).ok);
   EXPECT_TRUE(write_message_with_fds(a, text_message(8191)));
   const auto got = read_message_with_fds(b);
   ASSERT_TRUE(got.ok);
   EXPECT_EQ(std::get<initalize_response_message>(got.message), text_message(8191));
}

TEST(transport, refused_datagrams_deliver_nothing_and_close_their_descriptors) {
   auto [a, b] = make_seqpacket_pair();
   const auto before = open_fds();
   struct row {
      const char*       name;
      std::vector<char> payload;
   };
   const std::vector<row> rows = {
       {"bad index", {char(0x06)}},
       {"cut field", {char(0x05), char(0x01)}},
       {"bad flag", {char(0x01), char(0x02)}},
   };
   for (const auto& r : rows) {
      // Send raw bytes with one descriptor attached.
      wrapped_fd    memfd = memfd_of("leak?");
      const int     d = memfd;
      char          control[CMSG_SPACE(sizeof(int))] = {};
      struct iovec  io = {.iov_base = const_cast<char*>(r.payload.data()), .iov_len = r.payload.size()};
      struct msghdr msg = {};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &d, sizeof(int));
      ASSERT_GE(sendmsg(a, &msg, 0), 0) << r.name;
      memfd.reset();
      const auto got = read_message_with_fds(b);
      EXPECT_FALSE(got.ok) << r.name;
      EXPECT_TRUE(got.fds.empty()) << r.name;
      EXPECT_EQ(open_fds(), before) << r.name;
   }
}

TEST(transport, credentials_control_data_is_refused) {
   auto [a, b] = make_seqpacket_pair();
   int one = 1;
   ASSERT_EQ(setsockopt(b, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)), 0);
   ASSERT_TRUE(write_message_with_fds(a, initialize_message{}));
   // The kernel attaches SCM_CREDENTIALS, which is not a descriptor list.
   EXPECT_FALSE(read_message_with_fds(b).ok);
}

TEST(transport, a_closed_peer_gives_a_failed_read) {
   auto [a, b] = make_seqpacket_pair();
   a.reset();
   const auto got = read_message_with_fds(b);
   EXPECT_FALSE(got.ok);
   EXPECT_TRUE(got.fds.empty());
   // And a send towards a closed peer fails without a signal.
   EXPECT_FALSE(write_message_with_fds(b, initialize_message{}));
}

TEST(transport, event_loop_sockets_are_read_in_blocking_mode) {
   boost::asio::io_context                       ctx;
   auto [a, b] = make_seqpacket_pair();
   boost::asio::local::datagram_protocol::socket s(ctx);
   s.assign(boost::asio::local::datagram_protocol(), b.release());
   s.non_blocking(true);
   s.native_non_blocking(true);
   ASSERT_TRUE(write_message_with_fds(a, initalize_response_message{std::string("hi")}));
   const auto got = read_message_with_fds(s);
   ASSERT_TRUE(got.ok);
   EXPECT_EQ(std::get<initalize_response_message>(got.message).error_message, std::string("hi"));
   EXPECT_TRUE(write_message_with_fds(s, initialize_message{}));
   EXPECT_TRUE(read_message_with_fds(a).ok);
}

TEST(memfd, bytes_round_trip_and_empty_arrays_give_empty_files) {
   for (const std::string& text : {std::string(), std::string("abc"), std::string(100000, 'q')}) {
      const auto fd = memfd_of(text);
      EXPECT_EQ(file_text(fd), text);
      const auto back = vector_for_memfd(fd);
      EXPECT_EQ(std::string(back.begin(), back.end()), text);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
   }
}

TEST(wrapped_fd, moved_from_owners_close_nothing_and_refuse_their_value) {
   const auto before = open_fds();
   wrapped_fd a = memfd_of("x");
   const int  raw = a;
   wrapped_fd b(std::move(a));
   EXPECT_FALSE(a.in_use());
   const auto e = expect_throw([&] { (void)static_cast<int>(a); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(), "_inuse: trying to get the value of a not-in-use wrappedfd");
   EXPECT_EQ(fcntl(raw, F_GETFD) != -1, true);
   b = wrapped_fd();
   EXPECT_EQ(fcntl(raw, F_GETFD), -1);
   EXPECT_EQ(open_fds(), before);
   std::vector<wrapped_fd> held(1);
   EXPECT_THROW(write_message_with_fds(0, initialize_message{}, held), jx::assert_exception);
}
