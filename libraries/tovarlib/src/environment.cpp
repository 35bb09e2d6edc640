/*
 * Records the platform, Boost version and compiler the library was built with, reads a database
 * header from a file, and turns an environment into a variant with readable names. The constructor
 * takes its values from preprocessor macros, so they describe the build and not the running
 * machine. The path overload of the header reader opens the file and hands it to the other, which
 * unpacks from offset 0.
 */
#include <tovarix/db_header.hpp>
#include <tovarix/environment.hpp>

#include <cstring>
#include <string>

#include <boost/version.hpp>

#include <jx/io/random_access_file.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

namespace tovarix {

environment::environment() noexcept {
#ifndef NDEBUG
   debug = true;
#endif
#if defined(__linux__)
   os = OS_LINUX;
#elif defined(__APPLE__)
   os = OS_MACOS;
#elif defined(_WIN32)
   os = OS_WINDOWS;
#else
   os = OS_OTHER;
#endif
#if defined(__x86_64__) || defined(_M_X64)
   arch = ARCH_X86_64;
#elif defined(__aarch64__) || defined(__arm__)
   // 32-bit and 64-bit ARM builds both get this value, so they cannot be told apart later.
   arch = ARCH_ARM;
#elif defined(__riscv)
   arch = ARCH_RISCV;
#else
   arch = ARCH_OTHER;
#endif
   boost_version = BOOST_VERSION;
   // At most 255 bytes, so the field always ends with a zero byte.
   const char* version = __VERSION__;
   std::strncpy(compiler.data(), version, compiler.size() - 1);
}

db_header read_db_header(const std::filesystem::path& file) {
   jx::random_access_file f(file);
   return read_db_header(f);
}

db_header read_db_header(const jx::random_access_file& f) {
   auto ds = f.read_ds(0);
   db_header header;
   jx::raw::unpack(ds, header);
   return header;
}

}  // namespace tovarix

namespace jx {

namespace {
std::string os_name(uint8_t os) {
   switch (os) {
      case tovarix::environment::OS_LINUX: return "OS_LINUX";
      case tovarix::environment::OS_MACOS: return "OS_MACOS";
      case tovarix::environment::OS_WINDOWS: return "OS_WINDOWS";
      case tovarix::environment::OS_OTHER: return "OS_OTHER";
      // A value outside the enumerators is kept as decimal digits, so 200 gives "200" and not an
      // error.
      default: return std::to_string(os);
   }
}

std::string arch_name(uint8_t arch) {
   switch (arch) {
      case tovarix::environment::ARCH_X86_64: return "ARCH_X86_64";
      case tovarix::environment::ARCH_ARM: return "ARCH_ARM";
      case tovarix::environment::ARCH_RISCV: return "ARCH_RISCV";
      case tovarix::environment::ARCH_OTHER: return "ARCH_OTHER";
      default: return std::to_string(arch);
   }
}
}  // namespace

void to_variant(const tovarix::environment& env, variant& v) {
   mutable_variant_object o;
   o("debug", variant(env.debug));
   o("os", variant(os_name(env.os)));
   o("arch", variant(arch_name(env.arch)));
   o("boost_version", variant(env.boost_version));
   // The length is bounded by the array, so a field without a zero byte is not read past its end.
   o("compiler", variant(std::string(env.compiler.data(), strnlen(env.compiler.data(), env.compiler.size()))));
   v = variant(std::move(o));
}

}  // namespace jx
