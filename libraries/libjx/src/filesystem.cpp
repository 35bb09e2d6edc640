#include <jx/filesystem.hpp>

#include <jx/exception/exception.hpp>
#include <jx/utf8.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace jx {

namespace {

// Builds a process-wide path once; a failed build leaves it unbuilt for the next call.
class lazy_path {
 public:
   template <typename Make>
   const std::filesystem::path& get(Make&& make) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!value)
         value = std::make_unique<const std::filesystem::path>(make());
      return *value;
   }

 private:
   std::mutex                                   mutex;
   std::unique_ptr<const std::filesystem::path> value;
};

}  // namespace

namespace detail {

std::filesystem::path find_home_path() {
   return [] {
      if (const char* home = ::getenv("HOME"))
         return std::filesystem::path(home);
      const char*  home = nullptr;
      const passwd* pw  = ::getpwuid(::getuid());
      if (pw != nullptr)
         home = pw->pw_dir;
      JX_ASSERT(home != nullptr, "The HOME environment variable is not set");
      return std::filesystem::path(home);
   }();
}

}  // namespace detail

const std::filesystem::path& home_path() {
   static lazy_path home;
   return home.get([] { return detail::find_home_path(); });
}

const std::filesystem::path& app_path() {
   static lazy_path app;
   return app.get([] { return home_path() / ".local/share"; });
}

// Paths are byte strings here; their text is taken as UTF-8 whatever the process locale is
// (the standard wide conversions would follow the locale, and in the default "C" locale they
// refuse every byte outside ASCII).
void to_variant(const std::filesystem::path& p, variant& v) {
   std::string text = p.generic_string();
   try {
      std::wstring wide;
      decodeUtf8(text, &wide);
   } catch (const std::exception&) {
      throw std::filesystem::filesystem_error("Cannot convert character sequence", p,
                                              std::make_error_code(std::errc::illegal_byte_sequence));
   }
   v = variant(std::move(text));
}

void from_variant(const variant& v, std::filesystem::path& p) {
   std::string text = v.as_string();
   std::wstring wide;
   decodeUtf8(text, &wide);  // refuses malformed UTF-8
   p = std::filesystem::path(std::move(text));
}

// ---- temp_directory ----

temp_directory::temp_directory(const std::filesystem::path& base) {
   const std::string pattern = (base / "jx-XXXXXX").string();
   std::vector<char> buf(pattern.begin(), pattern.end());
   buf.push_back('\0');
   if (::mkdtemp(buf.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(),
                              "jx::temp_directory::temp_directory(const std::filesystem::__cxx11::path&)");
   dir = std::filesystem::path(buf.data());
}

temp_directory::~temp_directory() { remove(); }

temp_directory::temp_directory(temp_directory&& other) noexcept : dir(std::move(other.dir)) { other.dir.clear(); }

temp_directory& temp_directory::operator=(temp_directory&& other) noexcept {
   if (this != &other) {
      remove();
      dir = std::move(other.dir);
      other.dir.clear();
   }
   return *this;
}

void temp_directory::remove() noexcept {
   if (dir.empty())
      return;
   std::error_code ec;
   std::filesystem::remove_all(dir, ec);
   dir.clear();
}

}  // namespace jx
