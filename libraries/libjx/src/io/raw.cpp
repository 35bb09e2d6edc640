// Failure paths of the packed codec and the binary form of dynamic values.

#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <ios>
#include <string>

namespace jx::raw {

namespace {
// Builds the exceptions for failed packing and unpacking, and writes a dynamic value as one type
// byte followed by its payload. `pack` writes the byte and then visits the value with
// `variant_packer`, whose handlers write the payload. Arrays and objects call `pack` again for
// their elements, so nested values take the same form.
constexpr const char* codec_file = "libraries/libjx/include/jx/io/raw.hpp";

log_context unpack_context(uint32_t line) { return log_context(log_level::warn, codec_file, line, "unpack"); }
}  // namespace

namespace detail {

// `line` comes from the caller, so the report points at the failed check and not at this helper.
// The trip is recorded before the throw, and only when enabled.
void throw_assert(const char* expr, const char* method, uint32_t line) {
   if (jx::enable_record_assert_trip) jx::record_assert_trip(codec_file, line, expr);
   throw jx::assert_exception(
       log_message(log_context(log_level::error, codec_file, line, method), std::string(expr) + ": ", variant_object()));
}

void rethrow_unpack_error(std::string_view type, uint32_t line) {
   jx::detail::rethrow_with_context(unpack_context(line), "error unpacking ${type}",
                                    variant_object(mutable_variant_object()("type", std::string(type))));
}

void rethrow_unpack_optional(std::string_view type, uint32_t line) {
   jx::detail::rethrow_with_context(unpack_context(line), "optional<${type}>",
                                    variant_object(mutable_variant_object()("type", std::string(type))));
}

// Adds just the position: the message is empty and there are no arguments.
void rethrow_unpack_plain(uint32_t line) {
   jx::detail::rethrow_with_context(unpack_context(line), "", variant_object());
}

void rethrow_unpack_field(std::string_view field, uint32_t line) {
   jx::detail::rethrow_with_context(unpack_context(line), "Error unpacking field ${field}",
                                    variant_object(mutable_variant_object()("field", std::string(field))));
}

// A read of 8 bytes that gets 3 is reported with `wanted` 8 and `got` 3.
void throw_stream_short_read(const char* method, size_t wanted, size_t got) {
   throw jx::out_of_range_exception(
       log_message(log_context(log_level::error, codec_file, __LINE__, method),
                   "unexpected end of stream: ${method} of ${wanted} bytes got ${got}",
                   variant_object(mutable_variant_object()("method", std::string(method))(
                       "wanted", static_cast<uint64_t>(wanted))("got", static_cast<uint64_t>(got)))));
}

// Throws the standard stream exception, unlike the other helpers here, so a caller handling write
// failures must catch that type.
void throw_stream_failed_write(size_t wanted) {
   throw std::ios_base::failure("ostream: unable to write " + std::to_string(wanted) + " bytes");
}

// The index and count travel as arguments only; the message text does not mention them.
void throw_variant_index(uint32_t index, size_t count) {
   throw jx::assert_exception(log_message(
       log_context(log_level::error, codec_file, __LINE__, "from_index"), "Provided index out of range for variant.",
       variant_object(mutable_variant_object()("index", static_cast<uint64_t>(index))(
           "count", static_cast<uint64_t>(count)))));
}

}  // namespace detail

// ---- binary form of a dynamic value ----

template <typename Stream>
class variant_packer final : public jx::variant::visitor {
 public:
   explicit variant_packer(Stream& s) : s(s) {}

   // Null has no payload: the type byte written by `pack` is the whole value.
   void handle() const override {}
   void handle(const int64_t& v) const override { raw::pack(s, v); }
   void handle(const uint64_t& v) const override { raw::pack(s, v); }
   void handle(const double& v) const override { raw::pack(s, v); }
   void handle(const bool& v) const override { raw::pack(s, v); }
   void handle(const std::string& v) const override { raw::pack(s, v); }
   void handle(const jx::variant_object& v) const override {
      // The entry count has no limit of its own; it is written as its low 32 bits.
      detail::pack_varuint32(s, static_cast<uint32_t>(v.size()));
      // Key and value alternate in the object's own iteration order, so the same entries in
      // another order give different bytes.
      for (const auto& e : v) {
         raw::pack(s, e.key());
         raw::pack(s, e.value());
      }
   }
   void handle(const std::vector<jx::variant>& v) const override {
      // A size equal to the limit passes. By this point `pack` has already written the type byte,
      // so a throw leaves the stream with a partial value.
      if (!(v.size() <= MAX_NUM_ARRAY_ELEMENTS))
         detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
      detail::pack_varuint32(s, static_cast<uint32_t>(v.size()));
      for (const auto& e : v) raw::pack(s, e);
   }
   void handle(const jx::blob& v) const override { raw::pack(s, v.data); }

 private:
   // Held by reference: the stream must outlive the packer, which `pack` creates for a single
   // visit.
   Stream& s;
};

template class variant_packer<datastream<char*>>;
template class variant_packer<datastream<size_t>>;

// The type byte goes first because the payload does not say what it is. It is the numeric value of
// `get_type()`, so renumbering those types changes the binary form.
void pack(datastream<char*>& s, const jx::variant& v) {
   const char type = static_cast<char>(v.get_type());
   s.write(&type, 1);
   v.visit(variant_packer<datastream<char*>>(s));
}

// Takes the same steps as the `char*` overload; a change to the form must be made in both, or the
// two streams will disagree.
void pack(datastream<size_t>& s, const jx::variant& v) {
   const char type = static_cast<char>(v.get_type());
   s.write(&type, 1);
   v.visit(variant_packer<datastream<size_t>>(s));
}

}  // namespace jx::raw
