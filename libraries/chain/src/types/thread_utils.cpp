/*
 * Names pool threads after a type and reports what goes wrong in them. A thread's name is made by
 * demangling the type, keeping its last component and adding the index. The wrap functions package
 * the exception being handled, so they must be called from inside a catch block.
 */
#include <korvo/chain/thread_utils.hpp>

#include <jx/log/logger.hpp>
#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace korvo::chain {

std::string demangled_type_name(const std::type_info& type) {
   const char* mangled = type.name();
   // GCC can put a star before the mangled name of a type, and the demangler does not accept it.
   if (*mangled == '*') ++mangled;
   int status = 0;
   // The demangler returns memory from malloc, hence std::free as the deleter. On failure the
   // mangled name is used instead.
   std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
   if (status != 0 || !demangled) return std::string(mangled);
   return std::string(demangled.get());
}

std::string thread_name_base_from_typeinfo(const std::type_info& type) {
   std::string name = demangled_type_name(type);
   if (name.size() >= 2) {
      // For a::pool<a::tag> the last double colon stands inside the brackets, so this cut leaves
      // tag> and the next one tag: the thread is named after the template argument.
      const auto pos = name.rfind("::");
      if (pos != std::string::npos) name.erase(0, pos + 2);
   }
   const auto gt = name.find('>');
   if (gt != std::string::npos) name.erase(gt);
   return name;
}

std::string set_current_thread_name_to_typename(const std::type_info& type, uint32_t index) {
   std::string name = thread_name_base_from_typeinfo(type) + "-" + std::to_string(index);
   jx::set_thread_name(name);
   return name;
}

namespace detail {

void log_and_rethrow_thread_setup_error() {
   ::jx::detail::capture_log_and_rethrow(JX_LOG_CONTEXT(warn), jx::variant_object());
}

void abort_on_pool_exception(const std::string& name_base, const jx::exception& e) {
   JX_ELOG("Unexpected exception in a ${n} thread, aborting: ${e}", ("n", name_base)("e", e.to_detail_string()));
   // No destructors run on abort, so the message is logged before it.
   std::abort();
}

void log_thread_exit(const std::string& thread_name, const std::string& details) {
   JX_ELOG("Exiting thread ${t} on exception: ${e}", ("t", thread_name)("e", details));
}

void log_thread_exit_unknown(const std::string& thread_name) {
   JX_ELOG("Exiting thread ${t} on unknown exception", ("t", thread_name));
}

jx::std_exception_wrapper wrap_task_exception(const std::exception& e) {
   // current_exception keeps the original object with its real type, so it can be rethrown later.
   // Outside a handler it would be null.
   return jx::std_exception_wrapper(JX_LOG_MESSAGE(warn, "${what}: ", ("what", e.what())), std::current_exception(),
                                    ::jx::detail::exception_type_name(e), e.what());
}

jx::unhandled_exception wrap_unknown_task_exception() {
   return jx::unhandled_exception(JX_LOG_MESSAGE(warn, "unknown exception", ), std::current_exception());
}

void log_pool_stopping(const std::string& pool_name) {
   JX_LOG(::jx::logger::default_logger(), all, "stoping ${i}", ("i", pool_name));
}

void log_pool_stopped(const std::string& pool_name) {
   JX_LOG(::jx::logger::default_logger(), all, "stopped ${i}", ("i", pool_name));
}

}  // namespace detail
}  // namespace korvo::chain
