#pragma once
// Support of the safety-file tests: a scratch directory, an independent CRC-32, and a model
// file system behind the file-operations seam that can cut a save short after any step and
// tell what a crash would leave.

#include <korvo/chain/finalizer/safety_file_ops.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace safety_test {

struct scratch_dir {
   std::filesystem::path path;
   scratch_dir() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "safety-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
      path = tmpl;
   }
   ~scratch_dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
   }
};

inline std::string read_file(const std::filesystem::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// CRC-32 (ISO-HDLC, as zlib), bit by bit.
inline uint32_t crc32_bitwise(const std::string& data) {
   uint32_t crc = 0xFFFFFFFFu;
   for (unsigned char c : data) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
   }
   return crc ^ 0xFFFFFFFFu;
}

/// Thrown by the model when the machine "loses power".
struct power_cut {};

/// A directory of files in memory, with what the storage device holds apart from what the
/// running system sees: written data reaches the device only by a data sync, new names and
/// renames only by a directory sync.
class model_fs final : public korvo::chain::safety_file_ops {
 public:
   struct inode {
      std::string live;
      std::string durable;
   };

   /// Cut the power when step number `n` (from 0) is about to run; never when unset.
   std::optional<int> cut_at;
   /// Make step number `n` fail with an I/O error.
   std::optional<int> fail_at;
   int steps = 0;

   std::map<int, inode> inodes;
   std::map<std::string, int> live_dir;
   std::map<std::string, int> durable_dir;
   std::map<int, int> open_handles;  // handle -> inode

   /// A file that is already on the device.
   void install(const std::filesystem::path& p, const std::string& bytes) {
      const int ino = next_inode++;
      inodes[ino] = {bytes, bytes};
      live_dir[p.string()] = ino;
      durable_dir[p.string()] = ino;
   }

   /// The content at `p` after a crash, with the directory as synced (`renames_reached_disk`
   /// false) or with every rename already on the device (true); nullopt when there is no file.
   std::optional<std::string> after_crash(const std::filesystem::path& p, bool renames_reached_disk) const {
      const auto& dir = renames_reached_disk ? live_dir : durable_dir;
      const auto it = dir.find(p.string());
      if (it == dir.end()) return std::nullopt;
      return inodes.at(it->second).durable;
   }
   std::optional<std::string> live(const std::filesystem::path& p) const {
      const auto it = live_dir.find(p.string());
      if (it == live_dir.end()) return std::nullopt;
      return inodes.at(it->second).live;
   }

   std::filesystem::path resolve(const std::filesystem::path& target) override { return target; }
   int create_new(const std::filesystem::path& p, const std::filesystem::path&) override {
      step("create");
      if (live_dir.count(p.string())) throw std::system_error(EEXIST, std::generic_category(), p.string());
      const int ino = next_inode++;
      inodes[ino] = {};
      live_dir[p.string()] = ino;
      const int h = next_handle++;
      open_handles[h] = ino;
      return h;
   }
   void write(int h, const char* d, size_t n) override {
      step("write");
      inodes.at(open_handles.at(h)).live.append(d, n);
   }
   void sync_data(int h) override {
      step("sync");
      auto& i = inodes.at(open_handles.at(h));
      i.durable = i.live;
   }
   void close(int h) override {
      step("close");
      open_handles.erase(h);
   }
   void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
      step("rename");
      const int ino = live_dir.at(from.string());
      live_dir.erase(from.string());
      live_dir[to.string()] = ino;
   }
   void sync_directory(const std::filesystem::path&) override {
      step("sync directory");
      durable_dir = live_dir;
   }
   void remove(const std::filesystem::path& p) noexcept override {
      if (!dead) live_dir.erase(p.string());
   }
   bool dead = false;  ///< after the power cut nothing changes any more

 private:
   void step(const char* what) {
      if (dead) throw power_cut{};
      const int n = steps++;
      if (cut_at && *cut_at == n) {
         dead = true;
         throw power_cut{};
      }
      if (fail_at && *fail_at == n) throw std::system_error(EIO, std::generic_category(), std::string("model ") + what);
   }
   int next_inode = 1;
   int next_handle = 100;
};

}  // namespace safety_test
