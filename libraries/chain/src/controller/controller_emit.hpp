#pragma once
// The one way the controller raises a signal: its subscribers' failures never break the
// controller's own work. Only out-of-memory and controller_emit_signal_exception (a handler's
// demand to stop the node, which first calls the shutdown callback) leave emit, rethrown as
// they are: a derived failure (a state database without room) keeps its own type and text.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/log/logger.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <new>
#include <utility>

namespace korvo::chain {

template <typename Signal, typename Arg>
void controller_impl::emit(const Signal& s, Arg&& a, const char* file, uint32_t line) {
   try {
      s(std::forward<Arg>(a));
   } catch (std::bad_alloc& e) {
      JX_WLOG("${f}:${l} std::bad_alloc: ${w}", ("f", file)("l", line)("w", e.what()));
      throw;
   } catch (boost::interprocess::bad_alloc& e) {
      JX_WLOG("${f}:${l} boost::interprocess::bad alloc: ${w}", ("f", file)("l", line)("w", e.what()));
      throw;
   } catch (controller_emit_signal_exception& e) {
      JX_WLOG("${f}:${l} controller_emit_signal_exception: ${details}",
              ("f", file)("l", line)("details", e.to_detail_string()));
      JX_WLOG("Shutting down due to controller_emit_signal_exception", );
      shutdown();
      throw;
   } catch (jx::exception& e) {
      JX_WLOG("${f}:${l} jx::exception: ${details}", ("f", file)("l", line)("details", e.to_detail_string()));
   } catch (std::exception& e) {
      JX_WLOG("std::exception: ${details}", ("details", e.what()));
   } catch (...) {
      JX_WLOG("${f}:${l} signal handler threw exception", ("f", file)("l", line));
   }
}

}  // namespace korvo::chain
