/*
 * Writer and reader both work on a variant that the caller owns and keep only a reference to it,
 * so it must outlive them. Sections are handled one at a time: the writer holds the open section's
 * name and rows, the reader a selected section and a row position.
 */
#pragma once
// A whole snapshot held in memory as one dynamic value: {"sections":[{"name","rows"}...],"version"}.

#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/variant_object.hpp>

#include <string>
#include <vector>

namespace korvo::chain {

class variant_snapshot_writer : public snapshot_writer {
 public:
   explicit variant_snapshot_writer(jx::mutable_variant_object& snapshot);

   const char* name() const override { return "variant snapshot"; }
   void write_start_section(const std::string& section_name) override;
   void write_row(const detail::abstract_snapshot_row_writer& row_writer) override;
   void write_end_section() override;
   void finalize() {}

 private:
   jx::mutable_variant_object& snapshot;
   std::string current_section_name;
   std::vector<jx::variant> current_rows;
};

class variant_snapshot_reader : public snapshot_reader {
 public:
   explicit variant_snapshot_reader(const jx::variant& snapshot) : snapshot(snapshot) {}

   void validate() override;
   void return_to_header() override;
   uint64_t total_row_count() override;

   void set_section(const std::string& section_name) override;
   bool read_row(detail::abstract_snapshot_row_reader& row_reader) override;
   bool empty() override;
   void clear_section() override;

 private:
   /// The selected section's rows; throws when no section is selected.
   const jx::variants& current_rows() const;

   const jx::variant& snapshot;
   // Null while no section is selected, which makes current_rows() throw. Otherwise it points to a
   // section object it doesn't own.
   const jx::variant_object* cur_section = nullptr;
   // Single cursor per reader; supports_threading() stays false, so threads can't load sections
   // through one reader at once.
   uint64_t cur_row = 0;
};

}  // namespace korvo::chain
