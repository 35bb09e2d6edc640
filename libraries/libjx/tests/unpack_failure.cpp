// The operator wording of failed unpacks: each of the codec's refusals in words, with the
// path of fields, and never a type name or a checked expression; the exception keeps the
// codec's own texts for its detail text, which follows the words.

#include <jx/crypto/bls_public_key.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/unpack_failure.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

struct inner_row {
   std::optional<uint32_t> maybe;
   bool flag = false;
   std::vector<uint32_t> items;
   std::string text;
   std::variant<uint8_t, uint32_t> kind;
};

struct outer_row {
   uint32_t n = 0;
   inner_row inner;
};

}  // namespace

JX_REFLECT(inner_row, (maybe)(flag)(items)(text)(kind))
JX_REFLECT(outer_row, (n)(inner))


namespace {

std::string described(const std::vector<char>& bytes, const std::function<void(jx::datastream<const char*>&)>& read,
                      std::string* detail = nullptr) {
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   try {
      read(ds);
   } catch (const jx::exception& e) {
      const std::string text = jx::raw::describe_unpack_failure(e);
      // The texts of the messages, one a line, as the detail text writes them; the detail text
      // itself stops at its time limit, which a loaded machine reaches before the last of them.
      if (detail != nullptr)
         for (const auto& m : e.get_log()) *detail += m.get_message() + "\n";
      for (const char* cpp : {"St7", "::", "(b & ~1)", "MAX_", "${"})
         EXPECT_EQ(text.find(cpp), std::string::npos) << cpp << " in \"" << text << "\"";
      return text;
   }
   ADD_FAILURE() << "no exception";
   return {};
}

std::vector<char> bytes(std::initializer_list<int> v) {
   std::vector<char> out;
   for (int b : v) out.push_back(static_cast<char>(b));
   return out;
}

const auto outer = [](jx::datastream<const char*>& ds) {
   outer_row r;
   jx::raw::unpack(ds, r);
};

TEST(unpack_failure, every_refusal_of_the_codec_in_words_with_its_field_path) {
   struct row {
      const char* what;
      std::vector<char> data;
      std::function<void(jx::datastream<const char*>&)> read;
      std::string want;
      /// Texts of the exception's messages, in order, by how they begin: the codec's texts.
      std::vector<std::string> detail = {};
   };
   std::vector<char> off_curve = bytes({96, 0x80});
   off_curve.resize(1 + 96, 0);
   const std::vector<row> rows{
       {"presence flag", bytes({1, 0, 0, 0, 2}), outer,
        "a presence flag holds neither 0 (absent) nor 1 (present), in field inner.maybe",
        {"(b & ~1) == 0: ", "optional<", "Error unpacking field maybe", "error unpacking ", "Error unpacking field inner",
         "error unpacking "}},
       {"BLS key off its curve", off_curve,
        [](jx::datastream<const char*>& ds) {
           jx::crypto::blslib::bls_public_key k;
           jx::raw::unpack(ds, k);
        },
        "a BLS public key is not a point of its curve", {"g1: ", "error unpacking "}},
       {"boolean", bytes({1, 0, 0, 0, 0, 0x81}), outer, "a boolean holds neither 0 (false) nor 1 (true), in field inner.flag"},
       {"count past the end", bytes({1, 0, 0, 0, 0, 0, 3, 1, 0}), outer,
        "a value runs 2 bytes past the end of the 9 bytes it is read from, in field inner.items"},
       {"count above the largest", bytes({1, 0, 0, 0, 0, 0, 0x81, 0x80, 0x80, 0x01}), outer,
        "a count is above the largest one allowed, 1048576 elements, in field inner.items"},
       {"length above the largest", bytes({1, 0, 0, 0, 0, 0, 0, 0x81, 0x80, 0x80, 0x0a}), outer,
        "a length is above the largest one allowed, 20971520 bytes, in field inner.text"},
       {"kind out of range", bytes({1, 0, 0, 0, 0, 0, 0, 0, 2}), outer,
        "a kind number 2 is not one of the 2 kinds allowed there, in field inner.kind"},
       {"outside a record", bytes({1, 2}),
        [](jx::datastream<const char*>& ds) {
           uint32_t v = 0;
           jx::raw::unpack(ds, v);
        },
        "a value runs 2 bytes past the end of the 2 bytes it is read from"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      std::string detail;
      EXPECT_EQ(described(r.data, r.read, &detail), r.want);
      std::istringstream lines(detail);
      auto next = r.detail.begin();
      for (std::string line; next != r.detail.end() && std::getline(lines, line);)
         if (line.rfind(*next, 0) == 0) ++next;
      EXPECT_TRUE(next == r.detail.end()) << "no line begins with \"" << *next << "\" in order in\n" << detail;
   }
}

TEST(unpack_failure, an_exception_from_elsewhere_has_no_unpack_description) {
   const jx::assert_exception e(JX_LOG_MESSAGE(error, "fd >= 0: Failed to create memfd"));
   EXPECT_EQ(jx::raw::describe_unpack_failure(e), "");
}

}  // namespace
