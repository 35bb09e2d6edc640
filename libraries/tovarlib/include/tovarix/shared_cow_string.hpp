#pragma once
// A byte string held by rows: one self-relative pointer to a reference-counted buffer
// { ref_count u32, length u32, bytes, 0 }. Copies in the same memory area share the buffer;
// a copy into another area (segment vs heap) gets its own. Null is the empty string.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/interprocess/offset_ptr.hpp>

#include <tovarix/shared_cow_place.hpp>

namespace tovarix {

class shared_cow_string {
   struct impl {
      uint32_t reference_count;
      uint32_t size;
      char* data() noexcept { return reinterpret_cast<char*>(this) + sizeof(impl); }
   };
   static_assert(sizeof(impl) == 8);

 public:
   using value_type = char;
   using size_type = std::size_t;
   using const_iterator = const char*;
   using iterator = const char*;

   shared_cow_string() noexcept = default;
   shared_cow_string(const char* src, std::size_t length) { _alloc(src, length); }
   explicit shared_cow_string(std::string_view s) { _alloc(s.data(), s.size()); }
   template <typename Iter>
   shared_cow_string(Iter first, Iter last) {
      const std::string tmp(first, last);
      _alloc(tmp.data(), tmp.size());
   }

   shared_cow_string(const shared_cow_string& other) { copy_from(other); }
   shared_cow_string(shared_cow_string&& other) {
      if (detail::cow_place::of(this) == detail::cow_place::of(&other)) {
         _data = other._data;
         other._data = nullptr;
      } else {
         copy_from(other);
      }
   }

   shared_cow_string& operator=(const shared_cow_string& other) {
      if (this == &other) return *this;
      if (detail::cow_place::of(this) == detail::cow_place::of(&other)) {
         impl* shared = other._data.get();
         if (shared != nullptr) ++shared->reference_count;
         dec_refcount();
         _data = shared;
      } else {
         assign(other.data(), other.size());
      }
      return *this;
   }

   shared_cow_string& operator=(shared_cow_string&& other) {
      if (this == &other) return *this;
      if (detail::cow_place::of(this) == detail::cow_place::of(&other)) {
         dec_refcount();
         _data = other._data;
         other._data = nullptr;
      } else {
         assign(other.data(), other.size());
      }
      return *this;
   }

   shared_cow_string& operator=(std::string_view s) {
      assign(s.data(), s.size());
      return *this;
   }

   ~shared_cow_string() { dec_refcount(); }

   /// Replaces the content by a fresh buffer of `length` bytes in this object's place,
   /// copied from `src` unless it is null. The old buffer is released only afterwards, so
   /// `src` may point into it.
   void _alloc(const char* src, std::size_t length) {
      impl* fresh = nullptr;
      if (length != 0) {
         const uint32_t n = detail::checked_u32(length, "string length");
         fresh = static_cast<impl*>(detail::cow_place::of(this).allocate(sizeof(impl) + std::size_t{n} + 1));
         fresh->reference_count = 1;
         fresh->size = n;
         if (src != nullptr) std::memcpy(fresh->data(), src, length);
         fresh->data()[length] = '\0';
      }
      dec_refcount();
      _data = fresh;
   }

   /// Replaces the content by a copy of the bytes; a buffer held by nobody else and of the
   /// same length is written over in place.
   void assign(const char* src, std::size_t length) {
      impl* cur = _data.get();
      if (cur != nullptr && cur->reference_count == 1 && cur->size == length) {
         std::memmove(cur->data(), src, length);
      } else {
         _alloc(src, length);
      }
   }
   void assign(const unsigned char* src, std::size_t length) { assign(reinterpret_cast<const char*>(src), length); }

   /// Gives the string a buffer of `length` bytes held by nobody else and lets
   /// `fill(char* bytes, size_t length)` write it.
   template <typename Fill>
   void refill(std::size_t length, Fill&& fill) {
      impl* cur = _data.get();
      if (length == 0) {
         _alloc(nullptr, 0);
         return;
      }
      if (cur == nullptr || cur->reference_count != 1 || cur->size != length) _alloc(nullptr, length);
      fill(_data->data(), length);
   }

   /// Drops this object's reference; frees the buffer with the last one.
   void dec_refcount() noexcept {
      impl* cur = _data.get();
      if (cur == nullptr) return;
      if (--cur->reference_count == 0) detail::cow_place::of(this).deallocate(cur);
      _data = nullptr;
   }

   void clear() noexcept { dec_refcount(); }

   std::size_t size() const noexcept { return _data ? _data->size : 0; }
   bool empty() const noexcept { return !_data; }
   const char* data() const noexcept { return _data ? _data->data() : ""; }
   const char* c_str() const noexcept { return data(); }
   const char* begin() const noexcept { return data(); }
   const char* end() const noexcept { return data() + size(); }
   std::string_view view() const noexcept { return {data(), size()}; }
   operator std::string_view() const noexcept { return view(); }
   std::string str() const { return std::string(view()); }

   /// References to the buffer (0 when null); for tests and diagnostics.
   uint32_t use_count() const noexcept { return _data ? _data->reference_count : 0; }

   friend bool operator==(const shared_cow_string& a, const shared_cow_string& b) noexcept {
      return a.view() == b.view();
   }
   friend std::strong_ordering operator<=>(const shared_cow_string& a, const shared_cow_string& b) noexcept {
      return a.view() <=> b.view();
   }
   friend bool operator==(const shared_cow_string& a, std::string_view b) noexcept { return a.view() == b; }

 private:
   void copy_from(const shared_cow_string& other) {
      impl* src = other._data.get();
      if (src == nullptr) return;
      if (detail::cow_place::of(this) == detail::cow_place::of(&other)) {
         ++src->reference_count;
         _data = src;
      } else {
         _alloc(src->data(), src->size);
      }
   }

   bip::offset_ptr<impl> _data;
};

}  // namespace tovarix
