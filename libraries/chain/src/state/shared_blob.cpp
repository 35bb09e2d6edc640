/*
 * Converts blobs to and from variants as base64 text, and raises the errors for blobs that exceed
 * the size limits of packing and unpacking.
 */
#include <korvo/chain/shared_blob.hpp>

#include <jx/crypto/base64.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

namespace korvo::chain {

void to_variant(const shared_blob& blob, jx::variant& v) { v = jx::variant(jx::base64_encode(blob.view())); }

void from_variant(const jx::variant& v, shared_blob& blob) {
   // The view assigned below points into this local vector and is valid only until the function
   // returns.
   const std::vector<char> bytes = jx::base64_decode(v.as_string());
   blob = std::string_view(bytes.data(), bytes.size());
}

namespace detail {

namespace {
[[noreturn]] void throw_limit(const char* expr, const char* method) {
   // Recorded before the throw, which ends the function.
   if (jx::enable_record_assert_trip) jx::record_assert_trip("libraries/libjx/include/jx/io/raw", __LINE__, expr);
   throw jx::assert_exception(jx::log_message(jx::log_context(jx::log_level::error, "libraries/libjx/include/jx/io/raw",
                                                              __LINE__, method),
                                              std::string(expr) + ": ", jx::variant_object()));
}
}  // namespace

// Writing is limited by the element count, reading by the byte size.
void throw_blob_writer_limit() { throw_limit("v.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack"); }
void throw_blob_reader_limit() { throw_limit("sz.value <= MAX_SIZE_OF_BYTE_ARRAYS", "unpack"); }

}  // namespace detail
}  // namespace korvo::chain
