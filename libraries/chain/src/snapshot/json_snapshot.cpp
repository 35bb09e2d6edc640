/*
 * Writes and reads snapshots as one JSON object holding magic_number, version and a member per
 * section, each with a rows array and a num_rows count. The writer streams text piece by piece, so
 * its calls must follow the order start section, rows, end section, and finalize last. The reader
 * parses the whole document in its constructor and keeps any parse error for validate or
 * set_section to report. Rows are then served from memory, with the section name and row index
 * kept in the shared impl struct.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/json_snapshot.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>

namespace korvo::chain {

// ---- writer ---------------------------------------------------------------------------------

namespace {

// Renders with the latest possible deadline and the largest length limit, so neither cuts the
// output short.
std::string unlimited_json(const jx::variant& v) {
   return jx::json::to_string(v, jx::time_point::maximum(), jx::json::quote_wide_numbers,
                              std::numeric_limits<uint64_t>::max());
}

}  // namespace

// Leaves the outer object open for the sections; finalize writes the closing brace. As version is
// already out, each section can begin with a comma without checking whether it is the first.
ostream_json_snapshot_writer::ostream_json_snapshot_writer(std::ostream& s) : snapshot(s) {
   put("{\n\"magic_number\":" + unlimited_json(jx::variant(uint64_t{snapshot_magic_number})) + "\n,\"version\":" +
       unlimited_json(jx::variant(uint64_t{current_snapshot_version})) + "\n");
}

void ostream_json_snapshot_writer::put(const std::string& text) {
   snapshot.write(text.data(), static_cast<std::streamsize>(text.size()));
   // Checked after each piece, so a full disk or closed stream stops the snapshot at the write
   // that noticed it.
   if (!snapshot) JX_THROW_EXCEPTION(snapshot_exception, "Failed to write JSON snapshot");
}

void ostream_json_snapshot_writer::write_start_section(const std::string& section_name) {
   row_count = 0;
   put("," + unlimited_json(jx::variant(section_name)) + ":{\n\"rows\":[\n");
}

// Puts a comma before every row but the first: two rows come out as the first row, a line break, a
// comma, then the second row.
void ostream_json_snapshot_writer::write_row(const detail::abstract_snapshot_row_writer& row_writer) {
   // The separator goes out before the row is rendered, so it stays when rendering fails.
   if (row_count != 0) put(",");
   const auto yield = [](size_t) {};
   std::string row = jx::json::to_string(row_writer.to_variant(), yield, jx::json::quote_wide_numbers);
   put(row + "\n");
   // Counted last, so num_rows covers only the rows that were written.
   ++row_count;
}

// The count goes out as bare digits because the reader needs a JSON number: set_section refuses a
// quoted count and total_row_count skips one.
void ostream_json_snapshot_writer::write_end_section() {
   char digits[24];
   const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), row_count);
   (void)ec;  // 24 characters always hold a 64-bit count
   put("],\n\"num_rows\":" + std::string(digits, end) + "\n}\n");
   row_count = 0;
}

void ostream_json_snapshot_writer::finalize() {
   put("}\n");
   // Buffered text may fail only when it is flushed, so the stream is checked once more
   // afterwards.
   snapshot.flush();
   if (!snapshot) JX_THROW_EXCEPTION(snapshot_exception, "Failed to write JSON snapshot");
}

// ---- reader ---------------------------------------------------------------------------------

struct istream_json_snapshot_reader_impl {
   // Rows of the selected section that may be read; set_section keeps it within the length of the
   // rows array.
   uint64_t num_rows = 0;
   // Index of the next row to read. Only clear_section sets it back to zero, so call that before
   // selecting another section.
   uint64_t cur_row = 0;
   rapidjson::Document doc;
   std::string sec_name;
   // The constructor records the parse result here instead of throwing, so a malformed file
   // surfaces at the first lookup that fails.
   rapidjson::ParseErrorCode parse_error = rapidjson::kParseErrorNone;
   size_t parse_offset = 0;

   /// The first member of `obj` named `name`, or null when `obj` is no object or has none.
   static const rapidjson::Value* member(const rapidjson::Value& obj, const std::string& name) {
      // Tolerating non-objects lets callers probe any value, including the null document that a
      // failed parse leaves behind.
      if (!obj.IsObject()) return nullptr;
      for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it)
         if (it->name.GetStringLength() == name.size() &&
             std::equal(name.begin(), name.end(), it->name.GetString()))
            return &it->value;
      return nullptr;
   }

   /// Adds the parse failure, if any, to an error about a missing member.
   [[noreturn]] void throw_with_parse_error(snapshot_exception&& e) const {
      // After a successful parse the error goes out as it came; the member is then really absent.
      if (parse_error != rapidjson::kParseErrorNone)
         e.append_log(JX_LOG_MESSAGE(error, "JSON parse error ${code} (${text}) at offset ${offset}",
                                     ("code", static_cast<int>(parse_error))(
                                         "text", rapidjson::GetParseError_En(parse_error))("offset", parse_offset)));
      throw std::move(e);
   }
};

namespace {

/// Forwards parse events to the document, refusing nesting deeper than the limit.
struct depth_limited_handler {
   rapidjson::Document& doc;
   // Number of objects and arrays now open. An object inside an array reaches 2, and siblings do
   // not add up because each end event takes one off.
   unsigned depth = 0;

   bool Null() { return doc.Null(); }
   bool Bool(bool b) { return doc.Bool(b); }
   bool Int(int i) { return doc.Int(i); }
   bool Uint(unsigned i) { return doc.Uint(i); }
   bool Int64(int64_t i) { return doc.Int64(i); }
   bool Uint64(uint64_t i) { return doc.Uint64(i); }
   bool Double(double d) { return doc.Double(d); }
   bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return doc.RawNumber(s, n, copy); }
   bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
   bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
   // Returning false makes the reader stop with a termination error, so a document nested too
   // deeply is reported as a parse error like any other. The document does not see the refused
   // start event.
   bool StartObject() { return ++depth <= istream_json_snapshot_reader::max_document_depth && doc.StartObject(); }
   bool EndObject(rapidjson::SizeType n) {
      --depth;
      return doc.EndObject(n);
   }
   bool StartArray() { return ++depth <= istream_json_snapshot_reader::max_document_depth && doc.StartArray(); }
   bool EndArray(rapidjson::SizeType n) {
      --depth;
      return doc.EndArray(n);
   }
};

}  // namespace

istream_json_snapshot_reader::istream_json_snapshot_reader(const std::filesystem::path& p)
    : impl(std::make_unique<istream_json_snapshot_reader_impl>()) {
   // Opened without waiting and judged by the descriptor that is read: a pipe at the path is
   // refused at once instead of holding the reader until a writer comes.
   auto in = jx::regular_input::open(p);
   if (const auto& why = in.refusal())
      JX_THROW_EXCEPTION(snapshot_exception, "Failed to open JSON snapshot: ${file}: ${why}",
                         ("file", p.string())("why", *why));
   // fdopen takes over the descriptor only on success, so it stays with in until the null check
   // has passed.
   std::unique_ptr<FILE, int (*)(FILE*)> fp(in.is_open() ? ::fdopen(in.fd(), "rb") : nullptr, &std::fclose);
   if (!fp) JX_THROW_EXCEPTION(snapshot_exception, "Failed to open JSON snapshot: ${file}", ("file", p.string()));
   in.release();  // the stream owns the descriptor now
   // The buffer must outlive the stream that reads through it. The document copies its strings, so
   // nothing points here once parsing ends.
   std::vector<char> buffer(65536);
   rapidjson::FileReadStream stream(fp.get(), buffer.data(), buffer.size());
   // Iterative parsing keeps the stack flat whatever the nesting; the handler bounds the depth.
   auto generate = [&](rapidjson::Document& doc) {
      depth_limited_handler handler{doc};
      rapidjson::Reader reader;
      const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
      impl->parse_error = result.Code();
      impl->parse_offset = result.Offset();
      // On false, Populate leaves the document null, so lookups find no members and report the
      // stored parse error. Text after the root value also counts as an error.
      return !result.IsError();
   };
   impl->doc.Populate(generate);
}

istream_json_snapshot_reader::~istream_json_snapshot_reader() = default;

// Looks only at magic_number and version; sections are checked when set_section selects them. A
// failed parse shows up as a missing magic_number with the parse error attached.
void istream_json_snapshot_reader::validate() {
   try {
      const auto* magic = impl->member(impl->doc, "magic_number");
      if (!magic) impl->throw_with_parse_error(snapshot_exception(JX_LOG_MESSAGE(error, "magic_number section not found")));
      // IsUint accepts only a number that fits 32 unsigned bits, so a quoted or fractional value
      // is refused even if its digits match.
      if (!magic->IsUint() || magic->GetUint() != snapshot_magic_number)
         JX_THROW_EXCEPTION(snapshot_exception, "JSON snapshot has unexpected magic number");
      const auto* version = impl->member(impl->doc, "version");
      if (!version) JX_THROW_EXCEPTION(snapshot_exception, "version section not found");
      if (!version->IsUint() || version->GetUint() != current_snapshot_version) {
         // A version that is not a 32-bit unsigned number is quoted in the error as its JSON text,
         // which works for strings, objects and null alike.
         rapidjson::StringBuffer text;
         rapidjson::Writer<rapidjson::StringBuffer> writer(text);
         version->Accept(writer);
         const jx::variant actual = version->IsUint() ? jx::variant(uint64_t{version->GetUint()})
                                                       : jx::variant(std::string(text.GetString(), text.GetSize()));
         JX_THROW_EXCEPTION(snapshot_exception,
                            "JSON snapshot is an unsupported version.  Expected : ${expected}, Got: ${actual}",
                            ("expected", current_snapshot_version)("actual", actual));
      }
   } catch (const jx::exception&) {
      // Errors that already have the library's type keep it; other standard exceptions are wrapped
      // as snapshot_exception below.
      throw;
   } catch (const std::exception& e) {
      throw snapshot_exception(
          JX_LOG_MESSAGE(warn, "JSON snapshot validation threw IO exception (${what})", ("what", std::string(e.what()))));
   }
}

// Finishes its checks before it touches impl, so a failed call leaves the earlier selection in
// place.
void istream_json_snapshot_reader::set_section(const std::string& section_name) {
   const auto* section = impl->member(impl->doc, section_name);
   if (!section)
      impl->throw_with_parse_error(
          snapshot_exception(JX_LOG_MESSAGE(error, "JSON snapshot has no section ${sec}", ("sec", section_name))));
   const auto* num_rows = impl->member(*section, "num_rows");
   if (!num_rows) JX_THROW_EXCEPTION(snapshot_exception, "JSON snapshot ${sec} num_rows not found", ("sec", section_name));
   const auto* rows = impl->member(*section, "rows");
   if (!rows) JX_THROW_EXCEPTION(snapshot_exception, "JSON snapshot ${sec} rows not found", ("sec", section_name));
   if (!rows->IsArray())
      JX_THROW_EXCEPTION(snapshot_exception, "JSON snapshot ${sec} rows is not an array", ("sec", section_name));
   if (!num_rows->IsInt())
      JX_THROW_EXCEPTION(snapshot_exception, "JSON snapshot ${sec} num_rows is not a 32-bit integer",
                         ("sec", section_name));
   // Widened with its sign: a negative count reads as huge and is refused just below.
   const auto count = static_cast<uint64_t>(static_cast<int64_t>(num_rows->GetInt()));
   // A count below the array length is allowed: with num_rows 2 and three rows, the third is never
   // served.
   if (count > rows->Size())
      JX_THROW_EXCEPTION(snapshot_exception, "JSON snapshot ${sec} num_rows ${num_rows} exceeds its ${size} rows",
                         ("sec", section_name)("num_rows", num_rows->GetInt())("size", rows->Size()));
   impl->sec_name = section_name;
   impl->num_rows = count;
   JX_ILOG("reading ${section_name}, num_rows: ${num_rows}", ("section_name", section_name)("num_rows", impl->num_rows));
}

bool istream_json_snapshot_reader::read_row(detail::abstract_snapshot_row_reader& row_reader) {
   if (impl->cur_row >= impl->num_rows)
      JX_THROW_EXCEPTION(snapshot_exception, "JSON snapshot ${sect}'s cur_row ${cur_row} >= num_rows ${num_rows}",
                         ("sect", impl->sec_name)("cur_row", impl->cur_row)("num_rows", impl->num_rows));
   // Looked up by name for every row, as impl keeps the section's name and no pointer to it. The
   // cost grows with the number of top-level members.
   const auto* section = impl->member(impl->doc, impl->sec_name);
   const auto* rows = section ? impl->member(*section, "rows") : nullptr;
   // set_section bounded num_rows by the array, so the element exists.
   if (!rows || !rows->IsArray() || impl->cur_row >= rows->Size())
      JX_THROW_EXCEPTION(snapshot_exception, "JSON snapshot ${sect}'s cur_row ${cur_row} >= num_rows ${num_rows}",
                         ("sect", impl->sec_name)("cur_row", impl->cur_row)("num_rows", impl->num_rows));
   const auto& row = (*rows)[static_cast<rapidjson::SizeType>(impl->cur_row)];
   rapidjson::StringBuffer text;
   rapidjson::Writer<rapidjson::StringBuffer> writer(text);
   // The element is written back to text and parsed again, because row_reader expects a
   // jx::variant and not a rapidjson value.
   row.Accept(writer);
   const jx::variant value = jx::json::from_string(std::string(text.GetString(), text.GetSize()),
                                                   jx::json::legacy_reader, jx::json::default_max_depth);
   row_reader.provide(value);
   // Reached only if provide returned, so after an exception the same row is read again.
   ++impl->cur_row;
   return impl->cur_row < impl->num_rows;
}

// Also true while no section is selected, since the count is then zero.
bool istream_json_snapshot_reader::empty() { return impl->num_rows == 0; }

void istream_json_snapshot_reader::clear_section() {
   impl->num_rows = 0;
   impl->cur_row = 0;
   impl->sec_name.clear();
}

// The document is in memory, so there is no stream to rewind and dropping the selection is enough.
void istream_json_snapshot_reader::return_to_header() { clear_section(); }

// Sums num_rows over the top-level members, so sections of 3 and 4 rows give 7. magic_number and
// version are not objects and drop out at the lookup. A document that failed to parse gives 0, and
// the selected section is not disturbed.
uint64_t istream_json_snapshot_reader::total_row_count() {
   uint64_t total = 0;
   if (!impl->doc.IsObject()) return 0;
   for (auto it = impl->doc.MemberBegin(); it != impl->doc.MemberEnd(); ++it) {
      const auto* num_rows = impl->member(it->value, "num_rows");
      if (!num_rows) continue;
      // Counts wrap like the 64-bit sum they are; values that are no integer are skipped.
      if (num_rows->IsInt64())
         total += static_cast<uint64_t>(num_rows->GetInt64());
      else if (num_rows->IsUint64())
         total += num_rows->GetUint64();
   }
   return total;
}

}  // namespace korvo::chain
