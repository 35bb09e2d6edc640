#include <korvo/chain/webassembly/zul-vm-oc/loop_socket.hpp>

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvo::chain::zulvmoc {

void close_when_the_loop_is_past(boost::asio::local::datagram_protocol::socket&& s) {
   if (!s.is_open()) return;
   // Moved, the socket keeps the loop's record of it.
   auto held = std::make_shared<boost::asio::local::datagram_protocol::socket>(std::move(s));
   boost::system::error_code ec;
   held->cancel(ec);
   // One descriptor for the process, never closed, that no loop waits on (an event counter
   // that stays at nothing).
   static const int never_waited_on = ::eventfd(0, EFD_CLOEXEC);
   // Without it the file stays open until the posted close: the loop may then still hear of it,
   // but its record stays this socket's until then.
   if (never_waited_on >= 0) (void)::dup3(never_waited_on, held->native_handle(), O_CLOEXEC);
   boost::asio::post(held->get_executor(), [held] {});
}

}  // namespace korvo::chain::zulvmoc
