#pragma once
// Declarations of the packed codec, for headers that add the packed form of their own
// types without pulling in the whole codec.
//
// A type gets its packed form in one of three ways:
//  - it is reflected (JX_REFLECT): its members are packed in declaration order;
//  - an overload jx::raw::pack(Stream&, const T&) / jx::raw::unpack(Stream&, T&) is
//    declared before <jx/io/raw.hpp> is included;
//  - jx::raw::codec<T> is specialised with static pack(Stream&, const T&) and
//    unpack(Stream&, T&) templates. This works whatever the include order, also for
//    elements of containers, and is the way to choose for types of other libraries.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jx {

class variant;
template <typename T, typename Enable>
class datastream;

namespace raw {

/// Most elements of a vector or set (and blocks of a bit set) that the packed form holds.
inline constexpr uint32_t MAX_NUM_ARRAY_ELEMENTS = 1024 * 1024;
/// Most bytes of a string or std::vector<char> that the packed form holds (20 MiB).
inline constexpr uint32_t MAX_SIZE_OF_BYTE_ARRAYS = 20 * 1024 * 1024;

/// Customisation point; see above.
template <typename T, typename Enable = void>
struct codec;

template <typename Stream, typename T>
void pack(Stream& s, const T& v);
template <typename Stream, typename T>
void unpack(Stream& s, T& v);

/// The packed form of v in a new buffer of exactly its size (counted first, then written).
template <typename T>
std::vector<char> pack(const T& v);
/// The number of bytes of v's packed form.
template <typename T>
size_t pack_size(const T& v);
template <typename T>
T unpack(const std::vector<char>& s);
template <typename T>
T unpack(const char* d, size_t s);
template <typename T>
void unpack(const char* d, size_t s, T& v);

/// The binary form of a dynamic value: its type byte, then its payload.
void pack(datastream<char*, void>& s, const jx::variant& v);
void pack(datastream<size_t, void>& s, const jx::variant& v);

}  // namespace raw
}  // namespace jx
