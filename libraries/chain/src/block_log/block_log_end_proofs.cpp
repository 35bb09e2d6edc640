// The ends of logs proved in one run of a command, kept for the rest of it: a command that opens
// a log several times reads the entries that prove its end once.

#include <korvo/chain/block_log_detail.hpp>

#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace korvo::chain {

namespace {

/// The file open at `fd` as fstat sees it: the same file, unchanged, looks the same. Nothing
/// where the look fails: a look that fails is no answer, and the end is proved again.
std::optional<std::array<int64_t, 7>> state_of(int fd) {
   struct stat st {};
   if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
   return std::array<int64_t, 7>{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                                 static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                                 static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                                 static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

struct kept_proof {
   std::array<int64_t, 7> file;
   end_proofs_of_run::question q;
   uint32_t num;
   bool answers(const std::array<int64_t, 7>& f, const end_proofs_of_run::question& o) const noexcept {
      return file == f && q.stored == o.stored && q.begin == o.begin && q.end == o.end &&
             q.first_block == o.first_block && q.pruned == o.pruned;
   }
};

std::mutex proofs_lock;
unsigned runs = 0;  ///< the runs that live: proofs are kept while one does
std::vector<kept_proof> proofs;

bool in_a_run() {
   const std::lock_guard<std::mutex> hold(proofs_lock);
   return runs != 0;
}

}  // namespace

end_proofs_of_run::end_proofs_of_run() {
   const std::lock_guard<std::mutex> hold(proofs_lock);
   ++runs;
}

end_proofs_of_run::~end_proofs_of_run() {
   const std::lock_guard<std::mutex> hold(proofs_lock);
   if (--runs == 0) proofs.clear();
}

end_proofs_of_run::asked::asked(int fd, const question& q) : _fd(fd), _q(q) {
   if (in_a_run()) _file = state_of(fd);
}

std::optional<uint32_t> end_proofs_of_run::asked::kept() const {
   if (!_file) return std::nullopt;
   const std::lock_guard<std::mutex> hold(proofs_lock);
   for (const kept_proof& p : proofs)
      if (p.answers(*_file, _q)) return p.num;
   return std::nullopt;
}

void end_proofs_of_run::asked::keep(uint32_t num) const {
   // A file that changed while its end was proved (a writer appended) keeps no answer.
   if (!_file || state_of(_fd) != _file) return;
   const std::lock_guard<std::mutex> hold(proofs_lock);
   if (runs == 0) return;
   // A few files a run: a merge's parts, a log and the one it is rewritten to.
   constexpr size_t most = 256;
   if (proofs.size() == most) proofs.erase(proofs.begin());
   proofs.push_back(kept_proof{*_file, _q, num});
}

}  // namespace korvo::chain
