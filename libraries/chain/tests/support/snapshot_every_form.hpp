#pragma once
// One set of snapshot sections written in every form a reader takes: dynamic values, binary
// bytes (read by the stream reader and, from a file, by the threaded reader) and JSON text.
// Round-trip tests read the same sections back through each.

#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/json_snapshot.hpp>
#include <korvo/chain/snapshot/snapshot_written_row_counter.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>
#include <korvo/chain/snapshot/variant_snapshot.hpp>

#include <jx/filesystem.hpp>
#include <jx/variant_object.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace snapshot_test {

class snapshot_every_form {
 public:
   /// `add_to(writer, counter)` writes the sections, as a manager's add_to_snapshot does.
   using add_function =
       std::function<void(const std::shared_ptr<korvo::chain::snapshot_writer>&, korvo::chain::snapshot_written_row_counter&)>;

   static constexpr const char* kinds[] = {"variant", "stream", "threaded", "json"};

   explicit snapshot_every_form(const add_function& add_to) {
      using namespace korvo::chain;
      {
         jx::mutable_variant_object snap;
         auto writer = std::make_shared<variant_snapshot_writer>(snap);
         snapshot_written_row_counter counter(0, writer->name());
         add_to(writer, counter);
         writer->finalize();
         _variant = jx::variant(std::move(snap));
      }
      {
         std::ostringstream out;
         auto writer = std::make_shared<ostream_snapshot_writer>(out);
         snapshot_written_row_counter counter(0, writer->name());
         add_to(writer, counter);
         writer->finalize();
         _bytes = out.str();
         std::ofstream f(binary_path(), std::ios::binary);
         f.write(_bytes.data(), static_cast<std::streamsize>(_bytes.size()));
      }
      {
         std::ofstream f(json_path(), std::ios::binary);
         auto writer = std::make_shared<ostream_json_snapshot_writer>(f);
         snapshot_written_row_counter counter(0, writer->name());
         add_to(writer, counter);
         writer->finalize();
      }
   }

   const std::string& bytes() const { return _bytes; }
   std::filesystem::path binary_path() const { return _files.path() / "snapshot.bin"; }
   std::filesystem::path json_path() const { return _files.path() / "snapshot.json"; }

   /// A reader of one kind over the sections. The stream reader reads from `in`, which must
   /// outlive it.
   std::shared_ptr<korvo::chain::snapshot_reader> reader(const std::string& kind, std::istringstream& in) const {
      using namespace korvo::chain;
      if (kind == "variant") return std::make_shared<variant_snapshot_reader>(_variant);
      if (kind == "json") return std::make_shared<istream_json_snapshot_reader>(json_path());
      if (kind == "threaded") return std::make_shared<threaded_snapshot_reader>(binary_path());
      in.str(_bytes);
      return std::make_shared<istream_snapshot_reader>(in);
   }

 private:
   jx::temp_directory _files;
   std::string _bytes;
   jx::variant _variant;
};

}  // namespace snapshot_test
