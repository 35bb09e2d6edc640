#pragma once
// A callback that may be empty. Callers that only want to be told about progress
// (the JSON writer's running length, long-running crypto) take one by reference
// and call it only when it holds something.
#include <functional>
#include <utility>

namespace jx {

template<typename Signature>
class optional_delegate;

template<typename R, typename... Args>
class optional_delegate<R(Args...)> {
public:
   optional_delegate() = default;
   optional_delegate(std::nullptr_t) {}

   template<typename F>
      requires(!std::is_same_v<std::decay_t<F>, optional_delegate> &&
               std::is_invocable_r_v<R, F&, Args...>)
   optional_delegate(F&& f) : fn_(std::forward<F>(f)) {}

   explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
   bool has_value() const noexcept { return static_cast<bool>(fn_); }

   // Calling an empty delegate does nothing (and, for a non-void result, gives a
   // value-initialised one). Whatever the held function throws passes through.
   R operator()(Args... args) const {
      if (!fn_) {
         if constexpr (std::is_void_v<R>)
            return;
         else
            return R{};
      }
      return fn_(std::forward<Args>(args)...);
   }

   void reset() noexcept { fn_ = nullptr; }

private:
   std::function<R(Args...)> fn_;
};

} // namespace jx
