#pragma once
// Reflected records and enumerations as dynamic values, with the wrappers that
// members commonly have (std::optional, std::shared_ptr, std::variant) and the
// standard containers.
//
// A record becomes an object of its members in declaration order (bases first);
// an empty optional member is left out. An enumeration becomes its value's name,
// or the decimal text of an undeclared value.
#include <jx/container/container_detail.hpp>
#include <jx/container/std.hpp>
#include <jx/exception/exception.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/static_variant.hpp>
#include <jx/variant.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace jx {

// ---- optional and shared pointer ----

/// Empty: null (as a record member it is left out instead); engaged: the value's form.
template<typename T>
void to_variant(const std::optional<T>& o, variant& v) {
   if (o)
      v = detail::to_variant_value(*o);
   else
      v = variant();
}

/// Null empties the optional; anything else is read into a fresh default value.
template<typename T>
void from_variant(const variant& v, std::optional<T>& o) {
   if (v.is_null()) {
      o.reset();
      return;
   }
   o.emplace();
   from_variant(v, *o);
}

template<typename T>
void to_variant(const std::shared_ptr<T>& p, variant& v) {
   if (p)
      v = detail::to_variant_value(*p);
   else
      v = variant();
}

/// Null resets the pointer; otherwise an existing pointee is filled in place (every
/// holder sees the change), a null pointer first gets a default pointee.
template<typename T>
   requires(!std::is_const_v<T>)
void from_variant(const variant& v, std::shared_ptr<T>& p) {
   if (v.is_null()) {
      p.reset();
      return;
   }
   if (!p)
      p = std::make_shared<T>();
   from_variant(v, *p);
}

// ---- records ----

/// Adds each member of `value` to `object` under its name.
template<typename T>
class to_variant_visitor {
public:
   to_variant_visitor(mutable_variant_object& object, const T& value) : obj(object), val(value) {}

   template<typename Member, typename Class>
   void operator()(const char* name, Member Class::*member) const {
      add(obj, name, val.*member);
   }

private:
   template<typename M>
   static void add(mutable_variant_object& o, const char* name, const M& m) {
      o.set(name, detail::to_variant_value(m));
   }
   template<typename M>
   static void add(mutable_variant_object& o, const char* name, const std::optional<M>& m) {
      if (m)
         add(o, name, *m);
   }

   mutable_variant_object& obj;
   const T&                val;
};

/// Reads each member present in `object` (the first entry with its name); a member
/// without an entry keeps its value, entries that name no member are ignored.
template<typename T>
class from_variant_visitor {
public:
   from_variant_visitor(const variant_object& object, T& value) : obj(object), val(value) {}

   template<typename Member, typename Class>
   void operator()(const char* name, Member Class::*member) const {
      auto it = obj.find(name);
      if (it != obj.end())
         from_variant(it->value(), val.*member);
   }

private:
   const variant_object& obj;
   T&                    val;
};

template<reflected_struct T>
void to_variant(const T& value, variant& v) {
   mutable_variant_object object;
   object.reserve(reflector<T>::total_member_count);
   reflector<T>::visit(to_variant_visitor<T>(object, value));
   v = variant(std::move(object));
}

/// Members read before a failing one keep their new values; reflector_init() runs
/// only after every member was read.
template<reflected_struct T>
void from_variant(const variant& v, T& value) {
   const variant_object& object = v.get_object();
   reflector<T>::visit(from_variant_visitor<T>(object, value));
   call_reflector_init(value);
}

// ---- enumerations ----

namespace detail {
/// An optional single sign, then one or more decimal digits and nothing else, within
/// the signed 64-bit range.
bool parse_enum_number(std::string_view text, int64_t& out);
} // namespace detail

template<reflected_enum E>
void to_variant(const E& value, variant& v) {
   v = variant(reflector<E>::to_text(value));
}

/// By name (exact), by a name-less decimal text, or by number; the number's low bits
/// taken as the underlying integer must be a declared value.
template<reflected_enum E>
void from_variant(const variant& v, E& value) {
   using R = reflector<E>;
   int64_t number;
   if (v.is_string()) {
      const std::string& text = v.get_string();
      if (auto named = R::from_name(text)) {
         value = *named;
         return;
      }
      if (!detail::parse_enum_number(text, number))
         throw_bad_enum_cast(text.c_str(), R::name());
   } else {
      number = v.as_int64();
   }
   const auto candidate = static_cast<E>(static_cast<typename R::underlying>(static_cast<uint64_t>(number)));
   if (!R::is_declared(candidate))
      throw_bad_enum_cast(number, R::name());
   value = candidate;
}

} // namespace jx

JX_REFLECT_ENUM(jx::variant::type_id,
                (null_type)(int64_type)(uint64_type)(double_type)(bool_type)(string_type)(array_type)(object_type)(blob_type))
