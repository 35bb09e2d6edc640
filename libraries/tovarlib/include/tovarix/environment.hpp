#pragma once
// The build environment recorded in a database file: a file is only used by a build
// whose environment equals the one that created it.

#include <array>
#include <cstdint>
#include <cstring>

#include <jx/io/raw_fwd.hpp>

namespace tovarix {

struct environment {
   enum os_kind_t : uint8_t { OS_LINUX = 0, OS_MACOS = 1, OS_WINDOWS = 2, OS_OTHER = 3 };
   enum arch_kind_t : uint8_t { ARCH_X86_64 = 0, ARCH_ARM = 1, ARCH_RISCV = 2, ARCH_OTHER = 3 };

   /// Bytes between `boost_version` and `compiler` in the packed form; never looked at.
   static constexpr size_t reserved_size = 512;
   static constexpr size_t compiler_size = 256;

   /// The environment of the running build.
   environment() noexcept;

   bool debug = false;
   os_kind_t os = OS_OTHER;
   arch_kind_t arch = ARCH_OTHER;
   uint32_t boost_version = 0;
   std::array<char, compiler_size> compiler{};

   /// All fields equal, all 256 compiler bytes included.
   friend bool operator==(const environment& a, const environment& b) noexcept {
      return a.debug == b.debug && a.os == b.os && a.arch == b.arch && a.boost_version == b.boost_version &&
             std::memcmp(a.compiler.data(), b.compiler.data(), compiler_size) == 0;
   }
};

}  // namespace tovarix

namespace jx {
class variant;
/// {"debug","os","arch","boost_version","compiler"}; unknown os/arch values as decimal text.
void to_variant(const tovarix::environment& env, variant& v);

namespace raw {
template <>
struct codec<tovarix::environment> {
   template <typename Stream>
   static void pack(Stream& s, const tovarix::environment& e) {
      raw::pack(s, e.debug);
      raw::pack(s, static_cast<uint8_t>(e.os));
      raw::pack(s, static_cast<uint8_t>(e.arch));
      raw::pack(s, e.boost_version);
      s.skip(tovarix::environment::reserved_size);  // advanced over, never written
      s.write(e.compiler.data(), e.compiler.size());
   }

   template <typename Stream>
   static void unpack(Stream& s, tovarix::environment& e) {
      tovarix::environment tmp = e;
      raw::unpack(s, tmp.debug);
      uint8_t os = 0, arch = 0;
      raw::unpack(s, os);
      raw::unpack(s, arch);
      tmp.os = static_cast<tovarix::environment::os_kind_t>(os);
      tmp.arch = static_cast<tovarix::environment::arch_kind_t>(arch);
      raw::unpack(s, tmp.boost_version);
      if constexpr (requires { s.skip(size_t{}); }) {
         s.skip(tovarix::environment::reserved_size);
      } else {
         char reserved[tovarix::environment::reserved_size];
         s.read(reserved, sizeof(reserved));
      }
      s.read(tmp.compiler.data(), tmp.compiler.size());
      e = tmp;
   }
};
}  // namespace raw
}  // namespace jx
