#pragma once
// How the transaction steps sort a failure caught around one transaction: a bad block and
// running out of memory leave the step; any other failure is recorded in the transaction's
// trace and the block goes on.

#include <korvo/chain/exceptions.hpp>

#include <jx/exception/exception.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <new>

namespace korvo::chain {

/// Call inside a catch (...) handler. Rethrows the two bad-block exceptions and out-of-memory
/// (of the heap and of the state database); hands any other jx::exception, or a standard
/// exception wrapped as one, to `record`. Anything else keeps going up.
template <typename Record>
void record_transaction_failure(const Record& record) {
   try {
      throw;
   } catch (const disallowed_transaction_extensions_bad_block_exception&) {
      throw;
   } catch (const protocol_feature_bad_block_exception&) {
      throw;
   } catch (const std::bad_alloc&) {
      throw;
   } catch (const boost::interprocess::bad_alloc&) {
      throw;
   } catch (const jx::exception& e) {
      record(e);
   } catch (const std::exception& e) {
      record(jx::std_exception_wrapper::from_current_exception(e));
   }
}

}  // namespace korvo::chain
