// The host function rows: order, names, signatures, preconditions and ordinals, and their
// registration into a zul-vm table that links and calls real modules.

#include <korvo/chain/webassembly/host_function_table.hpp>

#include "../../../zul-vm/tests/interp_helpers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using namespace korvo::chain::webassembly;
using pre = precondition;

// The prefix alone decides which module is searched. A name that is missing records a non-fatal
// failure and yields row 0, so the caller still gets a usable reference, but its later checks then
// compare against get_context_free_data.
const host_function_row& row_named(std::string_view name) {
   auto module = name.starts_with("_korvo_") ? injection_module : env_module;
   auto i = find_host_function(module, name);
   EXPECT_TRUE(i) << name;
   return host_function_rows()[i.value_or(0)];
}

TEST(host_function_table, has_256_rows_with_distinct_names_and_ordinals_8_to_263) {
   auto rows = host_function_rows();
   ASSERT_EQ(rows.size(), 256u);
   std::set<std::string_view> names;
   std::set<uint32_t> ordinals;
   for (const auto& r : rows) {
      // insert() reports false in second for a value already present, so the failure message names
      // the repeated row itself.
      EXPECT_TRUE(names.insert(r.name).second) << r.name;
      EXPECT_TRUE(ordinals.insert(r.ordinal).second) << r.name << " " << r.ordinal;
   }
   // Smallest 8, largest 263 and 256 distinct values together leave no gap, because 263 - 8 + 1 =
   // 256.
   EXPECT_EQ(*ordinals.begin(), 8u);
   EXPECT_EQ(*ordinals.rbegin(), 263u);
   EXPECT_EQ(ordinals.size(), 256u);
}

TEST(host_function_table, soft_float_functions_are_exactly_positions_17_to_74_in_the_injection_module) {
   auto rows = host_function_rows();
   std::size_t env = 0;
   for (std::size_t i = 0; i < rows.size(); ++i) {
      // Both ends are inclusive: 74 - 17 + 1 = 58 injected rows. Module and name prefix are
      // checked separately, since row_named relies on the two agreeing.
      bool injected = i >= 17 && i <= 74;
      EXPECT_EQ(rows[i].module, injected ? injection_module : env_module) << rows[i].name;
      EXPECT_EQ(rows[i].name.starts_with("_korvo_"), injected) << rows[i].name;
      if (injected) {
         EXPECT_EQ(rows[i].preconditions, pre::none) << rows[i].name;
      }
      env += rows[i].module == env_module;
   }
   // The 256 rows less the 58 injected ones.
   EXPECT_EQ(env, 198u);
}

TEST(host_function_table, soft_float_signatures_follow_from_their_names) {
   for (const auto& r : host_function_rows()) {
      if (r.module != injection_module)
         continue;
      // Splits the name in two steps: _korvo_f32_add loses its prefix to become f32_add, and the
      // part after the first underscore, add, is the operation.
      std::string_view n = r.name.substr(std::string_view("_korvo_").size());
      // Only meaningful for names that begin with a float type. For ui64_to_f64 it gives F, but
      // the conversion branches to and from integers, promote and demote set the letters they need
      // themselves.
      char self = n.starts_with("f32") ? 'f' : 'F';
      std::string_view op = n.substr(n.find('_') + 1);
      std::string params, result;
      if (op == "add" || op == "sub" || op == "mul" || op == "div" || op == "min" || op == "max" || op == "copysign")
         params = {self, self}, result = {self};
      else if (op == "abs" || op == "neg" || op == "sqrt" || op == "ceil" || op == "floor" || op == "trunc" ||
               op == "nearest")
         params = {self}, result = {self};
      else if (op == "eq" || op == "ne" || op == "lt" || op == "le" || op == "gt" || op == "ge")
         params = {self, self}, result = "i";
      else if (op == "promote")
         params = "f", result = "F";
      else if (op == "demote")
         params = "F", result = "f";
      else if (op.starts_with("trunc_i32"))
         params = {self}, result = "i";
      else if (op.starts_with("trunc_i64"))
         params = {self}, result = "I";
      else if (op == "to_f32" || op == "to_f64") {
         params = n.find("32") < n.find('_') ? "i" : "I";
         result = op == "to_f32" ? "f" : "F";
      } else
         ADD_FAILURE() << "unexpected soft-float function " << r.name;
      EXPECT_EQ(r.params, params) << r.name;
      EXPECT_EQ(r.result, result) << r.name;
   }
}

TEST(host_function_table, every_list_starts_with_exactly_one_of_core_or_legacy_outside_soft_float) {
   for (const auto& r : host_function_rows()) {
      if (r.module == injection_module)
         continue;
      // On two booleans, not-equal is an exclusive or: a row with both preconditions fails just
      // like a row with neither. Soft-float rows have none, hence the skip above.
      EXPECT_NE(has(r.preconditions, pre::core_precondition), has(r.preconditions, pre::legacy_static_check_wl_args))
         << r.name;
   }
}

// Gathers the names that carry each restriction and compares whole sets, so a function that loses
// a restriction fails as surely as one that gains it. Adding a restricted host function means
// extending the matching set here.
TEST(host_function_table, restricted_preconditions_mark_exactly_their_functions) {
   std::set<std::string_view> privileged, nan, context_free;
   for (const auto& r : host_function_rows()) {
      if (has(r.preconditions, pre::privileged_check))
         privileged.insert(r.name);
      if (has(r.preconditions, pre::is_nan_check))
         nan.insert(r.name);
      if (has(r.preconditions, pre::context_free_check))
         context_free.insert(r.name);
      // Privileged functions are never callable from a context-free action either.
      if (has(r.preconditions, pre::privileged_check)) {
         EXPECT_TRUE(has(r.preconditions, pre::context_aware_check)) << r.name;
      }
   }
   EXPECT_EQ(privileged, (std::set<std::string_view>{
                            "is_privileged", "set_privileged", "set_resource_limits", "get_parameters_packed",
                            "set_parameters_packed", "get_wasm_parameters_packed", "set_wasm_parameters_packed",
                            "is_feature_active", "get_resource_limits", "get_blockchain_parameters_packed",
                            "set_blockchain_parameters_packed", "preactivate_feature", "activate_feature",
                            "set_proposed_producers", "set_proposed_producers_ex", "set_finalizers"}));
   std::set<std::string_view> expected_nan;
   for (std::string kind : {"db_idx_double_", "db_idx_long_double_"})
      for (std::string op : {"store", "update", "find_secondary", "lowerbound", "upperbound"})
         expected_nan.insert(row_named(kind + op).name);
   EXPECT_EQ(nan, expected_nan);
   EXPECT_EQ(context_free, (std::set<std::string_view>{"get_context_free_data"}));
}

// Sorts rows by name prefix; the first match counts and rows outside these four prefixes, such as
// memcpy, are ignored.
TEST(host_function_table, families_have_their_counts) {
   std::map<std::string, int> counts;
   for (const auto& r : host_function_rows()) {
      if (r.name.starts_with("db_"))
         ++counts["database"];
      else if (r.name.starts_with("bls_"))
         ++counts["bls"];
      else if (r.name.starts_with("__"))
         ++counts["compiler_builtins"];
      else if (r.name.starts_with("print"))
         ++counts["console"];
   }
   EXPECT_EQ(counts["database"], 60);
   EXPECT_EQ(counts["bls"], 10);
   // Agrees with rows_at_the_edges, where __ashlti3 sits at 195 and __unordtf2 at 237: 237 - 195 +
   // 1 = 43.
   EXPECT_EQ(counts["compiler_builtins"], 43);
   EXPECT_EQ(counts["console"], 11);
}

// The expected content of one row. index is the position in the table, which registration also
// uses as the function index. An ordinal of 0 means it is not compared; no real row can have it,
// as the smallest ordinal is 8.
struct row_case {
   std::string_view name;
   uint32_t index;
   std::string_view params;
   std::string_view result;
   precondition preconditions;
   uint32_t ordinal;
};

TEST(host_function_table, rows_at_the_edges) {
   const row_case cases[] = {
      {"get_context_free_data", 0, "iii", "i", pre::legacy_static_check_wl_args | pre::context_free_check, 176},
      {"_korvo_f32_add", 17, "ff", "f", pre::none, 0},
      {"_korvo_ui64_to_f64", 74, "I", "F", pre::none, 0},
      {"abort", 101, "", "", pre::core_precondition, 142},
      {"korvo_exit", 105, "i", "", pre::core_precondition, korvo_exit_ordinal},
      {"printn", 119, "I", "", pre::core_precondition, 164},
      {"printhex", 120, "ii", "", pre::legacy_static_check_wl_args, 165},
      {"db_idx256_previous", 160, "ii", "i", pre::legacy_static_check_wl_args | pre::context_aware_check, 122},
      {"db_idx_double_store", 161, "IIIIi", "i",
       pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, 93},
      {"memcpy", 181, "iii", "i", pre::legacy_static_check_wl_args, 177},
      {"memset", 184, "iii", "i", pre::legacy_static_check_wl_args, 180},
      {"__ashlti3", 195, "iIIi", "", pre::legacy_static_check_wl_args, 8},
      {"__extendsftf2", 209, "if", "", pre::legacy_static_check_wl_args, 37},
      {"__trunctfsf2", 212, "II", "f", pre::core_precondition, 50},
      {"__unordtf2", 237, "IIII", "i", pre::core_precondition, 28},
      {"get_block_num", 238, "", "i", pre::core_precondition, 252},
      {"bls_fp_exp", 255, "iiiiii", "i", pre::core_precondition, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name));
      auto module = c.name.starts_with("_korvo_") ? injection_module : env_module;
      auto index = find_host_function(module, c.name);
      // Must be an ASSERT, because the next line dereferences the optional. It ends the whole
      // test, so cases after a missing name are not tried.
      ASSERT_TRUE(index);
      EXPECT_EQ(*index, c.index);
      const auto& r = host_function_rows()[*index];
      EXPECT_EQ(r.params, c.params);
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(r.preconditions, c.preconditions);
      if (c.ordinal != 0) {
         EXPECT_EQ(r.ordinal, c.ordinal);
      }
      // Among these cases korvo_exit alone has no intrinsic.
      EXPECT_EQ(r.has_intrinsic(), c.name != "korvo_exit");
   }
   EXPECT_FALSE(find_host_function("korvo_injection", "prints"));
   // Lookup matches module and name as a pair: this name exists, but under the injection module.
   EXPECT_FALSE(find_host_function("env", "_korvo_f32_add"));
}

TEST(host_function_table, signature_records_use_value_type_bytes) {
   auto sig = signature_of(row_named("__trunctfdf2"));
   EXPECT_EQ(sig.parameter_types, (std::vector<uint8_t>{0x7e, 0x7e}));
   EXPECT_EQ(sig.result_types, (std::vector<uint8_t>{0x7c}));
   sig = signature_of(row_named("_korvo_f32_lt"));
   EXPECT_EQ(sig.parameter_types, (std::vector<uint8_t>{0x7d, 0x7d}));
   EXPECT_EQ(sig.result_types, (std::vector<uint8_t>{0x7f}));
   sig = signature_of(row_named("abort"));
   EXPECT_TRUE(sig.parameter_types.empty());
   EXPECT_TRUE(sig.result_types.empty());
   EXPECT_THROW(value_type_byte('x'), std::invalid_argument);
}

// A table of its own, so the registration is seen from an empty start.
struct registry_host {
   // Row names in the order the thunks ran, so a test can check both which row was reached and
   // when.
   std::vector<std::string> called;
};
// Gives each thunk access to the interpreter's operand stack through ei, from which it must take
// its own arguments.
struct registry_converter {
   registry_host* host;
   korvo::vm::execution_interface ei;
   registry_converter(registry_host* h, korvo::vm::execution_interface e) : host(h), ei(e) {}
};
using registry_rhf =
   korvo::vm::registered_host_functions<registry_host, korvo::vm::execution_interface, registry_converter>;

// Both registration tests use the same mappings, and either may run first or alone. The local
// static makes the registration happen once per process, which keeps the expected count at 256.
void register_recording_thunks() {
   static const bool done = [] {
      register_host_functions(registry_rhf::mappings::get(), [](const host_function_row& row) {
         // The thunk keeps a reference to its row, so the rows must live as long as the mappings.
         // It pops one operand per parameter letter and pushes nothing, so a module run on these
         // thunks may only call rows with an empty result, as printn and abort have.
         return [&row](registry_host* h, registry_converter& tc) {
            for (std::size_t i = 0; i < row.params.size(); ++i)
               tc.ei.pop();
            h->called.emplace_back(row.name);
         };
      });
      return true;
   }();
   (void)done;
}

TEST(host_function_registration, indices_follow_the_rows) {
   register_recording_thunks();
   auto& m = registry_rhf::mappings::get();
   // These are ASSERTs because the loop below indexes signatures by row number.
   ASSERT_EQ(m.next_index, 256u);
   ASSERT_EQ(m.name_map.size(), 256u);
   ASSERT_EQ(m.thunks.size(), 256u);
   ASSERT_EQ(m.signatures.size(), 256u);
   auto rows = host_function_rows();
   for (uint32_t i = 0; i < rows.size(); ++i) {
      auto it = m.name_map.find({std::string(rows[i].module), std::string(rows[i].name)});
      ASSERT_NE(it, m.name_map.end()) << rows[i].name;
      EXPECT_EQ(it->second, i) << rows[i].name;
      EXPECT_EQ(m.signatures[i].parameter_types, signature_of(rows[i]).parameter_types) << rows[i].name;
      EXPECT_EQ(m.signatures[i].result_types, signature_of(rows[i]).result_types) << rows[i].name;
   }
}

using namespace zul_test;
const bytes void_void = functype({}, {});

TEST(host_function_registration, modules_link_by_name_and_type_and_calls_reach_the_row) {
   register_recording_thunks();
   using backend_t = korvo::vm::interpreter_backend<registry_rhf>;
   // Builds a module that does nothing but import one function. Linking happens while the backend
   // is constructed, so the returned text is the link error, or empty when the import resolved.
   auto link_error = [](const std::string& mod, const std::string& name, bytes type) {
      module_builder b;
      b.import_function(mod, name, b.type(type));
      bytes code = b.build();
      return full_error_of([&] { backend_t be(code.data(), code.size()); });
   };
   EXPECT_EQ(link_error("env", "printhex", functype({0x7f, 0x7f}, {})), "");
   // One parameter too few here and one result too many in the next check: the name is found both
   // times, and the exact type decides.
   EXPECT_EQ(link_error("env", "printhex", functype({0x7f}, {})),
             "wasm linked function failure: wrong type for imported function printhex");
   EXPECT_EQ(link_error("env", "printhex", functype({0x7f, 0x7f}, {0x7f})),
             "wasm linked function failure: wrong type for imported function printhex");
   EXPECT_EQ(link_error("env", "_korvo_f32_add", functype({0x7d, 0x7d}, {0x7d})),
             "wasm linked function failure: no mapping for imported function _korvo_f32_add");
   EXPECT_EQ(link_error("korvo_injection", "_korvo_f32_add", functype({0x7d, 0x7d}, {0x7d})), "");

   // A module that calls printn (i64) and then abort through the interpreter.
   module_builder b;
   b.import_function("env", "printn", b.type(functype({0x7e}, {})));
   b.import_function("env", "abort", b.type(void_void));
   // The body is i64.const 7, call 0, call 1, end. The call operands count the module's own
   // imports in the order they were added, not table rows.
   uint32_t run = b.add(b.type(void_void), {0x42, 7, 0x10, 0, 0x10, 1, 0x0b});
   b.export_function("run", run);
   bytes code = b.build();
   backend_t be(code.data(), code.size());
   backend_t::context_t ctx;
   korvo::vm::wasm_allocator memory;
   ctx.set_wasm_allocator(&memory);
   ctx.set_max_call_depth(251);
   registry_host host;
   be.initialize(ctx, &host);
   ctx.execute_values(&host, be.get_module().get_exported_function("run"), {});
   // Import 0 reached row 119 and import 1 reached row 101, so the link step translated the
   // module's indices into table indices.
   EXPECT_EQ(host.called, (std::vector<std::string>{"printn", "abort"}));
}

} // namespace
