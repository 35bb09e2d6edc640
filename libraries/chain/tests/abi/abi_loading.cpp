// Loading ABIs, questions on type names, the check of a loaded ABI, traversal contexts and
// the path texts of messages.
#include <korvo/chain/abi_serializer.hpp>

#include "support/exception_reading.hpp"

#include <jx/io/json.hpp>
#include <jx/mock_time.hpp>

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <sstream>

using namespace korvo::chain;
using chain_test::arg;
using chain_test::formats;

namespace {

// Holds no callable. Loads that use it have no time limit, but the depth limit of 32 still
// applies, as DelegatesAndScopes shows.
const abi_yield_function no_yield{};

// Starting point of nearly every test: an accepted version and empty tables. With a refused
// version the load would stop before it reaches the tables under test.
abi_def base_abi() {
   abi_def abi;
   abi.version = "korvo::abi/1.2";
   return abi;
}

// An empty `base` means that the struct has no base.
struct_def make_struct(std::string name, std::string base, std::vector<field_def> fields) {
   return struct_def{std::move(name), std::move(base), std::move(fields)};
}

/// Runs `f`, expects an exception of type E and returns it.
template <typename E, typename F>
E expect_throw(F&& f) {
   try {
      f();
   } catch (const E& e) {
      // The copy has the static type E, even when a derived exception was thrown. Callers that ask
      // for abi_exception still read the specific code, such as 3015004, from this copy.
      return e;
   } catch (const jx::exception& e) {
      // Records what arrived instead, then rethrows: without an E there is nothing to return, and
      // the caller's following checks would be meaningless.
      ADD_FAILURE() << "unexpected exception " << e.name() << ": " << e.to_detail_string();
      throw;
   }
   ADD_FAILURE() << "no exception";
   throw std::runtime_error("no exception");
}

}  // namespace

TEST(AbiLoading, VersionPrefixDecidesAcceptance) {
   struct row {
      std::string version;
      bool accepted;
   };
   // The version is matched by the prefix "korvo::abi/1.", with the dot and with case. Hence
   // "korvo::abi/1." passes with nothing behind the dot, while "korvo::abi/1" fails.
   const std::vector<row> rows{{"korvo::abi/1.0", true},  {"korvo::abi/1.2", true}, {"korvo::abi/1.", true},
                               {"korvo::abi/1", false},   {"korvo::abi/2.0", false}, {"", false},
                               {"KORVO::ABI/1.0", false}};
   for (const auto& r : rows) {
      abi_def abi = base_abi();
      abi.version = r.version;
      if (r.accepted) {
         EXPECT_NO_THROW(abi_serializer(abi, no_yield)) << r.version;
      } else {
         auto e = expect_throw<unsupported_abi_version_exception>([&] { abi_serializer s(abi, no_yield); });
         EXPECT_EQ(e.top_message(), "ABI has an unsupported version") << r.version;
      }
   }
}

TEST(AbiLoading, RefusedVersionLeavesTablesOfLiveObject) {
   abi_def abi = base_abi();
   abi.types.push_back({"alias", "uint8"});
   abi_serializer s(abi, no_yield);
   abi_def bad = base_abi();
   bad.version = "korvo::abi/2.0";
   // The version has to be checked before any table is cleared or filled. In the other order the
   // alias loaded above would be gone when the exception arrives.
   EXPECT_THROW(s.set_abi(bad, no_yield), unsupported_abi_version_exception);
   EXPECT_EQ(s.typedefs.count("alias"), 1u);
}

TEST(AbiLoading, AliasesThatNameExistingTypesAreRefused) {
   // Covers a built-in name, its array, sized array and optional forms, and a struct of the same
   // ABI. "thing" is refused because structs are entered before aliases are checked. The target
   // uint16 is valid, so the name alone causes the failure.
   for (const std::string name : {"int8", "int8[]", "int8[4]", "int8?", "thing"}) {
      abi_def abi = base_abi();
      abi.structs.push_back(make_struct("thing", "", {{"a", "uint8"}}));
      abi.types.push_back({name, "uint16"});
      auto e = expect_throw<duplicate_abi_type_def_exception>([&] { abi_serializer s(abi, no_yield); });
      EXPECT_EQ(e.top_message(), "type already exists") << name;
   }
}

TEST(AbiLoading, DuplicatesAreFoundInTableOrder) {
   struct row {
      std::function<void(abi_def&)> fill;
      int64_t code;
      std::string message;
   };
   // The order of checks decides the message. With target int32, the first "foo" is a known type
   // when the second arrives, so it "already exists". With target "nothing", "foo" never becomes a
   // type, and the repeat is noticed later as a duplicate. The alias "s" fails before the doubled
   // struct "s" is reported, and doubled actions are reported before doubled tables.
   const std::vector<row> rows{
      {[](abi_def& a) { a.types = {{"foo", "int32"}, {"foo", "int32"}}; }, 3015005, "type already exists"},
      {[](abi_def& a) { a.types = {{"foo", "nothing"}, {"foo", "nothing"}}; },
       3015005,
       "duplicate type definition detected"},
      {[](abi_def& a) {
          a.structs = {make_struct("s", "", {}), make_struct("s", "", {})};
          a.types = {{"s", "uint8"}};
       },
       3015005,
       "type already exists"},
      {[](abi_def& a) { a.structs = {make_struct("s", "", {}), make_struct("s", "", {})}; },
       3015006,
       "duplicate struct definition detected"},
      {[](abi_def& a) {
          a.actions = {{name("act"), "uint8", ""}, {name("act"), "uint8", ""}};
          a.tables = {{name("tab"), "", {}, {}, "uint8"}, {name("tab"), "", {}, {}, "uint8"}};
       },
       3015007,
       "duplicate action definition detected"},
      {[](abi_def& a) { a.tables = {{name("tab"), "", {}, {}, "uint8"}, {name("tab"), "", {}, {}, "uint8"}}; },
       3015008,
       "duplicate table definition detected"},
      {[](abi_def& a) { a.error_messages = {{1, "a"}, {1, "b"}}; }, 3015009, "duplicate error message definition detected"},
      {[](abi_def& a) { a.variants = {{"v", {"uint8"}}, {"v", {"uint8"}}}; }, 3015015, "duplicate variant definition detected"},
      {[](abi_def& a) { a.action_results = {{name("act"), "uint8"}, {name("act"), "uint8"}}; },
       3015017,
       "duplicate action results definition detected"},
   };
   for (const auto& r : rows) {
      abi_def abi = base_abi();
      r.fill(abi);
      auto e = expect_throw<abi_exception>([&] { abi_serializer s(abi, no_yield); });
      EXPECT_EQ(e.code(), r.code) << r.message;
      EXPECT_EQ(e.top_message(), r.message);
   }
}

TEST(AbiLoading, TypeNameQueries) {
   abi_serializer s(base_abi(), no_yield);
   struct row {
      std::string name;
      std::string fundamental;
      std::optional<uint32_t> sz;
   };
   // Only the last suffix is taken off: "a[1][2]" gives "a[1]" and size 2, and "int32[]?" gives
   // "int32[]" and no size. A size must be all digits, so "[3x]" and "[-1]" leave the name whole,
   // while "[007]" reads as 7. 4294967296 is 2 to the power of 32 and comes out as 0 in the 32-bit
   // result.
   const std::vector<row> rows{
      {"int32[]", "int32", std::nullopt}, {"int32[3]", "int32", 3},       {"int32?", "int32", std::nullopt},
      {"int32[]?", "int32[]", std::nullopt}, {"int32?[]", "int32?", std::nullopt}, {"[]", "", std::nullopt},
      {"[5]", "", 5},                     {"uint8[32]", "uint8", 32},    {"uint8[007]", "uint8", 7},
      {"a[1][2]", "a[1]", 2},             {"uint8[3x]", "uint8[3x]", std::nullopt},
      {"uint8[-1]", "uint8[-1]", std::nullopt}, {"uint8[4]?", "uint8[4]", std::nullopt},
      {"x[4294967296]", "x", 0},          {"plain", "plain", std::nullopt}, {"", "", std::nullopt},
   };
   for (const auto& r : rows) {
      EXPECT_EQ(s.fundamental_type(r.name), r.fundamental) << r.name;
      EXPECT_EQ(s.is_szarray(r.name), r.sz) << r.name;
   }
   EXPECT_TRUE(s.is_integer("int"));
   // The question is answered by the start of the name, so "internal" counts as an integer.
   // Callers cannot conclude from it that the type exists.
   EXPECT_TRUE(s.is_integer("internal"));
   EXPECT_FALSE(s.is_integer("name"));
   EXPECT_EQ(s.get_integer_size("int8"), 8);
   EXPECT_EQ(s.get_integer_size("uint128"), 128);
   // What follows "int" or "uint" goes through a lexical cast that accepts a sign: "+16" gives 16
   // and "-8" gives -8. With nothing left to cast, as in "int", the Boost exception reaches the
   // caller unwrapped.
   EXPECT_EQ(s.get_integer_size("uint+16"), 16);
   EXPECT_EQ(s.get_integer_size("int-8"), -8);
   EXPECT_THROW(s.get_integer_size("int"), boost::bad_lexical_cast);
   auto e = expect_throw<invalid_type_inside_abi>([&] { (void)s.get_integer_size("name"); });
   EXPECT_EQ(e.top_message(), "name is not an integer type");
   EXPECT_EQ(abi_serializer::_remove_bin_extension("uint8$"), "uint8");
   // One mark is removed per call, not all of them. The check of fields with two marks depends on
   // this.
   EXPECT_EQ(abi_serializer::_remove_bin_extension("uint8$$"), "uint8$");
}

TEST(AbiLoading, ResolveAndIsType) {
   abi_def abi = base_abi();
   // "a" is listed before its target "b" is known. That loads, because targets are checked once
   // all aliases are in.
   abi.types = {{"a", "b"}, {"b", "c"}, {"c", "uint8"}, {"arr", "int32[]"}};
   abi.structs = {make_struct("st", "", {{"x", "uint8"}})};
   abi.types.push_back({"st_alias", "st"});
   abi_serializer s(abi, no_yield);
   EXPECT_EQ(s.resolve_type("a"), "uint8");
   // Aliases are looked up by the whole name. "a[]" is not itself an alias, so it comes back
   // unchanged, and its element type is not replaced.
   EXPECT_EQ(s.resolve_type("a[]"), "a[]");
   EXPECT_TRUE(s.is_type("int32[]", no_yield));
   EXPECT_TRUE(s.is_type("arr", no_yield));
   // One array suffix is taken off and the rest must be a plain type, so nested arrays are no
   // type. The "$" mark belongs to struct fields and is not accepted here either.
   EXPECT_FALSE(s.is_type("int32[][]", no_yield));
   EXPECT_FALSE(s.is_type("int32$", no_yield));
   EXPECT_EQ(s.get_struct("st_alias").name, "st");
   // "a" does resolve, to uint8, but that is no struct. The message carries the name the caller
   // gave, not the resolved one.
   auto e = expect_throw<invalid_type_inside_abi>([&] { (void)s.get_struct("a"); });
   EXPECT_EQ(e.top_message(), "Unknown struct a");
   // Lookups of unknown actions and error codes do not throw; they answer with an empty string and
   // an empty optional.
   EXPECT_EQ(s.get_action_type(name("nothing")), "");
   EXPECT_FALSE(s.get_error_message(42).has_value());

   // Tables that a failed load left circular still answer.
   s.typedefs = {{"a", "b"}, {"b", "a"}};
   // The walk along the circle has to end, and here it hands back the name it started from.
   EXPECT_EQ(s.resolve_type("a"), "a");
   EXPECT_EQ(s.resolve_type("b"), "b");
}

TEST(AbiLoading, AliasChainDepthLimit) {
   // The context starts at depth 1 and each name checked opens one more scope. With 29 aliases, t0
   // is checked at depth 2 and uint8 at 31, which passes. With 30 aliases uint8 lands on 32, the
   // first depth refused.
   for (int chain : {29, 30}) {
      abi_def abi = base_abi();
      // t0 -> t1 -> ... -> uint8, listed so that each alias's target is known when it loads.
      for (int i = chain - 1; i >= 0; --i)
         abi.types.push_back({"t" + std::to_string(i), i == chain - 1 ? "uint8" : "t" + std::to_string(i + 1)});
      abi_serializer s(base_abi(), no_yield);
      // The chain is written straight into the table of a loaded object. Going through the
      // constructor would run the load's own checks on it first, and the test would no longer
      // measure is_type alone.
      s.typedefs.clear();
      for (auto& t : abi.types) s.typedefs[t.new_type_name] = t.type;
      if (chain == 29) {
         EXPECT_TRUE(s.is_type("t0", abi_serializer::create_depth_yield_function()));
      } else {
         EXPECT_THROW((void)s.is_type("t0", abi_serializer::create_depth_yield_function()),
                      abi_recursion_depth_exception);
      }
   }
}

TEST(AbiLoading, CircularAliasesStopWithoutAnyYieldFunction) {
   // a -> b, b -> a, then a again: the load walks the circle with no delegate to stop it.
   abi_def abi = base_abi();
   abi.types = {{"a", "b"}, {"b", "a"}, {"a", "b"}};
   auto e = expect_throw<abi_recursion_depth_exception>([&] { abi_serializer s(abi, no_yield); });
   // The innermost log entry holds the limit that was hit, not the depth reached at the time.
   EXPECT_EQ(e.get_log().at(0).get_format(), "recursive definition, max_recursion_depth ${r} ");
   EXPECT_EQ(arg(e, 0, "r"), "32");

   // An alias that reaches itself through a suffix is no circle for the chain walk.
   abi_def suffix = base_abi();
   suffix.types = {{"x", "x[]"}};
   auto e2 = expect_throw<abi_recursion_depth_exception>([&] { abi_serializer s(suffix, no_yield); });
   // The load adds "x" because it is unknown at that point; the later check of targets is what
   // fails. Its guard appends an entry with an empty format and the alias as argument "t", an
   // array whose first item is the alias name.
   EXPECT_EQ(formats(e2).back(), "");
   EXPECT_EQ(e2.get_log().back().get_data()["t"].get_array().at(0).as_string(), "x");
}

TEST(AbiValidation, FailuresByPass) {
   struct row {
      std::string what;
      std::function<void(abi_def&)> fill;
      int64_t code;
      std::string message;
      std::vector<std::string> guard_args;  // the argument of each appended guard message
   };
   // Circles are reported under the name at which the walk began: "aa" is named although the
   // circle runs between "bb" and "cc". A field may carry one "$", so "uint8$$" is reduced to
   // "uint8$" and refused, with the full text in the message. Variant alternatives and action
   // results may carry none. Nested guards add their entries from the inside out, hence "field"
   // before "s" and "type" before "s".
   const std::vector<row> rows{
      {"self typedef", [](abi_def& a) { a.types = {{"self", "self"}}; }, 3015012, "Circular reference in type self",
       {"t"}},
      {"circle entered from outside",
       [](abi_def& a) { a.types = {{"aa", "bb"}, {"bb", "cc"}, {"cc", "bb"}}; },
       3015012,
       "Circular reference in type aa",
       {"t"}},
      {"undefined target", [](abi_def& a) { a.types = {{"t", "nothing"}}; }, 3015004, "nothing", {"t"}},
      {"self base", [](abi_def& a) { a.structs = {make_struct("s", "s", {})}; }, 3015012,
       "Circular reference in struct s", {"s"}},
      {"base is built-in", [](abi_def& a) { a.structs = {make_struct("s", "uint8", {})}; }, 3015004,
       "Unknown struct uint8", {"s"}},
      {"field with two marks", [](abi_def& a) { a.structs = {make_struct("s", "", {{"f", "uint8$$"}})}; }, 3015004,
       "uint8$$", {"field", "s"}},
      {"variant alternative with mark", [](abi_def& a) { a.variants = {{"v", {"uint8", "uint8$"}}}; }, 3015004,
       "uint8$", {"type", "s"}},
      {"action type", [](abi_def& a) { a.actions = {{name("act"), "nope", ""}}; }, 3015004, "nope", {"a"}},
      {"table type", [](abi_def& a) { a.tables = {{name("tab"), "", {}, {}, "nope"}}; }, 3015004, "nope", {"t"}},
      {"result type", [](abi_def& a) { a.action_results = {{name("act"), "x$"}}; }, 3015004, "x$", {"r"}},
   };
   for (const auto& r : rows) {
      abi_def abi = base_abi();
      r.fill(abi);
      auto e = expect_throw<abi_exception>([&] { abi_serializer s(abi, no_yield); });
      EXPECT_EQ(e.code(), r.code) << r.what;
      EXPECT_EQ(e.top_message(), r.message) << r.what;
      // The thrown message comes first, followed by one entry per guard. An exact count catches
      // both a missing and an additional guard, and it keeps the reads below in range.
      ASSERT_EQ(e.get_log().size(), 1 + r.guard_args.size()) << r.what;
      for (size_t i = 0; i < r.guard_args.size(); ++i) {
         const auto data = e.get_log().at(i + 1).get_data();
         // Checks that the argument is present, not what it contains.
         EXPECT_NE(data.find(r.guard_args[i]), data.end()) << r.what << " guard " << i;
      }
   }
}

TEST(AbiValidation, AcceptedShapes) {
   abi_def abi = base_abi();
   // The base of "derived" is given through an alias, so bases are resolved before the lookup. The
   // single mark in "uint8[]$" stands behind the array suffix.
   abi.structs = {make_struct("base", "", {{"x", "uint8"}}), make_struct("derived", "base_alias", {{"y", "uint8[]$"}}),
                  make_struct("empty", "", {})};
   abi.types = {{"base_alias", "base"}, {"same", "uint8"}};
   // A variant may share its name with an alias, as "same" does, and may have no alternatives at
   // all.
   abi.variants = {{"same", {"uint8"}}, {"none", {}}};
   abi.actions = {{name("act"), "derived", ""}};
   EXPECT_NO_THROW(abi_serializer(abi, no_yield));
}

TEST(AbiValidation, YieldSeesContextDepth) {
   abi_def abi = base_abi();
   abi.actions = {{name("act"), "uint8", ""}};
   std::vector<size_t> depths;
   // The delegate keeps a reference to `depths`, which is therefore declared before the
   // serializer.
   abi_serializer s(abi, abi_yield_function([&](size_t d) { depths.push_back(d); }));
   // The action's own yield passes the context's depth, its _is_type scope one more.
   EXPECT_EQ(depths, (std::vector<size_t>{1, 2}));

   abi_def empty = base_abi();
   empty.structs = {make_struct("s", "", {})};
   size_t calls = 0;
   // A struct with neither base nor fields gives the check nothing to descend into, so the
   // delegate is not called once. Tests that expect a deadline during a load need a richer ABI.
   abi_serializer e(empty, abi_yield_function([&](size_t) { ++calls; }));
   EXPECT_EQ(calls, 0u);
}

TEST(AbiYield, DelegatesAndScopes) {
   auto depth = abi_serializer::create_depth_yield_function();
   EXPECT_NO_THROW(depth(31));
   EXPECT_THROW(depth(32), abi_recursion_depth_exception);

   // A budget of zero is used up at the first call, because reaching the deadline already counts
   // as exceeding it.
   auto budget = abi_serializer::create_yield_function(jx::microseconds(0));
   auto e = expect_throw<abi_serialization_deadline_exception>([&] { budget(5); });
   EXPECT_EQ(e.get_log().at(0).get_format(), "serialization time limit ${t}us exceeded");
   EXPECT_EQ(arg(e, 0, "t"), "0");
   EXPECT_THROW(budget(32), abi_recursion_depth_exception);  // depth first
   // The largest possible budget must not overflow when it is combined with the current time. A
   // wrapped deadline would lie in the past and fail at once.
   auto forever = abi_serializer::create_yield_function(jx::microseconds(INT64_MAX));
   EXPECT_NO_THROW(forever(31));
   EXPECT_THROW(abi_serializer::create_yield_function(jx::microseconds(-5))(1), abi_serialization_deadline_exception);

   std::vector<size_t> seen;
   impl::abi_traverse_context ctx(abi_yield_function([&](size_t d) { seen.push_back(d); }));
   {
      auto g = ctx.enter_scope();
      // Entering raises the depth from 1 to 2 and then calls the delegate, which therefore sees 2.
      // Leaving the scope restores the depth without another call.
      EXPECT_EQ(ctx.recursion_depth, 2u);
   }
   EXPECT_EQ(ctx.recursion_depth, 1u);
   EXPECT_EQ(seen, std::vector<size_t>{2});

   // Without a delegate the depth is still bounded: 30 scopes pass, the 31st fails.
   impl::abi_traverse_context bare{abi_yield_function()};
   std::vector<jx::scoped_exit<std::function<void()>>> guards;
   // Thirty scopes on top of the starting depth 1 reach 31. The next one would be 32.
   for (int i = 0; i < 30; ++i) guards.push_back(bare.enter_scope());
   EXPECT_THROW(bare.enter_scope(), abi_recursion_depth_exception);
   guards.clear();
   // The counter goes up before the check throws, and no guard exists yet to take it down again.
   // It stood at 32, and clearing the thirty guards leaves 2 instead of 1.
   EXPECT_EQ(bare.recursion_depth, 2u);  // the failed scope stays counted
   EXPECT_EQ(impl::limit_size(std::string(1000, 'x')).size(), 1000u);
}

TEST(AbiYield, ABudgetRunsOutWhenTheClockReachesItsDeadline) {
   // The clock moves only when the test moves it.
   const jx::time_point start{jx::seconds(1'700'000'000)};
   // The clock must be set before the yield function is made, since the deadline is fixed at that
   // moment.
   jx::mock_time_traits::set_now(start);
   auto budget = abi_serializer::create_yield_function(jx::microseconds(1000));
   const struct {
      int64_t after_us;  ///< the clock's move from the budget's start
      bool runs_out;
   } rows[] = {{0, false}, {999, false}, {1000, true}, {3'600'000'000, true}};
   // The deadline itself is already too late: 999 microseconds pass, 1000 do not.
   for (const auto& row : rows) {
      SCOPED_TRACE(row.after_us);
      // Each move is measured from `start`, so the rows do not add up.
      jx::mock_time_traits::set_now(start + jx::microseconds(row.after_us));
      if (row.runs_out) {
         auto e = expect_throw<abi_serialization_deadline_exception>([&] { budget(1); });
         EXPECT_EQ(arg(e, 0, "t"), "1000");
         EXPECT_THROW(budget(32), abi_recursion_depth_exception);  // depth first, still
      } else {
         EXPECT_NO_THROW(budget(31));
      }
   }
   // The deadline is counted from the making of the yield function, not from the clock's start.
   auto later = abi_serializer::create_yield_function(jx::microseconds(1000));
   // The last row left the clock 3'600'000'000 microseconds after `start`. The new function counts
   // from there, and its deadline falls exactly on the time set next.
   EXPECT_NO_THROW(later(1));
   jx::mock_time_traits::set_now(start + jx::microseconds(3'600'000'000 + 1000));
   EXPECT_THROW(later(1), abi_serialization_deadline_exception);

   // Loading an ABI under a budget reads the same clock: held still, it never passes even a
   // budget of one microsecond, however long the machine takes over the load.
   abi_def abi = base_abi();
   // The fields matter: they make the load call its yield function, without which the budget of
   // zero below could not fail.
   abi.structs = {make_struct("pair", "", {{"a", "uint8"}, {"b", "uint8"}})};
   EXPECT_NO_THROW(abi_serializer(abi, jx::microseconds(1)));
   EXPECT_THROW(abi_serializer(abi, jx::microseconds(0)), abi_serialization_deadline_exception);
}

TEST(AbiPaths, TextsInFullAndShortForm) {
   abi_def abi = base_abi();
   abi.structs = {make_struct("order", "", {{"items", "line[]"}}), make_struct("line", "", {{"qty", "uint32"}}),
                  make_struct("shape", "", {{"kind", "kinds"}}), make_struct("circle", "", {{"r", "uint8"}}),
                  make_struct("square", "", {{"s", "uint8"}})};
   abi.variants = {{"kinds", {"circle", "square"}}};
   abi_serializer s(abi, no_yield);
   // The path items below keep pointers to these table entries, so the serializer must outlive the
   // contexts and its tables must not change meanwhile.
   const auto& order = *s.structs.find("order");
   const auto& line = *s.structs.find("line");
   const auto& shape = *s.structs.find("shape");
   const auto& kinds = *s.variants.find("kinds");

   impl::binary_to_variant_context a(s, no_yield, "order");
   // The returned guards have to be kept in variables. A discarded guard would take its item off
   // the path again at once.
   auto g1 = a.push_to_path(impl::field_path_item{&order, 0});
   auto g2 = a.push_to_path(impl::array_index_path_item{});
   // The index goes to the last item of the path, so it must be set after the array item is pushed
   // and before the next field is.
   a.set_array_index_of_path_back(2);
   a.hint_struct_type_if_in_array(line);
   auto g3 = a.push_to_path(impl::field_path_item{&line, 0});
   EXPECT_EQ(a.get_path_string(), "order.items[2].qty");
   a.short_path = true;
   // The short form drops the route and gives the type of the last item; "qty" is a uint32.
   EXPECT_EQ(a.get_path_string(), "uint32");

   impl::binary_to_variant_context b(s, no_yield, "line[]");
   // An array as root has no struct name to show, so "ARRAY" takes its place.
   EXPECT_EQ(b.get_path_string(), "ARRAY");
   auto h1 = b.push_to_path(impl::array_index_path_item{});
   b.set_array_index_of_path_back(2);
   auto h2 = b.push_to_path(impl::field_path_item{&line, 0});
   EXPECT_EQ(b.get_path_string(), "ARRAY[2].qty");

   impl::binary_to_variant_context c(s, no_yield, "shape");
   auto k1 = c.push_to_path(impl::field_path_item{&shape, 0});
   auto k2 = c.push_to_path(impl::variant_path_item{&kinds, 1});
   // The alternative is shown with its index and its type: index 1 in "kinds" is "square".
   EXPECT_EQ(c.get_path_string(), "shape.kind.<variant(1)=square>");
   c.short_path = true;
   EXPECT_EQ(c.get_path_string(), "square");

   // Roots that are neither a struct, a variant nor an array have no name in the path, and an
   // unknown type is no error here.
   for (const std::string t : {"uint8", "uint8?", "unknown"}) {
      impl::binary_to_variant_context d(s, no_yield, t);
      EXPECT_EQ(d.get_path_string(), "") << t;
   }
   impl::binary_to_variant_context e(s, no_yield, "order");
   auto e1 = e.push_to_path(impl::empty_path_item{});
   // The empty item adds no text of its own, but the dot in front of it is still written.
   EXPECT_EQ(e.get_path_string(), "order.");
   impl::binary_to_variant_context f(s, no_yield, "uint8[]");
   auto f1 = f.push_to_path(impl::array_index_path_item{});
   f.short_path = true;
   // No struct type was hinted for this array item, so the short form has nothing to name.
   EXPECT_EQ(f.get_path_string(), "UNKNOWN");

   // Misuse of the array index.
   impl::binary_to_variant_context g(s, no_yield, "order");
   auto ge = expect_throw<abi_exception>([&] { g.set_array_index_of_path_back(1); });
   EXPECT_EQ(ge.top_message(), "path is empty");
   auto gf = g.push_to_path(impl::field_path_item{&order, 0});
   auto gx = expect_throw<abi_exception>([&] { g.set_array_index_of_path_back(1); });
   EXPECT_EQ(gx.top_message(), "trying to set array index without first pushing new array index item");
   // Both refused calls left the path as it was.
   EXPECT_EQ(g.get_path_string(), "order.items");
}

TEST(AbiPaths, NameCutting) {
   struct row {
      size_t length;
      size_t max;
      std::string expected;  // "" means the name whole
   };
   // The letters run through the alphabet, so the expected text shows exactly which positions were
   // kept.
   auto name_of = [](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
      return s;
   };
   // A maximum below 11 acts as 11: four characters, three dots, four characters. That is why 11/5
   // stays whole and 12/5 is cut. Above that, the maximum less three is shared between the ends
   // and the front gets the odd one: 14 leaves 11, split into 6 and 5. With 64 the tail is six
   // characters and the front takes the other 55.
   const std::vector<row> rows{{12, 5, "abcd...ijkl"}, {11, 5, ""},     {64, 64, ""},
                               {65, 64, name_of(55) + "...hijklm"}, {20, 11, "abcd...qrst"},
                               {20, 12, "abcde...qrst"}, {20, 13, "abcde...pqrst"}, {20, 14, "abcdef...pqrst"}};
   for (const auto& r : rows) {
      std::ostringstream s;
      impl::output_name(s, name_of(r.length), true, r.max);
      const std::string expected = r.expected.empty() ? name_of(r.length) : r.expected;
      EXPECT_EQ(s.str(), expected) << r.length << "/" << r.max;
      // For smaller maximums the result is longer than asked for, as 12/5 gives 11 characters, so
      // the length is compared from 11 upwards.
      if (r.max >= 11 && r.length > r.max) {
         EXPECT_EQ(s.str().size(), r.max);
      }
   }
   std::ostringstream whole;
   // With shortening switched off the maximum of 5 has no effect.
   impl::output_name(whole, name_of(100), false, 5);
   EXPECT_EQ(whole.str().size(), 100u);
}

TEST(AbiPaths, ExtensionSwitchRestores) {
   abi_serializer s(base_abi(), no_yield);
   impl::variant_to_binary_context ctx(s, no_yield, "uint8");
   {
      auto g = ctx.disallow_extensions_unless(false);
      EXPECT_FALSE(ctx.allow_extensions);
      {
         // A true argument does not switch extensions back on; it leaves the outer ban in force.
         // An inner scope can therefore tighten the setting but not loosen it, and each guard
         // restores the value it found.
         auto h = ctx.disallow_extensions_unless(true);
         EXPECT_FALSE(ctx.allow_extensions);
      }
      EXPECT_FALSE(ctx.allow_extensions);
   }
   EXPECT_TRUE(ctx.allow_extensions);
}

TEST(AbiValidation, HostileShapesEndWithoutExhaustingTheStack) {
   // A long alias chain: refused by depth when its targets are checked, with no delegate.
   abi_def aliases = base_abi();
   // Counting down puts each target into the table before the alias that names it.
   for (int i = 999; i >= 0; --i)
      aliases.types.push_back({"a" + std::to_string(i), i == 999 ? "uint8" : "a" + std::to_string(i + 1)});
   EXPECT_THROW(abi_serializer(aliases, no_yield), abi_recursion_depth_exception);

   // A long chain of struct bases loads (the walk is a loop), and decoding it is bounded.
   abi_def bases = base_abi();
   for (int i = 0; i < 1000; ++i)
      bases.structs.push_back(make_struct("s" + std::to_string(i), i == 0 ? "" : "s" + std::to_string(i - 1),
                                          {{"f", "uint8"}}));
   abi_serializer s(bases, no_yield);
   // One byte for each of the thousand uint8 fields, so the depth limit is what stops the decoding
   // and not a lack of data.
   const std::vector<char> data(1000, 1);
   EXPECT_THROW((void)s.binary_to_variant("s999", data, no_yield), abi_recursion_depth_exception);
   // The same member "f" can serve each level of the chain, as all the structs name their field
   // alike.
   EXPECT_THROW((void)s.variant_to_binary("s999", jx::variant(jx::mutable_variant_object("f", 1)), no_yield),
                abi_recursion_depth_exception);

   // A circle of struct bases is refused by name.
   abi_def circle = base_abi();
   // The circle lies between "y" and "z" and is entered from "x". The message names "x", where the
   // walk over the bases began.
   circle.structs = {make_struct("x", "y", {}), make_struct("y", "z", {}), make_struct("z", "y", {})};
   auto e = expect_throw<abi_circular_def_exception>([&] { abi_serializer c(circle, no_yield); });
   EXPECT_EQ(e.top_message(), "Circular reference in struct x");
}
