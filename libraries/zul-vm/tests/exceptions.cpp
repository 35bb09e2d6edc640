// The engine's error family: fixed category texts, messages kept by copy.

#include <korvo/vm/exceptions.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace korvo::vm;

namespace {

// Checks one error class on two routes: on objects built directly, and on thrown ones caught by
// reference to std::exception and to the engine's own base. The class must therefore derive from
// both and accept a string literal.
template <typename E>
void expect_category(const char* category) {
   E e("message");
   EXPECT_STREQ(e.what(), category);
   EXPECT_STREQ(e.detail(), "message");
   E empty("");
   // EXPECT_STREQ tells a null pointer from "", so an empty message must still yield a real empty
   // string.
   EXPECT_STREQ(empty.detail(), "");
   EXPECT_STREQ(empty.what(), category);
   try {
      throw E("thrown");
   } catch (const std::exception& caught) {
      EXPECT_STREQ(caught.what(), category) << "std::exception::what gives the category, not the message";
   }
   try {
      throw E("thrown");
   } catch (const korvo::vm::exception& caught) {
      EXPECT_STREQ(caught.detail(), "thrown");
   }
}

TEST(zul_vm_exceptions, every_class_has_its_category_text) {
   expect_category<wasm_interpreter_exception>("wasm interpreter exception");
   expect_category<wasm_vector_oob_exception>("wasm vector out of bounds");
   expect_category<wasm_unsupported_import_exception>("wasm interpreter only accepts function imports");
   expect_category<wasm_parse_exception>("wasm parse exception");
   expect_category<wasm_memory_exception>("wasm memory exception");
   expect_category<wasm_invalid_element>("wasm invalid_element");
   expect_category<wasm_link_exception>("wasm linked function failure");
   expect_category<guarded_ptr_exception>("pointer out of bounds");
   expect_category<timeout_exception>("timeout");
   expect_category<wasm_bad_alloc>("wasm allocation failed");
}

// The original is destroyed before the copy is read, so a copy that merely pointed into the
// original's text would read freed memory. The temporary std::string is gone by then too.
TEST(zul_vm_exceptions, copy_keeps_its_message_after_the_original_is_gone) {
   auto original = std::make_unique<wasm_parse_exception>(std::string("duplicate export name"));
   wasm_parse_exception copy = *original;
   original.reset();
   EXPECT_STREQ(copy.detail(), "duplicate export name");
}

} // namespace
