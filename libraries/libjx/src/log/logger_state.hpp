#pragma once
// The whole state behind a logger handle; private to the logging units.

#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>

#include <memory>
#include <string>
#include <vector>

namespace jx::detail {

/// Name, parent and appenders are guarded by the logging lock; level and flag are the
/// atomics of the public base.
struct logger_state : logger::impl, std::enable_shared_from_this<logger_state> {
   std::string                            name;
   logger                                 parent{nullptr};
   std::vector<std::shared_ptr<appender>> appenders;
};

inline logger_state* full(logger::impl* s) noexcept { return static_cast<logger_state*>(s); }

}  // namespace jx::detail
