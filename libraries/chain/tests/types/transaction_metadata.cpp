// Transaction metadata: key recovery on the calling thread and on a thread pool, the
// deadline (saturating) and the clock it reads, the duplicate-key rule and the signature size
// limit.
#include <korvo/chain/transaction_metadata.hpp>
#include <korvo/chain/thread_utils.hpp>

#include "types/value_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain;
using jx::crypto::private_key;
using value_test::expect_throw;
using tt = transaction_metadata::trx_type;

// Signing in signed_by and the recovery calls below must use this same id. Keys recovered under
// another id would not match the ones that signed.
const chain_id_type chain(jx::sha256::hash(std::string("chain")));

// The key is derived from the hash of the label, so k1("a") built in two places is the same key.
// The tests rely on this to repeat a key and to compare recovered keys with known ones.
private_key k1(const std::string& s) { return private_key::regenerate(jx::sha256::hash(s)); }
private_key r1(const std::string& s) {
   return private_key::regenerate<jx::crypto::r1::private_key_shim>(jx::sha256::hash(s));
}

// Expiration and action are fixed, so each call builds an equal transaction and sample().id() can
// serve as the expected id.
transaction sample() {
   transaction t;
   t.expiration = jx::time_point_sec(1700000000);
   t.actions.push_back(action({{name("alice"), name("active")}}, name("token"), name("transfer"), {'x'}));
   return t;
}

// Signs once per entry of keys, in order, so a key listed twice yields two signatures by it, which
// is how the duplicate rows are made. Entries of extra are appended as they are, after the real
// signatures.
packed_transaction_ptr signed_by(const std::vector<private_key>& keys, std::vector<jx::crypto::signature> extra = {}) {
   signed_transaction st(sample(), {}, {});
   for (const auto& k : keys) st.sign(k, chain);
   for (auto& s : extra) st.signatures.push_back(std::move(s));
   // transaction(st) copies only the base part, which has no signatures, so moving st.signatures
   // in the same call does not disturb it, whichever argument is evaluated first.
   return std::make_shared<const packed_transaction>(transaction(st), std::move(st.signatures), std::vector<char>{},
                                                     packed_transaction::compression_type::zlib);
}

// The variable part of the result is auth_bytes plus json_bytes long. The contents are filler:
// this signature is only used where its size is checked, not where a key is recovered from it.
jx::crypto::signature webauthn_sig(size_t auth_bytes, size_t json_bytes) {
   jx::array<unsigned char, 65> compact{};
   compact.data[0] = 31;
   return jx::crypto::signature(jx::crypto::signature::storage_type(jx::crypto::webauthn::signature(
       compact, std::vector<uint8_t>(auth_bytes, 1), std::string(json_bytes, '{'))));
}

// Carries no data; it only serves as the template argument that gives these tests their own thread
// pool type.
struct chain_tag {};

TEST(transaction_metadata, recover_keys_paths) {
   struct case_t {
      const char* label;
      packed_transaction_ptr trx;
      jx::microseconds limit;
      size_t keys;        // when it passes
      int64_t fails_with; // error code, 0 when it passes
   };
   const auto a = k1("a"), b = r1("b");
   const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
   // A zero limit passes without signatures, as there is nothing to recover, but fails with one.
   // max - 1 is not the "no limit" value, so it is really added to the current time: the sum must
   // stop at the top instead of overflowing into the past. The min row is the mirror case, ending
   // in a deadline long gone. In {a, b, a} the repeat is found though the equal keys are not
   // neighbours.
   const std::vector<case_t> cases = {
       {"no signatures", signed_by({}), jx::microseconds(0), 0, 0},
       {"two keys, no limit", signed_by({a, b}), jx::microseconds::maximum(), 2, 0},
       {"two keys, ample limit", signed_by({a, b}), jx::seconds(60), 2, 0},
       {"limit near the top saturates", signed_by({a}), jx::microseconds(max - 1), 1, 0},
       {"zero limit", signed_by({a}), jx::microseconds(0), 0, tx_cpu_usage_exceeded::code_value},
       {"negative limit saturates low", signed_by({a}), jx::microseconds(min), 0, tx_cpu_usage_exceeded::code_value},
       {"duplicate key, no limit", signed_by({a, a}), jx::microseconds::maximum(), 0, tx_duplicate_sig::code_value},
       {"duplicate key, limit", signed_by({a, b, a}), jx::seconds(60), 0, tx_duplicate_sig::code_value},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      if (c.fails_with == 0) {
         const auto m = transaction_metadata::recover_keys(c.trx, chain, c.limit, tt::input);
         EXPECT_EQ(m->recovered_keys().size(), c.keys);
         EXPECT_EQ(m->packed_trx(), c.trx);
         // The signed transaction has the id of the unsigned sample, so signatures do not enter
         // the id.
         EXPECT_EQ(m->id(), sample().id());
         EXPECT_GE(m->signature_cpu_usage().count(), 0);
         // One sum checks both counters: recovery leaves the elapsed and the billed time at zero
         // for later steps to fill.
         EXPECT_EQ(m->max_elapsed_time_us + m->billed_cpu_time_us, 0u);
         // Checks membership only, so the order of the recovered keys is not fixed here.
         for (const auto& k : m->recovered_keys())
            EXPECT_TRUE(k == a.get_public_key() || k == b.get_public_key());
      } else {
         // Catching the base class lets one branch serve both error types; the code compared below
         // tells them apart. The helper returns null if nothing was thrown, so the assertion must
         // come before e is dereferenced.
         const auto e = expect_throw<jx::exception>(
             [&] { transaction_metadata::recover_keys(c.trx, chain, c.limit, tt::input); });
         ASSERT_TRUE(e);
         EXPECT_EQ(e->code(), c.fails_with);
      }
   }
}

TEST(transaction_metadata, variable_signature_size_limit) {
   struct case_t {
      const char* label;
      std::vector<jx::crypto::signature> sigs;
      uint32_t limit;
      bool size_error;
      // The size the error reports; not read in rows that pass.
      uint64_t s;
   };
   // 3 + 4 = 7 variable bytes. The limits 6 and 7 below sit on both sides of the boundary: 7 > 6
   // is refused, 7 against 7 passes.
   const auto wa = webauthn_sig(3, 4);
   // K1 and R1 signatures have no variable part, so they pass even under a limit of zero, and the
   // K1 one beside wa leaves the reported size at 7.
   const std::vector<case_t> cases = {
       {"k1 and r1 under zero", {k1("a").sign(jx::sha256()), r1("b").sign(jx::sha256())}, 0, false, 0},
       {"webauthn over zero", {wa}, 0, true, 7},
       {"webauthn over six", {k1("a").sign(jx::sha256()), wa}, 6, true, 7},
       {"webauthn equal", {wa}, 7, false, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto trx = std::make_shared<const packed_transaction>(sample(), std::vector<jx::crypto::signature>(c.sigs),
                                                            std::vector<char>{}, packed_transaction::compression_type::none);
      if (c.size_error) {
         const auto e = expect_throw<sig_variable_size_limit_exception>(
             [&] { transaction_metadata::check_variable_sig_size(trx, c.limit); });
         ASSERT_TRUE(e);
         // The numbers are checked as log arguments as well as in the finished text, so renaming
         // "s" or "m" fails here.
         const auto data = e->get_log().front().get_data();
         EXPECT_EQ(data["s"].as_uint64(), c.s);
         EXPECT_EQ(data["m"].as_uint64(), c.limit);
         // The 7 is written into the text, so a row with another variable size would need its own
         // message.
         EXPECT_EQ(value_test::first_message(*e), "signature variable length component size (7) greater than "
                                                  "subjective maximum (" + std::to_string(c.limit) + ")");
         // The same check runs first inside recover_keys.
         EXPECT_THROW(transaction_metadata::recover_keys(trx, chain, jx::microseconds(0), tt::input, c.limit),
                      sig_variable_size_limit_exception);
      } else {
         EXPECT_NO_THROW(transaction_metadata::check_variable_sig_size(trx, c.limit));
      }
   }
}

TEST(transaction_metadata, records_and_sizes) {
   const auto trx = signed_by({k1("a"), k1("b"), r1("c")});
   // The transaction carries three signatures, yet the record has no keys and no signature time,
   // because this way of creating it skips recovery.
   const auto none = transaction_metadata::create_no_recover_keys(trx, tt::scheduled);
   EXPECT_TRUE(none->recovered_keys().empty());
   EXPECT_EQ(none->signature_cpu_usage().count(), 0);
   EXPECT_TRUE(none->is_scheduled());
   EXPECT_FALSE(none->is_transient());
   EXPECT_TRUE(transaction_metadata::create_no_recover_keys(trx, tt::read_only)->is_transient());
   EXPECT_TRUE(transaction_metadata::create_no_recover_keys(trx, tt::dry_run)->is_transient());

   const auto full = transaction_metadata::recover_keys(trx, chain, jx::microseconds::maximum(), tt::input);
   // Both records share trx, so its size cancels out and the difference is just the three
   // recovered keys.
   EXPECT_EQ(full->get_estimated_size() - none->get_estimated_size(), 3 * sizeof(jx::crypto::public_key));
   EXPECT_EQ(none->get_estimated_size(), sizeof(transaction_metadata) + trx->get_estimated_size());
}

TEST(transaction_metadata, recovery_on_a_thread_pool) {
   named_thread_pool<chain_tag> pool;
   pool.start(2, nullptr);
   std::vector<packed_transaction_ptr> trxs;
   std::vector<recover_keys_future> futures;
   for (int i = 0; i < 8; ++i) {
      // Each index has its own pair of keys, so a result handed to the wrong future would show up
      // as a different key list.
      trxs.push_back(signed_by({k1("key" + std::to_string(i)), r1("r" + std::to_string(i))}));
      futures.push_back(transaction_metadata::start_recover_keys(trxs.back(), pool.event_loop(), chain,
                                                                 jx::microseconds::maximum(), tt::input));
   }
   // The failure happens inside the task: this call itself returns normally, and the exception is
   // rethrown by dup.get() below.
   auto dup = transaction_metadata::start_recover_keys(signed_by({k1("d"), k1("d")}), pool.event_loop(), chain,
                                                       jx::microseconds::maximum(), tt::input);
   for (size_t i = 0; i < futures.size(); ++i) {
      const auto m = futures[i].get();
      const auto direct = transaction_metadata::recover_keys(trxs[i], chain, jx::microseconds::maximum(), tt::input);
      EXPECT_EQ(m->recovered_keys(), direct->recovered_keys());
      // Compares pointers, so the record must hold the very transaction that was passed in, not an
      // equal copy.
      EXPECT_EQ(m->packed_trx(), trxs[i]);
   }
   EXPECT_THROW(dup.get(), tx_duplicate_sig);
   pool.stop();

   // A loop that is destroyed without running the task breaks the promise.
   recover_keys_future orphan;
   {
      // Nothing runs this loop, so the task stays queued until the block ends and is destroyed
      // along with it. The future is declared outside the block to outlive it, and get() then
      // throws instead of waiting forever.
      boost::asio::io_context never_run;
      orphan = transaction_metadata::start_recover_keys(signed_by({k1("o")}), never_run, chain,
                                                        jx::microseconds::maximum(), tt::input);
   }
   EXPECT_THROW(orphan.get(), std::future_error);
}

/// The recovery's deadline and the time it reports (billed with the transaction) are the given
/// clock's: the controller's that runs the transaction, never the process's.
TEST(transaction_metadata, recovery_reads_the_given_clock) {
   const jx::time_point t0(jx::seconds(1'000'000));
   const jx::microseconds hour = jx::seconds(3600);
   /// Stands at t0 for the first read, an hour later for every read after it.
   const auto an_hour_after_the_first_read = [&] {
      // The count lives behind a shared pointer so that copies of the function share it. Held by
      // value, it would start again at zero in each copy, and a later read through a fresh copy
      // would return t0 again.
      return std::function<jx::time_point()>([t0, hour, reads = std::make_shared<int>(0)] {
         return (*reads)++ == 0 ? t0 : t0 + hour;
      });
   };
   const auto held = [&] { return std::function<jx::time_point()>([t0] { return t0; }); };
   struct row {
      const char* what;
      // Makes a clock rather than being one: each run calls it anew, so the count of reads starts
      // at zero on both the calling thread and the pool.
      std::function<std::function<jx::time_point()>()> clock;
      jx::microseconds limit;
      int64_t cpu_usage_us;  // when it passes
      bool refused;
   };
   // Held: the deadline is t0 + 1us and the clock never leaves t0, so 0us are reported. No limit:
   // the later read gives 3,600,000,000us. One second: the deadline is t0 + 1s, but the next read
   // is t0 + 3600s, so recovery is refused.
   const row rows[] = {
       {"held: no time, however tight the limit", held, jx::microseconds(1), 0, false},
       {"an hour, no limit", an_hour_after_the_first_read, jx::microseconds::maximum(), hour.count(), false},
       {"an hour past a second's limit", an_hour_after_the_first_read, jx::seconds(1), 0, true},
   };
   named_thread_pool<chain_tag> pool;
   pool.start(1, nullptr);
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      for (bool on_pool : {false, true}) {
         SCOPED_TRACE(on_pool ? "on a thread pool" : "on the calling thread");
         // Waiting on the future inside the lambda makes both paths return the same type and throw
         // in the same place, so the checks below need not know which one ran.
         const auto recover = [&] {
            const auto trx = signed_by({k1("a"), r1("b")});
            if (on_pool)
               return transaction_metadata::start_recover_keys(trx, pool.event_loop(), chain, r.limit, tt::input,
                                                                UINT32_MAX, r.clock())
                   .get();
            // UINT32_MAX keeps the signature size limit out of the way; the argument is given only
            // to reach the clock after it.
            return transaction_metadata::recover_keys(trx, chain, r.limit, tt::input, UINT32_MAX, r.clock());
         };
         if (!r.refused) {
            const auto m = recover();
            EXPECT_EQ(m->recovered_keys().size(), 2u);
            EXPECT_EQ(m->signature_cpu_usage().count(), r.cpu_usage_us);
            continue;
         }
         try {
            recover();
            // Reached only if recovery was not refused. An exception of another type is not caught
            // here and fails the test by escaping.
            ADD_FAILURE() << "passed";
         } catch (const tx_cpu_usage_exceeded& e) {
            ASSERT_FALSE(e.get_log().empty());
            // Compares the format with its placeholder unfilled, so the test does not depend on
            // the elapsed time that is reported.
            EXPECT_EQ(e.get_log().front().get_format(),
                      "transaction signature verification executed for too long ${time}us");
         }
      }
   }
   pool.stop();
}

TEST(transaction_metadata, saturating_deadline) {
   const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
   struct case_t {
      int64_t now, limit, expected;
   };
   // max - 3 + 10 would pass the top by 7 and is held at max; min + 3 - 10 would fall 7 below the
   // bottom and is held at min. In between it is plain addition, negative limits included: 10 - 5
   // = 5.
   for (const auto& c : std::vector<case_t>{{10, 5, 15}, {10, -5, 5}, {max - 3, 10, max}, {10, max, max},
                                            {-10, min, min}, {min + 3, -10, min}, {0, 0, 0}}) {
      EXPECT_EQ(saturating_deadline(jx::time_point(jx::microseconds(c.now)), jx::microseconds(c.limit))
                    .time_since_epoch()
                    .count(),
                c.expected);
   }
}

}  // namespace
