#include "snapshot.hpp"

#include "brivon_cli.hpp"
#include "input_file.hpp"

#include <korvo/chain/controller.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_feature_files.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/json_snapshot.hpp>
#include <korvo/chain/snapshot/snapshot_info.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/unpack_failure.hpp>
#include <jx/io/json.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/random_access_file.hpp>
#include <jx/io/descriptor_stream.hpp>
#include <jx/io/read_failures.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/log/logger.hpp>

#include <tovarix/database_address_space_error.hpp>
#include <tovarix/no_rows_written.hpp>
#include <tovarix/pinnable_mapped_file.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/interprocess/exceptions.hpp>


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <istream>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t mib = 1024 * 1024;
constexpr uint64_t largest_db_size_mib = UINT64_MAX / mib;
/// Names the temporary state directories of to-json: "jx-to-json-<pid>-XXXXXX".
const std::string temp_state_tag = "to-json";

/// Refuses decimal sizes whose byte count does not fit in 64 bits; the parser would clamp a
/// value beyond 64 bits to the largest one. Text that is no decimal number is left to the
/// parser's conversion.
std::string db_size_in_range(const std::string& text) {
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
   uint64_t value = 0;
   const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
   if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > largest_db_size_mib))
      return text + " MiB is more than the largest size, " + std::to_string(largest_db_size_mib) + " MiB";
   return {};
}

/// A stream buffer over the durable writer of the output: the JSON text goes to a temporary
/// file beside the target, which only commit() puts in place. Write failures throw.
class durable_streambuf : public std::streambuf {
 public:
   explicit durable_streambuf(jx::durable_file_writer& file) : file(file) { setp(buffer, buffer + sizeof(buffer)); }

   void flush_buffer() {
      const auto n = static_cast<size_t>(pptr() - pbase());
      if (n != 0) file.write(pbase(), n);
      setp(buffer, buffer + sizeof(buffer));
   }

 protected:
   int_type overflow(int_type c) override {
      flush_buffer();
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
         *pptr() = traits_type::to_char_type(c);
         pbump(1);
      }
      return traits_type::not_eof(c);
   }
   int sync() override {
      flush_buffer();
      return 0;
   }

 private:
   jx::durable_file_writer& file;
   char buffer[1 << 16];
};

/// The temporary folder as the platform looks it up (the first of TMPDIR, TMP, TEMP and
/// TEMPDIR that is set, else /tmp), for a message when it cannot be used.
std::string named_temp_folder() {
   for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
   return "/tmp";
}

/// The snapshot a command reads, by a descriptor of its own kept to the end of the command, and
/// its size when it was opened: a failure after the file was cut while it was read is told as
/// that cut, with the byte where the file now ends, however deep in a reader it came.
struct snapshot_being_read {
   std::string file;
   int fd = -1;
   uint64_t opened_size = 0;
};
std::optional<snapshot_being_read> watched_snapshot;

/// Refuses the snapshot being read when it is shorter now than when it was opened, naming the
/// byte where it ends: what went wrong after that is the cut's doing, never a damaged file's.
void refuse_a_cut_while_read() {
   if (!watched_snapshot) return;
   struct stat st {};
   if (::fstat(watched_snapshot->fd, &st) != 0) return;
   const auto now = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
   if (now >= watched_snapshot->opened_size) return;
   throw input_refused("cannot read snapshot '" + watched_snapshot->file + "': the file now ends at byte " +
                       std::to_string(now) + ": it was cut while it was read (it held " +
                       std::to_string(watched_snapshot->opened_size) + " bytes when it was opened)");
}

/// Refuses the snapshot being read when a read of it failed (an I/O error): whatever a reader
/// made of the missing bytes (the end of the file, a section or row cut short) is that error's
/// doing, told with the system's reason.
/// Only a failure that still stands is told: one whose bytes a later read got is no cause.
[[noreturn]] void throw_read_failure(const std::string& file, const jx::read_failure& failed) {
   throw input_refused("cannot read snapshot '" + file + "': " + std::strerror(failed.err) + " (reading at byte " +
                       std::to_string(failed.at) + ")");
}

void refuse_a_failed_read() {
   if (!watched_snapshot) return;
   if (const std::optional<jx::read_failure> failed = jx::read_failure_of(watched_snapshot->fd))
      throw_read_failure(watched_snapshot->file, *failed);
}

/// The snapshot of a command, opened once without waiting and looked at through its
/// descriptor; every reader of the command reads that descriptor. A pipe, a directory or a
/// device (which would stall the command or fail deep in the reader) and an empty file are
/// refused, naming the file. A pipe renamed over the path afterwards never reaches the command.
class snapshot_input {
 public:
   explicit snapshot_input(const std::filesystem::path& path) : path(path), in(jx::regular_input::open(path)) {
      if (const auto closed = closed_standard_stream_reason(path))
         throw input_refused("cannot read snapshot '" + path.generic_string() + "': " + *closed);
      if (const auto& why = in.refusal())
         throw input_refused("cannot read snapshot '" + path.generic_string() + "': " + *why);
      bool empty = false;
      if (in.is_open()) {
         struct stat st {};
         empty = ::fstat(in.fd(), &st) == 0 && st.st_size == 0;
      } else {
         // Not opened (no permission, say): looking at the path cannot wait.
         // Only the words are chosen by this look: the open's own failure is told.
         const auto st = jx::look_for_words(path);
         empty = st && S_ISREG(st->st_mode) && st->st_size == 0;
      }
      if (empty) throw input_refused("cannot read snapshot '" + path.generic_string() + "': it is empty");
      watch_for_a_cut();
   }

   const std::filesystem::path& file() const { return path; }
   /// Whether the file is open (else its reader reports why not).
   bool is_open() const { return in.is_open(); }
   /// The descriptor of the open file, to look at it; the object keeps it.
   int fd() const { return in.fd(); }
   /// The file for positional reads and mapping; one that could not be opened fails as the
   /// file's reader reports it.
   jx::random_access_file positional() const {
      const int fd = in.is_open() ? ::fcntl(in.fd(), F_DUPFD_CLOEXEC, 0) : -1;
      const int err = in.is_open() ? errno : in.open_error();
      JX_ASSERT(fd != -1, "Failed to open ${fn}: ${e}", ("fn", path)("e", std::string(std::strerror(err))));
      return jx::random_access_file(path, fd);
   }
   /// A new stream over the file from its first byte, or none when the file is not open.
   std::unique_ptr<std::istream> stream() const {
      if (!in.is_open()) return nullptr;
      const int fd = ::fcntl(in.fd(), F_DUPFD_CLOEXEC, 0);
      if (fd == -1) return nullptr;
      // The copies share one file offset: each stream starts from the beginning.
      if (::lseek(fd, 0, SEEK_SET) != 0) {
         const int err = errno;
         ::close(fd);
         errno = err;
         return nullptr;
      }
      auto s = std::make_unique<jx::descriptor_stream>(fd);
      if (!*s) return nullptr;
      return s;
   }

 private:
   /// Makes this the snapshot being read (see refuse_a_cut_while_read).
   void watch_for_a_cut() {
      if (!in.is_open()) return;
      struct stat st {};
      if (::fstat(in.fd(), &st) != 0) return;
      const int fd = ::fcntl(in.fd(), F_DUPFD_CLOEXEC, 0);
      if (fd == -1) return;
      if (watched_snapshot) ::close(watched_snapshot->fd);
      watched_snapshot = snapshot_being_read{path.generic_string(), fd, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0))};
   }

   std::filesystem::path path;
   jx::regular_input in;
};

/// The offset of the first section's size field: the container's magic number and version
/// (4 bytes each) come before it.
constexpr uint64_t first_section = 8;
constexpr uint64_t all_ones = ~uint64_t{0};

/// Bytes of a file at chosen offsets, by positional reads of its descriptor. A read that misses
/// the bytes fetched last fetches from its offset to the end of the page that holds its last
/// byte: a chain of short sections is read a page at a time, a far one costs one short read.
class positional_bytes {
 public:
   explicit positional_bytes(jx::random_access_file file) : file(std::move(file)) {}

   /// The bytes fetched from `offset` on: at least `n` (at most 16) of them unless the file
   /// ends first. A read that fails is tried once more (a passing fault, such as an NFS
   /// hiccup, costs nothing then); when that fails too, the snapshot is refused for the read
   /// error, with the system's reason: what could not be read is never taken for an answer.
   std::string_view at(uint64_t offset, size_t n) {
      if (offset < start || offset - start > held || held - (offset - start) < n) {
         const uint64_t want = (offset + n + page - 1) / page * page - offset;
         start = offset;
         held = 0;
         for (int attempt = 1;; ++attempt) {
            try {
               held = static_cast<uint64_t>(std::max<int64_t>(file.read_from(boost::asio::buffer(window, want), int64_t(offset)), 0));
               break;
            } catch (const jx::exception&) {
               if (attempt < 2) continue;
               if (const std::optional<jx::read_failure> failed = jx::read_failure_of(file.fd()))
                  throw_read_failure(file.path().generic_string(), *failed);
               throw;
            }
         }
      }
      return {window + (offset - start), static_cast<size_t>(held - (offset - start))};
   }

 private:
   static constexpr uint64_t page = 4096;
   jx::random_access_file file;
   char window[page + 16];
   uint64_t start = 0;
   uint64_t held = 0;
};

uint64_t little_endian_u64(std::string_view bytes) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
   return v;
}

/// The chain of sections of a snapshot file as its size fields link it, looked at to tell where
/// the file is cut: the readers fail there with a bare end of the file or with a section
/// reaching past it, and neither says where the file is cut. Both commands word such a cut
/// here, so that they say the same of one file. Only the fields that each step needs are read.
class section_chain {
 public:
   explicit section_chain(const snapshot_input& snapshot) : path(snapshot.file()) {
      if (!snapshot.is_open()) return;  // the reader reports a file it cannot open
      try {
         bytes.emplace(snapshot.positional());
      } catch (const jx::exception&) {
         return;  // no descriptor to spare: the reader reports the file
      }
      struct stat st {};
      if (::fstat(snapshot.fd(), &st) != 0) {
         bytes.reset();
         return;
      }
      end = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
      // The magic number, as far as the file holds it.
      constexpr uint32_t m = korvo::chain::snapshot_magic_number;
      const unsigned char magic[4] = {uint8_t(m), uint8_t(m >> 8), uint8_t(m >> 16), uint8_t(m >> 24)};
      const size_t head = static_cast<size_t>(std::min<uint64_t>(end, 4));
      const std::string_view first = bytes->at(0, 8);
      snapshot_magic = first.size() >= head && std::memcmp(first.data(), magic, head) == 0;
      // The container's version, judged before anything after it: a file of another version
      // is refused for its version, however its sections would read.
      if (snapshot_magic && end >= first_section && first.size() >= first_section) {
         uint32_t version = 0;
         for (int i = 7; i >= 4; --i) version = (version << 8) | static_cast<unsigned char>(first[static_cast<size_t>(i)]);
         other_version = version != korvo::chain::current_snapshot_version;
      }
   }

   /// Whether the file could be looked at and begins as a snapshot does (a file shorter than the
   /// magic number holds its first bytes).
   bool begins_as_a_snapshot() const { return bytes && snapshot_magic; }
   /// Whether the file could be looked at and does not begin as a snapshot does.
   bool is_other_than_a_snapshot() const { return bytes && !snapshot_magic; }
   /// Whether the file begins with the magic number and then a container version other than
   /// this one: its reader refuses it for that version.
   bool is_of_another_version() const { return bytes && snapshot_magic && other_version; }
   /// Whether the file ends before the size field and the row count of a section at `at` do.
   bool ends_inside_the_header_of(uint64_t at) const { return bytes && end - std::min(end, at) < 16; }

   /// Refuses a snapshot cut inside its header, inside the size field or the row count of a
   /// section, or inside the name of its first section, walking the chain from the section at
   /// `from` (one that the chain reaches from the first section, every section before it whole)
   /// through at most `sections` sections. Another file than a snapshot is the reader's to
   /// refuse, with its own message; so are sizes that point past the end, but for the first
   /// section's when its name does not end in the file.
   void require_complete(uint64_t from = first_section, uint64_t sections = all_ones) {
      if (!begins_as_a_snapshot() || other_version) return;
      const auto cut = [&](const std::string& inside) {
         throw input_refused("cannot read snapshot '" + path.generic_string() + "': the file ends at byte " +
                             std::to_string(end) + ", inside " + inside);
      };
      const auto of_section = [](uint64_t at) { return " of the section at byte " + std::to_string(at); };
      if (end < first_section) cut("its header");
      uint64_t at = from;
      for (uint64_t walked = 0; walked < sections && at <= end; ++walked) {
         if (end - at < 8) cut("the size" + of_section(at));
         // The size and the row count after it, in one read.
         const std::string_view fields = bytes->at(at, 16);
         if (fields.size() < 8) return;
         const uint64_t size = little_endian_u64(fields);
         if (size == all_ones) return;
         if (end - at - 8 < 8) cut("the row count" + of_section(at));
         if (size > end - at - 8) {
            if (at == first_section && !name_ends_in_file(at + 16)) cut("the name" + of_section(at));
            return;
         }
         at += 8 + size;
      }
   }

 private:
   /// Whether a zero byte, which ends a section's name, lies between `from` and the end.
   bool name_ends_in_file(uint64_t from) {
      for (uint64_t at = from; at < end;) {
         const std::string_view held = bytes->at(at, 1).substr(0, static_cast<size_t>(end - at));
         if (held.empty()) return true;  // shorter now than when it was looked at: not told as a cut here
         if (held.find('\0') != std::string_view::npos) return true;
         at += held.size();
      }
      return false;
   }

   std::filesystem::path path;
   std::optional<positional_bytes> bytes;
   uint64_t end = 0;
   bool snapshot_magic = false;
   bool other_version = false;
};

/// Refuses a snapshot cut inside a field that tells its section chain (section_chain).
void require_complete_section_chain(const snapshot_input& snapshot) { section_chain(snapshot).require_complete(); }

/// Validates the snapshot as to-json does before it reads anything, with the same stream
/// reader: a file that is not a snapshot is refused in to-json's words.
void validate_as_to_json_does(const snapshot_input& snapshot);

/// The failure of a file being written that the exception being handled is or wraps: a full
/// disk under the output, never the snapshot's fault.
std::optional<jx::output_failure> output_failure_in_flight() {
   try {
      throw;
   } catch (const jx::output_failure& f) {
      return f;
   } catch (const jx::std_exception_wrapper& w) {
      if (const std::exception_ptr inner = w.get_inner_exception()) {
         try {
            std::rethrow_exception(inner);
         } catch (const jx::output_failure& f) {
            return f;
         } catch (...) {
         }
      }
   } catch (...) {
   }
   return std::nullopt;
}

/// Whether the exception being handled is a failed stream read, bare or wrapped: the snapshot
/// file ended before the part being read ("basic_ios::clear: iostream error" on its own). A
/// failed write of the output is none.
bool is_stream_read_failure() {
   try {
      throw;
   } catch (const jx::output_failure&) {
      return false;
   } catch (const std::ios_base::failure&) {
      return true;
   } catch (const jx::std_exception_wrapper& w) {
      if (const std::exception_ptr inner = w.get_inner_exception()) {
         try {
            std::rethrow_exception(inner);
         } catch (const jx::output_failure&) {
            return false;
         } catch (const std::ios_base::failure&) {
            return true;
         } catch (...) {
         }
      }
   } catch (...) {
   }
   return false;
}

/// What `judge` finds in the exception being handled, or in the one it wraps; nothing (a
/// value-initialised result) for a wrapper that holds none.
template <typename Judge>
auto judged_in_flight(const Judge& judge) -> decltype(judge(std::exception_ptr{})) {
   try {
      throw;
   } catch (const jx::std_exception_wrapper& w) {
      if (const std::exception_ptr inner = w.get_inner_exception()) return judge(inner);
   } catch (...) {
      return judge(std::current_exception());
   }
   return {};
}

/// The failure of to-json's own temporary state folder `folder` that the exception being handled
/// is or wraps, in words naming the file and the system's reason: its state database without
/// room to grow (a full file system, a file-size limit), a file or folder of it that could not
/// be made, opened or written (a descriptor limit, a file system out of inodes, an I/O error).
/// Neither the snapshot nor the output is to blame for it. Judged by the file that the failure
/// concerns, whatever its type: a stream failure at the open of the state's block log is no
/// end of the snapshot.
std::optional<std::string> state_folder_failure_in_flight(const std::filesystem::path& folder) {
   const std::string folder_text = folder.lexically_normal().generic_string();
   const auto inside = [&](const std::filesystem::path& file) {
      if (file.empty()) return false;
      const std::filesystem::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
      return !rel.empty() && *rel.begin() != "..";
   };
   // A failure whose own words name a file of the folder (a stream's "cfile unable to open:
   // <file> …", a lock's "unable to open the directory <folder>/blocks"): those words, without
   // the stream category's text, which says nothing.
   const auto naming_the_folder = [&](std::string text) -> std::optional<std::string> {
      if (text.find(folder_text) == std::string::npos) return std::nullopt;
      const std::string stream_suffix = ": iostream error";
      if (text.size() > stream_suffix.size() && text.ends_with(stream_suffix)) text.resize(text.size() - stream_suffix.size());
      return text;
   };
   const auto judge = [&](const std::exception_ptr& p) -> std::optional<std::string> {
      try {
         std::rethrow_exception(p);
      } catch (const tovarix::database_file_error& e) {
         return std::string(e.what());
      } catch (const jx::output_failure& f) {
         if (inside(f.file())) return f.file().generic_string() + ": " + f.reason();
         return naming_the_folder(f.what());
      } catch (const std::filesystem::filesystem_error& e) {
         for (const auto* path : {&e.path1(), &e.path2()})
            if (inside(*path)) return path->generic_string() + ": " + e.code().message();
         return naming_the_folder(e.what());
      } catch (const jx::exception& e) {
         return naming_the_folder(e.top_message());
      } catch (const std::exception& e) {
         return naming_the_folder(e.what());
      } catch (...) {
      }
      return std::nullopt;
   };
   return judged_in_flight(judge);
}

/// The state database that could not be mapped whole, when the exception being handled is or
/// wraps that failure: its whole `--db-size` is mapped at its open, and the address space (or its
/// limit, `ulimit -v`) has no room for that.
const tovarix::database_address_space_error* address_space_failure_in_flight() {
   const auto judge = [](const std::exception_ptr& p) -> const tovarix::database_address_space_error* {
      try {
         std::rethrow_exception(p);
      } catch (const tovarix::database_address_space_error& e) {
         return &e;
      } catch (...) {
      }
      return nullptr;
   };
   return judged_in_flight(judge);
}

/// The address-space limit (`ulimit -v`) and the system's reason, when one is set and the
/// exception being handled is, or wraps, an allocation or a thread that could not be made
/// (ENOMEM, EAGAIN, std::bad_alloc): beside the state database's mapping, the stacks and
/// buffers of the run need room under the limit too, and the snapshot is not to blame.
/// The bytes of address space this process has mapped (VmSize), or none when it cannot be told.
std::optional<uint64_t> mapped_address_space() {
   std::ifstream status("/proc/self/status");
   for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) != 0) continue;
      std::istringstream in(line.substr(7));
      uint64_t kib = 0;
      if (in >> kib) return kib * 1024;
   }
   return std::nullopt;
}

/// A thread refused with EAGAIN is refused by the address-space limit only when the limit is near
/// (its stack found no room); else a limit on processes or threads (ulimit -u, a pids cgroup)
/// refused it.
bool address_space_limit_is_near(uint64_t limit) {
   constexpr uint64_t near = uint64_t{256} << 20;
   const auto mapped = mapped_address_space();
   return !mapped || *mapped >= limit || limit - *mapped < near;
}

/// The reason of a thread (or process) that could not be started for a limit on their count,
/// when the exception being handled is, or wraps, EAGAIN and the address space is not the cause.
std::optional<std::string> thread_limit_failure_in_flight() {
   const auto judge = [](const std::exception_ptr& p) -> std::optional<std::string> {
      try {
         std::rethrow_exception(p);
      } catch (const std::system_error& e) {
         if (e.code() == std::errc::resource_unavailable_try_again) return e.code().message();
      } catch (...) {
      }
      return std::nullopt;
   };
   const std::optional<std::string> reason = judged_in_flight(judge);
   if (!reason) return std::nullopt;
   struct rlimit limit {};
   if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
       address_space_limit_is_near(static_cast<uint64_t>(limit.rlim_cur)))
      return std::nullopt;
   return reason;
}

/// The message of a run whose thread could not be started for a limit on processes or threads.
[[noreturn]] void throw_thread_limit_failure(const std::string& reason) {
   throw std::runtime_error("a thread of the conversion could not be started (pthread_create): " + reason +
                            "; a limit on processes or threads (ulimit -u, a pids cgroup) leaves it none; raise "
                            "the limit; nothing was converted");
}

std::optional<std::pair<uint64_t, std::string>> address_space_limit_failure_in_flight() {
   struct rlimit limit {};
   if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
   const auto judge = [&limit](const std::exception_ptr& p) -> std::optional<std::string> {
      try {
         std::rethrow_exception(p);
      } catch (const std::system_error& e) {
         if (e.code() == std::errc::not_enough_memory) return e.code().message();
         if (e.code() == std::errc::resource_unavailable_try_again &&
             address_space_limit_is_near(static_cast<uint64_t>(limit.rlim_cur)))
            return e.code().message();
      } catch (const std::bad_alloc&) {
         return std::string(std::strerror(ENOMEM));
      } catch (...) {
      }
      return std::nullopt;
   };
   std::optional<std::string> reason = judged_in_flight(judge);
   if (!reason) return std::nullopt;
   return std::make_pair(static_cast<uint64_t>(limit.rlim_cur), std::move(*reason));
}

/// The message of a run that the address-space limit left without room for an allocation or a
/// thread: it names the limit and, where a state database is mapped, `--db-size`.
[[noreturn]] void throw_address_space_limit_failure(const std::pair<uint64_t, std::string>& failure,
                                                    std::optional<uint64_t> db_size_mib) {
   const std::string limit = "the address-space limit (ulimit -v) of " + std::to_string(failure.first) + " bytes";
   if (!db_size_mib)
      throw std::runtime_error(limit + " leaves no room for what the command needs: " + failure.second +
                               "; raise the limit");
   throw std::runtime_error("--db-size " + std::to_string(*db_size_mib) + " MiB (" +
                            std::to_string(*db_size_mib * mib) + " bytes) leaves too little of " + limit +
                            " for the rest of the conversion: " + failure.second +
                            "; give a smaller --db-size or raise the limit; nothing was converted");
}

/// The message of a state database that `--db-size MIB` made too large to map: it names the
/// file, the option and the limit, since the snapshot is not to blame.
[[noreturn]] void throw_address_space_failure(const tovarix::database_address_space_error& e, uint64_t db_size_mib) {
   const std::string limit = e.limit() ? "the address-space limit (ulimit -v) of " + std::to_string(*e.limit()) + " bytes"
                                       : std::string("the free address space of this process");
   throw std::runtime_error("cannot map the state database " + e.file().generic_string() + ": --db-size " +
                            std::to_string(db_size_mib) + " MiB (" + std::to_string(e.size()) +
                            " bytes) is more than " + limit + " allows: " + e.code().message() +
                            "; give a smaller --db-size; nothing was converted");
}

/// Whether the exception being handled is, or wraps, the state database's memory running out
/// (Boost's bad_alloc of the segment), not its file's room on disk: --db-size was too small.
bool state_database_full_in_flight() {
   const auto judge = [](const std::exception_ptr& p) -> bool {
      try {
         std::rethrow_exception(p);
      } catch (const tovarix::database_file_error&) {
         return false;  // the file system's room, told as the state folder's
      } catch (const boost::interprocess::bad_alloc&) {
         return true;
      } catch (...) {
      }
      return false;
   };
   return judged_in_flight(judge);
}

/// A state database that --db-size made too small for the snapshot's state: named by the
/// option and the size it needs, never as the snapshot's fault.
[[noreturn]] void throw_state_database_too_small(uint64_t db_size_mib, const std::filesystem::path& snapshot) {
   // Only the words are chosen by this look: the message then leaves the size out.
   const auto st = jx::look_for_words(snapshot);
   const bool sized = st.has_value();
   const uint64_t snapshot_bytes = sized ? static_cast<uint64_t>(st->st_size) : 0;
   const uint64_t snapshot_mib = sized ? (snapshot_bytes + mib - 1) / mib : 0;
   std::string needs = "more than " + std::to_string(db_size_mib) + " MiB";
   if (sized)
      needs += " (the loaded state takes about as much room as the snapshot file or more: " +
               std::to_string(snapshot_bytes) + " bytes, so about " + std::to_string(snapshot_mib) + " MiB or more)";
   throw std::runtime_error("the state database is too small for the state of snapshot " + snapshot.generic_string() +
                            ": --db-size " + std::to_string(db_size_mib) + " MiB (" +
                            std::to_string(db_size_mib * mib) + " bytes) cannot hold it; it needs " + needs +
                            "; give a larger --db-size; nothing was converted");
}

/// The message of a failure of to-json's state folder: named as itself, with what failed in it.
[[noreturn]] void throw_state_folder_failure(const std::filesystem::path& folder, const std::string& what) {
   throw std::runtime_error("cannot write the temporary state folder " + folder.generic_string() + ": " + what +
                            "; nothing was converted");
}

/// The message of an output that could not be written: it names the file and the system's reason.
[[noreturn]] void throw_output_failure(const jx::output_failure& f) {
   if (f.in_place()) throw std::runtime_error(in_place_message("the snapshot was converted", "output file", f));
   throw std::runtime_error("cannot write the output file " + f.file().generic_string() + ": " + f.reason() +
                            "; nothing was converted");
}

/// Runs a snapshot command so that its failures name the snapshot: a file cut short says so,
/// a row that does not decode says what is wrong in it (then the library's detail text), a
/// library error gets the context `doing` with the file's name added. With
/// `every_failure_is_the_input` (a command that only reads the snapshot) any other standard
/// error is said to be about the file too.
template <typename Action>
int naming_snapshot(const std::string& input_file, const char* doing, bool every_failure_is_the_input,
                    Action&& action) {
   const std::string file = std::filesystem::path(input_file).generic_string();
   try {
      return std::forward<Action>(action)();
   } catch (const input_refused&) {
      refuse_a_failed_read();
      throw;
   } catch (const jx::output_failure& f) {
      throw_output_failure(f);
   } catch (jx::exception& e) {
      if (const auto f = output_failure_in_flight()) throw_output_failure(*f);
      if (const auto limited = address_space_limit_failure_in_flight())
         throw_address_space_limit_failure(*limited, std::nullopt);
      if (const auto refused = thread_limit_failure_in_flight()) throw_thread_limit_failure(*refused);
      refuse_a_failed_read();
      refuse_a_cut_while_read();
      if (is_stream_read_failure())
         throw std::runtime_error("cannot read snapshot '" + file + "': the file ends before the snapshot does");
      // A row that does not decode: the codec's trail names the program's types and states its
      // checks as expressions, so the operator first gets what is wrong in words and where; the
      // library's detail text follows whole, with the texts the system gives for such a row.
      if (const std::string damage = jx::raw::describe_unpack_failure(e); !damage.empty())
         throw std::runtime_error("cannot read snapshot '" + file + "': a damaged row: " + damage + "\n" +
                                  operator_detail(e));
      e.append_log(JX_LOG_MESSAGE(error, "${doing} snapshot ${file}", ("doing", doing)("file", file)));
      throw;
   } catch (const std::exception& e) {
      if (const auto limited = address_space_limit_failure_in_flight())
         throw_address_space_limit_failure(*limited, std::nullopt);
      if (const auto refused = thread_limit_failure_in_flight()) throw_thread_limit_failure(*refused);
      refuse_a_failed_read();
      refuse_a_cut_while_read();
      if (is_stream_read_failure())
         throw std::runtime_error("cannot read snapshot '" + file + "': the file ends before the snapshot does");
      if (every_failure_is_the_input) throw std::runtime_error("cannot read snapshot '" + file + "': " + e.what());
      throw;
   }
}

/// A stream over the snapshot for its reader; a file that cannot be opened is an error naming it.
std::unique_ptr<std::istream> open_snapshot(const snapshot_input& snapshot) {
   errno = 0;
   std::unique_ptr<std::istream> in = snapshot.stream();
   // A descriptor of its own that could not be made (a descriptor limit): told with the reason.
   if (!in)
      throw std::runtime_error("cannot open snapshot " + snapshot.file().generic_string() +
                               (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
   return in;
}

void validate_as_to_json_does(const snapshot_input& snapshot) {
   const std::unique_ptr<std::istream> in = open_snapshot(snapshot);
   korvo::chain::istream_snapshot_reader(*in).validate();
}

}  // namespace

std::function<void()> tojson_shutdown_callback(std::thread::id main_thread) {
   return [main_thread] {
      if (std::this_thread::get_id() != main_thread) return;
      if (const std::exception_ptr in_flight = std::current_exception()) std::rethrow_exception(in_flight);
   };
}

void snapshot_actions::setup(CLI::App& app) {
   auto& o = *opt;
   CLI::App* group = CLI::add_command(app, "snapshot", "Snapshot utility");
   group->fallthrough();
   group->require_subcommand();

   CLI::App* info = CLI::add_command(*group, "info", "Prints basic snapshot information in json format");
   info->callback([this] {
      opt->input_file = operand_path(opt->input_file, operand_side::input);
      run_handled([this] {
         return naming_snapshot(opt->input_file, "while reading", true, [this] { return run_info(); });
      });
   });
   info->add_option("snapshot", o.input_file, "Snapshot file")->required();

   CLI::App* to_json = CLI::add_command(*group, "to-json", "Convert snapshot file to json format");
   to_json->callback([this] {
      // Converted from standard input, with no output named, to standard output: a stream has
      // no name to put ".json" after.
      if (is_standard_stream_operand(opt->input_file) && opt->output_file.empty()) opt->output_file = "-";
      opt->input_file = operand_path(opt->input_file, operand_side::input);
      opt->output_file = operand_path(opt->output_file, operand_side::output);
      run_handled([this] {
         return naming_snapshot(opt->input_file, "while converting", false, [this] { return run_tojson(); });
      });
   });
   to_json
      ->add_option("--input-file,-i", o.input_file,
                   "Snapshot file to convert to json format, writes to <file>.json if output file not specified (tmp "
                   "state dir used).")
      ->required();
   to_json->add_option("--output-file,-o", o.output_file,
                       "The file to write the output to (absolute or relative path).  If not specified then output is "
                       "to <input-file>.json.");
   to_json->add_option("--chain-id", o.chain_id,
                       "Specify a chain id in case it is not included in a snapshot or you want to override it.");
   to_json->add_option("--db-size", o.db_size_mib, "Maximum size (in MiB) of the chain state database")
      ->capture_default_str()
      ->transform(CLI::decimal_number())
      ->check(CLI::at_least(1, "the state database needs room for the snapshot's state"))
      ->check(CLI::Validator(db_size_in_range, "", "db-size-range"));
}

namespace {

/// After the summary's walk failed: refuses a file cut inside a header of its chain of
/// sections, walked from `reached` (see threaded_snapshot_reader::sections_reached), in to-json's
/// words, and a file that is not a snapshot or is of another version as to-json refuses it.
void tell_as_to_json_does(const snapshot_input& snapshot, uint64_t reached) {
   refuse_a_failed_read();
   section_chain chain(snapshot);
   if (chain.is_other_than_a_snapshot() || chain.is_of_another_version()) validate_as_to_json_does(snapshot);
   chain.require_complete(reached);
   // Cut below the sections the walk passed, or inside a section's rows: the chain shows no cut
   // from where the walk stopped, the file's size does.
   refuse_a_cut_while_read();
}

/// The removal of to-json's temporary state folder when the run ends, told on standard error
/// when it fails (the folder then stays, without its lock, for the next to-json to remove).
class state_folder_removal {
 public:
   explicit state_folder_removal(jx::temp_directory& folder) : folder(folder) {}
   state_folder_removal(const state_folder_removal&) = delete;
   state_folder_removal& operator=(const state_folder_removal&) = delete;
   /// A run that failed: its own error is told besides.
   ~state_folder_removal() { remove("the conversion failed, and its"); }

   /// Removes the folder now; `said_first` begins the warning of a removal that fails.
   void remove(const std::string& said_first) const noexcept {
      try {
         const std::filesystem::path named = folder.path();
         if (const std::error_code ec = folder.remove_now())
            std::cerr << "WARNING: " << said_first << " temporary state folder " << named.generic_string()
                      << " could not be removed: " << ec.message()
                      << "; remove it to free its room (the next to-json removes it too)" << std::endl;
      } catch (...) {
         // No memory for the words: the folder stays for the next to-json all the same.
      }
   }

 private:
   jx::temp_directory& folder;
};

}  // namespace

int snapshot_actions::run_info() {
   const snapshot_input snapshot(opt->input_file);
   // A summary reads three rows and trusts nothing else: the file is not validated.
   korvo::chain::threaded_snapshot_reader reader(snapshot.positional());
   jx::variant info;
   try {
      info = korvo::chain::snapshot_info(reader);
   } catch (const jx::out_of_range_exception&) {
      // The file ended where the walk over the sections read: a cut inside its header or a
      // section's is told in to-json's words. Only on failure: the summary reads no further
      // than its three sections, so a file cut after them still gives its answer. The sections
      // that the walk passed are whole: the chain is looked at from where the walk stopped.
      tell_as_to_json_does(snapshot, reader.sections_reached());
      throw;
   } catch (const korvo::chain::snapshot_exception&) {
      // A section that reaches the end of the file or past it ("too short"): a file cut at the
      // end of a section or inside the first one's name is told in to-json's words, and a file
      // that is not a snapshot (or of another version) as to-json tells it.
      tell_as_to_json_does(snapshot, reader.sections_reached());
      throw;
   }
   std::cout << jx::json::to_pretty_string(info) << '\n';
   return finish_standard_output(0);
}

int snapshot_actions::run_tojson() {
   // The folders of the snapshot and of its output walked once: every look, open and write of
   // theirs below starts from what that walk reached.
   const auto held = hold_folders_of(
       {opt->input_file, opt->output_file.empty() ? opt->input_file + ".json" : opt->output_file});
   if (!opt->input_file.empty() && !jx::stands_at(opt->input_file)) {
      std::cerr << "cannot load snapshot, " << opt->input_file << " does not exist" << std::endl;
      return -1;
   }
   // The snapshot's owner is the account the command works for: in a folder of that account's,
   // whatever its mode, the output made from it is its own.
   {
      const std::filesystem::path input(opt->input_file);
      jx::note_worked_for(input.has_parent_path() ? input.parent_path() : std::filesystem::path("."),
                          input.filename().string());
   }
   const snapshot_input snapshot(opt->input_file);
   // The state database size is given in MiB and used in bytes.
   if (opt->db_size_mib > largest_db_size_mib) {
      std::cerr << "ERROR: --db-size " << opt->db_size_mib << " MiB is too large: the size in bytes exceeds "
                << UINT64_MAX << std::endl;
      return -1;
   }
   namespace fs = std::filesystem;
   namespace chain = korvo::chain;
   const fs::path snapshot_path = opt->input_file;
   const fs::path output_path =
      opt->output_file.empty() ? fs::path(snapshot_path.generic_string() + ".json") : fs::path(opt->output_file);
   if (!output_file_allowed(output_path, {snapshot_path}, false)) return -1;

   // The state database is made in the temporary folder: one that cannot be used fails now,
   // naming it, before anything is written. It is walked once, by descriptors, and held: the
   // cleaning of interrupted runs' state, the making of this run's folder and every later walk
   // start from what that walk reached, whatever takes its name meanwhile.
   const std::string temp_named = named_temp_folder();
   jx::walked_path temp_walk;
   int temp_err = 0;
   try {
      temp_walk = jx::walk_to_folder(temp_named);
      if (!temp_walk.reached()) temp_err = temp_walk.error();
   } catch (const std::system_error& e) {
      temp_err = e.code().value();
   }
   if (temp_err != 0) {
      std::cerr << "ERROR: cannot use the temporary folder '" << temp_named
                << "' for the state database: " << std::strerror(temp_err) << "; nothing was converted" << std::endl;
      return -1;
   }
   const fs::path temp_base = temp_walk.resolved();
   const jx::held_folder temp_held(temp_walk.dir_fd(), temp_named, temp_base);
   temp_walk = jx::walked_path();
   // The temporary state of runs that were killed outright (their process is gone).
   for (const auto& left : jx::temp_directory::remove_abandoned(temp_base, temp_state_tag))
      JX_ILOG("Removed ${dir}, the temporary state of an interrupted run", ("dir", left.generic_string()));

   // A chain id that is not hexadecimal fails here, before any work.
   chain::chain_id_type chain_id;
   if (!opt->chain_id.empty()) chain_id = chain::chain_id_type(opt->chain_id);

   // A bad output path fails now, not after the snapshot is loaded: the new file is made
   // beside the output at once, and only put in place when complete.
   std::optional<jx::durable_file_writer> file;
   try {
      jx::durable_file_options options;
      options.made_from = looks_made_from({snapshot_path});
      options.made_from_mode = mode_made_from(options.made_from);
      file.emplace(output_path, options);
   } catch (const std::exception& e) {
      // The stream error's own category text adds nothing for the operator.
      std::string why = e.what();
      const std::string stream_suffix = ": iostream error";
      if (why.size() > stream_suffix.size() && why.ends_with(stream_suffix)) why.resize(why.size() - stream_suffix.size());
      std::cerr << "ERROR: cannot write the output file " << output_path.generic_string() << ": " << why
                << "; nothing was converted" << std::endl;
      return -1;
   }

   if (opt->chain_id.empty()) {
      require_complete_section_chain(snapshot);
      const std::unique_ptr<std::istream> in = open_snapshot(snapshot);
      chain::istream_snapshot_reader reader(*in);
      reader.validate();
      chain_id = chain::controller::extract_chain_id(reader);
   }

   // Declared first, so that it is removed last: the controller's files live in it.
   std::optional<jx::temp_directory> temp_state;
   try {
      temp_state.emplace(temp_base, temp_state_tag);
   } catch (const std::system_error& e) {
      std::cerr << "ERROR: cannot create the state database's folder in the temporary folder '"
                << fs::path(temp_named).generic_string() << "': " << e.code().message() << "; nothing was converted" << std::endl;
      return -1;
   }
   jx::temp_directory& temp_dir = *temp_state;
   // Held by the descriptor it was made with: the controller's state database, block log, fork
   // database and every other file of it are made, opened and removed through it, never by a
   // walk of its name again.
   const jx::held_folder work_held(temp_dir.fd(), temp_dir.path());
   // Removes the folder however the run ends (a whole conversion removes it itself, below), and
   // tells one that stays: it holds up to a snapshot's worth of room until the next to-json.
   const state_folder_removal removal_at_the_end{temp_dir};
   chain::controller::config cfg;
   cfg.blocks_dir = temp_dir.path() / "blocks";
   cfg.finalizers_dir = temp_dir.path() / "finalizers";
   cfg.state_dir = temp_dir.path() / "state";
   cfg.state_size = opt->db_size_mib * mib;
   cfg.state_guard_size = opt->guard_size_mib * mib;
   cfg.zulvmoc_tierup = chain::wasm_interface::vm_oc_enable::tier_up_off;
   // The folder is removed at the end: its state needs no writing back.
   cfg.discard_state_at_close = true;

   // The node's feature directory of the working directory decides which features the
   // loaded chain recognizes; it is only read here, never created or written.
   const fs::path features_dir = "protocol_features";
   JX_ILOG("Reading protocol features from ${path}", ("path", (fs::current_path() / features_dir).generic_string()));
   chain::protocol_feature_set features = chain::initialize_protocol_features(features_dir, false);

   std::unique_ptr<chain::controller> control;
   try {
      const std::unique_ptr<std::istream> in = open_snapshot(snapshot);
      auto reader = std::make_shared<chain::istream_snapshot_reader>(*in);
      try {
         control = std::make_unique<chain::controller>(cfg, std::move(features), chain_id);
         control->add_indices();
         control->startup(tojson_shutdown_callback(std::this_thread::get_id()), [] { return false; }, reader);
      }
      JX_RETHROW_EXCEPTIONS(error, "cannot load snapshot ${file}", ("file", snapshot_path.generic_string()))
   } catch (...) {
      if (const auto* mapping = address_space_failure_in_flight()) {
         const tovarix::database_address_space_error failure = *mapping;
         control.reset();
         throw_address_space_failure(failure, opt->db_size_mib);
      }
      if (const auto limited = address_space_limit_failure_in_flight()) {
         control.reset();
         throw_address_space_limit_failure(*limited, opt->db_size_mib);
      }
      if (const auto refused = thread_limit_failure_in_flight()) {
         control.reset();
         throw_thread_limit_failure(*refused);
      }
      // The state folder's own failure is told as its own, not as the snapshot's.
      if (const auto what = state_folder_failure_in_flight(temp_dir.path())) {
         control.reset();
         throw_state_folder_failure(temp_dir.path(), *what);
      }
      if (state_database_full_in_flight()) {
         control.reset();
         throw_state_database_too_small(opt->db_size_mib, snapshot_path);
      }
      throw;
   }

   // The rows are in: writing the output only reads them, and a wait of the output's own disk
   // (its sync, a slow or frozen file system) is no wait of the state database for room.
   const tovarix::no_rows_written rows_only_read;
   JX_ILOG("Writing snapshot: ${s}", ("s", output_path.generic_string()));
   try {
      durable_streambuf buffer(*file);
      std::ostream out(&buffer);
      // The buffer's write failures reach here as the writer's exception, naming the file.
      out.exceptions(std::ios::badbit | std::ios::failbit);
      auto writer = std::make_shared<chain::ostream_json_snapshot_writer>(out);
      control->write_snapshot(writer);
      writer->finalize();
      buffer.flush_buffer();
      file->commit();
   } catch (const chain::database_guard_exception&) {
      std::cerr << "Database is not configured to have enough storage to handle provided snapshot, please increase "
                   "storage and try again"
                << std::endl;
      control.reset();
      throw;
   } catch (...) {
      if (const auto what = state_folder_failure_in_flight(temp_dir.path())) {
         control.reset();
         throw_state_folder_failure(temp_dir.path(), *what);
      }
      if (const auto limited = address_space_limit_failure_in_flight()) {
         control.reset();
         throw_address_space_limit_failure(*limited, opt->db_size_mib);
      }
      if (const auto refused = thread_limit_failure_in_flight()) {
         control.reset();
         throw_thread_limit_failure(*refused);
      }
      if (state_database_full_in_flight()) {
         control.reset();
         throw_state_database_too_small(opt->db_size_mib, snapshot_path);
      }
      throw;
   }
   JX_ILOG("Completed writing snapshot: ${s}", ("s", output_path.generic_string()));
   control.reset();
   // The output is whole and in place: a state folder left behind is told, not a failure.
   removal_at_the_end.remove("the snapshot was converted to " + output_path.generic_string() + ", but its");
   return 0;
}
