// The digest that proves a journal's files.

#include "block_log_digest.hpp"

#include <jx/crypto/hex_pairs.hpp>
#include <jx/crypto/sha256.hpp>

// Compiled into this unit alone: its functions inline into the loop that feeds them.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace korvo::chain::tools_detail {

struct running_digest::state {
   XXH3_state_t xxh;
   jx::sha256::encoder sha;
};

size_t digest_text_size(digest_kind kind) noexcept { return kind == digest_kind::sha256 ? 64 : 32; }

bool is_digest_text(const std::string& s, digest_kind kind) noexcept {
   return s.size() == digest_text_size(kind) && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

running_digest::running_digest(digest_kind kind) : _kind(kind), _state(std::make_unique<state>()) {
   if (_kind == digest_kind::xxh3_128) (void)XXH3_128bits_reset(&_state->xxh);
}

running_digest::~running_digest() = default;

void running_digest::write(const char* d, size_t n) {
   if (n == 0) return;
   if (_kind == digest_kind::sha256) _state->sha.write(d, n);
   else (void)XXH3_128bits_update(&_state->xxh, d, n);
}

std::string running_digest::result() const {
   if (_kind == digest_kind::sha256) {
      // Its result ends the stream: taken from a copy.
      jx::sha256::encoder copy = _state->sha;
      return copy.result().str();
   }
   XXH128_canonical_t c;
   XXH128_canonicalFromHash(&c, XXH3_128bits_digest(&_state->xxh));
   std::string s;
   jx::append_hex(s, c.digest, sizeof c.digest);
   return s;
}

std::string running_digest::of(digest_kind kind, const std::string& text) {
   running_digest d(kind);
   d.write(text.data(), text.size());
   return d.result();
}

}  // namespace korvo::chain::tools_detail
