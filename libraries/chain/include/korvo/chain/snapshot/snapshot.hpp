#pragma once
// The section model shared by every snapshot form: abstract writers and readers, the
// one-row adapters through which rows cross them, and the section templates that state
// owners use to write and load their tables.

#include <jx/crypto/sha256.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/core/demangle.hpp>

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>

namespace korvo::chain {

/// Version of the snapshot container (not the chain snapshot header's version).
inline constexpr uint32_t current_snapshot_version = 1;
/// Magic number at the start of binary snapshots ("50 05 51 30").
inline constexpr uint32_t snapshot_magic_number = 0x30510550;

namespace detail {

/// The stream type through which rows are packed into a binary snapshot.
struct ostream_wrapper {
   explicit ostream_wrapper(std::ostream& s) : inner(s) {}
   ostream_wrapper(ostream_wrapper&&) = default;
   ostream_wrapper(const ostream_wrapper&) = default;

   std::ostream& inner;

   std::ostream& write(const char* d, size_t s) { return inner.write(d, static_cast<std::streamsize>(s)); }
   std::ostream& put(char c) { return inner.put(c); }
};

/// Name of a row type or section: the demangled run-time name, the raw one when demangling fails.
template <typename T>
std::string snapshot_type_name() {
   return boost::core::demangle(typeid(T).name());
}

struct abstract_snapshot_row_writer {
   virtual void write(ostream_wrapper& out) const = 0;
   virtual void write(jx::sha256::encoder& out) const = 0;
   virtual jx::variant to_variant() const = 0;
   virtual std::string row_type_name() const = 0;

 protected:
   ~abstract_snapshot_row_writer() = default;
};

template <typename T>
struct snapshot_row_writer final : abstract_snapshot_row_writer {
   explicit snapshot_row_writer(const T& data) : data(data) {}

   void write(ostream_wrapper& out) const override { jx::raw::pack(out, data); }
   void write(jx::sha256::encoder& out) const override { jx::raw::pack(out, data); }
   jx::variant to_variant() const override {
      jx::variant var;
      using jx::to_variant;
      to_variant(data, var);
      return var;
   }
   std::string row_type_name() const override { return snapshot_type_name<T>(); }

   const T& data;
};

template <typename T>
snapshot_row_writer<T> make_row_writer(const T& data) {
   return snapshot_row_writer<T>(data);
}

struct abstract_snapshot_row_reader {
   virtual void provide(std::istream& in) const = 0;
   virtual void provide(const jx::variant& var) const = 0;
   virtual void provide(jx::datastream<const char*>& in) const = 0;
   virtual std::string row_type_name() const = 0;

 protected:
   ~abstract_snapshot_row_reader() = default;
};

template <typename T>
struct snapshot_row_reader final : abstract_snapshot_row_reader {
   explicit snapshot_row_reader(T& data) : data(data) {}

   void provide(std::istream& in) const override { jx::raw::unpack(in, data); }
   void provide(const jx::variant& var) const override {
      using jx::from_variant;
      from_variant(var, data);
   }
   void provide(jx::datastream<const char*>& in) const override { jx::raw::unpack(in, data); }
   std::string row_type_name() const override { return snapshot_type_name<T>(); }

   T& data;
};

template <typename T>
snapshot_row_reader<T> make_row_reader(T& data) {
   return snapshot_row_reader<T>(data);
}

/// Maps a state object type to the row type of its section; by default the object itself.
template <typename T>
struct snapshot_row_traits {
   using value_type = std::decay_t<T>;
   using snapshot_type = value_type;

   static const snapshot_type& to_snapshot_row(const value_type& value, const tovarix::database&) { return value; }
};

template <typename T>
auto to_snapshot_row(const T& value, const tovarix::database& db) {
   return snapshot_row_traits<T>::to_snapshot_row(value, db);
}

template <typename T>
concept own_snapshot_row = std::is_same_v<typename snapshot_row_traits<T>::snapshot_type, T>;

}  // namespace detail

class snapshot_writer {
 public:
   class section_writer {
    public:
      template <typename T>
      void add_row(const T& row, const tovarix::database& db) {
         // Binding to a reference keeps a converted row alive for the call.
         const auto& snapshot_row = detail::snapshot_row_traits<T>::to_snapshot_row(row, db);
         using row_type = std::decay_t<decltype(snapshot_row)>;
         _writer.write_row(detail::snapshot_row_writer<row_type>(snapshot_row));
      }

    private:
      friend class snapshot_writer;
      explicit section_writer(snapshot_writer& writer) : _writer(writer) {}
      snapshot_writer& _writer;
   };

   virtual ~snapshot_writer() = default;
   virtual const char* name() const = 0;

   template <typename F>
   void write_section(const std::string& section_name, F&& f) {
      write_start_section(section_name);
      auto section = section_writer(*this);
      f(section);
      write_end_section();
   }

   template <typename T, typename F>
   void write_section(F&& f) {
      write_section(detail::snapshot_type_name<T>(), std::forward<F>(f));
   }

   virtual void write_start_section(const std::string& section_name) = 0;
   virtual void write_row(const detail::abstract_snapshot_row_writer& row_writer) = 0;
   virtual void write_end_section() = 0;
};

class snapshot_reader {
 public:
   class section_reader {
    public:
      template <typename T>
      bool read_row(T& out, tovarix::database& db) {
         using traits = detail::snapshot_row_traits<T>;
         if constexpr (std::is_same_v<typename traits::snapshot_type, T>) {
            (void)db;
            detail::snapshot_row_reader<T> adapter(out);
            return _reader.read_row(adapter);
         } else {
            typename traits::snapshot_type row{};
            detail::snapshot_row_reader<typename traits::snapshot_type> adapter(row);
            const bool more = _reader.read_row(adapter);
            traits::from_snapshot_row(std::move(row), out, db);
            return more;
         }
      }

      bool empty() { return _reader.empty(); }

    private:
      friend class snapshot_reader;
      explicit section_reader(snapshot_reader& reader) : _reader(reader) {}
      snapshot_reader& _reader;
   };

   template <typename F>
   void read_section(const std::string& section_name, F&& f) {
      set_section(section_name);
      auto section = section_reader(*this);
      f(section);
      clear_section();
   }

   template <typename T, typename F>
   void read_section(F&& f) {
      read_section(detail::snapshot_type_name<T>(), std::forward<F>(f));
   }

   virtual void validate() = 0;
   virtual void return_to_header() = 0;
   virtual uint64_t total_row_count() = 0;
   virtual bool supports_threading() const { return false; }

   virtual ~snapshot_reader() = default;

   virtual void set_section(const std::string& section_name) = 0;
   virtual bool read_row(detail::abstract_snapshot_row_reader& row_reader) = 0;
   virtual bool empty() = 0;
   virtual void clear_section() = 0;
};

/// Loads the section named after `Row` into `db`: one new row per snapshot row, each read in
/// place while the database creates it, and one added to `rows_read` per row created. An
/// empty section creates nothing.
template <typename Row>
void load_section_rows(snapshot_reader& reader, tovarix::database& db, std::atomic_size_t& rows_read) {
   reader.read_section<Row>([&](snapshot_reader::section_reader& section) {
      if (section.empty()) return;
      bool more = true;
      while (more) {
         db.create<Row>([&](Row& row) { more = section.read_row(row, db); });
         ++rows_read;
      }
   });
}

/// Writes every row of `Index` in ascending id as the section named after its row type.
template <typename Index, typename Counter>
void write_section_rows(snapshot_writer& writer, const tovarix::database& db, Counter& counter) {
   using row_type = typename Index::value_type;
   writer.write_section<row_type>([&](snapshot_writer::section_writer& section) {
      for (const auto& row : db.get_index<Index, tovarix::by_id>()) {
         section.add_row(row, db);
         counter.progress();
      }
   });
}

}  // namespace korvo::chain
