#pragma once
// Transport of the compile protocol: one message per datagram on a local SOCK_SEQPACKET
// socket, with up to four descriptors passed beside it, and the memory files through which
// bulk data (contract code, compiled code, initial data) travels.

#include <korvo/chain/webassembly/zul-vm-oc/ipc_protocol.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/wrapped_fd.hpp>

#include <boost/asio/local/datagram_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvo::chain::zulvmoc {

/// Largest packed message a sender sends; a receiver takes 1 to max_message_size - 1 bytes.
inline constexpr size_t max_message_size = 8192;
/// Most descriptors that travel with one message.
inline constexpr size_t max_message_fds = 4;

/// A received message: whether one arrived, the message and the descriptors that came
/// with it, in the order they were sent. A failed read carries no descriptors. A read that
/// does not wait and found no datagram there says so in `nothing_yet` (and is not `ok`).
struct received_message {
   bool                    ok = false;
   bool                    nothing_yet = false;
   zulvmoc_message         message;
   std::vector<wrapped_fd> fds;
};

/// Sends one message with the descriptors (which stay owned by the caller). False when
/// nothing was sent: the message is too large, more than four descriptors, or the send
/// failed. Throws only for an oversized string or list and for an owner of nothing.
bool write_message_with_fds(int fd, const zulvmoc_message& message, std::span<wrapped_fd> fds = {});
bool write_message_with_fds(boost::asio::local::datagram_protocol::socket& s, const zulvmoc_message& message,
                            std::span<wrapped_fd> fds = {});

/// Blocks until one datagram arrives (on a descriptor in blocking mode). Never throws: a
/// closed peer, an error, an oversized or undecodable datagram, and control data that is not
/// exactly descriptors all give a failed read, and descriptors that came with a refused
/// datagram are closed.
received_message read_message_with_fds(int fd);
/// The same on a socket that no event loop serves (or whose loop is not running), switched to
/// blocking mode first: a caller that waits for its answer on purpose.
received_message read_message_waiting(boost::asio::local::datagram_protocol::socket& s);
/// Reads the datagram that is there, never waiting: `nothing_yet` when there is none. The
/// only read an event loop's handler makes (see loop_socket.hpp).
received_message read_message_if_any(boost::asio::local::datagram_protocol::socket& s);

/// A new close-on-exec memory file "zulvmoc_code" holding `bytes`.
wrapped_fd memfd_for_bytearray(std::span<const char> bytes);
wrapped_fd memfd_for_bytearray(std::span<const uint8_t> bytes);
/// A copy of the whole memory file.
std::vector<uint8_t> vector_for_memfd(const wrapped_fd& memfd);

/// A connected local SOCK_SEQPACKET pair, close-on-exec; throws when none can be made.
std::pair<wrapped_fd, wrapped_fd> make_seqpacket_pair();

}  // namespace korvo::chain::zulvmoc
