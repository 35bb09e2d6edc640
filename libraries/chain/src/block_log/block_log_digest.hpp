#pragma once
// The digest that proves a journal's files: which one a journal's version takes, and a running
// digest of bytes as they are written or read.

#include <cstddef>
#include <memory>
#include <string>

namespace korvo::chain::tools_detail {

/// The journals of older builds prove their files by SHA-256; this build's by XXH3-128, which
/// reads at memory speed: a proof against accidents (a copy, a restore, a node writing on), not
/// against someone who forges files, at a small part of what the copy it proves costs.
enum class digest_kind { sha256, xxh3_128 };
inline constexpr digest_kind current_digest = digest_kind::xxh3_128;

/// How many hex digits a digest of the kind has.
size_t digest_text_size(digest_kind kind) noexcept;
/// Whether `s` is a digest of the kind, in lower-case hex.
bool is_digest_text(const std::string& s, digest_kind kind) noexcept;

/// A digest of bytes in the order they are given.
class running_digest {
 public:
   explicit running_digest(digest_kind kind = current_digest);
   ~running_digest();
   running_digest(const running_digest&) = delete;
   running_digest& operator=(const running_digest&) = delete;

   void write(const char* d, size_t n);
   /// The hex digest of every byte written so far; more may be written after.
   std::string result() const;
   digest_kind kind() const noexcept { return _kind; }

   /// The hex digest of `text`.
   static std::string of(digest_kind kind, const std::string& text);

 private:
   struct state;
   digest_kind _kind;
   std::unique_ptr<state> _state;
};

}  // namespace korvo::chain::tools_detail
