// The module's own operations: type canonicalisation, lookups and finalisation.

#include <korvo/vm/module.hpp>

#include "module_bytes.hpp"

#include <gtest/gtest.h>

using namespace korvo::vm;
using zul_test::error_of;

namespace {

struct module_builder {
   module m;
   // The allocator needs its memory before types() or a test places an arena_vector in it.
   module_builder() { m.allocator.use_default_memory(); }
   void types(std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> sigs) {
      m.types = arena_vector<func_type>(m.allocator, sigs.size());
      for (std::size_t i = 0; i < sigs.size(); ++i) {
         // Placement new gives the slot a value-initialized func_type before fields are assigned,
         // so nothing depends on what the arena memory held.
         func_type& ft = *new (&m.types[i]) func_type{};
         ft.param_types = arena_vector<uint8_t>(m.allocator, sigs[i].first.size());
         std::copy(sigs[i].first.begin(), sigs[i].first.end(), ft.param_types.begin());
         ft.return_count = static_cast<uint8_t>(sigs[i].second.size());
         ft.return_type = sigs[i].second.empty() ? 0 : sigs[i].second[0];
      }
   }
};

TEST(zul_vm_module, new_module_is_empty) {
   module m;
   EXPECT_EQ(m.start, 0xFFFFFFFFu);
   EXPECT_EQ(m.types.size(), 0u);
   EXPECT_EQ(m.code.size(), 0u);
   EXPECT_EQ(m.max_stack, 0u);
   EXPECT_EQ(m.deferred_error, nullptr);
}

TEST(zul_vm_module, canonical_types_point_at_first_equal) {
   module_builder b;
   // Types 0 and 2 are both i32 to i32, so entry 2 maps to 0. Type 4 differs from type 0 only in
   // its result and keeps its own index.
   b.types({{{0x7f}, {0x7f}}, {{0x7e}, {0x7f}}, {{0x7f}, {0x7f}}, {{}, {}}, {{0x7f}, {0x7e}}});
   b.m.types[3].return_type = 0x55; // ignored without a result
   b.m.normalize_types();
   EXPECT_EQ(std::vector<uint32_t>(b.m.type_canon.begin(), b.m.type_canon.end()),
             (std::vector<uint32_t>{0, 1, 0, 3, 4}));
   // With no results, the differing return_type values 1 and 2 must not separate two otherwise
   // equal types.
   module_builder c;
   c.types({{{}, {}}, {{}, {}}});
   c.m.types[0].return_type = 1;
   c.m.types[1].return_type = 2;
   c.m.normalize_types();
   EXPECT_EQ(c.m.type_canon[1], 0u);
}

TEST(zul_vm_module, function_index_space_imports_first) {
   module_builder b;
   b.types({{{0x7f}, {}}, {{0x7e}, {}}, {{}, {0x7c}}});
   b.m.imports = arena_vector<import_entry>(b.m.allocator, 2);
   new (&b.m.imports[0]) import_entry{};
   new (&b.m.imports[1]) import_entry{};
   b.m.imports[0].type = 0;
   b.m.imports[1].type = 1;
   b.m.functions = arena_vector<uint32_t>(b.m.allocator, 3);
   b.m.functions[0] = 2;
   b.m.functions[1] = 0;
   b.m.functions[2] = 0;
   // Two imports and three functions give indices 0 to 4. Index 2 is the first function after the
   // imports and takes its type from functions[0], which is 2.
   b.m.normalize_types();
   EXPECT_EQ(b.m.function_type_canon.size(), 5u);
   EXPECT_EQ(&b.m.get_function_type(1), &b.m.types[1]);
   EXPECT_EQ(&b.m.get_function_type(2), &b.m.types[2]);
   b.m.code = arena_vector<function_body>(b.m.allocator, 3);
   for (int i = 0; i < 3; ++i)
      new (&b.m.code[i]) function_body{};
   // Index 0 is an import and has no body here; index 5 is one past the combined space of 2 + 3.
   EXPECT_EQ(error_of([&] { b.m.get_function_pc(0); }), "trying to get the PC of an imported function");
   EXPECT_EQ(error_of([&] { b.m.get_function_pc(5); }), "vector read out of bounds");
   EXPECT_EQ(error_of([&] { b.m.get_function_type(5); }), "vector read out of bounds");
   // Only three types exist, so type index 7 must be caught when normalize_types looks it up.
   b.m.functions[2] = 7;
   EXPECT_EQ(error_of([&] { b.m.normalize_types(); }), "vector read out of bounds");
}

TEST(zul_vm_module, finalize_sizes_the_import_map_and_trims) {
   module_builder b;
   b.types({{{}, {}}});
   // finalize() cuts the default-sized arena down to whole pages, which the two capacity checks
   // below observe.
   b.m.finalize();
   EXPECT_EQ(b.m.import_map.size(), 0u);
   EXPECT_EQ(b.m.allocator.capacity() % system_page_size(), 0u);
   EXPECT_LT(b.m.allocator.capacity(), growable_allocator::default_size);
}

} // namespace
