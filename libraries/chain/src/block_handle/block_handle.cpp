/*
 * Gives one interface over two kinds of block state, saves the held state to a file and loads it
 * back. The accessors pick the kind through one helper that dereferences the pointer unchecked, so
 * a handle must pass is_valid before they are called. Writing packs magic, version and state into
 * memory and hands the bytes to the durable replacement; reading takes them in the same order and
 * consumes the file on success.
 */
#include <korvo/chain/block_handle.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/filesystem.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvo::chain {

namespace {
// Alternative 0 goes to the first handler and alternative 1 to the second. Both handlers must
// return the same type, since the result type is deduced from both returns; decltype(auto) lets a
// reference through uncopied.
template <typename Legacy, typename Tolvane>
decltype(auto) visit_state(const block_handle::bsp_variant& v, Legacy&& legacy, Tolvane&& tolvane) {
   if (v.index() == 0) return legacy(*std::get<0>(v));
   return tolvane(*std::get<1>(v));
}
}  // namespace

bool block_handle::is_valid() const {
   return std::visit([](const auto& p) { return p != nullptr; }, _bsp);
}

// The second kind derives its number from the parent: if the previous id encodes 99, the result is
// 100.
uint32_t block_handle::block_num() const {
   return visit_state(
       _bsp, [](const block_state_legacy& s) { return s.block_num; },
       [](const block_state& s) { return block_header::num_from_id(s.header.previous) + 1; });
}

block_timestamp_type block_handle::timestamp() const { return header().timestamp; }

jx::time_point block_handle::block_time() const { return header().timestamp.to_time_point(); }

// The handlers spell out their reference return types because a lambda would otherwise return a
// copy, and this method would refer to a destroyed temporary. The result is usable only while the
// state it points into lives.
const block_id_type& block_handle::id() const {
   return visit_state(
       _bsp, [](const block_state_legacy& s) -> const block_id_type& { return s.id; },
       [](const block_state& s) -> const block_id_type& { return s.block_id; });
}

const block_id_type& block_handle::previous() const { return header().previous; }

const signed_block_ptr& block_handle::block() const {
   return visit_state(
       _bsp, [](const block_state_legacy& s) -> const signed_block_ptr& { return s.block; },
       [](const block_state& s) -> const signed_block_ptr& { return s.block; });
}

const block_header& block_handle::header() const {
   return visit_state(
       _bsp, [](const block_state_legacy& s) -> const block_header& { return s.header; },
       [](const block_state& s) -> const block_header& { return s.header; });
}

name block_handle::producer() const { return header().producer; }

uint32_t block_handle::irreversible_blocknum() const {
   return visit_state(
       _bsp, [](const block_state_legacy& s) { return s.irreversible_blocknum(); },
       [](const block_state& s) { return s.core.last_final_block_num(); });
}

void block_handle::write(const std::filesystem::path& path) const { write(path, system_file_operations()); }

void block_handle::write(const std::filesystem::path& path, durable_file_operations& ops) const {
   // An empty handle writes nothing, so a file already at the path stays as it is; the log line
   // below also needs a state to read.
   if (!is_valid()) return;
   JX_ILOG("Writing chain_head block ${bn} ${id}", ("bn", block_num())("id", id()));
   // The first pass only counts bytes and the second fills a buffer of exactly that size, so both
   // must pack the same items in the same order.
   jx::datastream<size_t> sizer;
   jx::raw::pack(sizer, chain_head_magic);
   jx::raw::pack(sizer, chain_head_version);
   jx::raw::pack(sizer, *this);
   std::string image(sizer.tellp(), '\0');
   jx::datastream<char*> out(image.data(), image.size());
   jx::raw::pack(out, chain_head_magic);
   jx::raw::pack(out, chain_head_version);
   jx::raw::pack(out, *this);
   replace_file_durably(ops, path, image);
}

bool block_handle::read(const std::filesystem::path& path) {
   // Opened once without waiting and judged by that descriptor: a pipe at the path is refused
   // at once, and the size is the size of the file that is read.
   auto in = jx::regular_input::open(path);
   // Only a missing file is an ordinary outcome; a refused file type or another open error throws
   // with its reason.
   if (!in.is_open() && !in.refusal() && in.open_error() == ENOENT) return false;
   if (const auto& why = in.refusal())
      JX_THROW_EXCEPTION(chain_exception, "cannot read ${file}: ${reason}",
                         ("file", path.generic_string())("reason", *why));
   if (!in.is_open())
      JX_THROW_EXCEPTION(chain_exception, "cannot read ${file}: ${reason}",
                         ("file", path.generic_string())("reason", std::strerror(in.open_error())));
   struct stat opened {};
   if (::fstat(in.fd(), &opened) != 0)
      JX_THROW_EXCEPTION(chain_exception, "cannot read ${file}: ${reason}",
                         ("file", path.generic_string())("reason", std::strerror(errno)));
   // Magic and version take 8 bytes each, so a file of 15 bytes cannot hold both and is refused
   // here, while one of 16 passes on to the unpacking.
   if (opened.st_size < 16)
      JX_THROW_EXCEPTION(chain_exception,
                         "File `chain_head.dat` seems to be corrupted. The best course of action might be to restart "
                         "from a snapshot", );
   // Read into a fresh handle: a failed read leaves this one as it was.
   block_handle loaded;
   try {
      jx::datastream<jx::cfile> f;
      f.set_path(path);
      f.adopt(in.release(), "rb", in.open_error());
      uint64_t magic = 0;
      uint64_t version = 0;
      jx::raw::unpack(f, magic);
      jx::raw::unpack(f, version);
      if (magic != chain_head_magic || version != chain_head_version)
         JX_THROW_EXCEPTION(chain_exception,
                            "Error reading `chain_head.dat` file. It is likely a Brivon 1.0.0 version which is not "
                            "supported by Brivon 1.0.1 and above. The best course of action might be to restart from "
                            "a snapshot", );
      jx::raw::unpack(f, loaded);
      // The writer always stores a state; an absent one would leave the head without a block.
      if (!loaded.is_valid())
         JX_THROW_EXCEPTION(chain_exception,
                            "File `chain_head.dat` holds no block state. The best course of action might be to "
                            "restart from a snapshot", );
      JX_ILOG("Loading chain_head block ${bn} ${id}", ("bn", loaded.block_num())("id", loaded.id()));
      f.close();
   }
   JX_CAPTURE_AND_RETHROW(("state_file", path))
   _bsp = std::move(loaded._bsp);
   // Removal comes last, so a load that throws above leaves the file for another attempt. After a
   // success, a second read finds no file and returns false.
   std::filesystem::remove(path);
   return true;
}

}  // namespace korvo::chain
