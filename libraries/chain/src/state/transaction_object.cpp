#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

namespace korvo::chain {

uint32_t generated_transaction_object::set(const transaction& trx) {
   // Counting runs every limit check of the writer, so a refused transaction changes nothing.
   const size_t size = jx::raw::pack_size(trx);
   packed_trx.refill(size, [&](char* bytes, size_t length) {
      jx::datastream<char*> out(bytes, length);
      jx::raw::pack(out, trx);
   });
   return static_cast<uint32_t>(size);
}

}  // namespace korvo::chain
