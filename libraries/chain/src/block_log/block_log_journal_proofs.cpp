// The proofs of a journal: a file is the one it recorded by its identity and its bytes.

#include "block_log_journal_proofs.hpp"
#include "block_log_journal_format.hpp"

#include <jx/io/walked_path.hpp>
#include <jx/io/regular_input.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ios>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace korvo::chain::tools_detail {

namespace journal {

namespace {

/// The bytes of each end of a file that its digest covers.
constexpr uint64_t digest_span = 4096;

}  // namespace

[[noreturn]] void fail_call(const std::string& what, const fs::path& p, int err) {
   throw std::ios_base::failure("cfile: " + path_text(p) + " " + what + ", error: " + std::to_string(err) + " (" +
                                std::strerror(err) + ")");
}

std::string directory_identity(const fs::path& dir) {
   struct stat st {};
   if (jx::look_walked(dir, st, true) != 0) fail_call("unable to examine", dir, errno);
   return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

bool present(const fs::path& p) {
   struct stat st {};
   if (jx::look_walked(p, st, false) == 0) return true;
   if (errno == ENOENT) return false;
   fail_call("unable to examine", p, errno);
}

namespace {

/// The digest of the bytes [from, from + n) and [tail_from, tail_from + tail_n) of the open file.
std::string digest_of(int fd, uint64_t from, uint64_t n, uint64_t tail_from, uint64_t tail_n, const fs::path& p,
                      digest_kind kind) {
   std::vector<char> buf(static_cast<size_t>(std::max(n, tail_n)));
   running_digest enc(kind);
   pread_exact(fd, buf.data(), static_cast<size_t>(n), from, p);
   enc.write(buf.data(), static_cast<size_t>(n));
   pread_exact(fd, buf.data(), static_cast<size_t>(tail_n), tail_from, p);
   enc.write(buf.data(), static_cast<size_t>(tail_n));
   return enc.result();
}

}  // namespace

std::string ends_digest(int fd, uint64_t size, const fs::path& p, digest_kind kind) {
   const uint64_t n = std::min(size, digest_span);
   return digest_of(fd, 0, n, size - n, n, p, kind);
}

std::string kept_digest(int fd, uint64_t size, const fs::path& p, digest_kind kind) {
   const uint64_t n = std::min(size, digest_span);
   return digest_of(fd, size - n, n, 0, 0, p, kind);
}

std::string spread_digest(int fd, uint64_t size, const fs::path& p, digest_kind kind) {
   // 32 pieces of 4 KiB: far less than the 16 MiB a cut may read, even with the kernel's
   // readahead around each piece on a cold disk.
   constexpr uint64_t pieces = 32;
   if (size <= pieces * digest_span) return content_digest(fd, size, p, kind);
   std::vector<char> buf(static_cast<size_t>(digest_span));
   running_digest enc(kind);
   const uint64_t last = size - digest_span;
   for (uint64_t i = 0; i < pieces; ++i) {
      // i * last / (pieces - 1) without overflow: last < 2^64 and i < 32.
      const uint64_t at = last / (pieces - 1) * i + last % (pieces - 1) * i / (pieces - 1);
      pread_exact(fd, buf.data(), buf.size(), at, p);
      enc.write(buf.data(), buf.size());
   }
   return enc.result();
}

file_time modified_of(const struct ::stat& st) {
   return file_time{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

bool same_time(const file_time& found, const file_time& recorded) {
   // A copy or restore keeps a time only to the grain of the file system or archive it passed
   // through, always cut down, never rounded up: found is then the recorded time cut to that
   // grain. A write since gives a later time, which no cut gives; the same second with other
   // nanoseconds is such a write.
   using ns_t = __int128;
   const ns_t at = ns_t(found.sec) * 1000000000 + found.nsec;
   const ns_t was = ns_t(recorded.sec) * 1000000000 + recorded.nsec;
   if (at == was) return true;
   if (at > was) return false;
   auto floor_to = [](ns_t t, ns_t grain) {
      const ns_t q = t / grain;
      return (t % grain < 0 ? q - 1 : q) * grain;
   };
   // 100 ns (NTFS, SMB), microseconds (utimes, rsync, tar's pax), 10 and 100 microseconds and
   // milliseconds (archivers and file systems that keep fewer digits), 10 ms (exFAT), seconds
   // (an archive of the older format), 2 s (FAT).
   for (const ns_t grain : {ns_t(100), ns_t(1000), ns_t(10000), ns_t(100000), ns_t(1000000), ns_t(10000000),
                            ns_t(1000000000), ns_t(2000000000)})
      if (floor_to(was, grain) == at) return true;
   return false;
}

std::string time_text(const file_time& t) {
   const time_t sec = static_cast<time_t>(t.sec);
   struct tm tm {};
   char when[64] = "?";
   if (::gmtime_r(&sec, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
   char nsec[16];
   std::snprintf(nsec, sizeof nsec, ".%09u", static_cast<unsigned>(t.nsec));
   return std::string(when) + nsec + " UTC";
}

std::string time_found_text(const file_time& found, const file_time& recorded) {
   const std::string against = "modified at " + time_text(found) + " where the journal recorded " + time_text(recorded);
   if (found.sec > recorded.sec || (found.sec == recorded.sec && found.nsec > recorded.nsec))
      return against + ", a later time: it was written again since, or a copy or restore rounded its time up, "
                       "which cannot be told apart from a write";
   return against + ", an earlier time, but not the recorded one cut down to a grain that copies keep (100 ns; "
                    "1, 10 or 100 microseconds; 1 or 10 ms; 1 or 2 s): a copy or restore that rounds times otherwise may explain "
                    "it, or it was written again since and given an older time";
}

std::string state_text(const file_identity& id) {
   std::string s = std::to_string(id.size) + " bytes";
   if (!id.modified) return s;
   return s + " modified at " + time_text(*id.modified);
}

file_identity state_identity(int fd, const struct ::stat& st, const fs::path& p) {
   file_identity id;
   id.size = static_cast<uint64_t>(st.st_size);
   id.device = static_cast<uint64_t>(st.st_dev);
   id.inode = static_cast<uint64_t>(st.st_ino);
   id.digest = ends_digest(fd, id.size, p, current_digest);
   id.modified = modified_of(st);
   id.spread = spread_digest(fd, id.size, p, current_digest);
   return id;
}

bool in_recorded_state(int fd, file_identity& found, const file_identity& recorded, bool same_inode_here,
                       const fs::path& p, digest_kind kind) {
   if (found.size != recorded.size || found.digest != recorded.digest) return false;
   if (!found.modified || !recorded.modified || !same_time(*found.modified, *recorded.modified)) return false;
   if (same_inode_here) return true;
   if (recorded.spread.empty()) return false;
   if (found.spread.empty()) found.spread = spread_digest(fd, found.size, p, kind);
   return found.spread == recorded.spread;
}

look look_at(const fs::path& p, digest_kind kind, bool follow_link) {
   look l;
   struct stat st {};
   if ((follow_link ? jx::look_walked(p, st, true) : jx::look_walked(p, st, false)) != 0) {
      if (errno == ENOENT) return l;
      fail_call("unable to examine", p, errno);
   }
   if (!S_ISREG(st.st_mode)) {
      l.kind = look::other;
      l.other_kind = S_ISDIR(st.st_mode) ? "a directory" : S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
      // Told apart by its kind and inode alone: its bytes are not read.
      l.id.device = static_cast<uint64_t>(st.st_dev);
      l.id.inode = static_cast<uint64_t>(st.st_ino);
      l.id.digest = running_digest::of(kind, "file kind " + std::to_string(st.st_mode & S_IFMT));
      return l;
   }
   auto in = jx::regular_input::open(p);
   if (const auto& why = in.refusal()) {
      // Only another kind of file is an answer; a look that failed is not one.
      if (!in.is_not_regular())
         throw std::ios_base::failure("cfile: " + path_text(p) + " " + *why);
      l.kind = look::other;
      l.other_kind = *why;
      return l;
   }
   if (!in.is_open()) fail_call("unable to open", p, in.open_error());
   struct stat opened {};
   if (::fstat(in.fd(), &opened) != 0) fail_call("unable to examine", p, errno);
   if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      l.kind = look::other;
      l.other_kind = "a file replaced while it was examined";
      return l;
   }
   l.kind = look::regular;
   l.id.size = static_cast<uint64_t>(opened.st_size);
   l.id.device = static_cast<uint64_t>(opened.st_dev);
   l.id.inode = static_cast<uint64_t>(opened.st_ino);
   l.id.digest = ends_digest(in.fd(), l.id.size, p, kind);
   l.id.modified = modified_of(opened);
   l.file = std::move(in);
   return l;
}

std::string content_digest(int fd, uint64_t size, const fs::path& p, digest_kind kind) {
   // Small enough to stay in the core's cache between the read and the digest.
   constexpr uint64_t piece = 256 << 10;
   std::vector<char> buf(static_cast<size_t>(std::min(size, piece)));
   running_digest enc(kind);
   for (uint64_t at = 0; at < size;) {
      const size_t n = static_cast<size_t>(std::min(piece, size - at));
      pread_exact(fd, buf.data(), n, at, p);
      enc.write(buf.data(), n);
      at += n;
   }
   return enc.result();
}

file_identity recorded_identity(const fs::path& p, const std::string& written) {
   look l = look_at(p, current_digest);
   if (l.kind == look::absent)
      JX_THROW_EXCEPTION(block_log_exception, "Internal error: the file ${file} is missing", ("file", path_text(p)));
   if (l.kind == look::other)
      JX_THROW_EXCEPTION(block_log_exception, "${file} is ${kind}, not a regular file; nothing was changed",
                         ("file", path_text(p))("kind", l.other_kind));
   l.id.content = written.empty() ? content_digest(l.file.fd(), l.id.size, p, current_digest) : written;
   return l.id;
}

bool same_file(look& found, const file_identity& recorded, bool same_directory, const fs::path& p, digest_kind kind,
               bool whole) {
   if (found.kind == look::absent || found.id.size != recorded.size || found.id.digest != recorded.digest) return false;
   const bool same_inode = found.id.device == recorded.device && found.id.inode == recorded.inode;
   if (recorded.modified) {
      if (found.kind != look::regular) return false;
      // Its state first: a file grown or rewritten since, even to the same bytes, is not it.
      // A file whose whole content was recorded (one this program staged) is proved by that
      // content alone where its inode is another or its time is not the recorded one: a copy
      // that kept no times (cp -r) holds every byte all the same.
      const bool here = same_directory && same_inode;
      if (in_recorded_state(found.file.fd(), found.id, recorded, here || !recorded.content.empty(), p, kind)) {
         if (recorded.content.empty() || (here && !whole)) return true;
      } else if (recorded.content.empty()) {
         return false;
      }
      if (found.id.content.empty()) found.id.content = content_digest(found.file.fd(), found.id.size, p, kind);
      return found.id.content == recorded.content;
   }
   if (same_directory && same_inode && (!whole || recorded.content.empty())) return true;
   if (recorded.content.empty()) return !same_directory;
   if (found.kind != look::regular) return false;
   if (found.id.content.empty()) found.id.content = content_digest(found.file.fd(), found.id.size, p, kind);
   return found.id.content == recorded.content;
}

std::string described(const look& l, const file_identity* recorded) {
   if (l.kind == look::absent) return "nothing stands there";
   if (l.kind == look::other) return "it is " + l.other_kind;
   if (recorded && recorded->size == l.id.size && recorded->modified && l.id.modified &&
       !same_time(*l.id.modified, *recorded->modified))
      return "it holds " + std::to_string(l.id.size) + " bytes, as many as recorded, " +
             time_found_text(*l.id.modified, *recorded->modified);
   if (recorded && recorded->size == l.id.size)
      return "it holds " + std::to_string(l.id.size) + " bytes, as recorded, but other bytes";
   return "it holds " + std::to_string(l.id.size) + " bytes" +
          (recorded ? ", recorded " + std::to_string(recorded->size) + " bytes" : std::string());
}

void refuse_links_on_the_way(const fs::path& dir, const fs::path& name) {
   fs::path at = dir;
   const fs::path folder = name.parent_path();
   for (const auto& part : folder) {
      at /= part;
      struct stat st {};
      if (jx::look_walked(at, st, false) != 0) {
         if (errno == ENOENT) return;
         fail_call("unable to examine", at, errno);
      }
      if (S_ISLNK(st.st_mode))
         outside_journal(dir / journal_file_name, name.string(), "through the symbolic link " + path_text(at));
      if (!S_ISDIR(st.st_mode)) return;
   }
}

bool directory_there(const fs::path& dir) {
   struct stat st {};
   if (jx::look_walked(dir, st, true) != 0) {
      if (errno == ENOENT) return false;
      fail_call("unable to examine", dir, errno);
   }
   return S_ISDIR(st.st_mode);
}

}  // namespace journal

using namespace journal;

std::string source_identity(const std::vector<fs::path>& files, digest_kind kind) {
   // A source is only read: it is known by what a link at its name leads to.
   std::string s;
   for (const auto& f : files) {
      const look l = look_at(f, kind, true);
      if (l.kind == look::other)
         JX_THROW_EXCEPTION(block_log_exception, "${file} is ${kind}, not a regular file; nothing was changed",
                            ("file", path_text(f))("kind", l.other_kind));
      if (!s.empty()) s += ";";
      s += f.filename().string() + " " +
           (l.kind == look::regular ? std::to_string(l.id.size) + " " + l.id.digest : std::string("missing"));
   }
   return s;
}

}  // namespace korvo::chain::tools_detail
