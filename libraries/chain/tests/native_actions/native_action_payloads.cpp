// Decoding the payloads of the system account's built-in actions: the action must be the
// payload's own, extra bytes are ignored, a short payload names the field and the type.
#include "support/codec_trail.hpp"
#include "support/key_fixtures.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/system_action_payloads.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/variant.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using brivon_test::context_trail;

namespace {

// Account and action name default to what the payload type itself stands for. Overriding either
// one gives an action whose bytes are still well formed but whose header no longer fits the
// payload.
template <typename T>
action action_of(const T& payload, name account = name("korvo"), name act = T::get_name()) {
   return action({{name("alice"), name("active")}}, account, act, jx::raw::pack(payload));
}

// Owner and active get different keys, so a decoder that swapped the two authorities would not
// pass the round trip.
newaccount sample_newaccount() {
   return newaccount{name("alice"), name("bob"), authority(brivon_test::k1_key(1)), authority(brivon_test::k1_key(2))};
}

// Returns the format string of the first log entry, with its placeholders unfilled, or "<decoded>"
// when nothing was thrown. Exceptions that do not derive from jx::exception pass through to the
// test.
std::string first_format(const std::function<void()>& f) {
   try {
      f();
   } catch (const jx::exception& e) {
      return e.get_log().at(0).get_format();
   }
   return "<decoded>";
}

}  // namespace

TEST(native_payloads, action_must_match_payload) {
   const auto na = sample_newaccount();
   struct match_case {
      const char* what;
      action act;
      std::string expected;
   };
   // The third row is wrong in both account and name and expects the account message, which pins
   // the order of the two checks.
   const std::vector<match_case> cases = {
       {"newaccount of korvo", action_of(na), "<decoded>"},
       {"other contract", action_of(na, name("token")), "account is not consistent with action struct"},
       {"other contract checked before name", action_of(na, name("token"), name("setcode")),
        "account is not consistent with action struct"},
       {"other action", action_of(na, name("korvo"), name("setcode")), "action name is not consistent with action struct"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      EXPECT_EQ(first_format([&] { (void)tc.act.data_as<newaccount>(); }), tc.expected);
   }
   // The table compares messages only; this line also fixes the exception type.
   EXPECT_THROW((void)action_of(na, name("token")).data_as<newaccount>(), action_type_exception);
}

TEST(native_payloads, round_trip_and_extra_bytes) {
   const auto na = sample_newaccount();
   action a = action_of(na);
   a.data.push_back('\x7f');
   const auto decoded = a.data_as<newaccount>();
   EXPECT_EQ(decoded.name, na.name);
   EXPECT_EQ(decoded.active, na.active);

   // The code begins with a zero byte, so the comparison would fail if the bytes were handled as a
   // terminated string instead of by length.
   const setcode sc{name("bob"), 0, 0, {'\0', 'a', 's', 'm'}};
   EXPECT_EQ(action_of(sc).data_as<setcode>().code, sc.code);
   const setabi sa{name("bob"), {'x', 'y'}};
   EXPECT_EQ(action_of(sa).data_as<setabi>().abi, sa.abi);

   // canceldelay is 48 fixed bytes: a 49th is ignored.
   const canceldelay cd{{name("alice"), name("active")}, jx::sha256::hash(std::string("trx"))};
   action c = action_of(cd);
   // The 48 bytes are two names of 8 and a hash of 32. The size is asserted first so that the byte
   // appended next is certain to be the 49th.
   ASSERT_EQ(c.data.size(), 48u);
   c.data.push_back('\x01');
   EXPECT_EQ(c.data_as<canceldelay>().trx_id, cd.trx_id);
}

TEST(native_payloads, short_payload_names_field_and_type) {
   struct short_case {
      const char* what;
      action act;
      std::function<void(const action&)> decode;
      std::vector<std::string> trail;
   };
   const auto cd = action_of(canceldelay{{name("alice"), name("active")}, jx::sha256()});
   // Four names of 8 bytes make 32, so cutting one byte leaves 31 and the decoder runs short in
   // the last field, requirement.
   const auto la = action_of(linkauth{name("alice"), name("token"), name("transfer"), name("active")});
   const auto na = action_of(sample_newaccount());
   // The action is taken by value, so the shared originals stay whole for later use. The count
   // must not exceed the size of the data, or the unsigned subtraction would wrap.
   auto cut = [](action a, size_t n) {
      a.data.resize(a.data.size() - n);
      return a;
   };
   // The payload type is a template argument of data_as, so each row brings its own decode
   // function. The canceldelay trail names the type twice, the linkauth trail once.
   const std::vector<short_case> cases = {
       {"canceldelay of 47 bytes", cut(cd, 1), [](const action& a) { (void)a.data_as<canceldelay>(); },
        {"Error unpacking field ${field}|trx_id", "error unpacking ${type}|korvo::chain::canceldelay",
         "error unpacking ${type}|korvo::chain::canceldelay"}},
       // The authorization payloads name their type once: the decoder's own entry.
       {"linkauth of 31 bytes", cut(la, 1), [](const action& a) { (void)a.data_as<linkauth>(); },
        {"Error unpacking field ${field}|requirement", "error unpacking ${type}|korvo::chain::linkauth"}},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      try {
         tc.decode(tc.act);
         ADD_FAILURE() << "decoded";
      } catch (const jx::out_of_range_exception& e) {
         const auto trail = context_trail(e);
         // The field's entry, the struct's, then the one the payload decoder adds: the end of the trail.
         ASSERT_GE(trail.size(), tc.trail.size());
         // Only the last entries are compared, so additional entries ahead of them are accepted.
         // The size check before this keeps the iterator from moving in front of the beginning.
         EXPECT_EQ(std::vector<std::string>(trail.end() - tc.trail.size(), trail.end()), tc.trail);
      }
   }
   // Here the missing byte belongs to the nested active authority, and only the exception type is
   // checked.
   EXPECT_THROW((void)cut(na, 1).data_as<newaccount>(), jx::out_of_range_exception);
}

TEST(native_payloads, byte_vector_length_limit) {
   // A length prefix above 20 MiB is refused while decoding, before anything is allocated.
   action a = action_of(setcode{name("bob"), 0, 0, {}});
   // An empty code vector packs to a single length byte after the 8 + 1 + 1 fixed bytes. Cutting
   // to 10 drops that byte so that a handmade length can take its place.
   a.data.resize(10);  // account, vmtype, vmversion
   // As LEB128, low group first, this is 1 + 0 + 0 + 10 x 2097152 = 20971521. No code bytes follow
   // it.
   for (uint8_t b : {0x81, 0x80, 0x80, 0x0a}) a.data.push_back(static_cast<char>(b));  // 20 MiB + 1
   EXPECT_THROW((void)a.data_as<setcode>(), jx::assert_exception);
}

TEST(native_payloads, dynamic_forms_keep_field_order) {
   jx::variant v;
   jx::to_variant(sample_newaccount(), v);
   // This reference points into v, which is converted into again further down, so it must not be
   // used after that.
   const auto& obj = v.get_object();
   std::vector<std::string> keys;
   for (const auto& e : obj) keys.push_back(e.key());
   EXPECT_EQ(keys, (std::vector<std::string>{"creator", "name", "owner", "active"}));
   EXPECT_EQ(obj["name"].as_string(), "bob");

   jx::to_variant(linkauth{name("alice"), name("token"), name("transfer"), name("korvo.any")}, v);
   keys.clear();
   for (const auto& e : v.get_object()) keys.push_back(e.key());
   EXPECT_EQ(keys, (std::vector<std::string>{"account", "code", "type", "requirement"}));
   EXPECT_EQ(v.get_object()["requirement"].as_string(), "korvo.any");
}
