/*
 * Ties a group's lifetime to one move-only object: a move leaves the source null, so a single
 * destructor frees it.
 */
#pragma once
// Owner of an elliptic-curve group object of the crypto library.
#include <openssl/ec.h>

#include <utility>

namespace jx {

class ec_group {
public:
   ec_group() = default;
   // Takes ownership, so the caller must not free `group`; null gives an empty owner.
   explicit ec_group(EC_GROUP* group) : group_(group) {}
   ec_group(const ec_group&) = delete;
   ec_group& operator=(const ec_group&) = delete;
   ec_group(ec_group&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
   ec_group& operator=(ec_group&& other) noexcept {
      // Without this test, self-move would free the group and end up null.
      if (this != &other) {
         reset();
         group_ = std::exchange(other.group_, nullptr);
      }
      return *this;
   }
   ~ec_group() { reset(); }

   // Borrowed pointer, dangling once this owner is destroyed or reassigned.
   EC_GROUP* get() const { return group_; }
   explicit operator bool() const { return group_ != nullptr; }

private:
   void reset() {
      if (group_)
         EC_GROUP_free(group_);
      group_ = nullptr;
   }

   EC_GROUP* group_ = nullptr;
};

} // namespace jx
