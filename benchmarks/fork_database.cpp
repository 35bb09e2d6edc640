// The fork database's insertion, lookup and branch walk on a chain of legacy block states,
// each beside a named baseline on the same data: a plain hash map holding the same block
// states (what a lookup or an insertion costs at least) and a vector copy of the branch.

#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/fork_database.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace korvo::chain;

// The number is written big-endian over the first four bytes and the rest keeps the hash, so 1001
// gives an id that starts 00 00 03 e9. The salt changes only the hashed part, which gives two
// blocks of one height different ids.
block_id_type id_for(uint32_t num, uint32_t salt) {
   block_id_type id = jx::sha256::hash(std::to_string(num) + "/" + std::to_string(salt));
   auto* d = reinterpret_cast<unsigned char*>(id.data());
   d[0] = static_cast<unsigned char>(num >> 24);
   d[1] = static_cast<unsigned char>(num >> 16);
   d[2] = static_cast<unsigned char>(num >> 8);
   d[3] = static_cast<unsigned char>(num);
   return id;
}

block_state_legacy_ptr state(uint32_t num, const block_id_type& id, const block_id_type& previous) {
   auto s = std::make_shared<block_state_legacy>();
   s->block_num = num;
   // The unsigned subtraction would wrap for numbers below 12, so low blocks get 0; block 1001
   // gets 989.
   s->dpos_irreversible_blocknum = num > 12 ? num - 12 : 0;
   s->id = id;
   s->header.previous = previous;
   s->header.timestamp = block_timestamp_type(num);
   s->activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   s->block = std::make_shared<signed_block>();
   return s;
}

/// A chain of `n` blocks above a root, with a one-block fork every eighth block.
struct chain_fixture {
   block_state_legacy_ptr root;
   std::vector<block_state_legacy_ptr> blocks;  // in insertion order
   block_id_type head;

   // Parents are pushed before their children, so the blocks can be added in vector order. With n
   // = 1000 the vector holds 1125 states, 1000 on the chain and 125 forks; the root is kept apart.
   explicit chain_fixture(uint32_t n) {
      root = state(1000, id_for(1000, 0), id_for(999, 0));
      block_id_type parent = root->id;
      for (uint32_t i = 1; i <= n; ++i) {
         const uint32_t num = 1000 + i;
         blocks.push_back(state(num, id_for(num, 0), parent));
         // Both siblings name the same parent, and `parent` then moves on to the salt 0 id, so a
         // fork stays a leaf: 1008/0 and 1008/1 both follow 1007/0.
         if (i % 8 == 0) blocks.push_back(state(num, id_for(num, 1), parent));
         parent = id_for(num, 0);
      }
      head = parent;
   }
};

struct id_hash {
   // These eight bytes are the block number and four hash bytes; siblings of one height differ
   // only in the latter.
   size_t operator()(const block_id_type& id) const noexcept {
      uint64_t v;
      std::memcpy(&v, id.data(), 8);
      return static_cast<size_t>(v);
   }
};

void BM_fork_db_add(benchmark::State& st) {
   const chain_fixture f(static_cast<uint32_t>(st.range(0)));
   for (auto _ : st) {
      // A new database for each pass, since the same blocks are added again; its construction and
      // destruction are timed too.
      fork_database_legacy_t db;
      db.reset_root(f.root);
      for (const auto& b : f.blocks) benchmark::DoNotOptimize(db.add(b, ignore_duplicate_t::no));
   }
   st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(f.blocks.size()));
}
BENCHMARK(BM_fork_db_add)->Arg(1000)->Arg(10000);

void BM_baseline_hash_map_insert(benchmark::State& st) {
   const chain_fixture f(static_cast<uint32_t>(st.range(0)));
   for (auto _ : st) {
      // Nothing is reserved, so the map's growth and rehashing are part of the measured cost.
      std::unordered_map<block_id_type, block_state_legacy_ptr, id_hash> m;
      for (const auto& b : f.blocks) benchmark::DoNotOptimize(m.emplace(b->id, b));
   }
   st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(f.blocks.size()));
}
BENCHMARK(BM_baseline_hash_map_insert)->Arg(1000)->Arg(10000);

void BM_fork_db_get_block(benchmark::State& st) {
   const chain_fixture f(static_cast<uint32_t>(st.range(0)));
   fork_database_legacy_t db;
   db.reset_root(f.root);
   for (const auto& b : f.blocks) db.add(b, ignore_duplicate_t::no);
   size_t i = 0;
   for (auto _ : st) {
      benchmark::DoNotOptimize(db.get_block(f.blocks[i]->id, include_root_t::no));
      // Wraps by comparison, which keeps a division out of the timed loop.
      if (++i == f.blocks.size()) i = 0;
   }
   st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_fork_db_get_block)->Arg(10000);

void BM_baseline_hash_map_find(benchmark::State& st) {
   const chain_fixture f(static_cast<uint32_t>(st.range(0)));
   std::unordered_map<block_id_type, block_state_legacy_ptr, id_hash> m;
   for (const auto& b : f.blocks) m.emplace(b->id, b);
   size_t i = 0;
   for (auto _ : st) {
      // Dereferencing without a check against end() holds because the lookups use only ids
      // inserted above.
      benchmark::DoNotOptimize(m.find(f.blocks[i]->id)->second);
      if (++i == f.blocks.size()) i = 0;
   }
   st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_baseline_hash_map_find)->Arg(10000);

void BM_fork_db_fetch_branch(benchmark::State& st) {
   const chain_fixture f(static_cast<uint32_t>(st.range(0)));
   fork_database_legacy_t db;
   db.reset_root(f.root);
   for (const auto& b : f.blocks) db.add(b, ignore_duplicate_t::no);
   for (auto _ : st) benchmark::DoNotOptimize(db.fetch_branch(f.head));
   // Counts the n chain blocks, not `f.blocks.size()`, as the forks lie off the path from the
   // head.
   st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_fork_db_fetch_branch)->Arg(1000)->Arg(10000);

void BM_baseline_vector_copy(benchmark::State& st) {
   const chain_fixture f(static_cast<uint32_t>(st.range(0)));
   std::vector<block_state_legacy_ptr> branch;
   // Drops the salt 1 forks, leaving n pointers from oldest to newest. The timed copy runs in
   // reverse and raises each pointer's reference count.
   for (const auto& b : f.blocks)
      if (b->id == id_for(b->block_num, 0)) branch.push_back(b);
   for (auto _ : st) benchmark::DoNotOptimize(std::vector<block_state_legacy_ptr>(branch.rbegin(), branch.rend()));
   st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_baseline_vector_copy)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
