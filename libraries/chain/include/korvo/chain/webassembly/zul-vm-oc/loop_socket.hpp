#pragma once
// The two rules of a compile-protocol socket served by an event loop (the monitor's main
// socket, its sessions and compile results, the node's result thread):
//
// - Its handler never waits. A wait for "readable" can complete with no datagram there (a
//   readiness the loop recorded for a socket closed since, whose record a new socket took
//   over; a datagram another holder of the same file took first), and a read that then
//   waited would hold the loop and every other socket it serves. The handler reads what is
//   there and, finding nothing, waits again.
// - It is closed only once the loop is past every readiness it may have recorded for it. The
//   loop keeps one record a socket and hands a closed socket's record to the next socket
//   opened, while a readiness it already took from the kernel for the closed one may still
//   wait in its queue, behind the handler that closes it: that readiness would then complete
//   the new socket's wait.

#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <utility>

namespace korvo::chain::zulvmoc {

/// Waits on `s`'s loop for one message and calls `on_message(ec, received)` with it: `ec`
/// set when the wait was cancelled or failed (and `received` then empty), otherwise the read,
/// which is `ok` or a failed one (the peer gone, or a datagram refused). A wait that finds
/// nothing to read waits again without calling. Nothing is called, and `s` is not touched,
/// once `owner` has expired: `s` belongs to it.
template <typename Handler>
void async_read_message(boost::asio::local::datagram_protocol::socket& s, std::weak_ptr<const void> owner,
                        Handler on_message) {
   s.async_wait(boost::asio::local::datagram_protocol::socket::wait_read,
                [&s, owner = std::move(owner), on_message = std::move(on_message)](
                    const boost::system::error_code& ec) mutable {
                   if (owner.expired()) return;
                   if (ec) return on_message(ec, received_message{});
                   received_message got = read_message_if_any(s);
                   if (got.nothing_yet) return async_read_message(s, std::move(owner), std::move(on_message));
                   on_message(ec, std::move(got));
                });
}

/// Closes `s` once its loop has run every readiness it had already recorded: its file is
/// closed at once, so that the kernel reports nothing more of it, behind a descriptor that is
/// never readable and keeps its number; the socket itself, with the loop's record, goes in a
/// handler posted behind everything the loop holds now. Its waits are cancelled.
void close_when_the_loop_is_past(boost::asio::local::datagram_protocol::socket&& s);

}  // namespace korvo::chain::zulvmoc
