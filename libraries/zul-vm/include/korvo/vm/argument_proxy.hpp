#pragma once
// Host-function arguments that point into a contract's linear memory: range checks done by
// comparing with the memory size, and proxies that give the host an aligned object.

#include <korvo/vm/exceptions.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace korvo::vm {

/// The linear memory of the running instance, as host functions see it.
struct linear_memory_view {
   char* base = nullptr;
   uint64_t size = 0;    ///< bytes currently allocated
   bool present = false; ///< false for an instance that declares no memory

   /// A range of `length` bytes at `offset` is valid when it ends at or below the size; a
   /// zero-length range is valid at every offset up to the size, but never without memory.
   bool range_ok(uint32_t offset, uint64_t length) const { return present && uint64_t(offset) + length <= size; }

   char* checked(uint32_t offset, uint64_t length) const {
      if (!range_ok(offset, length))
         throw wasm_memory_exception("wasm memory out-of-bounds");
      return base + offset;
   }
};

template <typename T, std::size_t Align>
class argument_proxy;

/// One object at an address; a misaligned one is copied in and, unless const, copied back
/// when the proxy ends.
template <typename T, std::size_t Align>
class argument_proxy<T*, Align> {
   using object = std::remove_const_t<T>;

 public:
   argument_proxy(const linear_memory_view& mem, uint32_t offset)
      : address(mem.checked(offset, sizeof(T))), copied(offset % Align != 0) {
      if (copied)
         std::memcpy(&storage, address, sizeof(T));
   }
   argument_proxy(const argument_proxy&) = delete;
   argument_proxy& operator=(const argument_proxy&) = delete;
   ~argument_proxy() {
      if constexpr (!std::is_const_v<T>)
         if (copied)
            std::memcpy(address, &storage, sizeof(T));
   }

   T* get() const {
      return copied ? const_cast<T*>(reinterpret_cast<const T*>(&storage)) : reinterpret_cast<T*>(address);
   }
   T& operator*() const { return *get(); }
   T* operator->() const { return get(); }
   bool is_copy() const { return copied; }

 private:
   char* address;
   alignas(object) unsigned char storage[sizeof(object)];
   bool copied;
};

/// A run of elements; a misaligned run is copied into an owned array and, unless const,
/// copied back when the proxy ends. Counts whose byte size exceeds 32 bits are refused.
template <typename T, std::size_t Align>
class argument_proxy<std::span<T>, Align> {
   using element = std::remove_const_t<T>;

 public:
   static constexpr uint64_t max_count = 0xFFFFFFFFull / sizeof(T);

   argument_proxy(const linear_memory_view& mem, uint32_t offset, uint32_t count) : count_(count) {
      if (count > max_count)
         throw wasm_interpreter_exception("length will overflow");
      address = mem.checked(offset, uint64_t(count) * sizeof(T));
      if (offset % Align != 0) {
         copy = std::make_unique<element[]>(count);
         if (count != 0)
            std::memcpy(static_cast<void*>(copy.get()), address, std::size_t(count) * sizeof(T));
         data = copy.get();
      } else {
         data = reinterpret_cast<T*>(address);
      }
   }
   argument_proxy(const argument_proxy&) = delete;
   argument_proxy& operator=(const argument_proxy&) = delete;
   ~argument_proxy() {
      if constexpr (!std::is_const_v<T>)
         if (copy && count_ != 0)
            std::memcpy(address, static_cast<const void*>(copy.get()), std::size_t(count_) * sizeof(T));
   }

   std::span<T> get() const { return {data, count_}; }
   std::span<T> operator*() const { return get(); }
   bool is_copy() const { return copy != nullptr; }

 private:
   T* data = nullptr;
   std::size_t count_;
   char* address = nullptr;
   std::unique_ptr<element[]> copy;
};

} // namespace korvo::vm
