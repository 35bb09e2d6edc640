// The JSON snapshot document (writer bytes against an independent writer, reader refusals
// and hostile documents) and the in-memory variant snapshot.

#include "snapshot/snapshot_fixture.hpp"
#include "../../../libjx/tests/child_answer.hpp"

#include <korvo/chain/snapshot/json_snapshot.hpp>
#include <korvo/chain/snapshot/variant_snapshot.hpp>

#include <jx/io/json.hpp>
#include <jx/string.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace korvo::chain;
using namespace snapshot_test;

// Rows only, in section order, in the shape that read_all is compared with. Section names are
// dropped, so fixture() must keep at least these three sections in this order.
const std::vector<std::vector<test_row>>& fixture_rows() {
   static const std::vector<std::vector<test_row>> rows{fixture()[0].second, fixture()[1].second,
                                                         fixture()[2].second};
   return rows;
}

// Returns the whole document as text. It is taken while the writer still lives, so nothing the
// tests rely on may wait for the writer's destructor.
std::string json_fixture() {
   std::ostringstream out;
   ostream_json_snapshot_writer w(out);
   write_fixture(w);
   return out.str();
}

/// Every error message of an exception, formatted, joined by "|".
std::string messages(const jx::exception& e) {
   std::string out;
   // The bar is added only once out holds text, so "a" and "b" give "a|b" and a lone message has
   // no bar.
   for (const auto& m : e.get_log()) out += (out.empty() ? "" : "|") + jx::format_string(m.get_format(), m.get_data());
   return out;
}

TEST(snapshot_json, writer_matches_independent_writer) {
   REQUIRE_GOLDEN();
   EXPECT_EQ(json_fixture(), from_hex(golden_values().at("json")));

   // A snapshot without sections must still be a complete object. The comma stands at the start of
   // the version line, so no comma is left dangling before the closing brace.
   std::ostringstream none;
   ostream_json_snapshot_writer w(none);
   EXPECT_EQ(w.name(), std::string("JSON snapshot"));
   w.finalize();
   EXPECT_EQ(none.str(), "{\n\"magic_number\":810616144\n,\"version\":1\n}\n");
   EXPECT_TRUE(jx::json::from_string(none.str()).is_object());
}

TEST(snapshot_json, wide_values_are_quoted_but_counts_are_bare) {
   std::ostringstream out;
   ostream_json_snapshot_writer w(out);
   w.write_start_section("s");
   // 4294967295 is the largest 32-bit unsigned value and stays a bare number; one more turns the
   // id into a quoted string. The second row also shows that the comma is written in front of a
   // row, not after it.
   test_row small{4294967295u, "", false};
   test_row wide{4294967296u, "", false};
   w.write_row(detail::snapshot_row_writer<test_row>(small));
   w.write_row(detail::snapshot_row_writer<test_row>(wide));
   w.write_end_section();
   EXPECT_NE(out.str().find("\n{\"id\":4294967295,"), std::string::npos) << out.str();
   EXPECT_NE(out.str().find("\n,{\"id\":\"4294967296\","), std::string::npos) << out.str();
   // The row count must stay bare: the reader refuses a num_rows that is text.
   EXPECT_NE(out.str().find("\n\"num_rows\":2\n}\n"), std::string::npos) << out.str();
}

// A row adapter whose dynamic value cannot be made.
struct failing_row final : detail::abstract_snapshot_row_writer {
   // The byte forms do nothing, so the test depends on the JSON writer going through to_variant,
   // which throws.
   void write(detail::ostream_wrapper&) const override {}
   void write(jx::sha256::encoder&) const override {}
   jx::variant to_variant() const override { throw std::runtime_error("row cannot be rendered"); }
   std::string row_type_name() const override { return "failing_row"; }
};

TEST(snapshot_json, a_row_that_fails_to_render_keeps_its_separating_comma) {
   std::ostringstream out;
   ostream_json_snapshot_writer w(out);
   w.write_start_section("s");
   failing_row bad;
   EXPECT_THROW(w.write_row(bad), std::runtime_error);  // the first row has no comma
   // Copied now because the stream goes on growing. The text must end at the opened array, which
   // shows that a failed first row leaves nothing behind.
   const std::string after_first = out.str();
   test_row row{1, "", false};
   w.write_row(detail::snapshot_row_writer<test_row>(row));
   // One row is now written, so the comma goes out before the row is rendered and stays there when
   // rendering throws.
   EXPECT_THROW(w.write_row(bad), std::runtime_error);
   const std::string text = out.str();
   EXPECT_TRUE(after_first.ends_with("\"rows\":[\n")) << after_first;
   EXPECT_TRUE(text.ends_with("}\n,")) << text;
   // The count and the comma rule go on from the rows that were written.
   w.write_row(detail::snapshot_row_writer<test_row>(row));
   w.write_end_section();
   // One comma is from the failed row and one from the row after it. Of four attempts two
   // succeeded, hence num_rows 2.
   EXPECT_NE(out.str().find("\n,,{\"id\":1,"), std::string::npos) << out.str();
   EXPECT_NE(out.str().find("\n\"num_rows\":2\n}\n"), std::string::npos) << out.str();
}

TEST(snapshot_json, failed_writes_are_errors) {
   std::ostringstream out;
   ostream_json_snapshot_writer w(out);
   // The stream is broken only after the writer is constructed. A standard stream in this state
   // drops output silently, so the writer has to check the state itself for these calls to throw.
   out.setstate(std::ios::badbit);
   EXPECT_THROW(w.write_start_section("s"), snapshot_exception);
   EXPECT_THROW(w.finalize(), snapshot_exception);
}

// Covers two full passes with return_to_header between them, then the row cursor at the end of a
// section.
TEST(snapshot_json, reader_reads_what_the_writer_wrote) {
   snapshot_file file(json_fixture());
   istream_json_snapshot_reader r(file.path);
   EXPECT_FALSE(r.supports_threading());
   ASSERT_NO_THROW(r.validate());
   EXPECT_EQ(r.total_row_count(), 3u);
   EXPECT_EQ(read_all(r), fixture_rows());
   r.return_to_header();
   EXPECT_EQ(read_all(r), fixture_rows());

   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   r.set_section("korvo::chain::first");
   // The result tells whether more rows follow, not whether one was read. With two rows the first
   // call gives true, and the second gives false although it did fill the row; only a third call
   // is an error.
   EXPECT_TRUE(r.read_row(adapter));
   EXPECT_FALSE(r.read_row(adapter));
   try {
      r.read_row(adapter);
      ADD_FAILURE();
   } catch (const snapshot_exception& e) {
      // cur_row counts from zero, so 2 is the index of the refused third row.
      EXPECT_EQ(e.top_message(), "JSON snapshot korvo::chain::first's cur_row 2 >= num_rows 2");
   }
}

// Each case runs one operation on a fresh reader and compares the full chain of messages, so the
// order of the checks matters too: a section lacking both members is reported for num_rows, not
// for rows.
TEST(snapshot_json, reader_refusals) {
   struct refusal {
      const char* what;
      std::string text;
      const char* operation;  // "validate" or a section name
      std::string message;    // all messages, joined by "|"
   };
   // Left open after a comma, so that a case appends its section and the closing brace.
   const std::string head = "{\"magic_number\":810616144,\"version\":1,";
   // For broken JSON the parser's message follows the reader's own. In the "not json" case offset
   // 26 is the end of the text: 1 for the brace, 14 for the quoted name, 1 for the colon, 9 digits
   // and 1 comma.
   const std::vector<refusal> cases{
       {"empty file", "", "validate",
        "magic_number section not found|JSON parse error 1 (The document is empty.) at offset 0"},
       {"not json", "{\"magic_number\":810616144,", "validate",
        "magic_number section not found|JSON parse error 4 (Missing a name for object member.) at offset 26"},
       {"wrong magic", "{\"magic_number\":1,\"version\":1}", "validate", "JSON snapshot has unexpected magic number"},
       {"magic as text", "{\"magic_number\":\"810616144\",\"version\":1}", "validate",
        "JSON snapshot has unexpected magic number"},
       {"no version", "{\"magic_number\":810616144}", "validate", "version section not found"},
       {"version 2", "{\"magic_number\":810616144,\"version\":2}", "validate",
        "JSON snapshot is an unsupported version.  Expected : 1, Got: 2"},
       {"version negative", "{\"magic_number\":810616144,\"version\":-1}", "validate",
        "JSON snapshot is an unsupported version.  Expected : 1, Got: -1"},
       {"no section", head + "\"a\":{\"rows\":[],\"num_rows\":0}}", "b", "JSON snapshot has no section b"},
       {"magic as section", head + "\"a\":1}", "magic_number", "JSON snapshot magic_number num_rows not found"},
       {"no rows", head + "\"a\":{\"num_rows\":0}}", "a", "JSON snapshot a rows not found"},
       {"rows not array", head + "\"a\":{\"rows\":{},\"num_rows\":0}}", "a", "JSON snapshot a rows is not an array"},
       {"num_rows text", head + "\"a\":{\"rows\":[],\"num_rows\":\"0\"}}", "a",
        "JSON snapshot a num_rows is not a 32-bit integer"},
       {"num_rows wide", head + "\"a\":{\"rows\":[],\"num_rows\":4294967296}}", "a",
        "JSON snapshot a num_rows is not a 32-bit integer"},
       {"num_rows beyond rows", head + "\"a\":{\"rows\":[{}],\"num_rows\":2}}", "a",
        "JSON snapshot a num_rows 2 exceeds its 1 rows"},
       {"num_rows negative", head + "\"a\":{\"rows\":[{}],\"num_rows\":-1}}", "a",
        "JSON snapshot a num_rows -1 exceeds its 1 rows"},
   };
   for (const auto& c : cases) {
      snapshot_file file(c.text);
      // Constructed outside the try block: unparsable text must not throw here but only when the
      // reader is used.
      istream_json_snapshot_reader r(file.path);
      try {
         if (std::string(c.operation) == "validate")
            r.validate();
         else
            r.set_section(c.operation);
         ADD_FAILURE() << c.what << " accepted";
      } catch (const snapshot_exception& e) {
         EXPECT_EQ(messages(e), c.message) << c.what;
      }
      // A refused operation must leave no section selected.
      EXPECT_TRUE(r.empty()) << c.what;
   }
   // Unlike bad content, a file that cannot be opened is refused by the constructor.
   EXPECT_THROW(istream_json_snapshot_reader("/nonexistent/brivon/snapshot.json"), snapshot_exception);
}

// A pipe at the snapshot's path is refused at once, naming the file, and never waited on
// for a writer: the reader runs in a child that the helper ends if it waits on the pipe.
TEST(snapshot_json, a_pipe_at_the_path_is_refused_at_once_naming_it) {
   std::string dir = (std::filesystem::temp_directory_path() / "brivon-json-pipe-XXXXXX").string();
   // mkdtemp overwrites the X characters in place, so dir holds the real name only after this
   // call.
   ASSERT_NE(::mkdtemp(dir.data()), nullptr);
   struct removed_at_end {
      std::string dir;
      ~removed_at_end() {
         // The error_code overload keeps a failed removal from throwing out of the destructor.
         std::error_code ec;
         std::filesystem::remove_all(dir, ec);
      }
   } cleanup{dir};
   const auto p = std::filesystem::path(dir) / "snapshot.json";
   // Nothing opens the pipe for writing, so a plain blocking open for reading would wait forever.
   ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      try {
         istream_json_snapshot_reader r(p);
         return "read";
      } catch (const snapshot_exception& e) {
         return "refused: " + messages(e);
      }
   });
   EXPECT_EQ(said, "refused: Failed to open JSON snapshot: " + p.string() +
                       ": it is a named pipe (FIFO), not a regular file");
}

TEST(snapshot_json, extra_rows_are_never_read_and_deep_documents_are_refused) {
   const std::string head = "{\"magic_number\":810616144,\"version\":1,";
   {
      // num_rows may be smaller than the array, and then it decides: the first read already
      // reports the end, and the second throws although another element is there.
      snapshot_file file(head + "\"a\":{\"rows\":[{\"id\":1},{\"id\":2}],\"num_rows\":1}}");
      istream_json_snapshot_reader r(file.path);
      r.set_section("a");
      test_row row;
      detail::snapshot_row_reader<test_row> adapter(row);
      EXPECT_FALSE(r.read_row(adapter));
      EXPECT_EQ(row.id, 1u);
      EXPECT_THROW(r.read_row(adapter), snapshot_exception);
   }
   {
      // Deeper than the document limit: the whole document is refused, without recursion.
      const size_t depth = 100000;
      snapshot_file file(head + "\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
      istream_json_snapshot_reader r(file.path);
      EXPECT_THROW(r.validate(), snapshot_exception);
      // Counting rows of a refused document gives zero instead of throwing.
      EXPECT_EQ(r.total_row_count(), 0u);
   }
   {
      // Within the document limit but deeper than a row may be: refused when read.
      snapshot_file file(head + "\"a\":{\"rows\":[" + std::string(300, '[') + std::string(300, ']') +
                         "],\"num_rows\":1}}");
      istream_json_snapshot_reader r(file.path);
      // validate and set_section must both pass here, so that the refusal comes from read_row
      // alone.
      r.validate();
      r.set_section("a");
      test_row row;
      detail::snapshot_row_reader<test_row> adapter(row);
      EXPECT_THROW(r.read_row(adapter), jx::exception);
   }
}

// Cut and damaged documents: every operation answers or throws a library exception.
TEST(snapshot_json, cut_and_damaged_documents_never_escape) {
   const std::string good = json_fixture();
   // Makes no assertions: a case fails by crashing or by letting something other than a
   // jx::exception out. Reading is tried even after validate refused, as callers may skip
   // validation.
   const auto exercise = [](const std::string& text) {
      snapshot_file file(text);
      istream_json_snapshot_reader r(file.path);
      try {
         r.validate();
      } catch (const jx::exception&) {
      }
      // Outside any try block, so the count must not throw whatever the text is.
      r.total_row_count();
      try {
         read_all(r);
      } catch (const jx::exception&) {
         // read_all may have thrown with a section still selected.
         r.clear_section();
      }
   };
   for (size_t cut = 0; cut < good.size(); cut += 3) exercise(good.substr(0, cut));
   for (size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      // Flips one bit, which turns '1' into '5' but a quote into '&', so some documents still
      // parse with other values while others break.
      text[at] = static_cast<char>(text[at] ^ 0x04);
      exercise(text);
   }
}

TEST(snapshot_variant, round_trip_and_layout) {
   jx::mutable_variant_object snapshot;
   variant_snapshot_writer w(snapshot);
   EXPECT_EQ(w.name(), std::string("variant snapshot"));
   // Both top-level members exist before any section is written, with the sections first.
   ASSERT_EQ(snapshot.size(), 2u);
   EXPECT_EQ(snapshot.begin()->key(), "sections");
   write_fixture(w);
   const jx::variant value(snapshot);
   // An empty section keeps its rows member as an empty array, which validation requires.
   EXPECT_EQ(jx::json::to_string(value["sections"][size_t(1)]), "{\"name\":\"empty\",\"rows\":[]}");
   variant_snapshot_reader r(value);
   r.validate();
   EXPECT_EQ(r.total_row_count(), 3u);
   EXPECT_EQ(read_all(r), fixture_rows());

   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   // Nothing selected: reading is refused rather than guessed.
   EXPECT_THROW(r.read_row(adapter), snapshot_exception);
   // Differs from the JSON reader, where empty() answers true when nothing is selected.
   EXPECT_THROW(r.empty(), snapshot_exception);
   r.set_section("korvo::chain::first");
   EXPECT_TRUE(r.read_row(adapter));
   EXPECT_FALSE(r.read_row(adapter));
   // Reading past the last row throws std::out_of_range here, not the snapshot_exception of the
   // JSON reader.
   EXPECT_THROW(r.read_row(adapter), std::out_of_range);
   EXPECT_THROW(r.set_section("nope"), snapshot_exception);
}

TEST(snapshot_variant, validation_refusals) {
   const auto parse = [](const char* text) { return jx::json::from_string(text); };
   struct refusal {
      const char* text;
      const char* message;
   };
   // Each text gets a step further through validation than the one before. The last has a good
   // section "a" and fails on "b", so validation must go through the sections beyond the first.
   for (const refusal& c : std::vector<refusal>{
            {"[]", "Variant snapshot is not an object"},
            {"{}", "Variant snapshot has no version"},
            {"{\"version\":\"1\"}", "Variant snapshot version is not an integer"},
            {"{\"version\":2}", "Variant snapshot is an unsupported version.  Expected : 1, Got: 2"},
            {"{\"version\":1}", "Variant snapshot has no sections"},
            {"{\"version\":1,\"sections\":{}}", "Variant snapshot sections is not an array"},
            {"{\"version\":1,\"sections\":[1]}", "Variant snapshot section is not an object"},
            {"{\"version\":1,\"sections\":[{}]}", "Variant snapshot section has no name"},
            {"{\"version\":1,\"sections\":[{\"name\":1}]}", "Variant snapshot section name is not a string"},
            {"{\"version\":1,\"sections\":[{\"name\":\"a\"}]}", "Variant snapshot section has no rows"},
            {"{\"version\":1,\"sections\":[{\"name\":\"a\",\"rows\":[]},{\"name\":\"b\",\"rows\":{}}]}",
             "Variant snapshot section rows is not an array"},
        }) {
      const jx::variant v = parse(c.text);
      variant_snapshot_reader r(v);
      try {
         r.validate();
         ADD_FAILURE() << c.text;
      } catch (const snapshot_validation_exception& e) {
         EXPECT_EQ(e.top_message(), c.message) << c.text;
      }
   }
   // A boolean true passes as version 1, while the text "1" is refused above. An empty list of
   // sections is valid.
   const jx::variant ok = parse("{\"version\":true,\"sections\":[]}");
   variant_snapshot_reader r(ok);
   EXPECT_NO_THROW(r.validate());
}

}  // namespace
