#pragma once
// Ordered key/value objects of dynamic values.
//
// variant_object is the frozen form: its entry list is shared by all copies (and by the
// variants that hold it), so passing it around copies no entry. mutable_variant_object is
// the building form: it owns its list alone; moving it into a variant_object hands the list
// over. Keys may repeat; every lookup returns the first entry with the key. Insertion order
// is kept and is the JSON output order.

#include <jx/variant.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace jx {

namespace detail {
struct object_access;
}

/// Exchanges two values by three moves.
template <typename T>
void jx_swap(T& a, T& b) {
   T tmp = std::move(a);
   a     = std::move(b);
   b     = std::move(tmp);
}

class variant_object {
 public:
   /// One named value.
   class entry {
    public:
      entry();
      entry(std::string k, variant v);
      entry(const entry& e);
      entry(entry&& e) noexcept;
      /// Exchanges key and value with the source.
      entry& operator=(entry&& e) noexcept;
      entry& operator=(const entry& e);

      const std::string& key() const { return _key; }
      const variant&     value() const { return _value; }
      variant&           value() { return _value; }
      /// The argument is exchanged with the stored value, so the old value dies with it.
      void set(variant v);

    private:
      std::string _key;
      variant     _value;
   };

   using iterator = std::vector<entry>::const_iterator;

   variant_object();
   variant_object(std::string key, variant val);
   variant_object(const variant_object& obj);
   /// Takes the source's list; the source gets a new empty one.
   variant_object(variant_object&& obj);
   /// Copies the entries into a new list.
   variant_object(const mutable_variant_object& obj);
   /// Takes over the source's list without copying; the source is left without a list.
   variant_object(mutable_variant_object&& obj);

   /// Shares the source's list.
   variant_object& operator=(const variant_object& obj);
   /// Exchanges the two lists.
   variant_object& operator=(variant_object&& obj) noexcept;
   /// Rewrites the list in place: every object sharing it sees the new entries.
   variant_object& operator=(const mutable_variant_object& obj);
   /// Takes over the source's list; the source gets a new empty one.
   variant_object& operator=(mutable_variant_object&& obj);

   iterator begin() const { return entries().begin(); }
   iterator end() const { return entries().end(); }
   /// The first entry whose key equals the text up to its first NUL, or end().
   iterator find(const std::string& key) const;
   iterator find(const char* key) const;
   /// The value of the first entry with the key; a missing key throws
   /// jx::key_not_found_exception "Key ${key}".
   const variant& operator[](const std::string& key) const;
   const variant& operator[](const char* key) const;
   size_t         size() const { return entries().size(); }
   size_t         estimated_size() const;

 private:
   friend class mutable_variant_object;
   friend class variant;
   friend struct detail::object_access;
   explicit variant_object(std::shared_ptr<std::vector<entry>> list) noexcept;
   /// The list; an object frozen from a moved-from mutable object has none and reads as empty.
   const std::vector<entry>& entries() const { return _key_value ? *_key_value : empty_list(); }
   static const std::vector<entry>& empty_list();

   std::shared_ptr<std::vector<entry>> _key_value;
};

class mutable_variant_object {
 public:
   using entry          = variant_object::entry;
   using iterator       = std::vector<entry>::iterator;
   using const_iterator = std::vector<entry>::const_iterator;

   mutable_variant_object();
   mutable_variant_object(std::string key, variant val);
   mutable_variant_object(const variant_object& obj);
   /// Steals the entries when the source alone holds its list, else copies them.
   mutable_variant_object(variant_object&& obj);
   mutable_variant_object(const mutable_variant_object& obj);
   /// Takes the list; the source is left without one.
   mutable_variant_object(mutable_variant_object&& obj) noexcept;
   ~mutable_variant_object();

   mutable_variant_object& operator=(const variant_object& obj);
   mutable_variant_object& operator=(variant_object&& obj);
   mutable_variant_object& operator=(const mutable_variant_object& obj);
   mutable_variant_object& operator=(mutable_variant_object&& obj) noexcept;

   iterator       begin();
   iterator       end();
   const_iterator begin() const;
   const_iterator end() const;
   iterator       find(const std::string& key);
   iterator       find(const char* key);
   const_iterator find(const std::string& key) const;
   const_iterator find(const char* key) const;

   /// The value of the first entry with the key; a missing key is appended with null.
   variant& operator[](const std::string& key);
   variant& operator[](const char* key);
   /// The value of the first entry with the key; a missing key throws.
   const variant& operator[](const std::string& key) const;
   const variant& operator[](const char* key) const;

   size_t size() const;
   void   reserve(size_t n);

   /// Removes the first entry whose key equals the whole of `key`; later entries keep their order.
   void erase(const std::string& key);

   /// Replaces the value of the first entry with the key, or appends.
   mutable_variant_object& set(std::string key, variant val) &;
   mutable_variant_object  set(std::string key, variant val) &&;

   /// Appends without looking for the key, so a key may repeat.
   mutable_variant_object& operator()(std::string key, variant val) &;
   mutable_variant_object  operator()(std::string key, variant val) &&;

   /// Typed named argument: converts the value first, then stores it with set().
   template <typename T>
      requires(!std::is_same_v<std::remove_cvref_t<T>, variant>)
   mutable_variant_object& operator()(std::string key, T&& val) & {
      variant converted = make_variant(std::forward<T>(val));
      set(std::move(key), std::move(converted));
      return *this;
   }
   template <typename T>
      requires(!std::is_same_v<std::remove_cvref_t<T>, variant>)
   mutable_variant_object operator()(std::string key, T&& val) && {
      variant converted = make_variant(std::forward<T>(val));
      set(std::move(key), std::move(converted));
      return std::move(*this);
   }

   /// Merges: set() of each of the argument's entries in its order.
   mutable_variant_object& operator()(const variant_object& obj) &;
   mutable_variant_object  operator()(const variant_object& obj) &&;
   mutable_variant_object& operator()(const mutable_variant_object& obj) &;
   mutable_variant_object  operator()(const mutable_variant_object& obj) &&;

 private:
   friend class variant_object;

   template <typename T>
   static variant make_variant(T&& val) {
      using D = std::remove_cvref_t<T>;
      if constexpr (std::is_same_v<D, char> || (std::is_enum_v<D> && !detail::has_to_variant<D>)) {
         // A char is a number here, never a one-character string; so is a plain enum.
         return variant(static_cast<int32_t>(val));
      } else if constexpr (std::is_constructible_v<variant, T&&>) {
         return variant(std::forward<T>(val));
      } else {
         variant v;
         to_variant(val, v);
         return v;
      }
   }

   /// The list, made anew if this object was moved from.
   std::vector<entry>&       entries();
   const std::vector<entry>& entries() const;

   std::unique_ptr<std::vector<entry>> _key_value;
};

namespace detail {
/// Internal access to an object's entry list, for the JSON reader and writer.
struct object_access {
   /// The list without the empty-list fallback (null for an object frozen from a moved-from
   /// mutable object); lets the writer prefetch it.
   static const void* list(const variant_object& o) { return o._key_value.get(); }
   /// An object holding exactly these entries, with the list and its count in one block.
   static variant_object make(std::vector<variant_object::entry>&& entries) {
      return variant_object(std::make_shared<std::vector<variant_object::entry>>(std::move(entries)));
   }
};
} // namespace detail

void to_variant(const variant_object& obj, variant& v);
void from_variant(const variant& v, variant_object& obj);
void to_variant(const mutable_variant_object& obj, variant& v);
void from_variant(const variant& v, mutable_variant_object& obj);

} // namespace jx
