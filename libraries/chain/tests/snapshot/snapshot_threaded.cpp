// The memory-mapped threaded reader: the same rows as the stream reader, one section per
// thread, cursors that belong to their reader, and cut or damaged files.

#include "snapshot/snapshot_fixture.hpp"

#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace korvo::chain;
using namespace snapshot_test;

const std::vector<std::vector<test_row>>& fixture_rows() {
   static const std::vector<std::vector<test_row>> rows{fixture()[0].second, fixture()[1].second,
                                                         fixture()[2].second};
   return rows;
}

TEST(snapshot_threaded, reads_the_rows_the_stream_reader_reads) {
   REQUIRE_GOLDEN();
   const std::string bytes = from_hex(golden_values().at("fixture"));
   snapshot_file file(bytes);
   threaded_snapshot_reader r(file.path);
   EXPECT_TRUE(r.supports_threading());
   ASSERT_NO_THROW(r.validate());
   EXPECT_EQ(r.total_row_count(), 3u);
   std::istringstream in(bytes);
   istream_snapshot_reader s(in);
   const auto from_stream = read_all(s);
   EXPECT_EQ(from_stream, fixture_rows());
   EXPECT_EQ(read_all(r), from_stream);
   // Again, after the pages of the first pass were handed back.
   EXPECT_EQ(read_all(r), from_stream);
}

TEST(snapshot_threaded, each_thread_has_its_own_section) {
   const std::string bytes = written_fixture();
   snapshot_file file(bytes);
   threaded_snapshot_reader r(file.path);
   std::vector<test_row> first, third;
   bool other_empty = false;
   std::thread a([&] {
      r.read_section("korvo::chain::first", [&](auto& section) {
         for (bool more = true; more;) {
            test_row row;
            more = section.read_row(row, test_database());
            first.push_back(row);
         }
      });
   });
   std::thread b([&] {
      r.read_section("\xc3\xa9t\xc3\xa9", [&](auto& section) {
         test_row row;
         EXPECT_FALSE(section.read_row(row, test_database()));
         third.push_back(row);
      });
   });
   std::thread c([&] { other_empty = r.empty(); });
   a.join();
   b.join();
   c.join();
   EXPECT_EQ(first, fixture_rows()[0]);
   EXPECT_EQ(third, fixture_rows()[2]);
   EXPECT_TRUE(other_empty);
}

TEST(snapshot_threaded, a_thread_section_belongs_to_its_reader) {
   const std::string bytes = written_fixture();
   snapshot_file file(bytes);
   threaded_snapshot_reader r1(file.path);
   threaded_snapshot_reader r2(file.path);
   r1.set_section("korvo::chain::first");
   EXPECT_FALSE(r1.empty());
   EXPECT_TRUE(r2.empty());
   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   EXPECT_THROW(r2.read_row(adapter), snapshot_exception);
   r2.clear_section();  // not r1's section
   EXPECT_TRUE(r1.read_row(adapter));
   EXPECT_EQ(row, fixture_rows()[0][0]);
   r1.return_to_header();
   EXPECT_TRUE(r1.empty());
   EXPECT_THROW(r1.read_row(adapter), snapshot_exception);

   // A reader made where a destroyed one was does not inherit its section.
   auto gone = std::make_unique<threaded_snapshot_reader>(file.path);
   gone->set_section("korvo::chain::first");
   gone.reset();
   threaded_snapshot_reader fresh(file.path);
   EXPECT_TRUE(fresh.empty());
}

TEST(snapshot_threaded, read_row_beyond_the_section_is_refused) {
   const std::string bytes = written_fixture();
   snapshot_file file(bytes);
   threaded_snapshot_reader r(file.path);
   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   r.set_section("empty");
   EXPECT_TRUE(r.empty());
   EXPECT_THROW(r.read_row(adapter), snapshot_exception);
   r.clear_section();
   r.set_section("korvo::chain::first");
   r.read_row(adapter);
   r.read_row(adapter);
   try {
      r.read_row(adapter);
      ADD_FAILURE() << "third row read";
   } catch (const snapshot_exception& e) {
      EXPECT_EQ(e.top_message(), "Binary snapshot section korvo::chain::first has no row 2: it holds 2 rows");
   }
   r.clear_section();
}

TEST(snapshot_threaded, rows_stop_at_their_section_end) {
   std::string bytes = written_fixture();
   bytes[16] = 5;  // the first section claims five rows but holds two
   snapshot_file file(bytes);
   threaded_snapshot_reader r(file.path);
   r.set_section("korvo::chain::first");
   test_row row;
   detail::snapshot_row_reader<test_row> adapter(row);
   r.read_row(adapter);
   r.read_row(adapter);
   EXPECT_THROW(r.read_row(adapter), jx::out_of_range_exception);
   r.clear_section();
}

TEST(snapshot_threaded, refusals) {
   const std::string good = written_fixture();
   std::string version = good;
   version[4] = 2;
   {
      snapshot_file file(version);
      threaded_snapshot_reader r(file.path);
      try {
         r.validate();
         ADD_FAILURE();
      } catch (const snapshot_exception& e) {
         EXPECT_EQ(e.top_message(), "Binary snapshot is an unsuppored version.  Expected : 1, Got: 2");
      }
   }
   {
      snapshot_file file(good.substr(0, good.size() - 8));
      threaded_snapshot_reader r(file.path);
      try {
         r.validate();
         ADD_FAILURE();
      } catch (const jx::out_of_range_exception& e) {
         EXPECT_EQ(chain_test::formats(e).front(), "unexpected end of file ${fn}");
      }
      try {
         r.set_section("\xc3\xa9t\xc3\xa9");
         ADD_FAILURE();
      } catch (const snapshot_exception& e) {
         EXPECT_EQ(e.top_message(), "Binary snapshot section too short");
      }
      EXPECT_THROW(r.set_section("missing"), snapshot_exception);
   }
   {
      snapshot_file file(good);
      threaded_snapshot_reader r(file.path);
      try {
         r.set_section("korvo::chain::firs");
         ADD_FAILURE();
      } catch (const snapshot_exception& e) {
         EXPECT_EQ(e.top_message(), "Binary snapshot has no section named korvo::chain::firs");
      }
   }
   // An empty file: nothing is mapped, so the reader is made, and its first read ends there.
   snapshot_file empty("");
   threaded_snapshot_reader r(empty.path);
   EXPECT_THROW(r.validate(), jx::out_of_range_exception);
   EXPECT_THROW(r.set_section("korvo::chain::first"), jx::out_of_range_exception);
   EXPECT_THROW((void)r.total_row_count(), jx::out_of_range_exception);
}

// A file that ends before or at the first section's size: every walk over the sections meets
// the end of the file where that size should be.
TEST(snapshot_threaded, files_of_eight_bytes_or_less_end_early) {
   const std::string good = written_fixture();
   for (size_t length : {1u, 4u, 7u, 8u}) {
      SCOPED_TRACE(length);
      snapshot_file file(good.substr(0, length));
      threaded_snapshot_reader r(file.path);
      const std::function<void()> walks[] = {[&] { (void)r.total_row_count(); }, [&] { r.set_section("empty"); }};
      for (const auto& walk : walks) {
         try {
            walk();
            ADD_FAILURE() << "walked";
         } catch (const jx::out_of_range_exception& e) {
            EXPECT_EQ(chain_test::formats(e).front(), "unexpected end of file ${fn}");
            EXPECT_EQ(chain_test::arg(e, 0, "fn"), file.path.string());
         }
      }
      EXPECT_THROW(r.validate(), jx::out_of_range_exception);
   }
}

// A size reaching the end of the file leaves a lookup's rows no room and puts the next size
// field that a count reads past the end of the file. A size of 0 or 8 puts the next section
// inside this one's header: the walk goes on from there, over the row count and the name, to a
// size that the name's bytes make, far past the end.
TEST(snapshot_threaded, extreme_sizes_and_counts_end_with_errors) {
   const std::string good = written_fixture();
   const std::string end_of_file = "unexpected end of file ${fn}";
   const std::string too_short = "Binary snapshot section too short";
   struct size_case {
      uint64_t size;
      std::string counted;  ///< the refusal of total_row_count
   };
   const std::vector<size_case> cases{
       {0, end_of_file},
       {8, end_of_file},
       {uint64_t{1} << 63, end_of_file},
       {~uint64_t{0} - 1, end_of_file},
       {~uint64_t{0} - 7, end_of_file},
       {uint64_t(good.size()), end_of_file},
       {uint64_t(good.size()) - 16, end_of_file},  // the rest of the file, end marker included
       {uint64_t{0x7fffffffffffffff}, end_of_file},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      std::string bytes = good;
      for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>((c.size >> (8 * i)) & 0xff);
      snapshot_file file(bytes);
      threaded_snapshot_reader r(file.path);
      EXPECT_THROW(r.validate(), jx::exception);
      try {
         (void)r.total_row_count();
         ADD_FAILURE() << "counted";
      } catch (const jx::exception& e) {
         EXPECT_EQ(chain_test::formats(e).front(), c.counted);
         if (c.counted == too_short) {
            EXPECT_EQ(e.code(), snapshot_exception::code_value);
         } else {
            EXPECT_EQ(e.code(), jx::out_of_range_exception::code_value);
            EXPECT_EQ(chain_test::arg(e, 0, "fn"), file.path.string());
         }
      }
      try {
         r.set_section("empty");
         ADD_FAILURE() << "selected";
      } catch (const snapshot_exception& e) {
         EXPECT_EQ(e.top_message(), too_short);
      }
   }
   std::string counts = good;
   for (int i = 0; i < 8; ++i) counts[16 + i] = static_cast<char>(0xff);
   snapshot_file file(counts);
   threaded_snapshot_reader r(file.path);
   EXPECT_THROW(r.total_row_count(), snapshot_exception);
}

// A size smaller than a section's header is no refusal by itself: the next section is where
// that size puts it. Eight zero bytes in front of the first section make a section of size 0
// whose row count is the first section's size, and the walk then finds every section as before.
// A section whose name matches but whose size ends before the name does has no room for rows.
TEST(snapshot_threaded, a_size_under_a_section_header_moves_the_walk_on) {
   const std::string good = written_fixture();
   uint64_t first_size = 0;
   std::memcpy(&first_size, good.data() + 8, 8);
   {
      snapshot_file file(good.substr(0, 8) + std::string(8, '\0') + good.substr(8));
      threaded_snapshot_reader r(file.path);
      EXPECT_EQ(read_all(r), fixture_rows());
      EXPECT_EQ(r.total_row_count(), first_size + 3);
   }
   for (const uint64_t size : {uint64_t{0}, uint64_t{8}, uint64_t{8 + 19}}) {
      SCOPED_TRACE(size);
      std::string bytes = good;
      for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
      snapshot_file file(bytes);
      threaded_snapshot_reader r(file.path);
      try {
         r.set_section("korvo::chain::first");
         ADD_FAILURE() << "selected";
      } catch (const snapshot_exception& e) {
         EXPECT_EQ(e.top_message(), "Binary snapshot section too short");
      }
      EXPECT_TRUE(r.empty());
   }
}

/// The offsets of the size fields of the sections of a whole snapshot file.
std::vector<size_t> section_offsets(const std::string& file) {
   const auto u64_at = [&](size_t off) {
      uint64_t v = 0;
      std::memcpy(&v, file.data() + off, 8);
      return v;
   };
   std::vector<size_t> sections;
   for (size_t off = 8; u64_at(off) != ~uint64_t{0}; off += 8 + u64_at(off)) sections.push_back(off);
   return sections;
}

// A walk that needs a header field, or the next size field, where the file has ended fails
// with the end of the file, naming it: a file cut inside a section's row count, and a count
// over a file without its end marker.
TEST(snapshot_threaded, a_walk_past_the_end_of_the_file_names_the_file) {
   const std::string good = written_fixture();
   const std::vector<size_t> sections = section_offsets(good);
   ASSERT_EQ(sections.size(), fixture().size());

   struct walk_case {
      std::string what;
      std::string bytes;
      std::function<void(threaded_snapshot_reader&)> walk;
   };
   const std::function<void(threaded_snapshot_reader&)> count = [](threaded_snapshot_reader& r) {
      (void)r.total_row_count();
   };
   std::vector<walk_case> cases;
   for (size_t s = 0; s < sections.size(); ++s)
      for (size_t row_count_bytes : {0u, 4u, 7u}) {
         const std::string cut = good.substr(0, sections[s] + 8 + row_count_bytes);
         const std::string where = "section " + std::to_string(s) + " cut after " + std::to_string(row_count_bytes) +
                                   " bytes of its row count: ";
         cases.push_back({where + "count", cut, count});
         cases.push_back({where + "lookup of that section", cut,
                          [name = fixture()[s].first](threaded_snapshot_reader& r) { r.set_section(name); }});
         cases.push_back({where + "lookup of a missing name", cut,
                          [](threaded_snapshot_reader& r) { r.set_section("missing"); }});
      }
   cases.push_back({"no end marker: count", good.substr(0, good.size() - 8), count});
   for (size_t marker_bytes : {1u, 7u})
      cases.push_back({"end marker cut after " + std::to_string(marker_bytes) + " bytes: count",
                       good.substr(0, good.size() - 8 + marker_bytes), count});

   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      snapshot_file file(c.bytes);
      threaded_snapshot_reader r(file.path);
      try {
         c.walk(r);
         ADD_FAILURE() << "walked";
      } catch (const jx::out_of_range_exception& e) {
         EXPECT_EQ(chain_test::formats(e).front(), "unexpected end of file ${fn}");
         EXPECT_EQ(chain_test::arg(e, 0, "fn"), file.path.string());
      } catch (const jx::exception& e) {
         ADD_FAILURE() << e.to_detail_string();
      }
      EXPECT_TRUE(r.empty());  // a failed lookup selects nothing
   }
}

// How far the walks came: the first section's offset before any walk, then the furthest
// section header that a lookup or a count stopped at (the section found, the end marker, or the
// header that the file ends in). A body of zeros is a chain of 8-byte sections to its end.
TEST(snapshot_threaded, sections_reached_tells_how_far_the_walks_came) {
   const std::string good = written_fixture();
   const std::vector<size_t> sections = section_offsets(good);
   ASSERT_EQ(sections.size(), fixture().size());
   {
      snapshot_file file(good);
      threaded_snapshot_reader r(file.path);
      EXPECT_EQ(r.sections_reached(), 8u);
      r.set_section(fixture()[1].first);
      r.clear_section();
      EXPECT_EQ(r.sections_reached(), sections[1]);
      r.set_section(fixture()[0].first);
      r.clear_section();
      EXPECT_EQ(r.sections_reached(), sections[1]) << "the furthest walk counts";
      (void)r.total_row_count();
      EXPECT_EQ(r.sections_reached(), good.size() - 8) << "the end marker";
   }
   const auto reached_by_a_failed_lookup = [](const std::string& bytes) {
      snapshot_file file(bytes);
      threaded_snapshot_reader r(file.path);
      EXPECT_THROW(r.set_section("missing"), jx::out_of_range_exception);
      return r.sections_reached();
   };
   EXPECT_EQ(reached_by_a_failed_lookup(good.substr(0, sections.back() + 12)), sections.back());
   EXPECT_EQ(reached_by_a_failed_lookup(good.substr(0, 8) + std::string(4096 - 8, '\0')), 4096u - 8);
   EXPECT_EQ(reached_by_a_failed_lookup(good.substr(0, 8) + std::string(4096 - 4, '\0')), 4096u - 8);
}

// A file that grew after the reader was made: the header fields past its first size are read
// from the file, so the end marker appended afterwards ends the walk. The file first ends at a
// page boundary, so the marker lies on a page that a mapping of the first size would not hold.
TEST(snapshot_threaded, header_fields_past_the_mapping_are_read_from_the_file) {
   const std::string good = written_fixture();
   // The fixture's sections, then one section of filler up to the page boundary.
   const std::string sections = good.substr(0, good.size() - 8);
   const size_t page = 4096;
   ASSERT_LT(sections.size() + 17, page);
   const uint64_t filler = page - sections.size() - 8;  // its size: row count, name, bytes
   std::string bytes = sections;
   bytes.append(reinterpret_cast<const char*>(&filler), 8);
   const uint64_t no_rows = 0;
   bytes.append(reinterpret_cast<const char*>(&no_rows), 8);
   bytes.append(filler - 8, '\0');
   ASSERT_EQ(bytes.size(), page);
   snapshot_file file(bytes);
   threaded_snapshot_reader r(file.path);
   EXPECT_THROW(r.validate(), jx::out_of_range_exception);
   {
      std::ofstream out(file.path, std::ios::binary | std::ios::app);
      out.write(good.data() + good.size() - 8, 8);
   }
   EXPECT_NO_THROW(r.validate());
   uint64_t rows = 0;
   for (const auto& section : fixture()) rows += section.second.size();
   EXPECT_EQ(r.total_row_count(), rows);
}

/// The file that the test seam shortens, the point where it does, and to what size: once.
struct shortening {
   std::filesystem::path path;
   snapshot_read_point at = snapshot_read_point::walk;
   off_t to = 0;
   bool done = false;
};
shortening* active_shortening = nullptr;

void shorten_at(snapshot_read_point where, int) {
   shortening& s = *active_shortening;
   if (s.done || where != s.at) return;
   s.done = true;
   ASSERT_EQ(::truncate(s.path.c_str(), s.to), 0);
}

// A file shortened while it is read, as a download that starts again shortens it: at the walk
// over the section headers (after it took the file's size), at the comparison of a section's
// name, and while a section's rows are read. The reader refuses it as the end of the file,
// naming it; it never faults.
TEST(snapshot_threaded, a_file_shortened_while_it_is_read_is_refused_as_ended) {
   // A snapshot's header and then zeros: a chain of 8-byte sections whose names are all empty,
   // walked to the end by a lookup of a name that no section has.
   const std::string header = written_fixture().substr(0, 8);
   const std::string zeros = header + std::string((64 << 10) * 3, '\0');
   // A section of 64 KiB rows of 8 bytes each, read row by row.
   std::string numbers = header;
   {
      const std::string name = "numbers";
      const uint64_t rows = 64 << 10;
      const uint64_t size = 8 + name.size() + 1 + rows * 8;
      numbers.append(reinterpret_cast<const char*>(&size), 8);
      numbers.append(reinterpret_cast<const char*>(&rows), 8);
      numbers.append(name.c_str(), name.size() + 1);
      for (uint64_t i = 0; i < rows; ++i) numbers.append(reinterpret_cast<const char*>(&i), 8);
      numbers.append(8, '\xff');
   }
   const auto read_numbers = [](threaded_snapshot_reader& r) {
      r.set_section("numbers");
      uint64_t row = 0, expected = 0;
      auto reader = detail::make_row_reader(row);
      while (r.read_row(reader)) {
         ASSERT_EQ(row, expected++);
      }
   };
   struct read_case {
      std::string what;
      const std::string* bytes;
      snapshot_read_point at;
      std::function<void(threaded_snapshot_reader&)> read;
   };
   const std::vector<read_case> cases{
      {"a lookup, at the walk", &zeros, snapshot_read_point::walk, [](auto& r) { r.set_section("missing"); }},
      {"a count, at the walk", &zeros, snapshot_read_point::walk, [](auto& r) { (void)r.total_row_count(); }},
      {"a validation, at the walk", &zeros, snapshot_read_point::walk, [](auto& r) { r.validate(); }},
      {"a lookup, at the name", &zeros, snapshot_read_point::name, [](auto& r) { r.set_section("missing"); }},
      {"the rows, at their first read", &numbers, snapshot_read_point::rows, read_numbers},
   };
   for (const auto& c : cases)
      for (const off_t to : {off_t(8200), off_t(4096), off_t(100), off_t(0)}) {
         SCOPED_TRACE(c.what + ", shortened to " + std::to_string(to) + " bytes");
         snapshot_file file(*c.bytes);
         shortening s{file.path, c.at, to};
         active_shortening = &s;
         test_hooks::before_snapshot_read = shorten_at;
         threaded_snapshot_reader r(file.path);
         try {
            c.read(r);
            ADD_FAILURE() << "read";
         } catch (const jx::out_of_range_exception& e) {
            EXPECT_EQ(chain_test::formats(e).front(), "unexpected end of file ${fn}");
            EXPECT_EQ(chain_test::arg(e, 0, "fn"), file.path.string());
         } catch (const jx::exception& e) {
            ADD_FAILURE() << e.to_detail_string();
         }
         test_hooks::before_snapshot_read = nullptr;
         active_shortening = nullptr;
         EXPECT_TRUE(s.done) << "the file was not shortened";
         EXPECT_EQ(std::filesystem::file_size(file.path), static_cast<uintmax_t>(to));
         r.clear_section();
      }
}

// Cuts: every operation answers or throws a library exception; a cut file is accepted only
// when no more than its end marker is missing.
TEST(snapshot_threaded, cut_files_are_refused_unless_only_the_end_marker_is_missing) {
   const std::string good = written_fixture();
   const auto exercise = [](const std::string& bytes) {
      snapshot_file file(bytes);
      std::unique_ptr<threaded_snapshot_reader> r;
      try {
         r = std::make_unique<threaded_snapshot_reader>(file.path);
      } catch (const std::exception&) {
         EXPECT_TRUE(bytes.empty());
         return false;
      }
      bool validated = true;
      try {
         r->validate();
      } catch (const jx::exception&) {
         validated = false;
      }
      try {
         r->total_row_count();
      } catch (const jx::exception&) {
      }
      bool whole = false;
      try {
         whole = read_all(*r) == fixture_rows();
      } catch (const jx::exception&) {
         r->clear_section();
      }
      return validated || whole;
   };
   for (size_t cut = 0; cut < good.size(); ++cut) {
      const bool accepted = exercise(good.substr(0, cut));
      if (cut < good.size() - 8) {
         EXPECT_FALSE(accepted) << cut;
      }
   }
}

// Flipped bits anywhere: what the reader makes of the file is what the damaged field calls
// for, the exact refusal or the exact rows.
TEST(snapshot_threaded, flipped_bits_give_the_refusal_or_rows_their_field_calls_for) {
   const std::string good = written_fixture();
   for (size_t at = 0; at < good.size(); ++at)
      for (int bit : {0, 6, 7}) {
         std::unique_ptr<snapshot_file> file;
         expect_flip_outcome(good, at, bit, "Binary snapshot is an unsuppored version.  Expected : ${expected}, Got: ${actual}",
                             [&](const std::string& bytes) {
                                file = std::make_unique<snapshot_file>(bytes);
                                return std::make_unique<threaded_snapshot_reader>(file->path);
                             });
      }
}

}  // namespace

namespace {

bool mapped(const std::filesystem::path& p) {
   std::ifstream maps("/proc/self/maps");
   std::string line;
   while (std::getline(maps, line))
      if (line.find(p.string()) != std::string::npos) return true;
   return false;
}

bool open_here(const std::filesystem::path& p) {
   for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == p) return true;
   }
   return false;
}

// The reader holds the file open exactly as long as it lives, whether or not rows were read,
// and never maps it (a mapping of a file that shrinks faults its reader).
TEST(snapshot_threaded, destruction_closes_the_file_that_is_never_mapped) {
   const std::string bytes = written_fixture();
   snapshot_file file(bytes);
   const auto canonical = std::filesystem::canonical(file.path);
   auto r = std::make_unique<threaded_snapshot_reader>(file.path);
   EXPECT_TRUE(open_here(canonical));
   r->set_section(fixture()[1].first);
   EXPECT_FALSE(mapped(file.path));
   r->clear_section();
   EXPECT_TRUE(open_here(canonical));
   r.reset();
   EXPECT_FALSE(open_here(canonical));
}

}  // namespace
