// The binary snapshot container: writer bytes against an independent writer, lookups,
// validation, counting, cut and damaged files, and the integrity hash over the same rows.

#include "snapshot/snapshot_fixture.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/integrity_hash_snapshot_writer.hpp>

#include <sstream>

namespace {

using namespace korvo::chain;
using namespace snapshot_test;

// The expected hex strings come from golden_values(), so the writer is compared with bytes it did
// not produce itself. Three shapes are compared: the full fixture, a snapshot with no sections,
// and one section taken alone.
TEST(snapshot_binary, writer_matches_independent_writer) {
   REQUIRE_GOLDEN();
   EXPECT_EQ(to_hex(written_fixture()), golden_values().at("fixture"));

   std::ostringstream empty;
   ostream_snapshot_writer w(empty);
   w.finalize();
   EXPECT_EQ(to_hex(empty.str()), golden_values().at("no_sections"));

   std::ostringstream abc;
   ostream_snapshot_writer wa(abc);
   wa.write_start_section("abc");
   wa.write_end_section();
   // Skipping 8 bytes drops the file header, the 4-byte magic number and the 4-byte version, so
   // the golden value holds just the section. finalize() has not been called on this writer, so no
   // end marker follows the section either.
   EXPECT_EQ(to_hex(abc.str().substr(8)), golden_values().at("abc_section"));
   EXPECT_EQ(wa.name(), std::string("snapshot"));
}

TEST(snapshot_binary, reader_reads_independent_file) {
   REQUIRE_GOLDEN();
   std::istringstream in(from_hex(golden_values().at("fixture")));
   istream_snapshot_reader r(in);
   // validate(), total_row_count() and read_all() run back to back on one reader with no
   // repositioning between them, so the first two have to leave the stream where the next call can
   // start.
   ASSERT_NO_THROW(r.validate());
   EXPECT_FALSE(r.supports_threading());
   // The count spans the whole file: two rows in the first section, none in "empty" and one in the
   // last.
   EXPECT_EQ(r.total_row_count(), 3u);
   const auto rows = read_all(r);
   ASSERT_EQ(rows.size(), fixture().size());
   for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], fixture()[i].second) << fixture()[i].first;
   // Sections can be read again, in any order.
   r.return_to_header();
   EXPECT_EQ(read_all(r), rows);
}

// read_row() returns whether more rows follow the one just read, not whether the read worked. With
// two rows the calls give true, then false, and the false call still fills in its row. A caller
// that loops on the result must therefore use the row before it looks at the flag, and must ask
// empty() before the first call.
TEST(snapshot_binary, read_row_answers_and_refuses_beyond_the_section) {
   const std::string bytes = written_fixture();
   std::istringstream in(bytes);
   istream_snapshot_reader r(in);
   r.set_section("korvo::chain::first");
   EXPECT_FALSE(r.empty());
   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   // Counting in the middle of a section leaves the cursor where it was.
   EXPECT_EQ(r.total_row_count(), 3u);
   EXPECT_TRUE(r.read_row(adapter));
   EXPECT_EQ(row, (test_row{1, "alpha", true}));
   EXPECT_FALSE(r.read_row(adapter));
   EXPECT_EQ(row, (test_row{2, "", false}));
   try {
      // Once false has been returned, a further call throws instead of returning false again, and
      // the message names the section.
      r.read_row(adapter);
      ADD_FAILURE() << "read past the last row";
   } catch (const snapshot_exception& e) {
      EXPECT_NE(e.top_message().find("korvo::chain::first"), std::string::npos) << e.top_message();
   }
   r.clear_section();
   r.set_section("empty");
   EXPECT_TRUE(r.empty());
   // An empty section has no last row to report with false, so the very first read throws.
   EXPECT_THROW(r.read_row(adapter), snapshot_exception);
}

TEST(snapshot_binary, rows_stop_at_the_section_end_and_the_stream_stays_usable) {
   // The first section claims one row more than it holds: the extra row would read the next
   // section's header.
   std::string bytes = written_fixture();
   // Byte 16 is the low byte of the first section's row count: 8 bytes of file header and the
   // 8-byte section size come before it. The assertion stops the test if the layout moves, since
   // the edit below would then damage some other field.
   ASSERT_EQ(bytes[16], 2);
   bytes[16] = 3;
   std::istringstream in(bytes);
   istream_snapshot_reader r(in);
   r.set_section("korvo::chain::first");
   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   EXPECT_TRUE(r.read_row(adapter));
   // In the intact file this second read returns false. Here it returns true because the reader
   // goes by the claimed count of 3.
   EXPECT_TRUE(r.read_row(adapter));
   try {
      r.read_row(adapter);
      ADD_FAILURE() << "read into the next section";
   } catch (const snapshot_exception& e) {
      // The unfilled format is compared here, and the row number is then taken from the log data.
      // Rows are numbered from zero, so 2 is the third row.
      EXPECT_EQ(e.get_log().at(0).get_format(),
                "Binary snapshot section ${section} row ${row} reaches past the end of the section");
      EXPECT_EQ(e.get_log().at(0).get_data()["row"].as_uint64(), 2u);
   }
   // The refusal must not leave an error flag on the stream, or the lookup and read that follow
   // would fail for the wrong reason.
   EXPECT_TRUE(in.good());
   r.clear_section();
   r.set_section("\xc3\xa9t\xc3\xa9");
   EXPECT_FALSE(r.read_row(adapter));
   EXPECT_EQ(row, fixture()[2].second[0]);
}

TEST(snapshot_binary, lookups_match_whole_names_only) {
   std::ostringstream out;
   ostream_snapshot_writer w(out);
   // The names are prefixes of one another in both directions, and "abc" occurs twice. A
   // comparison that stopped at the shorter name would take "abcd" (10) for "abc". Of the two
   // equal names the earlier one wins, so "abc" gives 30 and 40 is not reachable by name.
   const std::vector<std::pair<std::string, uint64_t>> sections{{"abcd", 10}, {"ab", 20}, {"abc", 30}, {"abc", 40}};
   for (const auto& [name, id] : sections) {
      w.write_start_section(name);
      test_row row{id, name, false};
      w.write_row(detail::snapshot_row_writer<test_row>(row));
      w.write_end_section();
   }
   w.finalize();
   std::istringstream in(out.str());
   istream_snapshot_reader r(in);
   // Duplicate section names pass validation; they matter just to lookups.
   r.validate();
   struct lookup {
      std::string name;
      uint64_t id;  // 0: absent
   };
   for (const lookup& c : std::vector<lookup>{{"abc", 30}, {"ab", 20}, {"abcd", 10}, {"a", 0}, {"abcde", 0}, {"", 0}}) {
      test_row row;
      detail::snapshot_row_reader<test_row> adapter(row);
      // Zero can stand for "absent" because no section above uses it as an id.
      if (c.id == 0) {
         try {
            r.set_section(c.name);
            ADD_FAILURE() << "found " << c.name;
         } catch (const snapshot_exception& e) {
            EXPECT_EQ(e.top_message(), "Binary snapshot has no section named " + c.name);
         }
         continue;
      }
      r.set_section(c.name);
      r.read_row(adapter);
      EXPECT_EQ(row.id, c.id) << c.name;
      r.clear_section();
   }
}

TEST(snapshot_binary, empty_snapshot_and_snapshot_after_other_data) {
   std::ostringstream out;
   out << "prefix";
   ostream_snapshot_writer w(out);
   w.write_start_section("s");
   test_row row{7, "seven", true};
   w.write_row(detail::snapshot_row_writer<test_row>(row));
   w.write_end_section();
   w.finalize();
   std::istringstream in(out.str());
   // The seek skips the six bytes of "prefix" and has to come before the reader is used, which
   // takes the stream's current position as the start of the snapshot rather than offset 0.
   in.seekg(6);
   istream_snapshot_reader r(in);
   r.validate();
   EXPECT_EQ(r.total_row_count(), 1u);
   test_row got;
   detail::snapshot_row_reader<test_row> adapter(got);
   r.set_section("s");
   EXPECT_FALSE(r.read_row(adapter));
   EXPECT_EQ(got, row);

   std::ostringstream none;
   ostream_snapshot_writer wn(none);
   wn.finalize();
   // The smallest snapshot is 16 bytes: the 8-byte file header and the 8-byte end marker.
   ASSERT_EQ(none.str().size(), 16u);
   std::istringstream nin(none.str());
   istream_snapshot_reader nr(nin);
   nr.validate();
   EXPECT_EQ(nr.total_row_count(), 0u);
   EXPECT_THROW(nr.set_section("s"), snapshot_exception);
}

TEST(snapshot_binary, second_open_section_is_refused_and_first_still_closes) {
   std::ostringstream out;
   ostream_snapshot_writer w(out);
   w.write_start_section("one");
   const auto before = out.str().size();
   try {
      w.write_start_section("two");
      ADD_FAILURE() << "second section opened";
   } catch (const snapshot_exception& e) {
      EXPECT_EQ(e.top_message(), "Attempting to write a new section without closing the previous section");
   }
   // An unchanged size shows that the refusal comes before any byte is written. A header written
   // first would end up inside section "one" and spoil it when that section is closed.
   EXPECT_EQ(out.str().size(), before);
   w.write_end_section();
   w.finalize();
   std::istringstream in(out.str());
   istream_snapshot_reader r(in);
   r.validate();
   r.set_section("one");
   EXPECT_TRUE(r.empty());
}

TEST(snapshot_binary, unfinished_section_is_invisible) {
   std::ostringstream out;
   ostream_snapshot_writer w(out);
   w.write_start_section("done");
   w.write_end_section();
   w.write_start_section("open");
   test_row row{1, "x", true};
   w.write_row(detail::snapshot_row_writer<test_row>(row));
   std::istringstream in(out.str());
   istream_snapshot_reader r(in);
   // Neither write_end_section() nor finalize() has been called for "open", yet validation passes.
   // The reader takes the place where the open section starts for the end of the snapshot, so the
   // sections closed before it stay readable and its row is ignored.
   r.validate();
   r.set_section("done");
   r.clear_section();
   EXPECT_THROW(r.set_section("open"), snapshot_exception);
}

TEST(snapshot_binary, validate_refusals_restore_the_stream) {
   const std::string good = written_fixture();
   struct refusal {
      const char* what;
      std::string bytes;
      std::string message;  // first message's text, empty: any
   };
   std::string magic = good;
   magic[0] = 0x51;
   std::string version = good;
   // Byte 4 is the low byte of the version, which follows the 4-byte magic number, hence "Got: 2"
   // in the expected message.
   version[4] = 2;
   const std::vector<refusal> cases{
       {"magic", magic, "Binary snapshot has unexpected magic number!"},
       {"version", version, "Binary snapshot is an unsupported version.  Expected : 1, Got: 2"},
       {"no end marker", good.substr(0, good.size() - 8), ""},
       {"half end marker", good.substr(0, good.size() - 3), ""},
       {"empty", "", ""},
   };
   for (const auto& c : cases) {
      std::istringstream in(c.bytes);
      istream_snapshot_reader r(in);
      try {
         r.validate();
         ADD_FAILURE() << c.what << " validated";
      } catch (const jx::exception& e) {
         if (!c.message.empty()) {
            EXPECT_EQ(e.top_message(), c.message) << c.what;
         }
         // Library errors get "rethrow"; the stream's own failure is wrapped with its text.
         EXPECT_EQ(chain_test::formats(e).back(), c.message.empty() ? "rethrow ${what}: " : "rethrow") << c.what;
      }
      // The exception mask, the state flags and the position are separate things to restore. A
      // mask left switched on would make later reads by the stream's owner throw, and a fail flag
      // left set would make tellg() return -1 instead of 0.
      EXPECT_EQ(in.exceptions(), std::ios::goodbit) << c.what;
      EXPECT_TRUE(in.good()) << c.what;
      EXPECT_EQ(in.tellg(), std::streampos(0)) << c.what;
   }
}

// Section sizes that would walk backwards, wrap, or point past the data.
TEST(snapshot_binary, extreme_section_sizes_end_with_errors) {
   const std::string good = written_fixture();
   for (uint64_t size : {uint64_t{0}, uint64_t{8}, uint64_t{1} << 63, ~uint64_t{0} - 1, ~uint64_t{0} - 7,
                         uint64_t(good.size()), uint64_t{0x7fffffffffffffff}}) {
      std::string bytes = good;
      // The size is stored low byte first at offsets 8 to 15. A size of 8, for instance, becomes
      // the byte 08 followed by seven zero bytes.
      for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
      std::istringstream in(bytes);
      istream_snapshot_reader r(in);
      EXPECT_THROW(r.validate(), jx::exception) << size;
      // The three calls share one reader, so each must cope with the state left by the failure
      // before it.
      EXPECT_THROW(r.total_row_count(), snapshot_exception) << size;
      // "empty" lies behind the first section, so the lookup has to step over the damaged size to
      // get there. Looking up the first section would not depend on that step.
      EXPECT_THROW(r.set_section("empty"), snapshot_exception) << size;
   }
}

TEST(snapshot_binary, row_counts_whose_sum_overflows_are_refused) {
   std::string bytes = written_fixture();
   // Eight 0xff bytes make the first count 2^64-1. Adding the 0 rows of "empty" and the 1 row of
   // the last section would wrap the sum to 0, which must be refused rather than returned.
   for (int i = 0; i < 8; ++i) bytes[16 + i] = static_cast<char>(0xff);
   std::istringstream in(bytes);
   istream_snapshot_reader r(in);
   EXPECT_THROW(r.total_row_count(), snapshot_exception);
   // A section claiming more rows than it holds throws once its bytes run out.
   r.set_section("korvo::chain::first");
   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   EXPECT_TRUE(r.read_row(adapter));
   EXPECT_TRUE(r.read_row(adapter));
   try {
      r.read_row(adapter);
      ADD_FAILURE() << "row read from the next section";
   } catch (const snapshot_exception& e) {
      EXPECT_NE(e.top_message().find("row 2"), std::string::npos) << e.top_message();
   }
}

// Every cut of the file: validation refuses it, and reading never succeeds unless only the
// end marker was cut.
TEST(snapshot_binary, every_cut_is_refused) {
   const std::string good = written_fixture();
   // The loop stops short of the full size, so each pass loses at least one byte, and cut 0 is an
   // empty stream.
   for (size_t cut = 0; cut < good.size(); ++cut) {
      const std::string bytes = good.substr(0, cut);
      std::istringstream in(bytes);
      istream_snapshot_reader r(in);
      EXPECT_THROW(r.validate(), jx::exception) << cut;
      bool read = false;
      try {
         // Reading is tried even though validation has just failed, because a caller may skip
         // validate(). An exception leaves the flag false, which counts as not read.
         r.return_to_header();
         read = read_all(r) == std::vector<std::vector<test_row>>{fixture()[0].second, fixture()[1].second,
                                                                   fixture()[2].second};
      } catch (const jx::exception&) {
      }
      // From good.size() - 8 onwards the sections are whole and just the end marker is damaged.
      // Reading may then succeed, so nothing is asserted about it.
      if (cut < good.size() - 8) {
         EXPECT_FALSE(read) << cut;
      }
   }
}

// Flipped bits anywhere: what the reader makes of the file is what the damaged field calls
// for, the exact refusal or the exact rows.
TEST(snapshot_binary, flipped_bits_give_the_refusal_or_rows_their_field_calls_for) {
   const std::string good = written_fixture();
   for (size_t at = 0; at < good.size(); ++at) {
      // Low, middle and high bits of each byte, that is the masks 0x01, 0x08 and 0x80, give small
      // and large changes to every field.
      for (int bit : {0, 3, 7}) {
         // The stream is declared outside the lambda because the reader made there works on it by
         // reference and is still in use after the lambda returns.
         std::istringstream in;
         expect_flip_outcome(good, at, bit, "Binary snapshot is an unsupported version.  Expected : ${expected}, Got: ${actual}",
                             [&](const std::string& bytes) {
                                in.str(bytes);
                                return std::make_unique<istream_snapshot_reader>(in);
                             });
      }
   }
}

TEST(snapshot_integrity_hash, covers_rows_only) {
   REQUIRE_GOLDEN();
   jx::sha256::encoder enc;
   // The writer feeds an encoder owned by the caller, and the digest is taken from that encoder,
   // not from the writer.
   integrity_hash_snapshot_writer w(enc);
   EXPECT_EQ(w.name(), std::string("integrity hash"));
   write_fixture(w);
   EXPECT_EQ(enc.result().str(), golden_values().at("rows_hash"));

   // Other section boundaries and names, same rows in the same order: same digest.
   jx::sha256::encoder moved;
   integrity_hash_snapshot_writer wm(moved);
   wm.write_start_section("x");
   // A second section opens while the first is still open. ostream_snapshot_writer throws here,
   // but this writer accepts it because section calls add nothing to the digest.
   wm.write_start_section("y");
   for (const auto& [name, rows] : fixture())
      for (const auto& r : rows) wm.write_row(detail::snapshot_row_writer<test_row>(r));
   wm.write_end_section();
   EXPECT_EQ(moved.result().str(), golden_values().at("rows_hash"));

   jx::sha256::encoder none;
   integrity_hash_snapshot_writer wn(none);
   wn.write_start_section("a");
   wn.write_end_section();
   // With no rows written, opening, closing and finalizing must leave the digest of no input.
   wn.finalize();
   EXPECT_EQ(none.result().str(), golden_values().at("empty_hash"));

   jx::sha256::encoder changed;
   integrity_hash_snapshot_writer wc(changed);
   test_row row = fixture()[0].second[0];
   row.text = "alphb";
   wc.write_row(detail::snapshot_row_writer<test_row>(row));
   EXPECT_NE(changed.result().str(), golden_values().at("rows_hash"));
}

TEST(snapshot_rows, adapters_name_types_and_convert) {
   test_row row{5, "five", true};
   detail::snapshot_row_writer<test_row> w(row);
   EXPECT_EQ(w.row_type_name(), "snapshot_test::test_row");
   const jx::variant v = w.to_variant();
   EXPECT_EQ(v.get_object()["text"].as_string(), "five");
   test_row back;
   detail::snapshot_row_reader<test_row> r(back);
   // provide() is the reverse of to_variant(): it fills the row the reader was built on, so the
   // values arrive in back.
   r.provide(v);
   EXPECT_EQ(back, row);
   EXPECT_EQ(detail::snapshot_type_name<test_row>(), "snapshot_test::test_row");
}

}  // namespace

namespace {

// A failed lookup leaves the reader as it was: same section, same rows still to read.
TEST(snapshot_binary, failed_lookup_leaves_the_selected_section_alone) {
   const std::string bytes = written_fixture();
   std::istringstream in(bytes);
   istream_snapshot_reader r(in);
   r.set_section("korvo::chain::first");
   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   EXPECT_TRUE(r.read_row(adapter));
   // The position is now just behind the first of two rows. The failed lookup walks the file and
   // has to return here, or the next read would decode the wrong bytes.
   const auto at = in.tellg();
   EXPECT_THROW(r.set_section("missing"), snapshot_exception);
   EXPECT_EQ(in.tellg(), at);
   EXPECT_FALSE(r.empty());
   // False means that this was the last row, so the count of rows already read also survived the
   // failed lookup.
   EXPECT_FALSE(r.read_row(adapter));
   EXPECT_EQ(row, fixture()[0].second[1]);
   r.clear_section();
   r.set_section("empty");
   EXPECT_TRUE(r.empty());
}

}  // namespace
