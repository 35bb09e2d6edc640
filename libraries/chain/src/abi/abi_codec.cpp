// The walks between the packed form of ABI types and dynamic values.
#include <korvo/chain/abi_serializer.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant_object.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <algorithm>
#include <new>

namespace korvo::chain {

namespace {

// The bound is inclusive, 1,048,576 elements, and _decode_elements applies it only to elements
// that leave the stream where it was. Arrays whose elements consume bytes may be longer, since the
// stream's length limits them.
constexpr uint32_t max_num_array_elements = 1024 * 1024;

/// The decoder's guard around one read: chain errors keep their class and get the step's
/// message; other foundation errors and standard errors become unpack_exception.
template <typename F>
auto guarded_read(F&& step, const char* format, const jx::mutable_variant_object& args) -> decltype(step()) {
   // The order of the handlers matters: both bad_alloc types derive from std::exception, so they
   // must be caught before it to leave as they came. Running out of memory is thus never reported
   // as malformed input.
   try {
      return step();
   } catch (const std::bad_alloc&) {
      throw;
   } catch (const boost::interprocess::bad_alloc&) {
      throw;
   } catch (chain_exception& e) {
      // The entry is added to the caught object itself and the bare throw sends that same object
      // on, so callers can still catch the specific chain exception class.
      e.append_log(jx::log_message(JX_LOG_CONTEXT(warn), format, jx::variant_object(args)));
      throw;
   } catch (const jx::exception& e) {
      // The step's message becomes the first log entry and the original entries follow it, so the
      // detail survives although the original class does not.
      unpack_exception wrapped(jx::log_message(JX_LOG_CONTEXT(warn), format, jx::variant_object(args)));
      for (const auto& m : e.get_log()) wrapped.append_log(m);
      throw wrapped;
   } catch (const std::exception& e) {
      // The arguments are copied because args is const and the extra "what" key is needed by the
      // "(${what})" suffix added to the format.
      jx::mutable_variant_object with_what(args);
      with_what("what", jx::variant(std::string(e.what())));
      throw unpack_exception(
         jx::log_message(JX_LOG_CONTEXT(warn), std::string(format) + " (${what})", jx::variant_object(with_what)));
   } catch (...) {
      throw jx::unhandled_exception(jx::log_message(JX_LOG_CONTEXT(warn), format, jx::variant_object(args)),
                                    std::current_exception());
   }
}

}  // namespace

// ---------------------------------------------------------------- packed form to value

jx::variant abi_serializer::binary_to_variant(std::string_view type, jx::datastream<const char*>& binary,
                                              const abi_yield_function& yield, bool short_path) const {
   // One context serves the whole walk and holds the state that all nesting levels share: the
   // yield function, the path used in messages and the count of elements without input. Bytes
   // after the value stay unread in the caller's stream, so further values can be decoded from it.
   impl::binary_to_variant_context ctx(*this, yield, type);
   ctx.short_path = short_path;
   return _binary_to_variant(type, binary, ctx);
}

// The duration is accepted but not read; the walk runs under the yield function from
// create_depth_yield_function instead.
jx::variant abi_serializer::binary_to_variant(std::string_view type, jx::datastream<const char*>& binary,
                                              const jx::microseconds&, bool short_path) const {
   return binary_to_variant(type, binary, create_depth_yield_function(), short_path);
}

jx::variant abi_serializer::binary_to_variant(std::string_view type, const std::vector<char>& binary,
                                              const abi_yield_function& yield, bool short_path) const {
   impl::binary_to_variant_context ctx(*this, yield, type);
   ctx.short_path = short_path;
   return _binary_to_variant(type, binary, ctx);
}

jx::variant abi_serializer::binary_to_variant(std::string_view type, const std::vector<char>& binary,
                                              const jx::microseconds&, bool short_path) const {
   return binary_to_variant(type, binary, create_depth_yield_function(), short_path);
}

jx::variant abi_serializer::_binary_to_variant(std::string_view type, const std::vector<char>& binary,
                                               impl::binary_to_variant_context& ctx) const {
   // This scope is held while the stream walk below enters its own, so decoding from a vector
   // starts one level deeper than decoding from a stream.
   auto guard = ctx.enter_scope();
   jx::datastream<const char*> ds(binary.data(), binary.size());
   return _binary_to_variant(type, ds, ctx);
}

// Decodes the elements of both fixed-size and counted arrays and appends them to `out`. The caller
// supplies the count, from the type or from the stream, and any count prefix must already have
// been consumed.
void abi_serializer::_decode_elements(std::string_view element_type, uint32_t count,
                                      jx::datastream<const char*>& stream, jx::variants& out,
                                      impl::binary_to_variant_context& ctx) const {
   // The hint comes before the push below, while the path still ends at the item that encloses
   // this array.
   ctx.hint_array_type_if_in_array();
   // The count may be a mere claim of the input, so it must not decide the allocation: a claimed
   // 4,000,000,000 reserves 1024 slots, and the vector grows further only as elements are really
   // decoded.
   out.reserve(std::min<uint32_t>(count, 1024));
   // One path item serves the whole loop; only its index changes, so an error names the element
   // that failed.
   auto path_guard = ctx.push_to_path(impl::array_index_path_item{});
   for (uint32_t i = 0; i < count; ++i) {
      ctx.set_array_index_of_path_back(i);
      // Comparing the remaining bytes before and after an element shows whether it consumed any
      // input.
      const size_t before = stream.remaining();
      out.push_back(_binary_to_variant(element_type, stream, ctx));
      if (stream.remaining() != before) continue;
      // Elements that take no input would let a claimed count run without end, and nested
      // arrays of them multiply: count them over the whole value.
      if (count > max_num_array_elements)
         JX_THROW_EXCEPTION(unpack_exception,
                            "Array '${p}' of ${n} elements that take no input exceeds ${max} elements",
                            ("p", ctx.get_path_string())("n", count)("max", max_num_array_elements));
      // The counter lives in the context, so it adds up across nested arrays. With counted inner
      // arrays of 1024 such elements each, every inner array passes the check above, but 1024 of
      // them reach 1,048,576 exactly and the first element of the next one throws.
      if (++ctx.elements_without_input > max_num_array_elements)
         JX_THROW_EXCEPTION(unpack_exception,
                            "Array '${p}': more than ${max} elements that take no input in one value",
                            ("p", ctx.get_path_string())("max", max_num_array_elements));
   }
}

// Resolves the type and then tries the kinds in a fixed order: fixed-size array, built-in, counted
// array, optional, variant, struct. Container kinds call back into this method with the inner
// type, so nesting is handled by recursion under the one context.
jx::variant abi_serializer::_binary_to_variant(std::string_view type, jx::datastream<const char*>& stream,
                                               impl::binary_to_variant_context& ctx) const {
   auto guard = ctx.enter_scope();
   const std::string_view rtype = resolve_type(type);
   const std::string_view ftype = fundamental_type(rtype);

   // Fixed-size arrays come before the built-in lookup because a built-in's unpack function is
   // told only about counted arrays and optionals. No count is read from the stream; it is part of
   // the type.
   if (auto n = is_szarray(rtype)) {
      jx::variants items;
      _decode_elements(ftype, *n, stream, items, ctx);
      return jx::variant(std::move(items));
   }

   // The lookup uses the inner type, so "uint64", "uint64[]" and "uint64?" all find the entry of
   // "uint64". That function reads any count or presence flag itself, and the array and optional
   // branches below see only other inner types.
   if (auto bt = built_in_types.find(ftype); bt != built_in_types.end()) {
      const bool arr = is_array(rtype);
      const bool opt = is_optional(rtype);
      return guarded_read(
         [&] {
            const abi_yield_function yield_copy = ctx.yield;
            return bt->second.first(stream, arr, opt, yield_copy);
         },
         "Unable to unpack ${class} type '${type}' while processing '${p}'",
         jx::mutable_variant_object()("class", jx::variant(arr   ? "array of built-in"
                                                          : opt ? "optional of built-in"
                                                                : "built-in"))(
            "type", jx::variant(impl::limit_size(ftype)))("p", jx::variant(ctx.get_path_string())));
   }

   if (is_array(rtype)) {
      // The count is taken as claimed; _decode_elements copes with one that is too large.
      jx::unsigned_int count;
      guarded_read([&] { jx::raw::unpack(stream, count); }, "Unable to unpack size of array '${p}'",
                   jx::mutable_variant_object()("p", jx::variant(ctx.get_path_string())));
      jx::variants items;
      _decode_elements(ftype, count.value, stream, items, ctx);
      return jx::variant(std::move(items));
   }

   if (is_optional(rtype)) {
      char flag = 0;
      guarded_read([&] { jx::raw::unpack(stream, flag); }, "Unable to unpack presence flag of optional '${p}'",
                   jx::mutable_variant_object()("p", jx::variant(ctx.get_path_string())));
      // An absent optional becomes a null value, which the encoder turns back into a zero flag.
      // Any nonzero flag means that a value follows.
      if (flag == 0) return jx::variant();
      return _binary_to_variant(ftype, stream, ctx);
   }

   if (auto vt = variants.find(rtype); vt != variants.end()) {
      ctx.hint_variant_type_if_in_array(*vt);
      jx::unsigned_int select;
      guarded_read([&] { jx::raw::unpack(stream, select); }, "Unable to unpack tag of variant '${p}'",
                   jx::mutable_variant_object()("p", jx::variant(ctx.get_path_string())));
      // The tag is an index into the variant's list of types: with three alternatives, 0 to 2 are
      // accepted and 3 throws. The check must precede both the path item and the indexing below.
      if (select.value >= vt->second.types.size())
         JX_THROW_EXCEPTION(unpack_exception, "Unpacked invalid tag (${select}) for variant '${p}'",
                            ("select", static_cast<uint64_t>(select.value))("p", ctx.get_path_string()));
      auto path_guard = ctx.push_to_path(impl::variant_path_item{&*vt, select.value});
      const std::string& alternative = vt->second.types[select.value];
      // The result is a pair of type name and value, the form the encoder expects. The name is the
      // one written in the ABI, not its resolved form, because the encoder compares it literally.
      jx::variants pair(2);
      pair[0] = jx::variant(alternative);
      pair[1] = _binary_to_variant(alternative, stream, ctx);
      return jx::variant(std::move(pair));
   }

   jx::mutable_variant_object obj;
   _binary_to_variant(rtype, stream, obj, ctx);
   // The struct walk puts base and own fields into the same object, so it is empty only if no
   // field at all was decoded: the struct declares none, or all are extensions beyond the end of
   // the stream. Both cases are rejected.
   if (obj.size() == 0)
      JX_THROW_EXCEPTION(unpack_exception, "Unable to unpack '${p}' from stream", ("p", ctx.get_path_string()));
   return jx::variant(std::move(obj));
}

// Adds a struct's fields to an object that the caller owns. `type` must already be resolved, as it
// is looked up directly among the structs. Passing the same object to the base puts inherited
// fields first, in the order of their bytes.
void abi_serializer::_binary_to_variant(std::string_view type, jx::datastream<const char*>& stream,
                                        jx::mutable_variant_object& obj, impl::binary_to_variant_context& ctx) const {
   auto guard = ctx.enter_scope();
   auto st = structs.find(type);
   if (st == structs.end())
      JX_THROW_EXCEPTION(invalid_type_inside_abi, "Unknown type ${type}", ("type", ctx.maybe_shorten(type)));
   ctx.hint_struct_type_if_in_array(*st);
   const struct_def& def = st->second;
   if (!def.base.empty()) _binary_to_variant(resolve_type(def.base), stream, obj, ctx);
   // The flag belongs to one struct level; what happens in the base does not carry over to the
   // derived fields.
   bool encountered_extension = false;
   for (uint32_t i = 0; i < def.fields.size(); ++i) {
      const field_def& field = def.fields[i];
      const bool extension = !field.type.empty() && field.type.back() == '$';
      // Only the end of the entire stream marks an extension as left out. With fields a and b$, a
      // stream that ends after a gives an object with a alone. If anything follows, it is read as
      // b, which is why the encoder lets extensions be omitted only at the very end.
      if (stream.remaining() == 0) {
         if (extension) {
            encountered_extension = true;
            continue;
         }
         // A plain field declared after an extension is a mistake in the ABI rather than a short
         // input, hence the different exception class.
         if (encountered_extension)
            JX_THROW_EXCEPTION(abi_exception,
                               "Encountered field '${f}' without binary extension designation while processing "
                               "struct '${p}'",
                               ("f", ctx.maybe_shorten(field.name))("p", ctx.get_path_string()));
         JX_THROW_EXCEPTION(unpack_exception, "Stream unexpectedly ended; unable to unpack field '${f}' of struct '${p}'",
                            ("f", ctx.maybe_shorten(field.name))("p", ctx.get_path_string()));
      }
      // A decoded extension counts too, so a later plain field that meets the end of the stream is
      // also reported as an ABI error.
      if (extension) encountered_extension = true;
      auto path_guard = ctx.push_to_path(impl::field_path_item{&*st, i});
      const std::string_view field_type = resolve_type(extension ? _remove_bin_extension(field.type) : field.type);
      obj(field.name, _binary_to_variant(field_type, stream, ctx));
   }
}

// ---------------------------------------------------------------- value to packed form

std::vector<char> abi_serializer::variant_to_binary(std::string_view type, const jx::variant& var,
                                                    const abi_yield_function& yield, bool short_path) const {
   // The context carries the yield function, the path and the permission to omit extension fields,
   // which the walk narrows as it descends.
   impl::variant_to_binary_context ctx(*this, yield, type);
   ctx.short_path = short_path;
   return _variant_to_binary(type, var, ctx);
}

std::vector<char> abi_serializer::variant_to_binary(std::string_view type, const jx::variant& var,
                                                    const jx::microseconds&, bool short_path) const {
   return variant_to_binary(type, var, create_depth_yield_function(), short_path);
}

// Writes at the current position of the caller's stream, whose buffer the caller must have sized.
// Unlike the overloads that return a vector, it throws for an unknown type.
void abi_serializer::variant_to_binary(std::string_view type, const jx::variant& var, jx::datastream<char*>& ds,
                                       const abi_yield_function& yield, bool short_path) const {
   impl::variant_to_binary_context ctx(*this, yield, type);
   ctx.short_path = short_path;
   _variant_to_binary(type, var, ds, ctx);
}

void abi_serializer::variant_to_binary(std::string_view type, const jx::variant& var, jx::datastream<char*>& ds,
                                       const jx::microseconds&, bool short_path) const {
   variant_to_binary(type, var, ds, create_depth_yield_function(), short_path);
}

std::vector<char> abi_serializer::_variant_to_binary(std::string_view type, const jx::variant& var,
                                                     impl::variant_to_binary_context& ctx) const {
   try {
      auto guard = ctx.enter_scope();
      // For a type the ABI does not know, the value itself is converted to bytes and returned as
      // the packed form, so this path does not fail merely because the type is unknown.
      if (!_is_type(type, ctx)) {
         std::vector<char> bytes;
         jx::from_variant(var, bytes);
         return bytes;
      }
      // The output is written into a fixed buffer of 1,048,576 bytes that does not grow, so that
      // is the largest packed value this form can return.
      std::vector<char> temp(1024 * 1024);
      jx::datastream<char*> ds(temp.data(), temp.size());
      _variant_to_binary(type, var, ds, ctx);
      // Cuts the buffer down to the bytes written; without it the result would carry the zero
      // padding of the whole buffer.
      temp.resize(ds.tellp());
      return temp;
   }
   JX_RETHROW_EXCEPTIONS(warn, "", )
}

// Packs an object by looking up each declared field by name, so the order of the object's members
// does not matter and the bytes follow the ABI's order.
void abi_serializer::_struct_from_object(const impl::struct_entry& st, const jx::variant_object& vo,
                                         jx::datastream<char*>& ds, impl::variant_to_binary_context& ctx) const {
   const struct_def& def = st.second;
   if (!def.base.empty()) {
      // The derived fields come after the base in the packed form, so an extension omitted in the
      // base would make the decoder read their bytes in its place.
      auto ext_guard = ctx.disallow_extensions_unless(false);
      // The base receives the whole object and picks its own fields by name. Members that match no
      // field are passed over, otherwise the derived ones would fail here.
      _variant_to_binary(resolve_type(def.base), jx::variant(vo), ds, ctx);
   }
   // Becomes true once an extension is left out; from then on nothing more may be written for this
   // struct.
   bool disallow_additional_fields = false;
   for (uint32_t i = 0; i < def.fields.size(); ++i) {
      const field_def& field = def.fields[i];
      auto it = vo.find(field.name);
      const bool present = it != vo.end();
      // A missing optional is packed as null, which writes its zero flag, so it still takes a
      // place in the bytes and is not an omission.
      if (present || is_optional(field.type)) {
         // With fields a, b$ and c$, an object holding a and c stops here: the bytes of c would
         // follow a directly and be decoded as b.
         if (disallow_additional_fields)
            JX_THROW_EXCEPTION(pack_exception, "Unexpected field '${f}' found in input object while processing struct '${p}'",
                               ("f", ctx.maybe_shorten(field.name))("p", ctx.get_path_string()));
         auto path_guard = ctx.push_to_path(impl::field_path_item{&st, i});
         // Only the last field can end the packed value, so only it keeps the permission to omit
         // extensions inside itself. With three fields that is index 2.
         auto ext_guard = ctx.disallow_extensions_unless(i + 1 == def.fields.size());
         const jx::variant value = present ? it->value() : jx::variant();
         _variant_to_binary(_remove_bin_extension(field.type), value, ds, ctx);
      } else if (!field.type.empty() && field.type.back() == '$' && ctx.allow_extensions) {
         disallow_additional_fields = true;
      } else if (disallow_additional_fields) {
         // The input is not to blame here: the ABI declares a plain field after an extension, so
         // no object without that extension could be packed.
         JX_THROW_EXCEPTION(abi_exception,
                            "Encountered field '${f}' without binary extension designation while processing struct "
                            "'${p}'",
                            ("f", ctx.maybe_shorten(field.name))("p", ctx.get_path_string()));
      } else {
         JX_THROW_EXCEPTION(pack_exception, "Missing field '${f}' in input object while processing struct '${p}'",
                            ("f", ctx.maybe_shorten(field.name))("p", ctx.get_path_string()));
      }
   }
}

// Mirrors the decoder: the same order of kinds and the same prefixes, so the two must be changed
// together. Each branch returns when it has written its part, and a type that matches none reaches
// the throw at the end.
void abi_serializer::_variant_to_binary(std::string_view type, const jx::variant& var, jx::datastream<char*>& ds,
                                        impl::variant_to_binary_context& ctx) const {
   try {
      auto guard = ctx.enter_scope();
      const std::string_view rtype = resolve_type(type);

      if (auto n = is_szarray(rtype)) {
         ctx.hint_array_type_if_in_array();
         const jx::variants& items = var.get_array();
         // No count is written for a fixed-size array and the decoder trusts the type, so one item
         // too many or too few would shift everything after it.
         if (items.size() != *n)
            JX_THROW_EXCEPTION(pack_exception, "Incorrect number of values provided (${a}) for fixed-size (${b}) array type",
                               ("a", static_cast<uint64_t>(items.size()))("b", static_cast<uint64_t>(*n)));
         auto path_guard = ctx.push_to_path(impl::array_index_path_item{});
         // Elements lie back to back, so none of them may omit an extension. The last one is held
         // to the same rule.
         auto ext_guard = ctx.disallow_extensions_unless(false);
         const std::string_view element = fundamental_type(rtype);
         for (uint32_t i = 0; i < items.size(); ++i) {
            ctx.set_array_index_of_path_back(i);
            _variant_to_binary(element, items[i], ds, ctx);
         }
         return;
      }

      const std::string_view ftype = fundamental_type(rtype);
      if (auto bt = built_in_types.find(ftype); bt != built_in_types.end()) {
         const abi_yield_function yield_copy = ctx.yield;
         // The pack function writes the count or presence flag itself, just as its unpack
         // counterpart reads it.
         bt->second.second(var, ds, is_array(rtype), is_optional(rtype), yield_copy);
         return;
      }

      if (is_array(rtype)) {
         ctx.hint_array_type_if_in_array();
         const jx::variants& items = var.get_array();
         // The count goes first because the decoder needs it before it can read any element.
         jx::raw::pack(ds, jx::unsigned_int(static_cast<uint32_t>(items.size())));
         auto path_guard = ctx.push_to_path(impl::array_index_path_item{});
         auto ext_guard = ctx.disallow_extensions_unless(false);
         for (uint32_t i = 0; i < items.size(); ++i) {
            ctx.set_array_index_of_path_back(i);
            _variant_to_binary(ftype, items[i], ds, ctx);
         }
         return;
      }

      if (is_optional(rtype)) {
         // Null is written as the single byte 0; any other value as the byte 1 followed by the
         // value.
         const char flag = var.is_null() ? 0 : 1;
         jx::raw::pack(ds, flag);
         if (!var.is_null()) _variant_to_binary(ftype, var, ds, ctx);
         return;
      }

      if (auto vt = variants.find(rtype); vt != variants.end()) {
         ctx.hint_variant_type_if_in_array(*vt);
         // The order of the tests matters: the size is asked only of an array, and the first item
         // is touched only once two are known to exist.
         if (!var.is_array() || var.size() != 2)
            JX_THROW_EXCEPTION(pack_exception, "Expected input to be an array of two items while processing variant '${p}'",
                               ("p", ctx.get_path_string()));
         if (!var[size_t(0)].is_string())
            JX_THROW_EXCEPTION(pack_exception,
                               "Encountered non-string as first item of input array while processing variant '${p}'",
                               ("p", ctx.get_path_string()));
         const std::string& chosen = var[size_t(0)].get_string();
         const auto& types = vt->second.types;
         // The name must equal a listed alternative literally; aliases are not resolved first. For
         // the alternatives uint8 and string, the input ["string", "hi"] writes tag 1 and then the
         // packed string.
         auto pos = std::find(types.begin(), types.end(), chosen);
         if (pos == types.end())
            JX_THROW_EXCEPTION(pack_exception, "Specified type '${t}' in input array is not valid within the variant '${p}'",
                               ("t", ctx.maybe_shorten(chosen))("p", ctx.get_path_string()));
         const uint32_t index = static_cast<uint32_t>(pos - types.begin());
         jx::raw::pack(ds, jx::unsigned_int(index));
         // No extension guard is set here: the chosen value is the last part of the variant, so it
         // may omit extensions exactly when the variant itself may.
         auto path_guard = ctx.push_to_path(impl::variant_path_item{&*vt, index});
         _variant_to_binary(*pos, var[size_t(1)], ds, ctx);
         return;
      }

      if (auto st = structs.find(rtype); st != structs.end()) {
         ctx.hint_struct_type_if_in_array(*st);
         const struct_def& def = st->second;
         if (var.is_object()) {
            _struct_from_object(*st, var.get_object(), ds, ctx);
         } else if (var.is_array()) {
            // Items are matched to fields by position, and inherited fields have no place in that
            // numbering.
            if (!def.base.empty())
               JX_THROW_EXCEPTION(invalid_type_inside_abi,
                                  "Using input array to specify the fields of the derived struct '${p}'; input arrays "
                                  "are currently only allowed for structs without a base",
                                  ("p", ctx.get_path_string()));
            const jx::variants& items = var.get_array();
            for (uint32_t i = 0; i < def.fields.size(); ++i) {
               const field_def& field = def.fields[i];
               // Position decides the field here, so even an optional needs an explicit null; the
               // object form fills in a missing one by itself.
               if (i < items.size()) {
                  auto path_guard = ctx.push_to_path(impl::field_path_item{&*st, i});
                  auto ext_guard = ctx.disallow_extensions_unless(i + 1 == def.fields.size());
                  _variant_to_binary(_remove_bin_extension(field.type), items[i], ds, ctx);
               } else if (!field.type.empty() && field.type.back() == '$' && ctx.allow_extensions) {
                  // Later fields have no items either, so packing ends here. With fields a, b$ and
                  // c$, the input [1] writes only a.
                  break;
               } else {
                  JX_THROW_EXCEPTION(pack_exception,
                                     "Early end to input array specifying the fields of struct '${p}'; require input "
                                     "for field '${f}'",
                                     ("p", ctx.get_path_string())("f", ctx.maybe_shorten(field.name)));
               }
            }
         } else {
            JX_THROW_EXCEPTION(pack_exception, "Unexpected input encountered while processing struct '${p}'",
                               ("p", ctx.get_path_string()));
         }
         return;
      }

      JX_THROW_EXCEPTION(invalid_type_inside_abi, "Unknown type ${type}", ("type", ctx.maybe_shorten(type)));
   }
   JX_RETHROW_EXCEPTIONS(warn, "", )
}

}  // namespace korvo::chain
