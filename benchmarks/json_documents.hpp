/*
 * Builds the documents as jx::variant trees, apart from the social feed, which is assembled
 * directly as JSON text so that its escapes are under control. Values come from loop indices or
 * from generators with fixed seeds, so nothing depends on a clock or an input file. Blocks are put
 * together from actions, and one hex helper supplies the digests, keys and signatures in most of
 * the documents. The functions share no changing state and can be called in any order.
 */
#pragma once
// Documents that the JSON benchmarks read and write, made in memory so every run sees the same.
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstdint>
#include <random>
#include <cmath>
#include <string>

namespace json_documents {

// Yields two characters per byte. As 7 and 16 share no factor, any 16 characters in a row hold all
// sixteen digits before the pattern repeats; seed 1 starts "f6d". Seeds that differ by 16 give the
// same text, so these values are not unique ids.
inline std::string hex_text(size_t bytes, size_t seed) {
   static const char digits[] = "0123456789abcdef";
   std::string       s(bytes * 2, '0');
   for (size_t i = 0; i < s.size(); ++i)
      s[i] = digits[(seed * 31 + i * 7) % 16];
   return s;
}

inline jx::variant make_action(size_t i) {
   jx::mutable_variant_object data;
   // The sender follows i and the receiver 7 * i, both modulo 97: action 50 goes from account50 to
   // account59. The quotes and the newline in the memo force a JSON writer to escape.
   data("from", "account" + std::to_string(i % 97))("to", "account" + std::to_string((i * 7) % 97))(
       "quantity", std::to_string(i) + ".0000 SYS")("memo", "payment number " + std::to_string(i) + " \"quoted\"\n");
   jx::variants auth;
   // The actor is the same account as the sender in `data`.
   auth.emplace_back(jx::mutable_variant_object()("actor", "account" + std::to_string(i % 97))("permission", "active"));
   return jx::variant(jx::mutable_variant_object()("account", "token")("name", "transfer")(
       "authorization", jx::variant(std::move(auth)))("data", jx::variant(std::move(data)))("hex_data", hex_text(60, i)));
}

inline jx::variant make_block(size_t transactions) {
   jx::variants trxs;
   trxs.reserve(transactions);
   for (size_t i = 0; i < transactions; ++i) {
      jx::variants actions;
      // One to three actions, numbered from i * 3 so that no two transactions share a number:
      // transaction 4 gets 12 and 13, transaction 5 gets 15, 16 and 17.
      for (size_t a = 0; a < 1 + i % 3; ++a)
         actions.push_back(make_action(i * 3 + a));
      jx::variants sigs;
      sigs.emplace_back("SIG_K1_" + hex_text(45, i));
      // The block number is kept within 16 bits. The prefix starts above the largest signed 32-bit
      // value, so a reader needs a wider or unsigned type for it.
      auto trx = jx::mutable_variant_object()("expiration", "2024-05-01T12:00:30")("ref_block_num", uint64_t(i % 65536))(
          "ref_block_prefix", uint64_t(3000000000u + i))("max_net_usage_words", 0)("max_cpu_usage_ms", 0)(
          "delay_sec", 0)("context_free_actions", jx::variant(jx::variants{}))("actions", jx::variant(std::move(actions)))(
          "transaction_extensions", jx::variant(jx::variants{}));
      auto packed = jx::mutable_variant_object()("id", hex_text(32, i))("signatures", jx::variant(std::move(sigs)))(
          "compression", "none")("packed_context_free_data", "")("context_free_data", jx::variant(jx::variants{}))(
          "packed_trx", hex_text(180, i))("transaction", jx::variant(std::move(trx)));
      // The packed transaction is stored as a two-element array, the number 1 followed by the
      // object.
      jx::variants tagged;
      tagged.emplace_back(uint64_t(1));
      tagged.emplace_back(std::move(packed));
      trxs.emplace_back(jx::mutable_variant_object()("status", "executed")("cpu_usage_us", uint64_t(100 + i % 900))(
          "net_usage_words", uint64_t(16 + i % 40))("trx", jx::variant(std::move(tagged))));
   }
   // The header fields are constants, so only the transaction list depends on the argument; with 0
   // it is an empty array.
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
         // The random shift of 0 to 63 bits spreads the values over all lengths, where unshifted
         // draws would nearly all have 19 or 20 digits.
         case 0: out.emplace_back(uint64_t(rng() >> (rng() % 64))); break;
         // Shifting by at least one bit leaves at most 63, so the value fits int64_t and its
         // negation can't overflow.
         case 1: out.emplace_back(-int64_t(rng() >> (1 + rng() % 63))); break;
         // At most three decimals, from 0 to 999.999.
         case 2: out.emplace_back(double(rng() % 1000000) / 1000.0); break;
         // The upper 53 bits fit a double exactly, and scaling by a power of two down to 2^-79
         // loses none of them, so many digits are needed to print the value.
         default: out.emplace_back(std::ldexp(double(rng() >> 11), -int(rng() % 80))); break;
      }
   }
   return jx::variant(std::move(out));
}

/// Many small objects with short keys and string values, as account and permission listings are.
inline jx::variant make_objects(size_t count) {
   jx::variants out;
   out.reserve(count);
   // Account names repeat after 997 objects, permissions alternate between owner and active, and
   // thresholds cycle through 1, 2 and 3.
   for (size_t i = 0; i < count; ++i)
      out.emplace_back(jx::mutable_variant_object()("account", "account" + std::to_string(i % 997))(
          "permission", i % 2 ? "active" : "owner")("parent", "owner")("threshold", uint64_t(1 + i % 3))(
          "key", "PUB_K1_" + hex_text(20, i))("weight", uint64_t(1)));
   return jx::variant(std::move(out));
}

/// A catalog of a venue's events, about 1.7 MB: objects keyed by numeric ids mapping to short
/// names, many small objects with short keys (ids, names, nulls) and arrays of integer ids.
inline jx::variant make_catalog(size_t shows = 600) {
   // Gives each kind its own block of ten million nine-digit ids: kind 2, index 3 is 120023757.
   // The blocks stay apart up to index 1262, so `shows` above 1263 would push performance ids into
   // the range of kind 4.
   auto id_of = [](size_t kind, size_t i) { return uint64_t(100000000 + kind * 10000000 + i * 7919); };
   // The ids become object keys here and so are strings, while the records below refer to them as
   // numbers.
   auto names = [&](size_t kind, size_t count, const char* stem) {
      jx::mutable_variant_object o;
      for (size_t i = 0; i < count; ++i) o(std::to_string(id_of(kind, i)), std::string(stem) + " " + std::to_string(i));
      return jx::variant(std::move(o));
   };
   jx::mutable_variant_object events;
   for (size_t i = 0; i < 190; ++i) {
      jx::variants topics, subtopics;
      // The moduli match the 30 topic and 60 subtopic names made at the end, so every reference
      // has a name. An event gets one to three topics and two to five subtopics.
      for (size_t t = 0; t < 1 + i % 3; ++t) topics.emplace_back(id_of(6, (i + t) % 30));
      for (size_t t = 0; t < 2 + i % 4; ++t) subtopics.emplace_back(id_of(7, (i * 3 + t) % 60));
      events(std::to_string(id_of(2, i)),
             jx::mutable_variant_object()("description", jx::variant())("id", id_of(2, i))(
                 "logo", i % 2 ? jx::variant("/images/" + hex_text(12, i)) : jx::variant())("name", "Event " + std::to_string(i))(
                 "subTopicIds", jx::variant(std::move(subtopics)))("subjectCode", jx::variant())("subtitle", jx::variant())(
                 "topicIds", jx::variant(std::move(topics))));
   }
   jx::variants performances;
   for (size_t i = 0; i < shows; ++i) {
      jx::variants prices, seats;
      // One price and one seat entry for each of six to ten categories, both with the same
      // category id. For show 2, category 3 the amount is 10000 + 3074 = 13074.
      for (size_t c = 0; c < 6 + i % 5; ++c) {
         prices.emplace_back(jx::mutable_variant_object()("amount", uint64_t(10000 + (i * 37 + c * 1000) % 90000))(
             "audienceSubCategoryId", id_of(1, c % 3))("seatCategoryId", id_of(4, c)));
         jx::variants areas;
         // Three to eight areas, starting at c * 5 and wrapping at the 20 named ones.
         for (size_t a = 0; a < 3 + (i + c) % 6; ++a)
            areas.emplace_back(jx::mutable_variant_object()("areaId", id_of(0, (c * 5 + a) % 20))("blockIds", jx::variant(jx::variants{})));
         seats.emplace_back(jx::mutable_variant_object()("areas", jx::variant(std::move(areas)))("seatCategoryId", id_of(4, c)));
      }
      // Shows are dealt out over the 190 events in turn, so with 600 of them the first 30 events
      // have four and the others three. The start values need more than 32 bits.
      performances.emplace_back(jx::mutable_variant_object()("eventId", id_of(2, i % 190))("id", id_of(3, i))(
          "logo", jx::variant())("name", jx::variant())("prices", jx::variant(std::move(prices)))(
          "seatCategories", jx::variant(std::move(seats)))("seatMapImage", jx::variant())(
          "start", uint64_t(1372701600000) + i * 86400000)("venueCode", "HALL_" + std::to_string(i % 4)));
   }
   jx::mutable_variant_object topic_subtopics;
   for (size_t t = 0; t < 30; ++t) {
      jx::variants subs;
      // Two to six subtopics that wrap at 60: topic 29 lists 58, 59, 0, 1, 2 and 3.
      for (size_t s = 0; s < 2 + t % 5; ++s) subs.emplace_back(id_of(7, (t * 2 + s) % 60));
      topic_subtopics(std::to_string(id_of(6, t)), jx::variant(std::move(subs)));
   }
   return jx::variant(jx::mutable_variant_object()("areaNames", names(0, 20, "Area"))(
       "audienceSubCategoryNames", names(1, 3, "Audience"))("blockNames", jx::variant(jx::mutable_variant_object()))(
       "events", jx::variant(std::move(events)))("performances", jx::variant(std::move(performances)))(
       "seatCategoryNames", names(4, 64, "Seats"))("subTopicNames", names(7, 60, "Subtopic"))(
       "subjectNames", jx::variant(jx::mutable_variant_object()))("topicNames", names(6, 30, "Topic"))(
       "topicSubTopics", jx::variant(std::move(topic_subtopics)))("venueNames", names(5, 4, "Hall")));
}

/// A social feed as its JSON text, about 2 kB a post: posts with long texts written with \uXXXX
/// escapes (letters outside ASCII, a surrogate pair now and then), each with its author's profile
/// and small lists of mentions and tags.
inline std::string make_feed_text(size_t posts) {
   // All texts and counters draw from this one generator, so an added or removed draw changes
   // everything after it.
   std::mt19937_64 rng(11);
   // The argument counts draws, not bytes: a draw adds 1 byte for a space or letter, 6 for an
   // escape and 12 for a surrogate pair.
   auto escaped_text = [&](size_t chars) {
      std::string t;
      static const char digits[] = "0123456789abcdef";
      for (size_t i = 0; i < chars; ++i) {
         const uint64_t r = rng();
         // One draw decides both the kind and the value. The tests run in order, so a multiple of
         // 35 becomes a space and never reaches the letter branch.
         if (r % 5 == 0) {
            t += ' ';
         } else if (r % 7 == 0) {
            t += static_cast<char>('a' + r % 26);
         } else if (r % 97 == 0) {
            // The doubled backslashes put the escapes themselves into the text, and the reader has
            // to join the two halves into the single code point U+1F60A.
            t += "\\ud83d\\ude0a";
         } else {
            // Picks a code point from U+3041 to U+309E. The loop below writes its four hex digits
            // from the highest down, as a JSON escape needs exactly four.
            const unsigned cp = 0x3041 + static_cast<unsigned>((r >> 8) % 0x5e);
            t += "\\u";
            for (int s = 12; s >= 0; s -= 4) t += digits[(cp >> s) & 15];
         }
      }
      return t;
   };
   std::string out = "{\"statuses\":[";
   for (size_t i = 0; i < posts; ++i) {
      // Far above 2^53, so a reader that held numbers as doubles would lose the last digits.
      const uint64_t id = 505874924095815681ull + i * 977;
      // Fifty users take turns, so posts 3 and 53 carry the same user id and screen name.
      const uint64_t uid = 1186275104ull + (i % 50) * 13;
      // The comma goes before each post but the first, since JSON allows none after the last.
      if (i) out += ',';
      out += "{\"metadata\":{\"result_type\":\"recent\",\"iso_language_code\":\"ja\"},\"created_at\":\"Sun Aug 31 00:29:15 +0000 2014\",";
      out += "\"id\":" + std::to_string(id) + ",\"id_str\":\"" + std::to_string(id) + "\",\"text\":\"" + escaped_text(60 + rng() % 80) + "\",";
      out += "\"source\":\"<a href=\\\"https://example.com/app\\\" rel=\\\"nofollow\\\">app</a>\",\"truncated\":false,";
      out += "\"in_reply_to_status_id\":null,\"in_reply_to_user_id\":null,\"in_reply_to_screen_name\":null,";
      out += "\"user\":{\"id\":" + std::to_string(uid) + ",\"id_str\":\"" + std::to_string(uid) + "\",\"name\":\"" + escaped_text(6) +
             "\",\"screen_name\":\"user" + std::to_string(i % 50) + "\",\"location\":\"" + escaped_text(4) +
             "\",\"description\":\"" + escaped_text(40 + rng() % 40) + "\",\"url\":null,\"protected\":false,\"followers_count\":" +
             std::to_string(rng() % 10000) + ",\"friends_count\":" + std::to_string(rng() % 5000) + ",\"listed_count\":" +
             std::to_string(rng() % 100) + ",\"created_at\":\"Tue Dec 24 11:17:52 +0000 2013\",\"favourites_count\":" +
             std::to_string(rng() % 1000) + ",\"utc_offset\":null,\"time_zone\":null,\"geo_enabled\":false,\"verified\":false,"
             "\"statuses_count\":" + std::to_string(rng() % 100000) + ",\"lang\":\"ja\",\"profile_background_color\":\"C0DEED\","
             "\"profile_image_url\":\"http://example.com/images/" + hex_text(10, i) + "_normal.png\",\"default_profile\":true,"
             "\"following\":false,\"notifications\":false},";
      out += "\"geo\":null,\"coordinates\":null,\"place\":null,\"retweet_count\":" + std::to_string(rng() % 500) +
             ",\"favorite_count\":" + std::to_string(rng() % 500) + ",\"entities\":{\"hashtags\":[";
      for (size_t h = 0; h < i % 3; ++h)
         out += std::string(h ? "," : "") + "{\"text\":\"" + escaped_text(5) + "\",\"indices\":[" + std::to_string(10 + h * 8) + "," +
                std::to_string(16 + h * 8) + "]}";
      out += "],\"symbols\":[],\"urls\":[],\"user_mentions\":[";
      // One, two or no mentions in turn, out of step with the tags: post 0 has no tag and one
      // mention, post 2 has two tags and no mention.
      for (size_t m = 0; m < (i + 1) % 3; ++m)
         out += std::string(m ? "," : "") + "{\"screen_name\":\"user" + std::to_string((i + m) % 50) + "\",\"name\":\"" +
                escaped_text(6) + "\",\"id\":" + std::to_string(uid + m) + ",\"id_str\":\"" + std::to_string(uid + m) +
                "\",\"indices\":[3," + std::to_string(12 + m) + "]}";
      out += "]},\"favorited\":false,\"retweeted\":false,\"lang\":\"ja\"}";
   }
   // Closes the post array, then the metadata and the outer object. With no posts the array is
   // empty and the text is still complete JSON.
   out += "],\"search_metadata\":{\"completed_in\":87,\"max_id\":505874924095815681,\"max_id_str\":\"505874924095815681\","
          "\"query\":\"%E4%B8%80\",\"refresh_url\":\"?since_id=505874924095815681&q=%E4%B8%80&include_entities=1\",\"count\":" +
          std::to_string(posts) + ",\"since_id\":0,\"since_id_str\":\"0\"}}";
   return out;
}

}  // namespace json_documents
