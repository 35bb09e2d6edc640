#pragma once
// Test helper: the messages the default logger writes while a test runs.

#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brivon_test {

/// Collects the messages logged through the default logger while alive, at `level` and above.
class log_capture {
 public:
   explicit log_capture(jx::log_level level = jx::log_level::debug) {
      auto& l = jx::logger::default_logger();
      saved_level_ = l.get_log_level();
      l.set_log_level(level);
      sink_ = std::make_shared<sink>();
      l.add_appender(sink_);
   }
   ~log_capture() {
      sink_->active = false;
      jx::logger::default_logger().set_log_level(saved_level_);
   }
   std::vector<std::string> messages() const {
      std::lock_guard<std::mutex> g(sink_->m);
      return sink_->messages;
   }
   bool contains(const std::string& text) const {
      for (const auto& m : messages())
         if (m.find(text) != std::string::npos) return true;
      return false;
   }

 private:
   struct sink : jx::appender {
      void initialize() override {}
      void log(const jx::log_message& m) override {
         if (!active) return;
         std::lock_guard<std::mutex> g(this->m);
         messages.push_back(m.get_message());
      }
      bool active = true;
      std::mutex m;
      std::vector<std::string> messages;
   };
   std::shared_ptr<sink> sink_;
   jx::log_level saved_level_;
};

}  // namespace brivon_test
