#pragma once
// Move-only owner of one file descriptor: closed when the owner goes, unless released.

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <unistd.h>

#include <utility>

namespace korvo::chain::zulvmoc {

class wrapped_fd {
 public:
   /// Owns nothing.
   wrapped_fd() noexcept = default;
   /// Owns `fd` from now on.
   explicit wrapped_fd(int fd) noexcept : _inuse(true), _fd(fd) {}

   wrapped_fd(const wrapped_fd&) = delete;
   wrapped_fd& operator=(const wrapped_fd&) = delete;

   wrapped_fd(wrapped_fd&& other) noexcept : _inuse(other._inuse), _fd(other._fd) { other._inuse = false; }
   wrapped_fd& operator=(wrapped_fd&& other) noexcept {
      if (this != &other) {
         reset();
         _inuse = std::exchange(other._inuse, false);
         _fd = other._fd;
      }
      return *this;
   }

   ~wrapped_fd() { reset(); }

   /// The descriptor; an owner of nothing throws.
   operator int() const {
      JX_ASSERT(_inuse, "trying to get the value of a not-in-use wrappedfd");
      return _fd;
   }

   /// Gives the descriptor up without closing it.
   int release() {
      JX_ASSERT(_inuse, "trying to get the value of a not-in-use wrappedfd");
      _inuse = false;
      return _fd;
   }

   bool in_use() const noexcept { return _inuse; }

   /// Closes the descriptor now, if owned.
   void reset() noexcept {
      if (_inuse) ::close(_fd);
      _inuse = false;
   }

 private:
   bool _inuse = false;
   int  _fd = -1;
};

}  // namespace korvo::chain::zulvmoc
