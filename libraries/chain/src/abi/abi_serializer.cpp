// Loading an ABI into lookup tables, questions on type names, and the check that a loaded
// ABI hangs together.
#include <korvo/chain/abi_serializer.hpp>

#include <jx/reflect/variant.hpp>
#include <jx/variant_object.hpp>

#include <boost/lexical_cast.hpp>

namespace korvo::chain {

namespace {
// Prefix match only: "1.0" and "1.2" are both accepted after the slash, while "2.0" is refused.
constexpr std::string_view supported_version_prefix = "korvo::abi/1.";
}

// The built-in names go in first because set_abi calls _is_type, which looks them up both while
// aliases load and during validation. The ABI is taken by value so its strings can be moved into
// the tables.
abi_serializer::abi_serializer(abi_def abi, const abi_yield_function& yield) {
   configure_built_in_types();
   set_abi(std::move(abi), yield);
}

abi_serializer::abi_serializer(const abi_def& abi, const jx::microseconds& max_action_data_serialization_time) {
   configure_built_in_types();
   set_abi(abi, max_action_data_serialization_time);
}

// The deadline is fixed before the ABI is copied, so one time budget covers the copy, the filling
// of the tables and the validation. The copy lets the other overload move from its argument
// without touching the caller's object.
void abi_serializer::set_abi(const abi_def& abi, const jx::microseconds& max_action_data_serialization_time) {
   const abi_yield_function yield = create_yield_function(max_action_data_serialization_time);
   set_abi(abi_def(abi), yield);
}

// Replaces whatever was loaded before. The order matters: structs go in before aliases so that an
// alias cannot take a struct's name, the entry counts are compared next, and validate runs last
// because an ABI may refer to types it declares later. An unsupported version throws before
// anything is cleared, so the earlier tables survive that case; a later throw does not bring them
// back.
void abi_serializer::set_abi(abi_def abi, const abi_yield_function& yield) {
   impl::abi_traverse_context ctx(yield);

   if (abi.version.size() < supported_version_prefix.size() ||
       std::string_view(abi.version).substr(0, supported_version_prefix.size()) != supported_version_prefix)
      JX_THROW_EXCEPTION(unsupported_abi_version_exception, "ABI has an unsupported version", );

   // insert_or_assign keeps one entry per key, so a table smaller than its source list means a
   // duplicate. Two structs of the same name give n_structs 2 but structs.size() 1, and the load
   // is refused.
   const size_t n_types = abi.types.size();
   const size_t n_structs = abi.structs.size();
   const size_t n_actions = abi.actions.size();
   const size_t n_tables = abi.tables.size();
   const size_t n_errors = abi.error_messages.size();
   const size_t n_variants = abi.variants.size();
   const size_t n_results = abi.action_results.size();

   typedefs.clear();
   structs.clear();
   actions.clear();
   tables.clear();
   error_messages.clear();
   variants.clear();
   action_results.clear();

   for (auto& st : abi.structs) {
      // The key is copied out first because the whole definition is moved next. The stored
      // struct_def keeps its own name, which validate relies on when it looks for circles.
      std::string key = st.name;
      structs.insert_or_assign(std::move(key), std::move(st));
   }
   for (auto& td : abi.types) {
      // Rejects an alias whose name already resolves to a built-in type, a struct or an earlier
      // alias. _is_type strips one suffix first, so an alias named "foo[]" is refused too once foo
      // is known. The alias target may still be unknown here; validate checks it.
      if (_is_type(td.new_type_name, ctx))
         JX_THROW_EXCEPTION(duplicate_abi_type_def_exception, "type already exists",
                            ("new_type_name", impl::limit_size(td.new_type_name)));
      typedefs.insert_or_assign(std::move(td.new_type_name), std::move(td.type));
   }
   for (auto& a : abi.actions) actions.insert_or_assign(a.name, std::move(a.type));
   for (auto& t : abi.tables) tables.insert_or_assign(t.name, std::move(t.type));
   for (auto& e : abi.error_messages) error_messages.insert_or_assign(e.error_code, std::move(e.error_msg));
   for (auto& v : abi.variants) {
      std::string key = v.name;
      variants.insert_or_assign(std::move(key), std::move(v));
   }
   for (auto& r : abi.action_results) action_results.insert_or_assign(r.name, std::move(r.result_type));

   // Still needed after the check in the loop: if alias a is declared twice and its first target
   // is not known yet, _is_type("a") is false both times. The second entry then overwrites the
   // first, and only the count, 1 against 2, shows it.
   if (typedefs.size() != n_types)
      JX_THROW_EXCEPTION(duplicate_abi_type_def_exception, "duplicate type definition detected", );
   if (structs.size() != n_structs)
      JX_THROW_EXCEPTION(duplicate_abi_struct_def_exception, "duplicate struct definition detected", );
   if (actions.size() != n_actions)
      JX_THROW_EXCEPTION(duplicate_abi_action_def_exception, "duplicate action definition detected", );
   if (tables.size() != n_tables)
      JX_THROW_EXCEPTION(duplicate_abi_table_def_exception, "duplicate table definition detected", );
   if (error_messages.size() != n_errors)
      JX_THROW_EXCEPTION(duplicate_abi_err_msg_def_exception, "duplicate error message definition detected", );
   if (variants.size() != n_variants)
      JX_THROW_EXCEPTION(duplicate_abi_variant_def_exception, "duplicate variant definition detected", );
   if (action_results.size() != n_results)
      JX_THROW_EXCEPTION(duplicate_abi_action_results_def_exception, "duplicate action results definition detected", );

   validate(ctx);
}

// ---- type names ----

bool abi_serializer::is_builtin_type(std::string_view type) const { return built_in_types.count(type) > 0; }

bool abi_serializer::is_integer(std::string_view type) const {
   return type.starts_with("uint") || type.starts_with("int");
}

// Returns the width in bits as spelled in the name: "uint128" gives 128 and "int8" gives 8.
// is_integer looks at the prefix only, so a name with anything but a number after it passes that
// test and makes lexical_cast throw.
int abi_serializer::get_integer_size(std::string_view type) const {
   if (!is_integer(type))
      JX_THROW_EXCEPTION(invalid_type_inside_abi, "${type} is not an integer type", ("type", impl::limit_size(type)));
   const std::string_view digits = type.starts_with("uint") ? type.substr(4) : type.substr(3);
   return boost::lexical_cast<int>(std::string(digits));
}

bool abi_serializer::is_array(std::string_view type) const { return type.size() >= 2 && type.ends_with("[]"); }

// Recognises a fixed-size array such as "uint8[32]" and returns 32. The brackets must close the
// name and hold at least one character, so "uint8[]" gives nullopt and stays the business of
// is_array. A non-digit between them also gives nullopt.
std::optional<uint32_t> abi_serializer::is_szarray(std::string_view type) const {
   if (type.empty()) return std::nullopt;
   const size_t open = type.rfind('[');
   const size_t close = type.rfind(']');
   if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
   if (close != type.size() - 1 || close <= open + 1) return std::nullopt;
   uint32_t count = 0;
   for (size_t i = open + 1; i < close; ++i) {
      const char c = type[i];
      if (c < '0' || c > '9') return std::nullopt;
      count = count * 10u + static_cast<uint32_t>(c - '0');  // modulo 2^32, as the name spells it
   }
   return count;
}

bool abi_serializer::is_optional(std::string_view type) const { return !type.empty() && type.back() == '?'; }

// Strips one suffix only: "uint8[]", "uint8[4]" and "uint8?" all give "uint8", but "uint8[]?"
// gives "uint8[]". The result is a view into the argument and lives no longer than the string
// behind it.
std::string_view abi_serializer::fundamental_type(std::string_view type) const {
   if (is_array(type)) return type.substr(0, type.size() - 2);
   if (is_szarray(type)) return type.substr(0, type.rfind('['));
   if (is_optional(type)) return type.substr(0, type.size() - 1);
   return type;
}

// A trailing '$' marks a binary extension on a struct field. It is not part of the type name and
// has to go before a lookup.
std::string_view abi_serializer::_remove_bin_extension(std::string_view type) {
   if (!type.empty() && type.back() == '$') return type.substr(0, type.size() - 1);
   return type;
}

// Follows aliases of the whole name and does not look inside suffixes, so "a[]" comes back
// unchanged unless it is itself an alias. With a -> b and b -> uint64, "a" yields "uint64". The
// returned view points either at the argument or into typedefs, so it must not be kept across a
// new set_abi.
std::string_view abi_serializer::resolve_type(std::string_view type) const {
   auto it = typedefs.find(type);
   if (it == typedefs.end()) return type;
   // A chain without a circle visits each alias at most once, so typedefs.size() steps are enough.
   // This bound makes the function end even when it is called on aliases that validate has not
   // accepted.
   for (size_t i = 0; i < typedefs.size(); ++i) {
      auto next = typedefs.find(it->second);
      if (next == typedefs.end()) return it->second;
      it = next;
   }
   return type;  // the aliases form a circle
}

bool abi_serializer::is_struct(std::string_view type) const { return structs.count(resolve_type(type)) > 0; }

// Accepts an alias of a struct as well as its own name, which lets a base be given through an
// alias. The reference points into structs and ends with the next set_abi.
const struct_def& abi_serializer::get_struct(std::string_view type) const {
   auto it = structs.find(resolve_type(type));
   if (it == structs.end())
      JX_THROW_EXCEPTION(invalid_type_inside_abi, "Unknown struct ${type}", ("type", impl::limit_size(type)));
   return it->second;
}

// Strips one suffix, then tries the built-in types, aliases, structs and variants. Only aliases
// recurse, each step stripping again, so with ids -> "uint64[]" the name "ids[]" is accepted
// although "uint64[][]" has no such path. Struct fields are not descended into, which is why a
// struct may hold an array of itself. The scope guard stops alias circles through the depth limit.
bool abi_serializer::_is_type(std::string_view rtype, impl::abi_traverse_context& ctx) const {
   auto guard = ctx.enter_scope();
   const std::string_view type = fundamental_type(rtype);
   if (built_in_types.count(type) > 0) return true;
   if (auto it = typedefs.find(type); it != typedefs.end()) return _is_type(it->second, ctx);
   if (structs.count(type) > 0) return true;
   if (variants.count(type) > 0) return true;
   return false;
}

bool abi_serializer::is_type(std::string_view type, const abi_yield_function& yield) const {
   impl::abi_traverse_context ctx(yield);
   return _is_type(type, ctx);
}

// Each call gets a fresh deadline, counted from this moment.
bool abi_serializer::is_type(std::string_view type, const jx::microseconds& max_action_data_serialization_time) const {
   return is_type(type, create_yield_function(max_action_data_serialization_time));
}

// ---- lookups ----

type_name abi_serializer::get_action_type(name action) const {
   auto it = actions.find(action);
   return it != actions.end() ? it->second : type_name();
}

type_name abi_serializer::get_table_type(name action) const {
   auto it = tables.find(action);
   return it != tables.end() ? it->second : type_name();
}

type_name abi_serializer::get_action_result_type(name action_result) const {
   auto it = action_results.find(action_result);
   return it != action_results.end() ? it->second : type_name();
}

// nullopt means the code is not declared, which keeps it apart from a declared code with an empty
// text.
std::optional<std::string> abi_serializer::get_error_message(uint64_t error_code) const {
   auto it = error_messages.find(error_code);
   if (it == error_messages.end()) return std::nullopt;
   return it->second;
}

// ---- validation ----

namespace {

bool seen_contains(const std::vector<std::string_view>& seen, std::string_view name) {
   return std::find(seen.begin(), seen.end(), name) != seen.end();
}

template <typename A, typename B>
jx::variant pair_variant(const A& a, const B& b) {
   jx::variants v(2);
   jx::to_variant(a, v[0]);
   jx::to_variant(b, v[1]);
   return jx::variant(std::move(v));
}

}  // namespace

// Checks the filled tables without changing them, which keeps the string views in the seen lists
// valid. Alias circles are looked for first, so that they are reported as such and not as an
// exceeded depth by _is_type. Each check is wrapped so that the failing entry is added to the
// exception on its way out.
void abi_serializer::validate(impl::abi_traverse_context& ctx) const {
   // Lets the deadline be tested inside plain loops, where no scope is entered. An empty yield
   // function is skipped.
   auto yield_now = [&ctx] {
      if (ctx.yield) ctx.yield(ctx.recursion_depth);
   };

   for (const auto& t : typedefs) {
      try {
         // Starts with both ends of the alias, so a -> a is caught at once: the lookup of a gives
         // a, already seen. With a -> b and b -> a, looking up b gives a, again seen. A circle
         // through a suffix, such as a -> "a[]", ends this walk early because "a[]" is no key; the
         // depth limit in the next loop's _is_type call stops that one.
         std::vector<std::string_view> seen{t.first, t.second};
         auto it = typedefs.find(t.second);
         while (it != typedefs.end()) {
            yield_now();
            if (seen_contains(seen, it->second))
               JX_THROW_EXCEPTION(abi_circular_def_exception, "Circular reference in type ${type}",
                                  ("type", impl::limit_size(t.first)));
            seen.emplace_back(it->second);
            it = typedefs.find(it->second);
         }
      }
      JX_RETHROW_EXCEPTIONS(warn, "", ("t", pair_variant(t.first, t.second)))
   }
   for (const auto& t : typedefs) {
      try {
         if (!_is_type(t.second, ctx))
            JX_THROW_EXCEPTION(invalid_type_inside_abi, "${type}", ("type", impl::limit_size(t.second)));
      }
      JX_RETHROW_EXCEPTIONS(warn, "", ("t", pair_variant(t.first, t.second)))
   }
   for (const auto& s : structs) {
      try {
         if (!s.second.base.empty()) {
            // Walks up the bases and compares struct names, not the spelling of the base, so a
            // circle through an alias is found as well. For A with base B and B with base A, the
            // list holds A, then B, and meeting A again throws. A base that is no struct makes
            // get_struct throw.
            std::vector<std::string_view> seen{s.second.name};
            const struct_def* current = &s.second;
            while (!current->base.empty()) {
               yield_now();
               const struct_def& base = get_struct(current->base);
               if (seen_contains(seen, base.name))
                  JX_THROW_EXCEPTION(abi_circular_def_exception, "Circular reference in struct ${type}",
                                     ("type", impl::limit_size(s.second.name)));
               seen.emplace_back(base.name);
               current = &base;
            }
         }
         for (const auto& field : s.second.fields) {
            try {
               yield_now();
               // Only struct fields have the extension mark removed. In a variant, an action, a
               // table or an action result the type is looked up exactly as written.
               if (!_is_type(_remove_bin_extension(field.type), ctx))
                  JX_THROW_EXCEPTION(invalid_type_inside_abi, "${type}", ("type", impl::limit_size(field.type)));
            }
            JX_RETHROW_EXCEPTIONS(warn, "", ("field", jx::variant(field)))
         }
      }
      JX_RETHROW_EXCEPTIONS(warn, "", ("s", pair_variant(s.first, s.second)))
   }
   for (const auto& v : variants) {
      try {
         for (const auto& type : v.second.types) {
            try {
               yield_now();
               if (!_is_type(type, ctx))
                  JX_THROW_EXCEPTION(invalid_type_inside_abi, "${type}", ("type", impl::limit_size(type)));
            }
            JX_RETHROW_EXCEPTIONS(warn, "", ("type", type))
         }
      }
      JX_RETHROW_EXCEPTIONS(warn, "", ("s", pair_variant(v.first, v.second)))
   }
   // One check for the three tables that map a name to a type; arg is only the label of the entry
   // in the rethrown exception. Error messages are left out because they refer to no type.
   auto check_named = [&](const std::map<name, type_name>& table, const char* arg) {
      for (const auto& entry : table) {
         try {
            yield_now();
            if (!_is_type(entry.second, ctx))
               JX_THROW_EXCEPTION(invalid_type_inside_abi, "${type}", ("type", impl::limit_size(entry.second)));
         }
         JX_RETHROW_EXCEPTIONS(warn, "", (arg, pair_variant(entry.first, entry.second)))
      }
   };
   check_named(actions, "a");
   check_named(tables, "t");
   check_named(action_results, "r");
}

}  // namespace korvo::chain
