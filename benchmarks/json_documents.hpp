#pragma once
// Documents that the JSON benchmarks read and write, made in memory so every run sees the same.
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstdint>
#include <random>
#include <cmath>
#include <string>

namespace json_documents {

inline std::string hex_text(size_t bytes, size_t seed) {
   static const char digits[] = "0123456789abcdef";
   std::string       s(bytes * 2, '0');
   for (size_t i = 0; i < s.size(); ++i)
      s[i] = digits[(seed * 31 + i * 7) % 16];
   return s;
}

inline jx::variant make_action(size_t i) {
   jx::mutable_variant_object data;
   data("from", "account" + std::to_string(i % 97))("to", "account" + std::to_string((i * 7) % 97))(
       "quantity", std::to_string(i) + ".0000 SYS")("memo", "payment number " + std::to_string(i) + " \"quoted\"\n");
   jx::variants auth;
   auth.emplace_back(jx::mutable_variant_object()("actor", "account" + std::to_string(i % 97))("permission", "active"));
   return jx::variant(jx::mutable_variant_object()("account", "token")("name", "transfer")(
       "authorization", jx::variant(std::move(auth)))("data", jx::variant(std::move(data)))("hex_data", hex_text(60, i)));
}

inline jx::variant make_block(size_t transactions) {
   jx::variants trxs;
   trxs.reserve(transactions);
   for (size_t i = 0; i < transactions; ++i) {
      jx::variants actions;
      for (size_t a = 0; a < 1 + i % 3; ++a)
         actions.push_back(make_action(i * 3 + a));
      jx::variants sigs;
      sigs.emplace_back("SIG_K1_" + hex_text(45, i));
      auto trx = jx::mutable_variant_object()("expiration", "2024-05-01T12:00:30")("ref_block_num", uint64_t(i % 65536))(
          "ref_block_prefix", uint64_t(3000000000u + i))("max_net_usage_words", 0)("max_cpu_usage_ms", 0)(
          "delay_sec", 0)("context_free_actions", jx::variant(jx::variants{}))("actions", jx::variant(std::move(actions)))(
          "transaction_extensions", jx::variant(jx::variants{}));
      auto packed = jx::mutable_variant_object()("id", hex_text(32, i))("signatures", jx::variant(std::move(sigs)))(
          "compression", "none")("packed_context_free_data", "")("context_free_data", jx::variant(jx::variants{}))(
          "packed_trx", hex_text(180, i))("transaction", jx::variant(std::move(trx)));
      jx::variants tagged;
      tagged.emplace_back(uint64_t(1));
      tagged.emplace_back(std::move(packed));
      trxs.emplace_back(jx::mutable_variant_object()("status", "executed")("cpu_usage_us", uint64_t(100 + i % 900))(
          "net_usage_words", uint64_t(16 + i % 40))("trx", jx::variant(std::move(tagged))));
   }
   return jx::variant(jx::mutable_variant_object()("timestamp", "2024-05-01T12:00:00.500")("producer", "producer11")(
       "confirmed", 0)("previous", hex_text(32, 1))("transaction_mroot", hex_text(32, 2))("action_mroot", hex_text(32, 3))(
       "schedule_version", 7)("new_producers", jx::variant())("header_extensions", jx::variant(jx::variants{}))(
       "producer_signature", "SIG_K1_" + hex_text(45, 9))("transactions", jx::variant(std::move(trxs)))(
       "block_extensions", jx::variant(jx::variants{}))("id", hex_text(32, 4))("block_num", uint64_t(123456789))(
       "ref_block_prefix", uint64_t(4000000000u)));
}

/// An array of numbers as a block producer's statistics would hold them: unsigned and negative
/// integers of every width and doubles with up to 17 significant digits.
inline jx::variant make_numbers(size_t count) {
   std::mt19937_64 rng(7);
   jx::variants out;
   out.reserve(count);
   for (size_t i = 0; i < count; ++i) {
      switch (i % 4) {
         case 0: out.emplace_back(uint64_t(rng() >> (rng() % 64))); break;
         case 1: out.emplace_back(-int64_t(rng() >> (1 + rng() % 63))); break;
         case 2: out.emplace_back(double(rng() % 1000000) / 1000.0); break;
         default: out.emplace_back(std::ldexp(double(rng() >> 11), -int(rng() % 80))); break;
      }
   }
   return jx::variant(std::move(out));
}

/// Many small objects with short keys and string values, as account and permission listings are.
inline jx::variant make_objects(size_t count) {
   jx::variants out;
   out.reserve(count);
   for (size_t i = 0; i < count; ++i)
      out.emplace_back(jx::mutable_variant_object()("account", "account" + std::to_string(i % 997))(
          "permission", i % 2 ? "active" : "owner")("parent", "owner")("threshold", uint64_t(1 + i % 3))(
          "key", "PUB_K1_" + hex_text(20, i))("weight", uint64_t(1)));
   return jx::variant(std::move(out));
}

}  // namespace json_documents
