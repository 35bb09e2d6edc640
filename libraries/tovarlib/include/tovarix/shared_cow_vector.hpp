#pragma once
// A vector held by rows: one self-relative pointer to a reference-counted buffer
// { ref_count u32, count u32, count elements }. Copies in the same memory area share the
// buffer; a copy into another area (segment vs heap) gets its own, element by element, so
// the strings and vectors inside the elements follow the same rule. Null is empty.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/interprocess/offset_ptr.hpp>

#include <tovarix/shared_cow_place.hpp>

namespace tovarix {

template <typename T>
class shared_cow_vector {
   struct impl {
      uint32_t reference_count;
      uint32_t size;
      T* data() noexcept { return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + sizeof(impl)); }
   };
   static_assert(sizeof(impl) == 8);
   static_assert(alignof(T) <= 8, "elements follow an 8-byte header");

 public:
   using value_type = T;
   using size_type = std::size_t;
   using const_iterator = const T*;
   using iterator = const T*;

   shared_cow_vector() noexcept = default;
   template <typename Alloc>
   explicit shared_cow_vector(const std::vector<T, Alloc>& v) {
      _alloc(v.data(), v.size(), v.size());
   }
   shared_cow_vector(std::initializer_list<T> init) { _alloc(init.begin(), init.size(), init.size()); }

   shared_cow_vector(const shared_cow_vector& other) { copy_from(other); }
   shared_cow_vector(shared_cow_vector&& other) {
      if (detail::cow_place::of(this) == detail::cow_place::of(&other)) {
         _data = other._data;
         other._data = nullptr;
      } else {
         copy_from(other);
      }
   }

   shared_cow_vector& operator=(const shared_cow_vector& other) {
      if (this == &other) return *this;
      if (detail::cow_place::of(this) == detail::cow_place::of(&other)) {
         impl* shared = other._data.get();
         if (shared != nullptr) ++shared->reference_count;
         dec_refcount();
         _data = shared;
      } else {
         _alloc(other.data(), other.size(), other.size());
      }
      return *this;
   }

   shared_cow_vector& operator=(shared_cow_vector&& other) {
      if (this == &other) return *this;
      if (detail::cow_place::of(this) == detail::cow_place::of(&other)) {
         dec_refcount();
         _data = other._data;
         other._data = nullptr;
      } else {
         _alloc(other.data(), other.size(), other.size());
      }
      return *this;
   }

   /// Builds every element from `v[i]` with T's converting constructor.
   template <typename U, typename Alloc>
   shared_cow_vector& operator=(const std::vector<U, Alloc>& v) {
      clear_and_construct(v.size(), 0, [&](T* slot, std::size_t i) { ::new (static_cast<void*>(slot)) T(v[i]); });
      return *this;
   }

   ~shared_cow_vector() { dec_refcount(); }

   /// Replaces the content by a fresh buffer of `count` slots in this object's place whose
   /// first `copy_count` elements are copied from `src`; the caller constructs the rest
   /// before the vector is used. If a copy throws, the copies made are destroyed and the
   /// vector keeps its previous content.
   void _alloc(const T* src, std::size_t count, std::size_t copy_count) {
      impl* fresh = nullptr;
      if (count != 0) {
         const uint32_t n = detail::checked_u32(count, "vector count");
         if (std::size_t{n} > (std::size_t(-1) - sizeof(impl)) / sizeof(T)) boost::throw_exception(std::bad_alloc());
         const detail::cow_place place = detail::cow_place::of(this);
         fresh = static_cast<impl*>(place.allocate(sizeof(impl) + std::size_t{n} * sizeof(T)));
         fresh->reference_count = 1;
         fresh->size = n;
         std::size_t built = 0;
         try {
            if (src != nullptr) {
               for (; built < copy_count; ++built) ::new (static_cast<void*>(fresh->data() + built)) T(src[built]);
            }
         } catch (...) {
            std::destroy_n(fresh->data(), built);
            place.deallocate(fresh);
            throw;
         }
      }
      dec_refcount();
      _data = fresh;
   }

   /// Keeps the first `copy_count` elements and builds the others up to `count` with
   /// `construct(T* slot, size_t index)`. A buffer held by nobody else and of the right
   /// count is reused. If a construction throws, the vector keeps the elements built so
   /// far (its count says so), so it stays safe to use and destroy.
   template <typename Construct>
   void clear_and_construct(std::size_t count, std::size_t copy_count, Construct&& construct) {
      if (copy_count > count || copy_count > size()) {
         boost::throw_exception(std::out_of_range("shared_cow_vector keeps more elements than it has"));
      }
      impl* cur = _data.get();
      if (cur != nullptr && cur->reference_count == 1 && cur->size == count) {
         std::destroy(cur->data() + copy_count, cur->data() + count);
         cur->size = static_cast<uint32_t>(copy_count);
      } else {
         _alloc(data(), count, copy_count);
         cur = _data.get();
         if (cur != nullptr) cur->size = static_cast<uint32_t>(copy_count);
      }
      if (cur == nullptr) return;
      for (std::size_t i = copy_count; i < count; ++i) {
         try {
            construct(cur->data() + i, i);
         } catch (...) {
            if (cur->size == 0) dec_refcount();  // no buffer of count 0 may exist
            throw;
         }
         cur->size = static_cast<uint32_t>(i + 1);
      }
   }

   /// Appends one element; the buffer is rebuilt (shared elements are copied).
   template <typename... A>
   void emplace_back(A&&... args) {
      // Built first: the arguments may refer to elements of the buffer being replaced.
      const T element(std::forward<A>(args)...);
      const std::size_t n = size();
      clear_and_construct(n + 1, n, [&](T* slot, std::size_t) { ::new (static_cast<void*>(slot)) T(element); });
   }
   void push_back(const T& v) { emplace_back(v); }

   /// Drops this object's reference; with the last one, destroys the elements and frees
   /// the buffer.
   void dec_refcount() noexcept {
      impl* cur = _data.get();
      if (cur == nullptr) return;
      if (--cur->reference_count == 0) {
         std::destroy_n(cur->data(), cur->size);
         detail::cow_place::of(this).deallocate(cur);
      }
      _data = nullptr;
   }

   void clear() noexcept { dec_refcount(); }

   std::size_t size() const noexcept { return _data ? _data->size : 0; }
   bool empty() const noexcept { return size() == 0; }
   const T* data() const noexcept { return _data ? _data->data() : nullptr; }
   const T* begin() const noexcept { return data(); }
   const T* end() const noexcept { return data() + size(); }
   const T& operator[](std::size_t i) const noexcept { return data()[i]; }
   const T& at(std::size_t i) const {
      if (i >= size()) boost::throw_exception(std::out_of_range("shared_cow_vector index out of range"));
      return data()[i];
   }
   const T& front() const noexcept { return data()[0]; }
   const T& back() const noexcept { return data()[size() - 1]; }

   /// References to the buffer (0 when null); for tests and diagnostics.
   uint32_t use_count() const noexcept { return _data ? _data->reference_count : 0; }

   friend bool operator==(const shared_cow_vector& a, const shared_cow_vector& b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
         if (!(a[i] == b[i])) return false;
      return true;
   }

 private:
   void copy_from(const shared_cow_vector& other) {
      impl* src = other._data.get();
      if (src == nullptr) return;
      if (detail::cow_place::of(this) == detail::cow_place::of(&other)) {
         ++src->reference_count;
         _data = src;
      } else {
         _alloc(src->data(), src->size, src->size);
      }
   }

   bip::offset_ptr<impl> _data;
};

}  // namespace tovarix
