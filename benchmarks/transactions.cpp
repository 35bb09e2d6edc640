// Transactions.
// - Transaction id (the packed form streamed into SHA-256) beside a one-shot SHA-256 of
//   the same packed bytes, made beforehand (goal: at least 0.9x its rate), with OpenSSL's
//   SHA256() and with jx::sha256::hash as the one-shot.
// - korvo::chain::zlib_decompress beside zlib's own uncompress() of the same stream.
// - Key recovery of a batch of 64 signed transactions (two K1 signatures each) through
//   transaction metadata on a thread pool of 1, 2 and 4 threads.
#include <korvo/chain/thread_utils.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_metadata.hpp>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain;

// Builds an unsigned transaction from fixed header values, so equal arguments give equal packed
// bytes. The streamed and one-shot benchmarks rely on this to hash the same input without sharing
// an object.
transaction typical_transaction(size_t actions, size_t data_bytes) {
   transaction t;
   t.expiration = jx::time_point_sec(1700000000);
   t.ref_block_num = 0x1234;
   t.ref_block_prefix = 0xdeadbeef;
   // Action i carries data_bytes copies of the byte i, so the actions differ from one another
   // while each one's data is a single repeated value.
   for (size_t i = 0; i < actions; ++i)
      t.actions.push_back(action({{name("alice"), name("active")}}, name("token"), name("transfer"),
                                 std::vector<char>(data_bytes, static_cast<char>(i))));
   return t;
}

void trx_id_streamed(benchmark::State& state) {
   const transaction t = typical_transaction(static_cast<size_t>(state.range(0)), 64);
   for (auto _ : state) {
      auto id = t.id();
      benchmark::DoNotOptimize(id);
   }
   // Packed after the loop, so neither the packing nor the check is timed. The check shows that
   // both ways hash the same bytes, and the packed size gives the byte count for the rate.
   const auto packed = jx::raw::pack(t);
   if (!(t.id() == jx::sha256::hash(packed.data(), packed.size()))) throw std::logic_error("id differs");
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
}

void trx_id_one_shot_sha256_baseline(benchmark::State& state) {
   const transaction t = typical_transaction(static_cast<size_t>(state.range(0)), 64);
   // Packing stays ahead of the loop, so the loop times the hash alone.
   const auto packed = jx::raw::pack(t);
   unsigned char out[SHA256_DIGEST_LENGTH];
   for (auto _ : state) {
      SHA256(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), out);
      benchmark::DoNotOptimize(out);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
}

/// The same baseline through the project's own one-shot digest.
void trx_id_one_shot_jx_sha256_baseline(benchmark::State& state) {
   const transaction t = typical_transaction(static_cast<size_t>(state.range(0)), 64);
   const auto packed = jx::raw::pack(t);
   for (auto _ : state) {
      auto d = jx::sha256::hash(packed.data(), packed.size());
      benchmark::DoNotOptimize(d);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
}

// 40 actions of 200 bytes give 8000 bytes of action data plus the packed fields around it. The
// long runs of equal bytes compress very well, so the measured rates hold for that kind of input.
std::vector<char> sample_payload() {
   const transaction t = typical_transaction(40, 200);
   return jx::raw::pack(t);
}

void zlib_decompress_chain(benchmark::State& state) {
   const auto raw = sample_payload();
   const auto compressed = zlib_compress(raw);
   for (auto _ : state) {
      auto out = zlib_decompress(compressed);
      benchmark::DoNotOptimize(out);
   }
   if (zlib_decompress(compressed) != raw) throw std::logic_error("round trip differs");
   // The rate counts decompressed bytes, as in the baseline, so the two compare directly.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void zlib_uncompress_baseline(benchmark::State& state) {
   const auto raw = sample_payload();
   const auto compressed = zlib_compress(raw);
   // uncompress() cannot grow its output, so the buffer takes the known size of the raw data; it
   // is allocated once and reused by each pass.
   std::vector<char> out(raw.size());
   for (auto _ : state) {
      // uncompress() reads len as the room available and overwrites it with the length written, so
      // it is set again on each pass.
      uLongf len = static_cast<uLongf>(out.size());
      if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(compressed.data()),
                     static_cast<uLong>(compressed.size())) != Z_OK)
         throw std::logic_error("uncompress failed");
      benchmark::DoNotOptimize(out);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

// An empty type that serves only as the template argument of the thread pool.
struct bench_pool_tag {};

// Built on the first call and kept for the whole run. Signing and recovery both take this id,
// since the signatures are made for it.
const chain_id_type& bench_chain() {
   static const chain_id_type id(jx::sha256::hash(std::string("bench chain")));
   return id;
}

std::vector<packed_transaction_ptr> signed_batch(size_t n) {
   std::vector<packed_transaction_ptr> out;
   for (size_t i = 0; i < n; ++i) {
      signed_transaction st(typical_transaction(2, 32), {}, {});
      // Gives each transaction its own contents, distinct up to 65536 of them. It has to be set
      // before signing, because the signatures cover it.
      st.ref_block_num = static_cast<uint16_t>(i);
      st.sign(jx::crypto::private_key::regenerate(jx::sha256::hash("a" + std::to_string(i))), bench_chain());
      st.sign(jx::crypto::private_key::regenerate(jx::sha256::hash("b" + std::to_string(i))), bench_chain());
      // The transaction part is copied and only the signatures are moved out of st, so the order
      // in which the arguments are evaluated does not matter.
      out.push_back(std::make_shared<const packed_transaction>(transaction(st), std::move(st.signatures),
                                                               std::vector<char>{},
                                                               packed_transaction::compression_type::none));
   }
   return out;
}

void recover_keys_batch(benchmark::State& state) {
   const auto batch = signed_batch(64);
   named_thread_pool<bench_pool_tag> pool;
   pool.start(static_cast<size_t>(state.range(0)), nullptr);
   std::vector<recover_keys_future> futures;
   futures.reserve(batch.size());
   for (auto _ : state) {
      futures.clear();
      // The whole batch is queued before the first wait below, which lets the pool's threads work
      // on it side by side.
      for (const auto& trx : batch)
         futures.push_back(transaction_metadata::start_recover_keys(trx, pool.event_loop(), bench_chain(),
                                                                    jx::microseconds::maximum(),
                                                                    transaction_metadata::trx_type::input));
      for (auto& f : futures)
         if (f.get()->recovered_keys().size() != 2) throw std::logic_error("keys missing");
   }
   pool.stop();
   // Items are transactions, not signatures: 64 per pass, which means 128 key recoveries.
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}

}  // namespace

// The argument is the number of actions, each with 64 bytes of data: 32 actions hold 2048 bytes.
// The three benchmarks take the same arguments so that their rows pair up.
BENCHMARK(trx_id_streamed)->Arg(1)->Arg(4)->Arg(32);
BENCHMARK(trx_id_one_shot_sha256_baseline)->Arg(1)->Arg(4)->Arg(32);
BENCHMARK(trx_id_one_shot_jx_sha256_baseline)->Arg(1)->Arg(4)->Arg(32);
BENCHMARK(zlib_decompress_chain);
BENCHMARK(zlib_uncompress_baseline);
// The recovery runs on the pool's threads while the benchmark's own thread mostly waits, so rates
// must come from wall time and not from that thread's CPU time.
BENCHMARK(recover_keys_batch)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

BENCHMARK_MAIN();
