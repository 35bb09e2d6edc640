#pragma once
// Conversion of contract data between its packed form and dynamic values under a contract
// ABI, and the readable dynamic form of signed blocks that the block printer writes.
//
// Every walk through a type carries a traversal context that counts its nesting depth and
// calls a yield delegate at each level; a walk never goes deeper than max_recursion_depth,
// whatever delegate it was given, so hostile ABIs and data cannot exhaust the stack.

#include <korvo/chain/abi_def.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/name.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/datastream.hpp>
#include <jx/optional_delegate.hpp>
#include <jx/scoped_exit.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::chain {

struct signed_block;
class abi_serializer;

using abi_yield_function = jx::optional_delegate<void(size_t)>;

/// Reads one built-in value (or, by the flags, an array or an optional of it) from the stream.
using unpack_function =
   std::function<jx::variant(jx::datastream<const char*>&, bool is_array, bool is_optional, const abi_yield_function&)>;
/// Writes one built-in value (or an array or an optional of it) to the stream.
using pack_function = std::function<void(const jx::variant&, jx::datastream<char*>&, bool is_array, bool is_optional,
                                         const abi_yield_function&)>;

namespace impl {

using struct_entry = std::pair<const std::string, struct_def>;
using variant_entry = std::pair<const std::string, variant_def>;

/// Base of every walk's context: the yield delegate and the nesting depth.
struct abi_traverse_context {
   explicit abi_traverse_context(abi_yield_function y) : yield(std::move(y)) {}

   abi_yield_function yield;
   size_t recursion_depth = 1;

   /// One nesting level more: raises the depth, calls the delegate with it, then refuses a
   /// depth of max_recursion_depth or more. The guard lowers the depth again.
   jx::scoped_exit<std::function<void()>> enter_scope();
};

/// A type name as it appears in messages: whole.
std::string limit_size(std::string_view name);

struct empty_path_root {};
struct array_type_path_root {};
struct struct_type_path_root {
   const struct_entry* struct_entry_ptr = nullptr;
};
struct variant_type_path_root {
   const variant_entry* variant_entry_ptr = nullptr;
};
using path_root = std::variant<empty_path_root, array_type_path_root, struct_type_path_root, variant_type_path_root>;

struct empty_path_item {};
struct array_index_path_item {
   path_root type_hint;
   uint32_t array_index = 0;
};
struct field_path_item {
   const struct_entry* struct_entry_ptr = nullptr;
   uint32_t field_number = 0;
};
struct variant_path_item {
   const variant_entry* variant_entry_ptr = nullptr;
   uint32_t alternative_number = 0;
};
using path_item = std::variant<empty_path_item, array_index_path_item, field_path_item, variant_path_item>;

/// A context that also records where the walk is, for messages.
struct abi_traverse_context_with_path : abi_traverse_context {
   abi_traverse_context_with_path(const abi_serializer& s, abi_yield_function y, std::string_view type);

   void set_path_root(std::string_view type);
   jx::scoped_exit<std::function<void()>> push_to_path(const path_item& item);
   void set_array_index_of_path_back(uint32_t index);
   void hint_array_type_if_in_array();
   void hint_struct_type_if_in_array(const struct_entry& entry);
   void hint_variant_type_if_in_array(const variant_entry& entry);
   std::string get_path_string() const;
   std::string maybe_shorten(std::string_view name) const;

   const abi_serializer& serializer;
   path_root root;
   std::vector<path_item> path;
   bool short_path = false;
};

struct binary_to_variant_context : abi_traverse_context_with_path {
   using abi_traverse_context_with_path::abi_traverse_context_with_path;

   /// Array elements decoded so far that took no input. Input bounds every other element;
   /// these are bounded by a count of their own, whatever the nesting.
   uint64_t elements_without_input = 0;
};

struct variant_to_binary_context : abi_traverse_context_with_path {
   using abi_traverse_context_with_path::abi_traverse_context_with_path;

   /// Clears allow_extensions unless the condition holds; the guard restores it.
   jx::scoped_exit<std::function<void()>> disallow_extensions_unless(bool condition);

   bool allow_extensions = true;
};

/// Writes the name, cut to `max_length` characters with "..." in the middle when asked.
void output_name(std::ostream& s, std::string_view name, bool shorten, size_t max_length = 64);

/// The readable form of a signed block (see abi_serializer::to_variant).
void block_to_variant(const signed_block& block, jx::variant& out);

}  // namespace impl

class abi_serializer {
 public:
   static constexpr size_t max_recursion_depth = 32;

   abi_serializer(abi_def abi, const abi_yield_function& yield);
   abi_serializer(const abi_def& abi, const jx::microseconds& max_action_data_serialization_time);

   void set_abi(abi_def abi, const abi_yield_function& yield);
   void set_abi(const abi_def& abi, const jx::microseconds& max_action_data_serialization_time);

   // ---- type names ----
   bool is_builtin_type(std::string_view type) const;
   bool is_integer(std::string_view type) const;
   int get_integer_size(std::string_view type) const;
   bool is_array(std::string_view type) const;
   std::optional<uint32_t> is_szarray(std::string_view type) const;
   bool is_optional(std::string_view type) const;
   std::string_view fundamental_type(std::string_view type) const;
   static std::string_view _remove_bin_extension(std::string_view type);
   std::string_view resolve_type(std::string_view t) const;
   bool is_struct(std::string_view type) const;
   const struct_def& get_struct(std::string_view type) const;
   bool _is_type(std::string_view type, impl::abi_traverse_context& ctx) const;
   bool is_type(std::string_view type, const abi_yield_function& yield) const;
   bool is_type(std::string_view type, const jx::microseconds& max_action_data_serialization_time) const;

   // ---- lookups ----
   type_name get_action_type(name action) const;
   type_name get_table_type(name action) const;
   type_name get_action_result_type(name action_result) const;
   std::optional<std::string> get_error_message(uint64_t error_code) const;

   // ---- packed form to dynamic value ----
   jx::variant binary_to_variant(std::string_view type, jx::datastream<const char*>& binary,
                                 const abi_yield_function& yield, bool short_path = false) const;
   jx::variant binary_to_variant(std::string_view type, jx::datastream<const char*>& binary,
                                 const jx::microseconds& max_action_data_serialization_time,
                                 bool short_path = false) const;
   jx::variant binary_to_variant(std::string_view type, const std::vector<char>& binary,
                                 const abi_yield_function& yield, bool short_path = false) const;
   jx::variant binary_to_variant(std::string_view type, const std::vector<char>& binary,
                                 const jx::microseconds& max_action_data_serialization_time,
                                 bool short_path = false) const;

   // ---- dynamic value to packed form ----
   std::vector<char> variant_to_binary(std::string_view type, const jx::variant& var, const abi_yield_function& yield,
                                       bool short_path = false) const;
   std::vector<char> variant_to_binary(std::string_view type, const jx::variant& var,
                                       const jx::microseconds& max_action_data_serialization_time,
                                       bool short_path = false) const;
   void variant_to_binary(std::string_view type, const jx::variant& var, jx::datastream<char*>& ds,
                          const abi_yield_function& yield, bool short_path = false) const;
   void variant_to_binary(std::string_view type, const jx::variant& var, jx::datastream<char*>& ds,
                          const jx::microseconds& max_action_data_serialization_time, bool short_path = false) const;

   // ---- built-in types ----
   void add_specialized_unpack_pack(const std::string& name, std::pair<unpack_function, pack_function> unpack_pack);

   // ---- yield delegates ----
   /// Stops a walk at max_recursion_depth and once the budget, counted from now, is spent.
   static abi_yield_function create_yield_function(const jx::microseconds& max_serialization_time);
   /// Stops a walk at max_recursion_depth only.
   static abi_yield_function create_depth_yield_function();

   /// The readable dynamic form of a block: header, signature, receipts with their
   /// transactions and actions, and the decoded extensions by name. Action data is always
   /// shown as hex ("data" and "hex_data"); the resolver and the budget are accepted for the
   /// callers' convenience and bound nothing.
   template <typename T, typename Resolver>
   static void to_variant(const T& o, jx::variant& vo, Resolver&& /*resolver*/,
                          const jx::microseconds& /*max_action_data_serialization_time*/) {
      static_assert(std::is_same_v<T, signed_block>, "only signed blocks have a readable form");
      impl::block_to_variant(o, vo);
   }

   // ---- the walks (contexts made by the caller) ----
   jx::variant _binary_to_variant(std::string_view type, jx::datastream<const char*>& stream,
                                  impl::binary_to_variant_context& ctx) const;
   jx::variant _binary_to_variant(std::string_view type, const std::vector<char>& binary,
                                  impl::binary_to_variant_context& ctx) const;
   void _binary_to_variant(std::string_view type, jx::datastream<const char*>& stream, jx::mutable_variant_object& obj,
                           impl::binary_to_variant_context& ctx) const;
   std::vector<char> _variant_to_binary(std::string_view type, const jx::variant& var,
                                        impl::variant_to_binary_context& ctx) const;
   void _variant_to_binary(std::string_view type, const jx::variant& var, jx::datastream<char*>& ds,
                           impl::variant_to_binary_context& ctx) const;

   void validate(impl::abi_traverse_context& ctx) const;

   // The loaded ABI, as ordered tables. Type-name keys take lookups by string_view.
   std::map<type_name, type_name, std::less<>> typedefs;
   std::map<type_name, struct_def, std::less<>> structs;
   std::map<name, type_name> actions;
   std::map<name, type_name> tables;
   std::map<uint64_t, std::string> error_messages;
   std::map<type_name, variant_def, std::less<>> variants;
   std::map<name, type_name> action_results;
   std::map<type_name, std::pair<unpack_function, pack_function>, std::less<>> built_in_types;

 private:
   void configure_built_in_types();
   void _struct_from_object(const impl::struct_entry& st, const jx::variant_object& obj, jx::datastream<char*>& ds,
                            impl::variant_to_binary_context& ctx) const;
   void _decode_elements(std::string_view element_type, uint32_t count, jx::datastream<const char*>& stream,
                         jx::variants& out, impl::binary_to_variant_context& ctx) const;
};

}  // namespace korvo::chain
