#pragma once
// Byte streams and the binary format's integer, constant, string and array codec.
//
// Every record has one routine per direction under one name: the reader takes an input
// stream, the writer an output stream. Readers check every length against the bytes that
// remain before they read or allocate.

#include <wasm-ir/Errors.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace WASM {
/// Process-wide switch of the decoder's size limits; on at start.
extern bool check_limits;
}  // namespace WASM

namespace Serialization {

/// The one error of decoding and encoding: a message and nothing else.
struct FatalSerializationException {
   std::string message;
   explicit FatalSerializationException(std::string&& inMessage) : message(std::move(inMessage)) {}
};

[[noreturn]] void throwFatal(const char* message);

class InputStream {
 public:
   const uint8_t* next;
   const uint8_t* end;

   virtual uint64_t capacity() const = 0;

   /// Returns the cursor and moves it past numBytes bytes, which are readable.
   const uint8_t* advance(size_t numBytes) {
      if (size_t(end - next) < numBytes) getMoreData(numBytes);
      const uint8_t* data = next;
      next += numBytes;
      return data;
   }
   const uint8_t* peek(size_t numBytes) {
      if (size_t(end - next) < numBytes) getMoreData(numBytes);
      return next;
   }

 protected:
   InputStream(const uint8_t* inNext, const uint8_t* inEnd) : next(inNext), end(inEnd) {}
   ~InputStream() = default;
   /// Makes numBytes bytes available or throws.
   virtual void getMoreData(size_t numBytes) = 0;
};

/// A view of bytes it does not own; running past the end throws
/// "expected data but found end of stream".
class MemoryInputStream final : public InputStream {
 public:
   MemoryInputStream(const uint8_t* start, size_t count) : InputStream(start, start + count) {}
   MemoryInputStream(const char* start, size_t count)
       : MemoryInputStream(reinterpret_cast<const uint8_t*>(start), count) {}
   uint64_t capacity() const override { return uint64_t(end - next); }

 private:
   void getMoreData(size_t numBytes) override;
};

class OutputStream {
 public:
   uint8_t* next = nullptr;
   uint8_t* end = nullptr;

   /// Room for numBytes bytes at the returned pointer; the cursor moves past them.
   uint8_t* advance(size_t numBytes) {
      if (!next || size_t(end - next) < numBytes) {
         extendBuffer(numBytes);
         if (!next || size_t(end - next) < numBytes) Errors::assertionFailed("next + numBytes <= end");
      }
      uint8_t* data = next;
      next += numBytes;
      return data;
   }

 protected:
   OutputStream() = default;
   ~OutputStream() = default;
   virtual void extendBuffer(size_t numBytes) = 0;
   virtual bool canExtendBuffer(size_t numBytes) const = 0;
};

/// Writes into a growable array that it owns; getBytes hands the written bytes over.
class ArrayOutputStream final : public OutputStream {
 public:
   std::vector<uint8_t> getBytes();
   /// The bytes written so far (valid until the next write).
   size_t size() const { return next ? size_t(next - bytes.data()) : 0; }
   const std::vector<uint8_t>& buffer() const { return bytes; }

 private:
   std::vector<uint8_t> bytes;
   void extendBuffer(size_t numBytes) override;
   bool canExtendBuffer(size_t) const override { return true; }
};

// ---- LEB128 ----------------------------------------------------------------------------

namespace detail {

[[noreturn]] void throwUnsignedLEB();
[[noreturn]] void throwSignedLEB();
[[noreturn]] void throwOutOfRange(int64_t minValue, uint64_t value, uint64_t maxValue);
[[noreturn]] void throwOutOfRangeSigned(int64_t minValue, int64_t value, int64_t maxValue);

/// Unsigned LEB128 of `bits` value bits: at most ceil(bits / 7) bytes, the unused bits of the
/// last possible byte clear.
template <unsigned bits>
inline uint64_t readUnsigned(InputStream& stream) {
   constexpr unsigned maxBytes = (bits + 6) / 7;
   constexpr unsigned lastBits = bits - 7 * (maxBytes - 1);
   constexpr uint8_t unusedMask = uint8_t(~((1u << lastBits) - 1u));
   uint64_t value = 0;
   for (unsigned i = 0; i < maxBytes; ++i) {
      const uint8_t byte = *stream.advance(1);
      if (i == maxBytes - 1) {
         if (byte & unusedMask) throwUnsignedLEB();
         value |= uint64_t(byte & 0x7f) << (7 * i);
         break;
      }
      value |= uint64_t(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) break;
   }
   return value;
}

/// Signed LEB128 of `bits` value bits: the unused bits of the last possible byte repeat the
/// most significant used bit; a shorter form is sign-extended from its last byte.
template <unsigned bits>
inline int64_t readSigned(InputStream& stream) {
   constexpr unsigned maxBytes = (bits + 6) / 7;
   constexpr unsigned lastBits = bits - 7 * (maxBytes - 1);
   uint64_t value = 0;
   for (unsigned i = 0; i < maxBytes; ++i) {
      const uint8_t byte = *stream.advance(1);
      if (i == maxBytes - 1) {
         if (byte & 0x80) throwSignedLEB();
         if constexpr (lastBits < 7) {
            // Bits lastBits..6 must all equal bit lastBits-1.
            const uint8_t signBit = (byte >> (lastBits - 1)) & 1;
            const uint8_t upper = uint8_t(byte >> lastBits) & uint8_t((1u << (7 - lastBits)) - 1u);
            const uint8_t expected = signBit ? uint8_t((1u << (7 - lastBits)) - 1u) : 0;
            if (upper != expected) throwSignedLEB();
         }
         value |= uint64_t(byte & ((1u << lastBits) - 1u)) << (7 * i);
         // The top used bit is bit `bits - 1`; extend from there.
         if constexpr (bits < 64) {
            if (value & (uint64_t(1) << (bits - 1))) value |= ~uint64_t(0) << bits;
         }
         return int64_t(value);
      }
      value |= uint64_t(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) {
         const unsigned used = 7 * (i + 1);
         if (byte & 0x40) value |= ~uint64_t(0) << used;
         return int64_t(value);
      }
   }
   return int64_t(value);  // not reached
}

inline void writeUnsigned(OutputStream& stream, uint64_t value) {
   do {
      uint8_t byte = value & 0x7f;
      value >>= 7;
      if (value) byte |= 0x80;
      *stream.advance(1) = byte;
   } while (value);
}

inline void writeSigned(OutputStream& stream, int64_t value) {
   for (;;) {
      uint8_t byte = uint8_t(value & 0x7f);
      value >>= 7;  // arithmetic
      const bool last = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
      if (!last) byte |= 0x80;
      *stream.advance(1) = byte;
      if (last) return;
   }
}

}  // namespace detail

inline void serializeVarUInt1(InputStream& stream, uint8_t& value) { value = uint8_t(detail::readUnsigned<1>(stream)); }
inline void serializeVarUInt1(OutputStream& stream, const uint8_t& value) {
   if (value > 1) detail::throwOutOfRange(0, value, 1);
   detail::writeUnsigned(stream, value);
}
inline void serializeVarUInt1(OutputStream& stream, const bool& value) { detail::writeUnsigned(stream, value ? 1 : 0); }

inline void serializeVarUInt7(InputStream& stream, uint8_t& value) { value = uint8_t(detail::readUnsigned<7>(stream)); }
inline void serializeVarUInt7(OutputStream& stream, const uint8_t& value) {
   if (value > 127) detail::throwOutOfRange(0, value, 127);
   detail::writeUnsigned(stream, value);
}

inline void serializeVarInt7(InputStream& stream, int8_t& value) { value = int8_t(detail::readSigned<7>(stream)); }
inline void serializeVarInt7(OutputStream& stream, const int8_t& value) {
   if (value < -64 || value > 63) detail::throwOutOfRangeSigned(-64, value, 63);
   detail::writeSigned(stream, value);
}

inline void serializeVarUInt32(InputStream& stream, uint32_t& value) { value = uint32_t(detail::readUnsigned<32>(stream)); }
inline void serializeVarUInt32(InputStream& stream, uint64_t& value) { value = detail::readUnsigned<32>(stream); }
inline void serializeVarUInt32(OutputStream& stream, const uint32_t& value) { detail::writeUnsigned(stream, value); }
inline void serializeVarUInt32(OutputStream& stream, const uint64_t& value) {
   if (value > 0xffffffffu) detail::throwOutOfRange(0, value, 0xffffffffu);
   detail::writeUnsigned(stream, value);
}

inline void serializeVarInt32(InputStream& stream, int32_t& value) { value = int32_t(detail::readSigned<32>(stream)); }
inline void serializeVarInt32(OutputStream& stream, const int32_t& value) { detail::writeSigned(stream, value); }

inline void serializeVarInt64(InputStream& stream, int64_t& value) { value = detail::readSigned<64>(stream); }
inline void serializeVarInt64(OutputStream& stream, const int64_t& value) { detail::writeSigned(stream, value); }

// ---- constants, strings, arrays ------------------------------------------------------------

void serializeConstant(InputStream& stream, const char* constantName, uint8_t expected);
void serializeConstant(InputStream& stream, const char* constantName, uint32_t expected);
void serializeConstant(OutputStream& stream, const char* constantName, uint8_t expected);
void serializeConstant(OutputStream& stream, const char* constantName, uint32_t expected);

/// Largest string and array accepted while WASM::check_limits is on.
inline constexpr uint64_t maxStringOrArraySize = 8191;

[[noreturn]] void throwStringTooLong(uint64_t size);
[[noreturn]] void throwArrayTooLong(uint64_t size);

void serialize(InputStream& stream, std::string& string);
void serialize(OutputStream& stream, const std::string& string);

template <typename Element, typename ElementReader>
void serializeArray(InputStream& stream, std::vector<Element>& vector, ElementReader&& readElement) {
   uint64_t count;
   serializeVarUInt32(stream, count);
   vector.clear();
   if (WASM::check_limits && count > maxStringOrArraySize) throwArrayTooLong(count);
   // No reservation from the declared count: a count the data cannot fill fails on the end
   // of the stream, not on a huge allocation.
   for (uint64_t i = 0; i < count; ++i) {
      vector.emplace_back();
      readElement(stream, vector.back());
   }
   vector.shrink_to_fit();
}

template <typename Element, typename ElementWriter>
void serializeArray(OutputStream& stream, const std::vector<Element>& vector, ElementWriter&& writeElement) {
   const uint64_t count = vector.size();
   serializeVarUInt32(stream, count);
   for (const Element& element : vector) writeElement(stream, element);
}

inline void serializeBytes(OutputStream& stream, const uint8_t* data, size_t count) {
   if (count) std::memcpy(stream.advance(count), data, count);
}

/// Returns when the bytes are valid UTF-8 (with the library's stricter rules for 0xED),
/// else throws "invalid UTF-8 encoding".
void throwIfNotValidUTF8(const std::string& string);

}  // namespace Serialization
