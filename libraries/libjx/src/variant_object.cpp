/*
 * Implements a list of string keys and variant values, kept in the order of insertion, in two
 * forms: variant_object holds its list through a shared pointer, mutable_variant_object through a
 * unique one. Copying the first shares the list, copying the second duplicates the entries, and
 * conversions between them copy or move the entries depending on who else holds the list. Lookups
 * are linear scans through find_key, so the first of several equal keys wins. Moving from a
 * mutable object leaves it with a null handle, which its entries() functions repair or hide, so
 * its other members go through them rather than the pointer.
 */
#include <jx/variant_object.hpp>

#include <jx/exception/exception.hpp>

#include <cstring>

namespace jx {

namespace {

using entries_t = std::vector<variant_object::entry>;

// One static list serves every caller, so a begin() and an end() taken by separate calls belong to
// the same container and may be compared.
const entries_t& empty_entries() {
   static const entries_t none;
   return none;
}

/// Keys compare with the search text up to its first NUL.
template <typename It>
It find_key(It first, It last, const char* key) {
   // A null key matches nothing; strlen below requires a real string.
   if (key == nullptr)
      return last;
   const size_t len = std::strlen(key);
   for (; first != last; ++first) {
      const std::string& k = first->key();
      // Lengths are compared first, so a prefix is no match: searching "ab" skips a stored "abc"
      // (2 against 3). It also keeps memcmp within the stored key.
      if (k.size() == len && std::memcmp(k.data(), key, len) == 0)
         return first;
   }
   return last;
}

// Does not return, so callers may dereference their iterator right after the end() check. A null
// key is logged as an empty string, since a string cannot be built from null.
[[noreturn]] void throw_key_not_found(const char* key) {
   throw key_not_found_exception(log_message(log_context(log_level::error, __FILE__, __LINE__, "operator[]"),
                                             "Key ${key}",
                                             mutable_variant_object()("key", key != nullptr ? key : "")));
}

} // namespace

// ---- entry ----

variant_object::entry::entry() = default;
variant_object::entry::entry(std::string k, variant v) : _key(std::move(k)), _value(std::move(v)) {}
variant_object::entry::entry(const entry& e) = default;
variant_object::entry::entry(entry&& e) noexcept : _key(std::move(e._key)), _value(std::move(e._value)) {}

// Swaps instead of releasing: the old key and value live on in e until e is destroyed or
// reassigned.
variant_object::entry& variant_object::entry::operator=(entry&& e) noexcept {
   std::swap(_key, e._key);
   std::swap(_value, e._value);
   return *this;
}

variant_object::entry& variant_object::entry::operator=(const entry& e) {
   if (this != &e) {
      _key   = e._key;
      _value = e._value;
   }
   return *this;
}

// Takes the value by copy or move, then swaps it in; the previous value is destroyed with v on
// return.
void               variant_object::entry::set(variant v) { std::swap(_value, v); }

// ---- variant_object ----

variant_object::variant_object() : _key_value(std::make_shared<entries_t>()) {}

variant_object::variant_object(std::string key, variant val) : _key_value(std::make_shared<entries_t>()) {
   _key_value->emplace_back(std::move(key), std::move(val));
}

// Copies the handle only, so both objects refer to one list.
variant_object::variant_object(const variant_object& obj) = default;

// Takes the list and gives obj a new empty one, so obj does not end up with a null handle. That
// allocation can throw, hence no noexcept here, unlike the move assignment, which only swaps.
variant_object::variant_object(variant_object&& obj) : _key_value(std::move(obj._key_value)) {
   obj._key_value = std::make_shared<entries_t>();
}

variant_object::variant_object(std::shared_ptr<entries_t> list) noexcept : _key_value(std::move(list)) {}

variant_object::variant_object(const mutable_variant_object& obj)
    : _key_value(std::make_shared<entries_t>(obj.entries())) {}

variant_object::variant_object(mutable_variant_object&& obj) {
   // The list's storage moves (entries are not copied) into a block that also holds the
   // shared count, made right next to the variant's own block: readers of the value then
   // find the handle, the count and the list header close together.
   if (obj._key_value) {
      _key_value = std::make_shared<entries_t>(std::move(*obj._key_value));
      // Leaves obj with a null handle; it stays usable because its entries() makes or substitutes
      // an empty list.
      obj._key_value.reset();
   }
}

variant_object& variant_object::operator=(const variant_object& obj) {
   _key_value = obj._key_value;
   return *this;
}

// After the swap obj holds this object's former list, not an empty one; code that reuses obj must
// not expect it to be cleared.
variant_object& variant_object::operator=(variant_object&& obj) noexcept {
   if (this != &obj)
      std::swap(_key_value, obj._key_value);
   return *this;
}

variant_object& variant_object::operator=(const mutable_variant_object& obj) {
   if (!_key_value)
      _key_value = std::make_shared<entries_t>();
   *_key_value = obj.entries();
   return *this;
}

variant_object& variant_object::operator=(mutable_variant_object&& obj) {
   if (obj._key_value) {
      // The shared pointer takes over the list itself, so entries are neither copied nor moved.
      // obj then gets an empty list of its own.
      _key_value     = std::move(obj._key_value);
      obj._key_value = std::make_unique<entries_t>();
   } else {
      _key_value = std::make_shared<entries_t>();
   }
   return *this;
}

const entries_t& variant_object::empty_list() { return empty_entries(); }

variant_object::iterator variant_object::find(const std::string& key) const { return find(key.c_str()); }
variant_object::iterator variant_object::find(const char* key) const {
   return find_key(entries().begin(), entries().end(), key);
}

// Passes on c_str(), so any text after an embedded NUL in key plays no part in the lookup.
const variant& variant_object::operator[](const std::string& key) const { return (*this)[key.c_str()]; }
const variant& variant_object::operator[](const char* key) const {
   auto it = find(key);
   if (it == end())
      throw_key_not_found(key);
   return it->value();
}

// A rough figure from fixed allowances: 40 for the object and 32 per entry, plus the key's length
// and the value's own estimate. One entry with key "abc" gives 40 + 3 + 32 = 75 plus its value's
// estimate.
size_t variant_object::estimated_size() const {
   size_t total = 40;
   for (const auto& e : entries())
      total += e.key().size() + 32 + e.value().estimated_size();
   return total;
}

// ---- mutable_variant_object ----

mutable_variant_object::mutable_variant_object() : _key_value(std::make_unique<entries_t>()) {}

mutable_variant_object::mutable_variant_object(std::string key, variant val)
    : _key_value(std::make_unique<entries_t>()) {
   _key_value->emplace_back(std::move(key), std::move(val));
}

mutable_variant_object::mutable_variant_object(const variant_object& obj)
    : _key_value(std::make_unique<entries_t>(obj.entries())) {}

// Moves the entries out only when obj is the sole owner. With a use count of 2 or more, another
// variant_object still reads that list, so it is copied.
mutable_variant_object::mutable_variant_object(variant_object&& obj) : _key_value(std::make_unique<entries_t>()) {
   if (obj._key_value && obj._key_value.use_count() == 1)
      *_key_value = std::move(*obj._key_value); // nobody else sees the list: steal its entries
   else
      *_key_value = obj.entries();
}

mutable_variant_object::mutable_variant_object(const mutable_variant_object& obj)
    : _key_value(std::make_unique<entries_t>(obj.entries())) {}

mutable_variant_object::mutable_variant_object(mutable_variant_object&& obj) noexcept
    : _key_value(std::move(obj._key_value)) {}

mutable_variant_object::~mutable_variant_object() = default;

mutable_variant_object& mutable_variant_object::operator=(const variant_object& obj) {
   entries() = obj.entries();
   return *this;
}

mutable_variant_object& mutable_variant_object::operator=(variant_object&& obj) {
   if (obj._key_value && obj._key_value.use_count() == 1) {
      entries() = std::move(*obj._key_value);
      // A moved-from vector has unspecified contents; clearing it makes obj definitely empty.
      obj._key_value->clear();
   } else {
      entries() = obj.entries();
   }
   return *this;
}

mutable_variant_object& mutable_variant_object::operator=(const mutable_variant_object& obj) {
   if (this != &obj)
      entries() = obj.entries();
   return *this;
}

// Frees the current list and leaves obj with a null handle. The self check keeps the list from
// being lost track of when both sides are the same object.
mutable_variant_object& mutable_variant_object::operator=(mutable_variant_object&& obj) noexcept {
   if (this != &obj)
      _key_value = std::move(obj._key_value);
   return *this;
}

entries_t& mutable_variant_object::entries() {
   // A moved-from object gets a fresh list instead of a null dereference.
   if (!_key_value)
      _key_value = std::make_unique<entries_t>();
   return *_key_value;
}

// Cannot create a list in a const object, so a null handle reads as the shared empty one.
const entries_t& mutable_variant_object::entries() const { return _key_value ? *_key_value : empty_entries(); }

// May allocate the list after a move; end() then finds that same list, so the pair forms a valid
// range.
mutable_variant_object::iterator       mutable_variant_object::begin() { return entries().begin(); }
mutable_variant_object::iterator       mutable_variant_object::end() { return entries().end(); }
mutable_variant_object::const_iterator mutable_variant_object::begin() const { return entries().begin(); }
mutable_variant_object::const_iterator mutable_variant_object::end() const { return entries().end(); }

mutable_variant_object::iterator mutable_variant_object::find(const std::string& key) { return find(key.c_str()); }
mutable_variant_object::iterator mutable_variant_object::find(const char* key) {
   auto& list = entries();
   return find_key(list.begin(), list.end(), key);
}
mutable_variant_object::const_iterator mutable_variant_object::find(const std::string& key) const {
   return find(key.c_str());
}
mutable_variant_object::const_iterator mutable_variant_object::find(const char* key) const {
   const auto& list = entries();
   return find_key(list.begin(), list.end(), key);
}

variant& mutable_variant_object::operator[](const std::string& key) { return (*this)[key.c_str()]; }
// Appends a default variant when the key is missing, unlike the const overload, which throws. The
// returned reference points into the vector, so a later append that reallocates, or an erase, can
// invalidate it.
variant& mutable_variant_object::operator[](const char* key) {
   auto it = find(key);
   if (it != end())
      return it->value();
   auto& list = entries();
   list.emplace_back(key, variant());
   return list.back().value();
}

const variant& mutable_variant_object::operator[](const std::string& key) const { return (*this)[key.c_str()]; }
const variant& mutable_variant_object::operator[](const char* key) const {
   auto it = find(key);
   if (it == end())
      throw_key_not_found(key);
   return it->value();
}

size_t mutable_variant_object::size() const { return entries().size(); }
void   mutable_variant_object::reserve(size_t n) { entries().reserve(n); }

// Removes the first match only and keeps the others in order by walking the entry to the back:
// erasing b from a, b, c, d gives a, c, b, d, then a, c, d, b, and the last is popped. An absent
// key changes nothing.
void mutable_variant_object::erase(const std::string& key) {
   auto& list = entries();
   for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].key() == key) {
         for (size_t j = i + 1; j < list.size(); ++j)
            jx_swap(list[j - 1], list[j]);
         list.pop_back();
         return;
      }
   }
}

// Replaces the value of the first match in place, so the entry keeps its position; otherwise
// appends. The key is moved from only after the search has used it.
mutable_variant_object& mutable_variant_object::set(std::string key, variant val) & {
   auto it = find(key);
   if (it != end())
      it->set(std::move(val));
   else
      entries().emplace_back(std::move(key), std::move(val));
   return *this;
}

// Inside the body *this is an lvalue, so the inner call picks the & overload and does not recurse.
// Returning by value keeps a chain on a temporary from yielding a dangling reference.
mutable_variant_object mutable_variant_object::set(std::string key, variant val) && {
   set(std::move(key), std::move(val));
   return std::move(*this);
}

// Appends without searching, so a repeated key is stored twice: after ("x", 1)("x", 2), find gives
// 1. Use set where keys must stay unique.
mutable_variant_object& mutable_variant_object::operator()(std::string key, variant val) & {
   entries().emplace_back(std::move(key), std::move(val));
   return *this;
}

mutable_variant_object mutable_variant_object::operator()(std::string key, variant val) && {
   entries().emplace_back(std::move(key), std::move(val));
   return std::move(*this);
}

// Merges through set, so values from obj replace those of equal keys here, and new keys go to the
// end.
mutable_variant_object& mutable_variant_object::operator()(const variant_object& obj) & {
   for (const auto& e : obj)
      set(e.key(), e.value());
   return *this;
}

mutable_variant_object mutable_variant_object::operator()(const variant_object& obj) && {
   (*this)(obj);
   return std::move(*this);
}

mutable_variant_object& mutable_variant_object::operator()(const mutable_variant_object& obj) & {
   // Otherwise the loop would read the list that set writes to: x=1, x=2 would turn into x=2, x=2.
   if (&obj == this)
      return *this;
   for (const auto& e : obj)
      set(e.key(), e.value());
   return *this;
}

mutable_variant_object mutable_variant_object::operator()(const mutable_variant_object& obj) && {
   (*this)(obj);
   return std::move(*this);
}

// ---- conversions ----

void to_variant(const variant_object& obj, variant& v) { v = variant(obj); }

void from_variant(const variant& v, variant_object& obj) { obj = v.get_object(); }

// Copies the entries into a new variant_object, so keys later added to or erased from obj do not
// show in v.
void to_variant(const mutable_variant_object& obj, variant& v) { v = variant(variant_object(obj)); }

void from_variant(const variant& v, mutable_variant_object& obj) { obj = v.get_object(); }

} // namespace jx
