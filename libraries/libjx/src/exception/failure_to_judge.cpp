#include <jx/exception/failure_to_judge.hpp>

#include <jx/exception/exception.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <cerrno>
#include <new>
#include <system_error>

namespace jx {

namespace {

/// The cause of a failure to judge, as a system error; none for a verdict.
std::error_code cause_of(const std::exception_ptr& e) noexcept {
   if (!e) return {};
   try {
      std::rethrow_exception(e);
   } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
   } catch (const boost::interprocess::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
   } catch (const std::system_error& s) {
      // A call the system refused carries its errno; a stream's own code (a short read: the
      // bytes end) is a verdict on what was read.
      const std::error_code& c = s.code();
      if (c && (c.category() == std::generic_category() || c.category() == std::system_category())) return c;
   } catch (const std_exception_wrapper& w) {
      return cause_of(w.get_inner_exception());
   } catch (const unhandled_exception& u) {
      return cause_of(u.get_inner_exception());
   } catch (...) {
   }
   return {};
}

}  // namespace

bool failure_to_judge(const std::exception_ptr& e) noexcept { return static_cast<bool>(cause_of(e)); }

void rethrow_failure_to_judge(const std::string& what) {
   if (const std::error_code cause = cause_of(std::current_exception())) throw std::system_error(cause, what);
}

}  // namespace jx
