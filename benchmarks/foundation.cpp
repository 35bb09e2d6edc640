// Speed of the foundation's hot paths, each beside a baseline on the same data:
//  - unpacking a mix of block-header-like records from memory, beside memcpy of the
//    same bytes;
//  - writing a large block-like dynamic value as compact and pretty JSON, beside
//    RapidJSON's Writer / PrettyWriter on the same document;
//  - reading that text back with the legacy reader, beside RapidJSON's DOM reader.
#include "json_documents.hpp"

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/json.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct producer_key {
   uint64_t            producer_name = 0;
   std::array<char, 34> block_signing_key{};
};

struct producer_schedule {
   uint32_t                  version = 0;
   std::vector<producer_key> producers;
};

// Only `new_producers` and `header_extensions` vary in length; the other members have a fixed
// size. The mix of records therefore comes from how often make_headers fills these two.
struct block_header {
   uint32_t                                            timestamp = 0;
   uint64_t                                            producer  = 0;
   uint16_t                                            confirmed = 0;
   std::array<char, 32>                                previous{};
   std::array<char, 32>                                transaction_mroot{};
   std::array<char, 32>                                action_mroot{};
   uint32_t                                            schedule_version = 0;
   std::optional<producer_schedule>                    new_producers;
   std::vector<std::pair<uint16_t, std::vector<char>>> header_extensions;
};

struct signed_block_header : block_header {
   std::array<char, 66> producer_signature{};
};

} // namespace bench

// The lists name every member in declaration order, and the derived record also names its base, so
// the inherited header members belong to it. A member added to a struct has to be added here as
// well.
JX_REFLECT(bench::producer_key, (producer_name)(block_signing_key))
JX_REFLECT(bench::producer_schedule, (version)(producers))
JX_REFLECT(bench::block_header, (timestamp)(producer)(confirmed)(previous)(transaction_mroot)(action_mroot)(
                                    schedule_version)(new_producers)(header_extensions))
JX_REFLECT_DERIVED(bench::signed_block_header, (bench::block_header), (producer_signature))

namespace {

// A multiple of both 16 and 512, so 256 records carry an extension and 8 a schedule. Those 8 have
// an extension too, as 512 is itself a multiple of 16.
constexpr size_t record_count = 4096;

// Mostly plain headers; every 16th carries a finality-sized extension, every 512th a
// new producer schedule of 21 producers.
std::vector<bench::signed_block_header> make_headers() {
   // Every value is computed from the record's index, without a random source, so the packed bytes
   // are the same in each run.
   std::vector<bench::signed_block_header> headers(record_count);
   for (size_t i = 0; i < record_count; ++i) {
      auto& h     = headers[i];
      h.timestamp = static_cast<uint32_t>(1000000 + i);
      // Cycles through the same 21 names that the schedules below list.
      h.producer  = 0x5530ea0000000000ull + i % 21;
      h.confirmed = static_cast<uint16_t>(i % 3);
      // The cast keeps the low byte, so each array counts upwards and wraps after 255. In record 1
      // the three arrays start at 7, 11 and 13.
      for (size_t b = 0; b < 32; ++b) {
         h.previous[b]          = static_cast<char>(i * 7 + b);
         h.transaction_mroot[b] = static_cast<char>(i * 11 + b);
         h.action_mroot[b]      = static_cast<char>(i * 13 + b);
      }
      h.schedule_version = 3;
      if (i % 16 == 0)
         h.header_extensions.push_back({2, std::vector<char>(120, static_cast<char>(i))});
      // Versions run from 0 to 7; record 1024 gets 2. The signing keys keep their zero bytes,
      // since only the names are set.
      if (i % 512 == 0) {
         bench::producer_schedule s;
         s.version = static_cast<uint32_t>(i / 512);
         s.producers.resize(21);
         for (size_t p = 0; p < 21; ++p)
            s.producers[p].producer_name = 0x5530ea0000000000ull + p;
         h.new_producers = s;
      }
      for (size_t b = 0; b < 66; ++b)
         h.producer_signature[b] = static_cast<char>(i + b);
   }
   return headers;
}

const std::vector<char>& packed_headers() {
   // Built once, on the first call, and kept until the program ends, so the returned reference
   // stays valid. Both benchmarks ask for it before their timed loop, which keeps the packing out
   // of the figures.
   static const std::vector<char> bytes = [] {
      const auto headers = make_headers();
      // The first pass only counts bytes. The second writes into a buffer of exactly that size, so
      // both passes must go over the same records in the same order.
      jx::datastream<size_t> counter;
      for (const auto& h : headers)
         jx::raw::pack(counter, h);
      std::vector<char>        out(counter.tellp());
      jx::datastream<char*> ds(out.data(), out.size());
      for (const auto& h : headers)
         jx::raw::pack(ds, h);
      return out;
   }();
   return bytes;
}

void unpack_block_headers(benchmark::State& state) {
   const auto&                             bytes = packed_headers();
   std::vector<bench::signed_block_header> headers(record_count);
   {
      // The decoded records must pack back to exactly the bytes they came from.
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      for (auto& h : headers)
         jx::raw::unpack(ds, h);
      std::vector<char>     again(bytes.size());
      jx::datastream<char*> out(again.data(), again.size());
      for (const auto& h : headers)
         jx::raw::pack(out, h);
      // The comparison catches a wrongly decoded value, and `remaining()` catches input left
      // unread after the last record. This runs before timing starts, so a mismatch ends the
      // benchmark without reporting a speed.
      if (again != bytes || ds.remaining() != 0) {
         state.SkipWithError("unpacked records differ from the packed ones");
         return;
      }
   }
   for (auto _ : state) {
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      // Every pass decodes into the same 4096 objects, which the check above has already filled,
      // so the loop measures overwriting used records and not filling fresh ones.
      for (auto& h : headers)
         jx::raw::unpack(ds, h);
      benchmark::DoNotOptimize(headers.data());
      // Together with the escaped pointer this makes the compiler treat the records as read, so it
      // can't drop the stores.
      benchmark::ClobberMemory();
   }
   // Counts packed bytes, not the size of the decoded objects. memcpy_block_headers counts the
   // same bytes, so the two rates compare directly.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
   state.counters["records"] = benchmark::Counter(static_cast<double>(state.iterations() * record_count),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(unpack_block_headers);

void memcpy_block_headers(benchmark::State& state) {
   const auto&       bytes = packed_headers();
   // Allocated once outside the loop, so only the copy itself is timed.
   std::vector<char> target(bytes.size());
   for (auto _ : state) {
      std::memcpy(target.data(), bytes.data(), bytes.size());
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(memcpy_block_headers);

// ---- JSON ----

constexpr size_t block_transactions = 2000;

const jx::variant& block() {
   // With 2000 transactions of one, two or three actions in turn, the block holds 3999 actions.
   static const jx::variant b = json_documents::make_block(block_transactions);
   return b;
}

const std::string& block_text() {
   // A function-local static, so the first call builds the block and then its text whichever
   // benchmark runs first. With namespace-scope objects the order would depend on where they are
   // defined.
   static const std::string text = jx::json::to_string(block());
   return text;
}

// RapidJSON's DOM of the very same document (parsed from our compact text).
const rapidjson::Document& rapid_block() {
   static const rapidjson::Document doc = [] {
      rapidjson::Document d;
      // Parse copies the strings it reads into the document and leaves the shared text unchanged
      // for the reader benchmarks.
      d.Parse(block_text().c_str(), block_text().size());
      return d;
   }();
   return doc;
}

void json_write_compact(benchmark::State& state) {
   const auto& b = block();
   size_t      n = 0;
   for (auto _ : state) {
      std::string s = jx::json::to_string(b);
      // The rate is based on output bytes, so the length is taken from the text just written.
      n             = s.size();
      benchmark::DoNotOptimize(s.data());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(json_write_compact)->Unit(benchmark::kMillisecond);

void rapidjson_write_compact(benchmark::State& state) {
   const auto& doc = rapid_block();
   size_t      n   = 0;
   for (auto _ : state) {
      // A new buffer for each pass, so its growth is timed, just as the string's allocation is in
      // json_write_compact.
      rapidjson::StringBuffer                    sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      doc.Accept(w);
      n = sb.GetSize();
      benchmark::DoNotOptimize(sb.GetString());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(rapidjson_write_compact)->Unit(benchmark::kMillisecond);

void json_write_pretty(benchmark::State& state) {
   const auto& b = block();
   size_t      n = 0;
   for (auto _ : state) {
      std::string s = jx::json::to_pretty_string(b);
      n             = s.size();
      benchmark::DoNotOptimize(s.data());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(json_write_pretty)->Unit(benchmark::kMillisecond);

void rapidjson_write_pretty(benchmark::State& state) {
   const auto& doc = rapid_block();
   size_t      n   = 0;
   for (auto _ : state) {
      rapidjson::StringBuffer                          sb;
      rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
      // RapidJSON indents by four spaces unless told otherwise.
      w.SetIndent(' ', 2);
      doc.Accept(w);
      // Each pretty writer is rated on its own output length, so differing whitespace changes the
      // byte count as well as the time.
      n = sb.GetSize();
      benchmark::DoNotOptimize(sb.GetString());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(rapidjson_write_pretty)->Unit(benchmark::kMillisecond);

void json_read_legacy(benchmark::State& state) {
   const auto& text = block_text();
   for (auto _ : state) {
      // The variant is also destroyed within the pass, so the time covers building and freeing the
      // tree. rapidjson_read does the same with its document.
      jx::variant v = jx::json::from_string(text, jx::json::legacy_reader);
      benchmark::DoNotOptimize(&v);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(json_read_legacy)->Unit(benchmark::kMillisecond);

void rapidjson_read(benchmark::State& state) {
   const auto& text = block_text();
   for (auto _ : state) {
      rapidjson::Document d;
      d.Parse(text.c_str(), text.size());
      if (d.HasParseError())
         state.SkipWithError("RapidJSON rejected the document");
      benchmark::DoNotOptimize(&d);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(rapidjson_read)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
