/*
 * Derives a 128-bit number from the second half of a transaction id; `schedule_transaction` stores
 * it as the sender id.
 */
#include <korvo/chain/transaction_context.hpp>

#include <cstring>

namespace korvo::chain {

unsigned __int128 transaction_id_to_sender_id(const transaction_id_type& id) {
   const auto* bytes = reinterpret_cast<const unsigned char*>(id.data());
   unsigned __int128 result = 0;
   // Bytes 16 to 31, least significant first.
   for (int i = 31; i >= 16; --i)
      result = (result << 8) | bytes[i];
   return result;
}

}  // namespace korvo::chain
