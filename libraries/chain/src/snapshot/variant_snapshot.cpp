/*
 * Writes and reads a snapshot held as a variant tree: an object with a version and an array of
 * sections, each with a name and an array of rows. The writer gathers the rows of one section and
 * adds them to the tree when the section ends, so its calls run start, rows, end. The reader keeps
 * a pointer to the selected section and a row counter. Only validate() checks the layout step by
 * step; the other reader methods rely on it.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/variant_snapshot.hpp>

#include <jx/exception/exception.hpp>

#include <stdexcept>

namespace korvo::chain {

// The do-while makes a use with its semicolon one statement, so it also fits after an unbraced if.
#define CHECK_LAYOUT(TEST, ...)                                                  \
   do {                                                                          \
      if (!(TEST)) JX_THROW_EXCEPTION(snapshot_validation_exception, __VA_ARGS__); \
   } while (false)

variant_snapshot_writer::variant_snapshot_writer(jx::mutable_variant_object& s) : snapshot(s) {
   // The array has to exist from the start, because write_end_section() appends to it without
   // looking; a snapshot without sections also passes validate() this way.
   snapshot.set("sections", jx::variants());
   snapshot.set("version", uint64_t{current_snapshot_version});
}

void variant_snapshot_writer::write_start_section(const std::string& section_name) {
   // Rows gathered for a section that was never ended are dropped here.
   current_rows.clear();
   current_section_name = section_name;
}

void variant_snapshot_writer::write_row(const detail::abstract_snapshot_row_writer& row_writer) {
   current_rows.emplace_back(row_writer.to_variant());
}

void variant_snapshot_writer::write_end_section() {
   jx::mutable_variant_object section;
   section("name", std::move(current_section_name))("rows", std::move(current_rows));
   snapshot["sections"].get_array().emplace_back(std::move(section));
   // A moved-from string has an unspecified value, so both members are put back to a known empty
   // state.
   current_section_name.clear();
   current_rows.clear();
}

// Works from the outside in, each check making the next access possible: the object before find(),
// the key before operator[], the type before the conversion. The contents of the rows are not
// looked at; they are first decoded in read_row().
void variant_snapshot_reader::validate() {
   CHECK_LAYOUT(snapshot.is_object(), "Variant snapshot is not an object");
   const jx::variant_object& o = snapshot.get_object();
   CHECK_LAYOUT((o.find("version") != o.end()), "Variant snapshot has no version");
   const jx::variant& version = o["version"];
   CHECK_LAYOUT(version.is_integer(), "Variant snapshot version is not an integer");
   CHECK_LAYOUT(version.as_uint64() == current_snapshot_version,
                   "Variant snapshot is an unsupported version.  Expected : ${expected}, Got: ${actual}",
                   ("expected", current_snapshot_version)("actual", version.as_uint64()));
   CHECK_LAYOUT((o.find("sections") != o.end()), "Variant snapshot has no sections");
   CHECK_LAYOUT(o["sections"].is_array(), "Variant snapshot sections is not an array");
   for (const auto& section : o["sections"].get_array()) {
      CHECK_LAYOUT(section.is_object(), "Variant snapshot section is not an object");
      const jx::variant_object& so = section.get_object();
      CHECK_LAYOUT((so.find("name") != so.end()), "Variant snapshot section has no name");
      CHECK_LAYOUT(so["name"].is_string(),
                      "Variant snapshot section name is not a string");
      CHECK_LAYOUT((so.find("rows") != so.end()), "Variant snapshot section has no rows");
      CHECK_LAYOUT(so["rows"].is_array(),
                      "Variant snapshot section rows is not an array");
   }
}

void variant_snapshot_reader::set_section(const std::string& section_name) {
   for (const auto& section : snapshot["sections"].get_array()) {
      // With two sections of the same name the first one is taken.
      if (section["name"].as_string() == section_name) {
         cur_section = &section.get_object();
         return;
      }
   }
   JX_THROW_EXCEPTION(snapshot_exception, "Variant snapshot has no section named ${n}", ("n", section_name));
}

const jx::variants& variant_snapshot_reader::current_rows() const {
   // empty() comes through here too, so it throws without a selected section instead of returning
   // true.
   if (!cur_section) JX_THROW_EXCEPTION(snapshot_exception, "Variant snapshot has no section selected");
   return (*cur_section)["rows"].get_array();
}

bool variant_snapshot_reader::read_row(detail::abstract_snapshot_row_reader& row_reader) {
   const auto& rows = current_rows();
   // The counter moves on before the bounds check. Three rows return true, true, false, and a
   // fourth call throws; in an empty section the first call does, so ask empty() beforehand.
   const uint64_t at = cur_row++;
   if (at >= rows.size()) throw std::out_of_range("variant snapshot row " + std::to_string(at) + " out of range");
   row_reader.provide(rows[at]);
   return cur_row < rows.size();
}

bool variant_snapshot_reader::empty() { return current_rows().empty(); }

void variant_snapshot_reader::clear_section() {
   cur_section = nullptr;
   // This is what lets the next section begin at row 0, since set_section() leaves the counter
   // alone.
   cur_row = 0;
}

void variant_snapshot_reader::return_to_header() { clear_section(); }

uint64_t variant_snapshot_reader::total_row_count() {
   uint64_t total = 0;
   for (const auto& section : snapshot["sections"].get_array()) total += section["rows"].get_array().size();
   return total;
}

}  // namespace korvo::chain
