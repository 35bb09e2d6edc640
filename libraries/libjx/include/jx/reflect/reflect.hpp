#pragma once
// Reflection: the one declaration of a record's members (bases first) or of an
// enumeration's values with their names. The packed, dynamic-value and JSON forms
// of every reflected type are derived from it and follow its order.
//
// Declaring (at global namespace scope, with the type's fully qualified name):
//
//    JX_REFLECT(my::record, (first)(second))
//    JX_REFLECT_DERIVED(my::derived, (my::record), (third))
//    JX_REFLECT_EMPTY(my::marker)
//    JX_REFLECT_ENUM(my::color, (red)(green)(blue))
//    JX_REFLECT_TEMPLATE((typename T), my::box<T>, (content))
//    JX_REFLECT_DERIVED_TEMPLATE((typename T), my::tagged_box<T>, (my::box<T>), (tag))
//
// A member list may be left empty, JX_REFLECT(my::marker, ).
//
// Walking a record: jx::reflector<T>::visit(v) calls, for every member in declaration
// order with the members of each base first,
//
//    v(const char* name, M C::* member)
//
// where C is the class that declares the member (T or one of its reflected bases),
// so `object.*member` works on a T. Walking an enumeration: visit(v) calls
// v(const char* name, E value) for each declared value in declaration order.
//
// A record may declare `void reflector_init()`; the dynamic-value reader and the
// packed decoder call it (jx::call_reflector_init) after filling the record, and it
// may reject the value by throwing.
#include <jx/reflect/typename.hpp>

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/control/if.hpp>
#include <boost/preprocessor/facilities/empty.hpp>
#include <boost/preprocessor/facilities/is_empty.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/punctuation/remove_parens.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/seq/size.hpp>
#include <boost/preprocessor/stringize.hpp>

namespace jx {

// Unspecialised: the type is not reflected.
template<typename T>
struct reflector {
   using is_defined = std::false_type;
   using is_enum    = std::false_type;
};

template<typename T>
concept reflected = reflector<std::remove_cv_t<T>>::is_defined::value;
template<typename T>
concept reflected_enum = reflected<T> && reflector<std::remove_cv_t<T>>::is_enum::value;
template<typename T>
concept reflected_struct = reflected<T> && !reflector<std::remove_cv_t<T>>::is_enum::value;

// Tells reflected enumerations from reflected records at build time.
template<typename T>
using if_enum = typename reflector<T>::is_enum;

template<typename T>
concept has_reflector_init = requires(T& t) { t.reflector_init(); };

// Runs the record's reflector_init() hook when it declares one.
template<typename T>
void call_reflector_init(T& value) {
   if constexpr (has_reflector_init<T>)
      value.reflector_init();
}

namespace detail {

template<typename... Bases>
struct reflected_bases {
   static constexpr std::size_t member_count = (std::size_t(0) + ... + reflector<Bases>::total_member_count);
   template<typename Visitor>
   static void visit(Visitor& v) {
      (reflector<Bases>::visit(v), ...);
   }
};

template<typename E>
struct enum_entry {
   const char* name;
   E           value;
};

// The decimal text of an enumeration value (used for undeclared values).
template<typename E>
std::string enum_value_text(E value) {
   using U = std::underlying_type_t<E>;
   char buf[24];
   auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<U>(value));
   return std::string(buf, r.ptr);
}

} // namespace detail

} // namespace jx

// ---- macro machinery -------------------------------------------------------------

#define JX_DETAIL_REFLECT_VISIT_MEMBER(r, TYPE, elem) v(BOOST_PP_STRINGIZE(elem), &TYPE::elem);
#define JX_DETAIL_REFLECT_BASE(r, data, i, elem) BOOST_PP_COMMA_IF(i) elem
#define JX_DETAIL_REFLECT_COUNT_MEMBER(r, data, elem) +1
#define JX_DETAIL_REFLECT_ENUM_ENTRY(r, ENUM, elem) ::jx::detail::enum_entry<ENUM>{BOOST_PP_STRINGIZE(elem), ENUM::elem},

// Applies MACRO over a possibly empty sequence.
#define JX_DETAIL_SEQ_NOTHING(MACRO, DATA, SEQ)
#define JX_DETAIL_SEQ_EACH(MACRO, DATA, SEQ) BOOST_PP_SEQ_FOR_EACH(MACRO, DATA, SEQ)
#define JX_DETAIL_FOR_EACH(MACRO, DATA, SEQ)                                                                           \
   BOOST_PP_IF(BOOST_PP_IS_EMPTY(SEQ), JX_DETAIL_SEQ_NOTHING, JX_DETAIL_SEQ_EACH)(MACRO, DATA, SEQ)

#define JX_DETAIL_BASE_LIST(BASES) BOOST_PP_SEQ_FOR_EACH_I(JX_DETAIL_REFLECT_BASE, _, BASES)
#define JX_DETAIL_BASE_LIST_OR_NONE(BASES) BOOST_PP_IF(BOOST_PP_IS_EMPTY(BASES), BOOST_PP_EMPTY, JX_DETAIL_BASE_LIST)(BASES)

#define JX_DETAIL_REFLECT_BODY(TYPE, BASES, MEMBERS)                                                                   \
   using type       = TYPE;                                                                                            \
   using is_defined = std::true_type;                                                                                  \
   using is_enum    = std::false_type;                                                                                 \
   using bases      = ::jx::detail::reflected_bases<JX_DETAIL_BASE_LIST_OR_NONE(BASES)>;                             \
   static constexpr std::size_t local_member_count = 0 JX_DETAIL_FOR_EACH(JX_DETAIL_REFLECT_COUNT_MEMBER, _, MEMBERS); \
   static constexpr std::size_t total_member_count = local_member_count + bases::member_count;                       \
   template<typename Visitor>                                                                                          \
   static void visit(Visitor&& v) {                                                                                    \
      bases::visit(v);                                                                                                 \
      JX_DETAIL_FOR_EACH(JX_DETAIL_REFLECT_VISIT_MEMBER, TYPE, MEMBERS)                                                \
   }

#define JX_REFLECT_DERIVED(TYPE, BASES, MEMBERS)                                                                       \
   namespace jx {                                                                                                      \
   template<>                                                                                                          \
   struct reflector<TYPE> {                                                                                            \
      JX_DETAIL_REFLECT_BODY(TYPE, BASES, MEMBERS)                                                                     \
      static constexpr const char* name() { return BOOST_PP_STRINGIZE(TYPE); }                                        \
   };                                                                                                                  \
   template<>                                                                                                          \
   struct get_typename<TYPE> {                                                                                         \
      static constexpr const char* name() { return BOOST_PP_STRINGIZE(TYPE); }                                        \
   };                                                                                                                  \
   }

#define JX_REFLECT(TYPE, MEMBERS) JX_REFLECT_DERIVED(TYPE, , MEMBERS)
#define JX_REFLECT_EMPTY(TYPE) JX_REFLECT_DERIVED(TYPE, , )

#define JX_REFLECT_DERIVED_TEMPLATE(TEMPLATE_ARGS, TYPE, BASES, MEMBERS)                                               \
   namespace jx {                                                                                                      \
   template<BOOST_PP_REMOVE_PARENS(TEMPLATE_ARGS)>                                                                     \
   struct reflector<TYPE> {                                                                                            \
      JX_DETAIL_REFLECT_BODY(TYPE, BASES, MEMBERS)                                                                     \
      static const char* name() { return ::jx::get_typename<TYPE>::name(); }                                          \
   };                                                                                                                  \
   }

#define JX_REFLECT_TEMPLATE(TEMPLATE_ARGS, TYPE, MEMBERS) JX_REFLECT_DERIVED_TEMPLATE(TEMPLATE_ARGS, TYPE, , MEMBERS)

#define JX_REFLECT_ENUM(ENUM, FIELDS)                                                                                  \
   namespace jx {                                                                                                      \
   template<>                                                                                                          \
   struct reflector<ENUM> {                                                                                            \
      using type       = ENUM;                                                                                         \
      using is_defined = std::true_type;                                                                               \
      using is_enum    = std::true_type;                                                                              \
      using underlying = std::underlying_type_t<ENUM>;                                                                 \
      static constexpr const char* name() { return BOOST_PP_STRINGIZE(ENUM); }                                        \
      static constexpr std::size_t value_count = BOOST_PP_SEQ_SIZE(FIELDS);                                            \
      static constexpr std::array<::jx::detail::enum_entry<ENUM>, value_count> entries{                               \
          {BOOST_PP_SEQ_FOR_EACH(JX_DETAIL_REFLECT_ENUM_ENTRY, ENUM, FIELDS)}};                                        \
      /* The declared name of `value`, or nullptr for an undeclared value. */                                         \
      static constexpr const char* to_string(ENUM value) {                                                             \
         for (const auto& e : entries)                                                                                 \
            if (e.value == value)                                                                                      \
               return e.name;                                                                                          \
         return nullptr;                                                                                               \
      }                                                                                                                \
      /* The declared name, or the decimal text of an undeclared value. */                                            \
      static std::string to_text(ENUM value) {                                                                         \
         if (const char* n = to_string(value))                                                                         \
            return n;                                                                                                  \
         return ::jx::detail::enum_value_text(value);                                                                  \
      }                                                                                                                \
      /* Exact, case-sensitive match against the declared names, first match wins. */                                  \
      static constexpr std::optional<ENUM> from_name(std::string_view text) {                                          \
         for (const auto& e : entries)                                                                                 \
            if (text == e.name)                                                                                        \
               return e.value;                                                                                         \
         return std::nullopt;                                                                                          \
      }                                                                                                                \
      static constexpr bool is_declared(ENUM value) { return to_string(value) != nullptr; }                            \
      template<typename Visitor>                                                                                       \
      static void visit(Visitor&& v) {                                                                                 \
         for (const auto& e : entries)                                                                                 \
            v(e.name, e.value);                                                                                        \
      }                                                                                                                \
   };                                                                                                                  \
   template<>                                                                                                          \
   struct get_typename<ENUM> {                                                                                         \
      static constexpr const char* name() { return BOOST_PP_STRINGIZE(ENUM); }                                        \
   };                                                                                                                  \
   }
