// Traversal contexts: depth and yield, the path of a walk and its text for messages.
#include <korvo/chain/abi_serializer.hpp>

#include <jx/variant_object.hpp>

#include <limits>
#include <sstream>

namespace korvo::chain {

namespace {

// Shared by the yield functions and enter_scope, so that the depth limit raises the same exception
// wherever it is noticed.
[[noreturn]] void throw_depth_exceeded() {
   JX_THROW_EXCEPTION(abi_recursion_depth_exception, "recursive definition, max_recursion_depth ${r} ",
                      ("r", static_cast<uint64_t>(abi_serializer::max_recursion_depth)));
}

}  // namespace

// The deadline is fixed when the function is created, not at its first call, so work done in
// between counts against the budget. Copies of the function share that same deadline. A budget of
// zero or less has already run out by the first call.
abi_yield_function abi_serializer::create_yield_function(const jx::microseconds& max_serialization_time) {
   const jx::microseconds budget = max_serialization_time;
   // Saturates: a budget that would pass either end of the clock's range means that end.
   const int64_t now = jx::time_point::now().time_since_epoch().count();
   int64_t sum = 0;
   // Without this, a very large budget added to the current time would overflow, which is
   // undefined for signed integers. Such a budget now gives the latest time the clock can express.
   if (__builtin_add_overflow(now, budget.count(), &sum))
      sum = budget.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
   const jx::time_point deadline{jx::microseconds(sum)};
   return abi_yield_function([budget, deadline](size_t depth) {
      // Depth is tested before time, so a call that breaks both limits reports the depth.
      if (depth >= max_recursion_depth) throw_depth_exceeded();
      if (jx::time_point::now() >= deadline)
         JX_THROW_EXCEPTION(abi_serialization_deadline_exception, "serialization time limit ${t}us exceeded",
                            ("t", budget.count()));
   });
}

// For callers that want the depth limit without any time limit.
abi_yield_function abi_serializer::create_depth_yield_function() {
   return abi_yield_function([](size_t depth) {
      if (depth >= max_recursion_depth) throw_depth_exceeded();
   });
}

namespace impl {

// Raises the depth for as long as the returned guard lives. The guard holds a pointer to this
// context, so the context must neither move nor die before it. The level that reaches
// max_recursion_depth already throws, so at most max_recursion_depth - 1 scopes can be open at
// once.
jx::scoped_exit<std::function<void()>> abi_traverse_context::enter_scope() {
   ++recursion_depth;
   if (yield) yield(recursion_depth);
   // Bounded also without a delegate, so nothing on the input can exhaust the stack.
   if (recursion_depth >= abi_serializer::max_recursion_depth) throw_depth_exceeded();
   return jx::scoped_exit<std::function<void()>>([this] { --recursion_depth; });
}

std::string limit_size(std::string_view name) { return std::string(name); }

// Shortens by cutting out the middle, keeping the start and end that tell names apart. With
// shorten false the length limit is ignored.
void output_name(std::ostream& s, std::string_view name, bool shorten, size_t max_length) {
   const size_t len = name.size();
   if (!shorten) {
      s << name;
      return;
   }
   // Four characters, the dots and four more make 11, the shortest cut form used. A smaller limit
   // is therefore treated as 11, and a name of 11 characters is written whole.
   if (max_length <= 10) {
      if (len <= 11) {
         s << name;
      } else {
         s << name.substr(0, 4) << "..." << name.substr(len - 4);
      }
      return;
   }
   if (len <= max_length) {
      s << name;
      return;
   }
   size_t tail = 0;
   size_t head = 0;
   // Head, three dots and tail add up to max_length exactly. For 13 the tail is 4 + 1 = 5 and the
   // head 13 - 3 - 5 = 5; for 64 the head is 55 and the tail 6. Both cuts stay inside the name
   // because len is greater than max_length here.
   if (max_length <= 14) {
      tail = 4 + (max_length - 11) / 2;
      head = max_length - 3 - tail;
   } else {
      head = max_length - 9;
      tail = 6;
   }
   s << name.substr(0, head) << "..." << name.substr(len - tail);
}

abi_traverse_context_with_path::abi_traverse_context_with_path(const abi_serializer& s, abi_yield_function y,
                                                               std::string_view type)
    : abi_traverse_context(std::move(y)), serializer(s) {
   set_path_root(type);
}

// Aliases are resolved first, so the root shows the real type. The root keeps a pointer to the
// serializer's own table entry, so the tables must not be reloaded while this context is in use. A
// type that is none of the three kinds leaves the root as it was.
void abi_traverse_context_with_path::set_path_root(std::string_view type) {
   const std::string_view t = serializer.resolve_type(type);
   if (serializer.is_array(t)) {
      root = array_type_path_root{};
      return;
   }
   if (auto it = serializer.structs.find(t); it != serializer.structs.end()) {
      root = struct_type_path_root{&*it};
      return;
   }
   if (auto it = serializer.variants.find(t); it != serializer.variants.end()) {
      root = variant_type_path_root{&*it};
   }
}

// The guard removes whatever item is last, not the one it was created for, so guards must be
// released in the reverse order of their creation.
jx::scoped_exit<std::function<void()>> abi_traverse_context_with_path::push_to_path(const path_item& item) {
   path.push_back(item);
   return jx::scoped_exit<std::function<void()>>([this] {
      if (!path.empty()) path.pop_back();
   });
}

// A walk over an array pushes one index item and updates it here for each element. The item must
// be the innermost one, so anything pushed for an element has to be popped before the next index
// is set.
void abi_traverse_context_with_path::set_array_index_of_path_back(uint32_t index) {
   if (path.empty()) JX_THROW_EXCEPTION(abi_exception, "path is empty", );
   auto* item = std::get_if<array_index_path_item>(&path.back());
   if (item == nullptr)
      JX_THROW_EXCEPTION(abi_exception, "trying to set array index without first pushing new array index item", );
   item->array_index = index;
}

// Records what the elements of the current array are. Only the short path form reads the hint;
// outside an array the call does nothing.
void abi_traverse_context_with_path::hint_array_type_if_in_array() {
   if (path.empty()) return;
   if (auto* item = std::get_if<array_index_path_item>(&path.back())) item->type_hint = array_type_path_root{};
}

// Stores the address of entry, which therefore has to outlive the path item.
void abi_traverse_context_with_path::hint_struct_type_if_in_array(const struct_entry& entry) {
   if (path.empty()) return;
   if (auto* item = std::get_if<array_index_path_item>(&path.back())) item->type_hint = struct_type_path_root{&entry};
}

void abi_traverse_context_with_path::hint_variant_type_if_in_array(const variant_entry& entry) {
   if (path.empty()) return;
   if (auto* item = std::get_if<array_index_path_item>(&path.back())) item->type_hint = variant_type_path_root{&entry};
}

namespace {

// An empty root writes nothing. The struct and variant names are the keys of the table entries.
void write_root(std::ostream& s, const path_root& root, bool shorten) {
   if (std::holds_alternative<array_type_path_root>(root)) {
      s << "ARRAY";
   } else if (const auto* st = std::get_if<struct_type_path_root>(&root)) {
      output_name(s, st->struct_entry_ptr->first, shorten);
   } else if (const auto* v = std::get_if<variant_type_path_root>(&root)) {
      output_name(s, v->variant_entry_ptr->first, shorten);
   }
}

/// The type found at one place of the path (the short form).
void write_item_type(std::ostream& s, const path_item& item) {
   if (const auto* a = std::get_if<array_index_path_item>(&item)) {
      if (std::holds_alternative<empty_path_root>(a->type_hint))
         s << "UNKNOWN";
      else
         write_root(s, a->type_hint, true);
   } else if (const auto* f = std::get_if<field_path_item>(&item)) {
      // The short form names the type of the field, not the field: a field "quantity" of type
      // "asset" gives "asset".
      output_name(s, f->struct_entry_ptr->second.fields.at(f->field_number).type, true);
   } else if (const auto* v = std::get_if<variant_path_item>(&item)) {
      output_name(s, v->variant_entry_ptr->second.types.at(v->alternative_number), true);
   }
}

}  // namespace

// The long form spells out the whole way from the root, for example "transfer.items[2]", or
// ".<variant(1)=string>" for a chosen alternative. The short form gives only the type at the
// innermost place, or the root when nothing has been pushed.
std::string abi_traverse_context_with_path::get_path_string() const {
   std::ostringstream s;
   if (!short_path) {
      write_root(s, root, false);
      for (const auto& item : path) {
         if (const auto* a = std::get_if<array_index_path_item>(&item)) {
            s << "[" << a->array_index << "]";
            continue;
         }
         s << ".";
         if (const auto* f = std::get_if<field_path_item>(&item)) {
            s << f->struct_entry_ptr->second.fields.at(f->field_number).name;
         } else if (const auto* v = std::get_if<variant_path_item>(&item)) {
            s << "<variant(" << v->alternative_number
              << ")=" << v->variant_entry_ptr->second.types.at(v->alternative_number) << ">";
         }
      }
      return s.str();
   }
   // Empty items carry no type, so the last item that is not empty decides.
   const path_item* last = nullptr;
   for (const auto& item : path)
      if (!std::holds_alternative<empty_path_item>(item)) last = &item;
   if (last == nullptr)
      write_root(s, root, true);
   else
      write_item_type(s, *last);
   return s.str();
}

std::string abi_traverse_context_with_path::maybe_shorten(std::string_view name) const {
   if (!short_path) return std::string(name);
   std::ostringstream s;
   output_name(s, name, true);
   return s.str();
}

// Can only switch extensions off: a true condition leaves the flag as it is, so once an outer
// level has forbidden them, an inner one cannot allow them again. The guard puts back the value
// found on entry, so nested guards must end innermost first.
jx::scoped_exit<std::function<void()>> variant_to_binary_context::disallow_extensions_unless(bool condition) {
   const bool saved = allow_extensions;
   if (!condition) allow_extensions = false;
   return jx::scoped_exit<std::function<void()>>([this, saved] { allow_extensions = saved; });
}

}  // namespace impl
}  // namespace korvo::chain
