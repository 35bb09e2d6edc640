#pragma once
// Journals as older builds wrote them, made from the present one on disk: the same record, its
// files' digests taken again as those builds took them (SHA-256) from the files as they stand.

#include "block_log/block_log_tools_util.hpp"

#include "../../src/block_log/block_log_journal_proofs.hpp"

#include <jx/crypto/sha256.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tools_test {

inline std::vector<std::string> fields_of(const std::string& line, char sep) {
   std::vector<std::string> f;
   std::istringstream s(line);
   for (std::string field; std::getline(s, field, sep);) f.push_back(field);
   if (!line.empty() && line.back() == sep) f.emplace_back();
   return f;
}

inline std::string joined(const std::vector<std::string>& f, char sep) {
   std::string s;
   for (size_t i = 0; i < f.size(); ++i) s += (i ? std::string(1, sep) : std::string()) + f[i];
   return s;
}

/// The present journal's text in `dir` with every digest of a file in it taken again as SHA-256:
/// each digest is looked up among those of the files under `dir` and the source directory the
/// journal names, as they are now (their ends, whole content and spread pieces; a cut's kept end
/// and kept content at its size). A digest that no file there gives fails the test.
/// Where `cut_fields` is given, only the first that many fields of a cut line are respelled: an
/// older build's cut line holds no more, and the state of a file before its cut cannot be taken
/// again once the file was cut.
inline std::string journal_with_sha256_digests(const fs::path& dir, size_t cut_fields = SIZE_MAX) {
   namespace j = korvo::chain::tools_detail::journal;
   using korvo::chain::tools_detail::digest_kind;
   using korvo::chain::tools_detail::running_digest;
   std::map<std::string, std::string> sha_of;
   auto both = [&](const std::function<std::string(digest_kind)>& digest) {
      sha_of[digest(digest_kind::xxh3_128)] = digest(digest_kind::sha256);
   };
   for (const auto mode : {S_IFLNK, S_IFDIR, S_IFIFO})
      both([&](digest_kind k) { return running_digest::of(k, "file kind " + std::to_string(mode)); });
   auto of_file = [&](const fs::path& p, const std::function<void(int, uint64_t)>& take) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) take(fd, static_cast<uint64_t>(st.st_size));
      ::close(fd);
   };
   const auto bytes = slurp(dir / "blocks.journal");
   const std::string journal(bytes.begin(), bytes.end());
   // The files of its directory and of the source directory it names.
   std::vector<fs::path> folders = {dir};
   if (const size_t at = journal.find("\nsource-dir\t"); at != std::string::npos) {
      const size_t from = at + std::strlen("\nsource-dir\t");
      folders.emplace_back(journal.substr(from, journal.find('\n', from) - from));
   }
   for (const auto& folder : folders)
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
         if (!e.is_regular_file() || e.path().filename() == "blocks.journal") continue;
         of_file(e.path(), [&](int fd, uint64_t size) {
            both([&](digest_kind k) { return j::ends_digest(fd, size, e.path(), k); });
            both([&](digest_kind k) { return j::content_digest(fd, size, e.path(), k); });
            both([&](digest_kind k) { return j::spread_digest(fd, size, e.path(), k); });
         });
      }
   std::istringstream in(journal);
   std::string line, text;
   while (std::getline(in, line)) {
      auto f = fields_of(line, '\t');
      if (f.at(0) == "cut" && f.size() >= 3) {
         const uint64_t size = std::stoull(f[2]);
         of_file(dir / f[1], [&](int fd, uint64_t have) {
            if (have < size) return;
            both([&](digest_kind k) { return j::kept_digest(fd, size, dir / f[1], k); });
            both([&](digest_kind k) { return j::content_digest(fd, size, dir / f[1], k); });
         });
      }
      if (f.at(0) != "digest") {
         const size_t respelled = f.at(0) == "cut" ? std::min(f.size(), cut_fields) : f.size();
         for (size_t i = 1; i < respelled; ++i) {
            auto words = fields_of(f[i], ' ');
            for (auto& w : words) {
               if (!korvo::chain::tools_detail::is_digest_text(w, digest_kind::xxh3_128)) continue;
               const auto found = sha_of.find(w);
               if (found == sha_of.end()) {
                  ADD_FAILURE() << "no file under " << dir << " has the digest " << w << " of: " << line;
                  continue;
               }
               w = found->second;
            }
            f[i] = joined(words, ' ');
         }
      }
      text += joined(f, '\t') + "\n";
   }
   return text;
}

/// The present journal in `dir` respelled as a build of journal `version` (4 or 5) wrote it:
/// SHA-256 digests and, for version 4, no state of the files (modification times, spread
/// digests, a cut file before its cut).
inline void as_sha256_version(const fs::path& dir, int version) {
   std::istringstream in(journal_with_sha256_digests(dir, version == 4 ? 5 : SIZE_MAX));
   std::string line, text = "brivon-util block log journal " + std::to_string(version) + "\n";
   std::getline(in, line);
   auto five = [](const std::string& id) {
      if (id == "nothing") return id;
      auto f = fields_of(id, ' ');
      f.resize(5);
      return joined(f, ' ');
   };
   while (std::getline(in, line)) {
      auto f = fields_of(line, '\t');
      if (f.at(0) == "digest") continue;
      if (version == 4) {
         if (f[0] == "cut") f.resize(5);
         else if (f[0] == "move") f[3] = five(f[3]), f[4] = five(f[4]);
         else if (f[0] == "owned") f[3] = five(f[3]);
      }
      text += joined(f, '\t') + "\n";
   }
   text += "digest\t" + jx::sha256::hash(text).str() + "\n";
   spit(dir / "blocks.journal", std::vector<char>(text.begin(), text.end()));
}

}  // namespace tools_test
