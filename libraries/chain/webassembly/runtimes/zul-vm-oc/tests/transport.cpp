// One message with its descriptors across a local sequenced-packet socket, and the memory
// files that carry bulk data.

#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/loop_socket.hpp>

#include "support/codec_trail.hpp"
#include <open_fds.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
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

TEST(transport, a_waiting_read_puts_a_loop_socket_in_blocking_mode) {
   boost::asio::io_context                       ctx;
   auto [a, b] = make_seqpacket_pair();
   boost::asio::local::datagram_protocol::socket s(ctx);
   s.assign(boost::asio::local::datagram_protocol(), b.release());
   // As a loop's wait leaves it.
   s.native_non_blocking(true);
   ASSERT_TRUE(write_message_with_fds(a, initalize_response_message{std::string("hi")}));
   const auto got = read_message_waiting(s);
   ASSERT_TRUE(got.ok);
   EXPECT_EQ(std::get<initalize_response_message>(got.message).error_message, std::string("hi"));
   EXPECT_EQ(fcntl(s.native_handle(), F_GETFL) & O_NONBLOCK, 0);
   EXPECT_TRUE(write_message_with_fds(s, initialize_message{}));
   EXPECT_TRUE(read_message_with_fds(a).ok);
}

TEST(transport, a_read_that_does_not_wait_tells_nothing_there_from_a_peer_gone) {
   boost::asio::io_context                       ctx;
   auto [a, b] = make_seqpacket_pair();
   boost::asio::local::datagram_protocol::socket s(ctx);
   s.assign(boost::asio::local::datagram_protocol(), b.release());
   // In blocking mode too: it must come back at once.
   ASSERT_EQ(fcntl(s.native_handle(), F_GETFL) & O_NONBLOCK, 0);
   auto none = read_message_if_any(s);
   EXPECT_TRUE(none.nothing_yet);
   EXPECT_FALSE(none.ok);
   ASSERT_TRUE(write_message_with_fds(a, initalize_response_message{std::string("there")}));
   auto got = read_message_if_any(s);
   ASSERT_TRUE(got.ok);
   EXPECT_FALSE(got.nothing_yet);
   EXPECT_EQ(std::get<initalize_response_message>(got.message).error_message, std::string("there"));
   a = wrapped_fd();
   auto gone = read_message_if_any(s);
   EXPECT_FALSE(gone.ok);
   EXPECT_FALSE(gone.nothing_yet);
}

using loop_socket = boost::asio::local::datagram_protocol::socket;

TEST(loop_socket, a_wait_that_finds_nothing_to_read_waits_again_and_the_loop_serves_the_rest) {
   // Two sockets of the loop on one file: a datagram makes both readable, and one of them
   // finds it gone. The loop goes on to serve a third socket, and the next datagram on the
   // shared file is read too.
   boost::asio::io_context ctx;
   // Named apart, not bound: the handlers below capture them.
   auto       shared_pair = make_seqpacket_pair();
   auto       third_pair = make_seqpacket_pair();
   wrapped_fd peer = std::move(shared_pair.first), end = std::move(shared_pair.second);
   wrapped_fd third_peer = std::move(third_pair.first), third_end = std::move(third_pair.second);
   loop_socket first(ctx), second(ctx), third(ctx);
   first.assign(boost::asio::local::datagram_protocol(), ::dup(end));
   second.assign(boost::asio::local::datagram_protocol(), end.release());
   third.assign(boost::asio::local::datagram_protocol(), third_end.release());
   const auto owner = std::make_shared<int>(0);
   int        shared_reads = 0, third_reads = 0, failures = 0;
   std::function<void(loop_socket&)> serve = [&](loop_socket& s) {
      async_read_message(s, owner, [&](const boost::system::error_code& ec, received_message got) {
         if (ec || !got.ok) return void(++failures);
         if (++shared_reads == 1) {
            EXPECT_TRUE(write_message_with_fds(third_peer, initialize_message{}));
         } else {
            ctx.stop();
            return;
         }
         serve(s);
      });
   };
   serve(first);
   serve(second);
   async_read_message(third, owner, [&](const boost::system::error_code& ec, received_message got) {
      if (ec || !got.ok) return void(++failures);
      ++third_reads;
      EXPECT_TRUE(write_message_with_fds(peer, initialize_message{}));
   });
   ASSERT_TRUE(write_message_with_fds(peer, initialize_message{}));
   ctx.run();
   EXPECT_EQ(shared_reads, 2);
   EXPECT_EQ(third_reads, 1);
   EXPECT_EQ(failures, 0);
}

TEST(loop_socket, a_socket_closed_while_its_readiness_waits_in_the_loop_gives_the_next_socket_none) {
   // The loop has taken a readiness of a socket from the kernel when a handler queued before
   // it closes that socket and opens another, as a session that ends while its compile's
   // result arrives: the readiness must not complete the new socket's wait.
   boost::asio::io_context ctx;
   auto        closed_pair = make_seqpacket_pair();
   wrapped_fd  closed_peer = std::move(closed_pair.first), closed_end = std::move(closed_pair.second);
   loop_socket closed(ctx);
   closed.assign(boost::asio::local::datagram_protocol(), closed_end.release());
   closed.async_wait(loop_socket::wait_read, [](const boost::system::error_code&) {});
   wrapped_fd                   next_peer;
   std::unique_ptr<loop_socket> next;
   int                          wakes_with_nothing = 0, messages = 0;
   boost::asio::post(ctx, [&] {
      EXPECT_TRUE(write_message_with_fds(closed_peer, initialize_message{}));
      // Runs after the loop's next look at the kernel, which finds the datagram, and before
      // the loop acts on what it found.
      boost::asio::post(ctx, [&] {
         close_when_the_loop_is_past(std::move(closed));
         auto [peer, end] = make_seqpacket_pair();
         next_peer = std::move(peer);
         next = std::make_unique<loop_socket>(ctx);
         next->assign(boost::asio::local::datagram_protocol(), end.release());
         next->async_wait(loop_socket::wait_read, [&](const boost::system::error_code& ec) {
            if (ec) return;
            if (read_message_if_any(*next).ok)
               ++messages;
            else
               ++wakes_with_nothing;
            ctx.stop();
         });
         // Its own datagram comes a few turns later.
         boost::asio::post(ctx, [&] {
            boost::asio::post(ctx, [&] { EXPECT_TRUE(write_message_with_fds(next_peer, initialize_message{})); });
         });
      });
   });
   ctx.run();
   EXPECT_EQ(wakes_with_nothing, 0);
   EXPECT_EQ(messages, 1);
}

TEST(loop_socket, a_closed_socket_leaves_no_descriptor_once_the_loop_is_past_it) {
   boost::asio::io_context ctx;
   {
      // The first close opens the one descriptor the process keeps for them all.
      auto [peer, end] = make_seqpacket_pair();
      loop_socket s(ctx);
      s.assign(boost::asio::local::datagram_protocol(), end.release());
      close_when_the_loop_is_past(std::move(s));
      ctx.run();
      ctx.restart();
   }
   const auto before = open_fds();
   {
      auto [peer, end] = make_seqpacket_pair();
      loop_socket s(ctx);
      s.assign(boost::asio::local::datagram_protocol(), end.release());
      bool cancelled = false;
      s.async_wait(loop_socket::wait_read, [&](const boost::system::error_code& ec) { cancelled = bool(ec); });
      close_when_the_loop_is_past(std::move(s));
      EXPECT_FALSE(s.is_open());
      ctx.run();
      EXPECT_TRUE(cancelled);
   }
   EXPECT_EQ(open_fds(), before);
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
