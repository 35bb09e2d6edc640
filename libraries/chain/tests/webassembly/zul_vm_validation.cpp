// New contract code checked by zul-vm, over a host function table of the test's own and a
// whitelist predicate.

#include <korvo/chain/webassembly/zul_vm_validation.hpp>

#include <korvo/vm/host_function.hpp>
#include <korvo/vm/operand_stack.hpp>

#include "support/exception_reading.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using korvo::chain::wasm_config;
using korvo::chain::wasm_serialization_error;
namespace zr = korvo::chain::webassembly::zul_vm_runtime;
using bytes = std::vector<uint8_t>;

struct fake_host {};
// Only the constructor's signature matters: the host functions have empty bodies that touch
// neither argument.
struct fake_converter {
   fake_converter(fake_host*, korvo::vm::execution_interface) {}
};
using fake_rhf = korvo::vm::registered_host_functions<fake_host, korvo::vm::execution_interface, fake_converter>;

// Registers one function that the whitelist accepts and one it does not, so a refused import can
// be told from an unknown one. The static initialiser keeps repeated calls from registering twice.
void register_fakes() {
   static const bool done = [] {
      // The type, one i32 (0x7f) and no result, is the one contract() gives to its import.
      fake_rhf::mappings::get().register_mapping("env", "prints", [](fake_host*, fake_converter&) {}, {{0x7f}, {}});
      fake_rhf::mappings::get().register_mapping("env", "secret", [](fake_host*, fake_converter&) {}, {{0x7f}, {}});
      return true;
   }();
   (void)done;
}

bool whitelisted(std::string_view name) { return name == "prints"; }

// Unsigned LEB128, seven bits a byte with the lowest first. 300 becomes 0xAC, 0x02: the low bits
// 0x2C with the continuation bit set, then 2. The do loop makes zero come out as one byte.
bytes leb(uint32_t v) {
   bytes out;
   do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(v ? b | 0x80 : b);
   } while (v);
   return out;
}
// Takes the length from the payload, so callers can change a section without recounting it.
bytes section(uint8_t id, bytes payload) {
   bytes out{id};
   bytes n = leb(static_cast<uint32_t>(payload.size()));
   out.insert(out.end(), n.begin(), n.end());
   out.insert(out.end(), payload.begin(), payload.end());
   return out;
}
bytes name(const std::string& s) {
   bytes out = leb(static_cast<uint32_t>(s.size()));
   out.insert(out.end(), s.begin(), s.end());
   return out;
}

/// A module with one defined function exported as `export_name`, of type `apply_type`, and
/// optionally one import env.<import_name> of type (i32) -> ().
bytes contract(const std::string& export_name, bytes apply_type, std::optional<std::string> import_name = std::nullopt,
               uint8_t export_kind = 0) {
   bytes m = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
   // Type 0 is the exported function's and type 1 the import's. The import's type is present even
   // when nothing is imported, so the indices below stay fixed.
   bytes types = {2};
   types.insert(types.end(), apply_type.begin(), apply_type.end());
   bytes import_type = {0x60, 1, 0x7f, 0};
   types.insert(types.end(), import_type.begin(), import_type.end());
   auto add = [&](const bytes& s) { m.insert(m.end(), s.begin(), s.end()); };
   add(section(1, types));
   // Counts the imported functions, which come first in the function index space and shift the
   // defined one.
   uint8_t imports = 0;
   if (import_name) {
      bytes imp = {1};
      // After the two names, 0 says that a function is imported and 1 is its type index.
      for (const auto& part : {name("env"), name(*import_name), bytes{0, 1}})
         imp.insert(imp.end(), part.begin(), part.end());
      add(section(2, imp));
      imports = 1;
   }
   // One defined function, of type 0. Sections must be added in ascending order of id, or the
   // module would be malformed before the rule under test is reached.
   add(section(3, {1, 0}));
   if (export_kind == 3)
      add(section(6, {1, 0x7f, 0, 0x41, 0, 0x0b}));
   bytes exp = {1};
   bytes n = name(export_name);
   exp.insert(exp.end(), n.begin(), n.end());
   exp.push_back(export_kind);
   // The defined function has index 1 behind an import and 0 without one; an exported global is
   // the one added above, index 0.
   exp.push_back(export_kind == 3 ? 0 : imports);
   add(section(7, exp));
   // The type's last byte is either the result count 0 or the result's value type, so nonzero
   // means that there is a result.
   bool has_result = apply_type.back() != 0;
   // The body must fit the type, so that a test of the apply signature does not fail on an invalid
   // body. With a result it pushes an i32 constant, so i32 is the one result type this helper
   // supports.
   add(section(10, has_result ? bytes{1, 4, 0, 0x41, 0, 0x0b} : bytes{1, 2, 0, 0x0b}));
   return m;
}

const bytes apply_type = {0x60, 3, 0x7e, 0x7e, 0x7e, 0};

/// The format of the wasm_serialization_error that f raised, or "" when it passed.
template <typename F>
std::string refusal(F&& f) {
   try {
      // An exception of another type is not caught here and fails the test.
      f();
   } catch (const wasm_serialization_error& e) {
      return chain_test::formats(e).at(0);
   }
   return "";
}

TEST(zul_vm_validation, code_size_limit_comes_before_the_parse) {
   register_fakes();
   wasm_config cfg = korvo::chain::default_wasm_configuration;
   bytes good = contract("apply", apply_type);
   // Set to the exact size: the limit is inclusive, and one byte more is refused.
   cfg.max_module_bytes = static_cast<uint32_t>(good.size());
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(good, cfg, whitelisted); }), "");
   bytes longer = good;
   longer.push_back(0);
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(longer, cfg, whitelisted); }), "Code too large");
   // Has a bad magic number and is one byte too long. Getting the size error shows that the size
   // is checked first.
   bytes junk(good.size() + 1, 0xff);
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(junk, cfg, whitelisted); }), "Code too large");
}

TEST(zul_vm_validation, engine_errors_carry_their_text) {
   register_fakes();
   wasm_config cfg = korvo::chain::default_wasm_configuration;
   // Both overloads, with and without a configuration, must report empty code with the same engine
   // text.
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>({}, whitelisted); }), "guarded ptr out of bounds");
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>({}, cfg, whitelisted); }), "guarded ptr out of bounds");
   // Differs from the real magic number in its last byte, 0x6e for 0x6d.
   bytes bad_magic = {0x00, 0x61, 0x73, 0x6e, 1, 0, 0, 0};
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(bad_magic, whitelisted); }), "magic number did not match");
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("apply", apply_type, "foo"), whitelisted); }),
             "no mapping for imported function foo");
}

TEST(zul_vm_validation, imports_must_be_whitelisted) {
   register_fakes();
   wasm_config cfg = korvo::chain::default_wasm_configuration;
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("apply", apply_type, "prints"), cfg, whitelisted); }), "");
   try {
      // Uses the overload without a configuration, so the whitelist holds there too. The try block
      // replaces refusal() because the arguments are checked as well as the format.
      zr::validate<fake_rhf>(contract("apply", apply_type, "secret"), whitelisted);
      ADD_FAILURE() << "a registered but not whitelisted import passed";
   } catch (const wasm_serialization_error& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "${module}.${fn} unresolveable");
      EXPECT_EQ(chain_test::arg(e, 0, "module"), "env");
      EXPECT_EQ(chain_test::arg(e, 0, "fn"), "secret");
   }
}

TEST(zul_vm_validation, apply_export_rules_only_under_the_limits) {
   register_fakes();
   wasm_config cfg = korvo::chain::default_wasm_configuration;
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("apply", apply_type), whitelisted); }), "");
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("apply", apply_type), cfg, whitelisted); }), "");
   // Without a configuration a module lacking apply passes; the same module is refused on the next
   // line once one is given.
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("other", apply_type), whitelisted); }), "");
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("other", apply_type), cfg, whitelisted); }),
             "apply not exported");
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("apply", apply_type, std::nullopt, 3), cfg, whitelisted); }),
             "apply not exported")
       << "a global exported as apply counts as missing";
   // The three parameters are right and only the added i32 result is wrong; the case after it has
   // no result but one parameter too few.
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("apply", {0x60, 3, 0x7e, 0x7e, 0x7e, 1, 0x7f}), cfg, whitelisted); }),
             "apply has wrong type");
   EXPECT_EQ(refusal([&] { zr::validate<fake_rhf>(contract("apply", {0x60, 2, 0x7e, 0x7e, 0}), cfg, whitelisted); }),
             "apply has wrong type");
}

} // namespace
