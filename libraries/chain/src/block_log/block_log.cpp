// The block log facade, the empty implementation, the file helpers and the extraction of a
// blocks directory's preamble.

#include <korvo/chain/block_log_detail.hpp>

#include <jx/exception/failure_to_judge.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain {

// ---------------------------------------------------------------- empty implementation

namespace detail {

empty_block_log::empty_block_log(const std::filesystem::path&) {
   // The directory's files are left alone: a log kept there cannot be rebuilt, and an
   // implementation that stores nothing has no reason to destroy one.
}

uint32_t empty_block_log::first_block_num() {
   return head ? block_header::num_from_id(head->id) : first_block_number;
}

void empty_block_log::append(const signed_block_ptr& b, const block_id_type& id, const std::vector<char>&) {
   update_head(b, id);
}

uint64_t empty_block_log::get_block_pos(uint32_t) { return npos; }

void empty_block_log::reset(const genesis_state&, const signed_block_ptr& first_block) { update_head(first_block); }

void empty_block_log::reset(const chain_id_type&, uint32_t first_block_num) { first_block_number = first_block_num; }

void empty_block_log::flush() {}

signed_block_ptr empty_block_log::read_block_by_num(uint32_t) { return {}; }

std::vector<char> empty_block_log::read_serialized_block_by_num(uint32_t) { return {}; }

std::optional<signed_block_header> empty_block_log::read_block_header_by_num(uint32_t) { return {}; }

uint32_t empty_block_log::version() const { return 0; }

signed_block_ptr empty_block_log::read_head() { return {}; }

// ---------------------------------------------------------------- preamble extraction

namespace {

/// The names the folder open as `dir_fd` (an O_PATH descriptor of `dir`) lists, in its order;
/// look_failure naming `dir` when it cannot be listed: a name left out could be the one wanted.
std::vector<std::string> names_in(int dir_fd, const std::filesystem::path& dir) {
   const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd == -1) throw jx::look_failure(dir, errno);
   DIR* listing = ::fdopendir(fd);
   if (listing == nullptr) {
      const int err = errno;
      ::close(fd);
      throw jx::look_failure(dir, err);
   }
   std::vector<std::string> names;
   errno = 0;
   while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
   }
   const int err = errno;
   ::closedir(listing);
   if (err != 0) throw jx::look_failure(dir, err);
   return names;
}

/// Whether the name `path.filename()` of the folder open as `dir_fd` is a regular file, a judged
/// link followed. A name that stands there (a listed one) but leads nowhere is thrown, saying
/// so, never taken for one not there; any other failed look is thrown with its reason.
bool regular_in(int dir_fd, const std::filesystem::path& path) {
   const jx::walked_path at = jx::walk_in(dir_fd, path, true);
   struct stat st {};
   if (at.reached() && at.look(st) == 0) return S_ISREG(st.st_mode);
   const int err = at.reached() ? errno : at.error();
   if (err != ENOENT) throw jx::look_failure(path, err);
   const jx::walked_path here = jx::walk_in(dir_fd, path, false);
   if (!here.reached() || here.look(st) != 0 || !S_ISLNK(st.st_mode))
      throw jx::look_failure(path, ENOENT, "which its folder's listing named but which is gone");
   // The link's text tells the operator which disk or folder is missing.
   char text[4096];
   const ssize_t n = ::readlinkat(here.dir_fd(), here.name().c_str(), text, sizeof text);
   throw jx::look_failure(path, ENOENT,
                          n <= 0 ? std::string("a symbolic link that leads to no file")
                                 : "a symbolic link to " + std::string(text, static_cast<size_t>(n)) +
                                       ", which leads to no file");
}

/// Whether anything, a link too, stands at `path.filename()` in the folder open as `dir_fd`.
bool stands_in(int dir_fd, const std::filesystem::path& path) {
   const jx::walked_path here = jx::walk_in(dir_fd, path, false);
   struct stat st {};
   if (here.reached() && here.look(st) == 0) return true;
   const int err = here.reached() ? errno : here.error();
   if (err != ENOENT) throw jx::look_failure(path, err);
   return false;
}

/// The folder `dir` walked once by descriptors, or an unreached one when it is not there.
jx::walked_path walked_folder(const std::filesystem::path& dir) {
   jx::walked_path w = jx::walk_to_folder(dir);
   if (!w.reached() && w.error() != ENOENT) throw jx::look_failure(w.unreached(), w.error());
   return w;
}

}  // namespace

std::optional<block_log_preamble> block_log_impl::extract_block_log_preamble(
    const std::filesystem::path& block_dir, const std::filesystem::path& retained_dir) {
   namespace fs = std::filesystem;
   // Each folder is walked once: its parts and its log are listed, looked at and opened in the
   // folder reached, whatever takes its name meanwhile.
   const jx::walked_path blocks = walked_folder(block_dir);
   const bool same = retained_dir == block_dir;
   const jx::walked_path other = retained_dir.empty() || same ? jx::walked_path() : walked_folder(retained_dir);
   const jx::walked_path& retained = same ? blocks : other;
   const bool have_retained = !retained_dir.empty() && retained.reached();
   // A folder this user may enter but not list (mode 0711) shows no parts: its blocks.log is
   // read, by its name, as any file there. Any other failed listing is thrown.
   const auto parts = [&]() -> std::vector<std::string> {
      try {
         return names_in(retained.dir_fd(), retained_dir);
      } catch (const jx::look_failure& e) {
         // A folder not to be entered either: its blocks.log then tells it, as that file.
         if (e.code().value() == EACCES) return {};
         throw;
      }
   };
   // The file chosen: the folder it is in (its descriptor) and its path.
   int chosen_in = -1;
   std::optional<fs::path> chosen;
   if (have_retained) {
      // A part's name that leads nowhere (a link to nothing) is thrown, never passed over for
      // another file whose preamble may hold less.
      static const std::regex first_part("blocks-1-\\d+\\.log");
      for (const auto& name : parts()) {
         if (std::regex_match(name, first_part) && regular_in(retained.dir_fd(), retained_dir / name)) {
            chosen_in = retained.dir_fd();
            chosen = retained_dir / name;
         }
      }
   }
   // So is a blocks.log that is a link to nothing: it is named with where it leads, never taken
   // for an absent log beside a later part, whose preamble holds only the chain-id.
   if (!chosen && blocks.reached() && stands_in(blocks.dir_fd(), block_dir / "blocks.log")) {
      regular_in(blocks.dir_fd(), block_dir / "blocks.log");
      chosen_in = blocks.dir_fd();
      chosen = block_dir / "blocks.log";
   }
   if (!chosen && have_retained) {
      static const std::regex any_part("blocks-\\d+-\\d+\\.log");
      for (const auto& name : parts()) {
         if (std::regex_match(name, any_part) && regular_in(retained.dir_fd(), retained_dir / name)) {
            chosen_in = retained.dir_fd();
            chosen = retained_dir / name;
            break;
         }
      }
   }
   if (!chosen) return {};
   // Opened where its judged link (an operator's, to another disk) leads.
   const jx::walked_path at = jx::walk_in(chosen_in, *chosen, true);
   if (!at.reached()) throw jx::look_failure(*chosen, at.error());
   block_log_data view;
   view.open_in(at.dir_fd(), at.name() == chosen->filename() ? *chosen : fs::path(at.resolved()));
   return std::move(view.preamble);
}

}  // namespace detail

// ---------------------------------------------------------------- facade

block_log::block_log(const std::filesystem::path& data_dir, const block_log_config& config)
    : my(std::visit(
          [&](const auto& cfg) -> std::unique_ptr<detail::block_log_impl> {
             using T = std::decay_t<decltype(cfg)>;
             if constexpr (std::is_same_v<T, basic_blocklog_config>)
                return std::make_unique<detail::basic_block_log>(data_dir);
             else if constexpr (std::is_same_v<T, empty_blocklog_config>)
                return std::make_unique<detail::empty_block_log>(data_dir);
             else if constexpr (std::is_same_v<T, partitioned_blocklog_config>)
                return detail::make_partitioned_block_log(data_dir, cfg);
             else
                return std::make_unique<detail::punch_hole_block_log>(data_dir, cfg);
          },
          config)) {}

block_log::block_log(block_log&& other) noexcept : my(std::move(other.my)) {}

block_log::~block_log() = default;

#define BLOCK_LOG_LOCKED(EXPR)                 \
   std::lock_guard<std::mutex> guard(my->mtx); \
   return my->EXPR

void block_log::append(const signed_block_ptr& b, const block_id_type& id) {
   // A null block (which the empty log takes as "no head") has no bytes of its own.
   static const std::vector<char> no_bytes;
   BLOCK_LOG_LOCKED(append(b, id, b ? b->packed_bytes : no_bytes));
}

void block_log::append(const signed_block_ptr& b, const block_id_type& id, const std::vector<char>& packed_block) {
   BLOCK_LOG_LOCKED(append(b, id, packed_block));
}

void block_log::reset(const genesis_state& gs, const signed_block_ptr& first_block) {
   BLOCK_LOG_LOCKED(reset(gs, first_block));
}

void block_log::reset(const chain_id_type& chain_id, uint32_t first_block_num) {
   BLOCK_LOG_LOCKED(reset(chain_id, first_block_num));
}

void block_log::flush() { BLOCK_LOG_LOCKED(flush()); }

signed_block_ptr block_log::read_block_by_num(uint32_t block_num) const {
   BLOCK_LOG_LOCKED(read_block_by_num(block_num));
}

std::vector<char> block_log::read_serialized_block_by_num(uint32_t block_num) const {
   BLOCK_LOG_LOCKED(read_serialized_block_by_num(block_num));
}

std::optional<signed_block_header> block_log::read_block_header_by_num(uint32_t block_num) const {
   BLOCK_LOG_LOCKED(read_block_header_by_num(block_num));
}

std::optional<block_id_type> block_log::read_block_id_by_num(uint32_t block_num) const {
   std::optional<signed_block_header> h;
   {
      std::lock_guard<std::mutex> guard(my->mtx);
      h = my->read_block_header_by_num(block_num);
   }
   if (!h) return {};
   return h->calculate_id();
}

uint64_t block_log::get_block_pos(uint32_t block_num) const { BLOCK_LOG_LOCKED(get_block_pos(block_num)); }

signed_block_ptr block_log::read_head() const { BLOCK_LOG_LOCKED(read_head()); }

signed_block_ptr block_log::head() const {
   std::lock_guard<std::mutex> guard(my->mtx);
   return my->head ? my->head->block : signed_block_ptr{};
}

std::optional<block_id_type> block_log::head_id() const {
   std::lock_guard<std::mutex> guard(my->mtx);
   if (!my->head) return {};
   return my->head->id;
}

uint32_t block_log::first_block_num() const { BLOCK_LOG_LOCKED(first_block_num()); }

uint32_t block_log::version() const { BLOCK_LOG_LOCKED(version()); }

#undef BLOCK_LOG_LOCKED

void block_log::set_initial_version(uint32_t ver) { detail::block_log_impl::default_initial_version = ver; }

bool block_log::contains_genesis_state(uint32_t version, uint32_t first_block_num) {
   return version <= 2 || first_block_num == 1;
}

bool block_log::contains_chain_id(uint32_t version, uint32_t first_block_num) {
   return version >= 3 && first_block_num > 1;
}

bool block_log::is_supported_version(uint32_t version) {
   return version >= min_supported_version && version <= max_supported_version;
}

bool block_log::is_pruned_log(const std::filesystem::path& data_dir) {
   try {
      // Opened without waiting: a named pipe there is no pruned log, and is refused by
      // whatever opens the log next. Opened in the folder the walk reached, never by the path
      // again.
      const jx::walked_path folder = jx::walk_to_folder(data_dir);
      auto in = jx::regular_input::open_in(folder, data_dir / "blocks.log");
      if (in.refusal() || (!in.is_open() && in.open_error() == ENOENT)) return false;
      jx::datastream<jx::cfile> f;
      f.set_path(data_dir / "blocks.log");
      f.adopt(in.release(), "rb", in.open_error());
      uint32_t v = 0;
      jx::raw::unpack(f, v);
      return (v & pruned_version_flag) != 0;
   } catch (...) {
      // A log too short for its version is none; a read or a walk that failed is no answer.
      jx::rethrow_failure_to_judge("cannot tell whether " + (data_dir / "blocks.log").generic_string() +
                                   " is a pruned block log");
      return false;
   }
}

void block_log::construct_index(const std::filesystem::path& block_file_name,
                                const std::filesystem::path& index_file_name, bool named_output) {
   JX_ILOG("Will read existing blocks.log file ${file}", ("file", block_file_name.generic_string()));
   JX_ILOG("Will write new blocks.index file ${file}", ("file", index_file_name.generic_string()));
   block_log_data view(block_file_name);
   index_read_options opts;
   opts.write_in_place = named_output;
   view.construct_index(index_file_name, opts);
}

std::optional<chain_context_type> block_log::extract_chain_context(const std::filesystem::path& block_dir,
                                                                   const std::filesystem::path& retained_dir) {
   auto p = detail::block_log_impl::extract_block_log_preamble(block_dir, retained_dir);
   if (!p) return {};
   return std::move(p->chain_context);
}

uint32_t block_log::extract_first_block_num(const std::filesystem::path& block_dir,
                                            const std::filesystem::path& retained_dir) {
   auto p = detail::block_log_impl::extract_block_log_preamble(block_dir, retained_dir);
   return p ? p->first_block_num : 0;
}

std::optional<chain_id_type> block_log::extract_chain_id(const std::filesystem::path& block_dir,
                                                         const std::filesystem::path& retained_dir) {
   auto p = detail::block_log_impl::extract_block_log_preamble(block_dir, retained_dir);
   if (!p) return {};
   return p->chain_id();
}

std::optional<genesis_state> block_log::extract_genesis_state(const std::filesystem::path& block_dir,
                                                              const std::filesystem::path& retained_dir) {
   auto p = detail::block_log_impl::extract_block_log_preamble(block_dir, retained_dir);
   if (!p) return {};
   if (auto* gs = std::get_if<genesis_state>(&p->chain_context)) return std::move(*gs);
   return {};
}

// ---------------------------------------------------------------- file helpers

std::pair<std::filesystem::path, std::filesystem::path> blocklog_files(const std::filesystem::path& dir,
                                                                       uint32_t first_block_num,
                                                                       uint32_t num_blocks) {
   char buf[64];
   std::snprintf(buf, sizeof(buf), "blocks-%u-%u.log", first_block_num, first_block_num + num_blocks - 1);
   std::filesystem::path log_path = dir / buf;
   std::filesystem::path index_path = log_path;
   index_path.replace_extension(".index");
   return {log_path, index_path};
}

void move_blocklog_files(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir,
                         uint32_t first_block_num, uint32_t last_block_num) {
   const auto [log_path, index_path] = blocklog_files(to_dir, first_block_num, last_block_num - first_block_num + 1);
   std::filesystem::rename(from_dir / "blocks.log", log_path);
   std::filesystem::rename(from_dir / "blocks.index", index_path);
}

uint32_t get_blocklog_version(const std::filesystem::path& block_file) {
   auto in = jx::regular_input::open(block_file);
   if (const auto& reason = in.refusal())
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}",
                         ("file", block_file.generic_string())("reason", *reason));
   jx::cfile f;
   f.set_path(block_file.generic_string());
   f.adopt(in.release(), "r", in.open_error());
   unsigned char b[4];
   f.read(reinterpret_cast<char*>(b), sizeof(b));
   return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

}  // namespace korvo::chain
