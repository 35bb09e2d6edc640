// Looks at files that tell absence only by the system's "no such file".

#include <jx/io/file_look.hpp>

#include <cerrno>

namespace jx {

namespace {

/// The standard library's look takes ENOENT and ENOTDIR for "not found" and leaves the type
/// unknown ("none") for any other failure, setting the error code in each case. Only ENOENT
/// is taken for absence here: ENOTDIR means the path is not what its caller thinks it is.
std::filesystem::file_status judged(const std::filesystem::path& p, std::filesystem::file_status st,
                                    const std::error_code& ec) {
   if (!ec) return st;
   if (ec.value() == ENOENT && st.type() == std::filesystem::file_type::not_found) return st;
   throw look_failure(p, ec.value());
}

}  // namespace

std::filesystem::file_status link_status_of(const std::filesystem::path& p) {
   std::error_code ec;
   const auto st = std::filesystem::symlink_status(p, ec);
   return judged(p, st, ec);
}

std::filesystem::file_status status_of(const std::filesystem::path& p) {
   std::error_code ec;
   const auto st = std::filesystem::status(p, ec);
   return judged(p, st, ec);
}

std::filesystem::file_status listed_status_of(const std::filesystem::path& p) {
   const auto st = status_of(p);
   if (st.type() != std::filesystem::file_type::not_found) return st;
   if (!std::filesystem::is_symlink(link_status_of(p)))
      throw look_failure(p, ENOENT, "which its folder's listing named but which is gone");
   // The link's text tells the operator which disk or folder is missing; without it, the link
   // is still told as one.
   std::error_code ec;
   const auto target = std::filesystem::read_symlink(p, ec);
   throw look_failure(p, ENOENT,
                      ec ? std::string("a symbolic link that leads to no file")
                         : "a symbolic link to " + target.generic_string() + ", which leads to no file");
}

bool same_file_at(const std::filesystem::path& a, const std::filesystem::path& b) {
   if (a == b) return true;
   // Both looked at, so that a path that cannot be looked at is thrown whichever is missing.
   const bool a_stands = std::filesystem::exists(status_of(a));
   const bool b_stands = std::filesystem::exists(status_of(b));
   if (a_stands && b_stands) return std::filesystem::equivalent(a, b);
   // One stands and one does not: two files. The one that stands is not resolved: a link to
   // what has no name (/dev/stdout on a pipe) leads to no path.
   if (a_stands != b_stands) return false;
   // Neither stands (a folder still to be made, say): judged by where each path leads.
   std::error_code ec;
   const auto resolved_a = std::filesystem::weakly_canonical(a, ec);
   if (ec) throw look_failure(a, ec.value());
   const auto resolved_b = std::filesystem::weakly_canonical(b, ec);
   if (ec) throw look_failure(b, ec.value());
   return resolved_a == resolved_b;
}

std::vector<std::filesystem::directory_entry> listing_of(const std::filesystem::path& dir) {
   std::vector<std::filesystem::directory_entry> entries;
   std::error_code ec;
   std::filesystem::directory_iterator it(dir, ec);
   for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(*it);
   if (ec) throw look_failure(dir, ec.value());
   return entries;
}

}  // namespace jx
