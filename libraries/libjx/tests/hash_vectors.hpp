#pragma once
// Readers for the published hash vectors: NIST CAVP response files (Len / Msg / MD) and the
// same layout used by other vector collections.

#include <jx/crypto/hex.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_vectors {

struct hash_vector {
   size_t bits = 0;
   std::string message; // raw bytes
   std::string digest;  // lower-case hex
};

inline std::string unhex(const std::string& h) {
   std::string out(h.size() / 2, '\0');
   jx::from_hex(h, out.data(), out.size());
   return out;
}

inline std::string lower(std::string s) {
   for (auto& c : s)
      if (c >= 'A' && c <= 'F')
         c = static_cast<char>(c - 'A' + 'a');
   return s;
}

inline std::string trim(const std::string& s) {
   const auto b = s.find_first_not_of(" \t\r");
   const auto e = s.find_last_not_of(" \t\r");
   return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

/// Every Len/Msg/MD triple of the file, in order; empty when the file cannot be read.
/// A Len of 0 comes with a placeholder Msg of 00, which is dropped here.
inline std::vector<hash_vector> read_len_msg_md(const std::filesystem::path& file) {
   std::vector<hash_vector> out;
   std::ifstream in(file);
   std::string line;
   hash_vector cur;
   bool have_len = false, have_msg = false;
   while (std::getline(in, line)) {
      line = trim(line);
      const auto eq = line.find('=');
      if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos)
         continue;
      const std::string key = trim(line.substr(0, eq));
      const std::string value = trim(line.substr(eq + 1));
      if (key == "Len") {
         cur = hash_vector{};
         cur.bits = std::stoul(value);
         have_len = true;
         have_msg = false;
      } else if (key == "Msg" && have_len) {
         cur.message = unhex(value).substr(0, cur.bits / 8);
         have_msg = true;
      } else if (key == "MD" && have_len && have_msg) {
         cur.digest = lower(value);
         out.push_back(cur);
         have_len = have_msg = false;
      }
   }
   return out;
}

inline std::filesystem::path hash_vector_dir() {
   return "/usr/lib/python3/dist-packages/cryptography_vectors/hashes";
}

} // namespace test_vectors
