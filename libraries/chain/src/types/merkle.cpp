/*
 * Computes Merkle roots over lists of digests and supplies the node hash and a thread pool. The
 * legacy root marks each digest as a left or right child before hashing a pair; hash_node adds no
 * mark and depends on argument order alone.
 */
#include <korvo/chain/merkle.hpp>

namespace korvo::chain {

namespace detail {

merkle_pool::merkle_pool() {
   _pool.start(4, named_thread_pool<merkle>::make_on_except_abort());
}

merkle_pool& get_merkle_thread_pool() {
   // Built on the first call, and only once even if several threads call together.
   static merkle_pool the_merkle_pool;
   return the_merkle_pool;
}

jx::sha256 hash_node(const jx::sha256& left, const jx::sha256& right) {
   jx::sha256::encoder enc;
   enc.write(left.data(), jx::sha256::data_size());
   enc.write(right.data(), jx::sha256::data_size());
   return enc.result();
}

}  // namespace detail

jx::sha256 make_canonical_left(const jx::sha256& d) {
   jx::sha256 r = d;
   r.data()[0] = static_cast<char>(static_cast<unsigned char>(r.data()[0]) & 0x7fu);
   return r;
}

jx::sha256 make_canonical_right(const jx::sha256& d) {
   jx::sha256 r = d;
   r.data()[0] = static_cast<char>(static_cast<unsigned char>(r.data()[0]) | 0x80u);
   return r;
}

namespace {

template <typename Digests>
jx::sha256 merkle_legacy_in_place(Digests& ids) {
   if (ids.empty()) return jx::sha256();
   while (ids.size() > 1) {
      // An odd level repeats its last digest: a, b, c becomes a, b, c, c, then two nodes, then the
      // root. A lone digest is returned unhashed.
      if (ids.size() % 2 != 0) ids.push_back(ids.back());
      const size_t count = ids.size();
      for (size_t i = 0; i < count / 2; ++i) {
         const jx::sha256 l = make_canonical_left(ids[2 * i]);
         const jx::sha256 r = make_canonical_right(ids[2 * i + 1]);
         // Slot i can be overwritten because later pairs start at 2i + 2.
         ids[i] = detail::hash_node(l, r);
      }
      ids.resize(count / 2);
      ids.shrink_to_fit();
   }
   return ids.front();
}

}  // namespace

jx::sha256 calculate_merkle_legacy(deque_digests_t ids) { return merkle_legacy_in_place(ids); }
jx::sha256 calculate_merkle_legacy(std::deque<jx::sha256> ids) { return merkle_legacy_in_place(ids); }

}  // namespace korvo::chain
