#pragma once
// Named pipes that a test puts where a command reads: a command that opens one and waits on
// it is not left waiting, so it fails by what it does and says, never by a clock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace pipe_closer {

/// Once started, no reader that opens the pipe is left waiting for a writer: a writer opens it
/// as soon as a reader does and closes it at once, so the reader finds it empty and ended (each
/// open of it alike). The pipe is reached through a descriptor of its own, whatever its name
/// is by then.
class closer {
 public:
   explicit closer(const std::filesystem::path& pipe)
       : at_(::open(pipe.c_str(), O_PATH | O_CLOEXEC)), by_fd_("/proc/self/fd/" + std::to_string(at_)) {}
   closer(const closer&) = delete;
   closer& operator=(const closer&) = delete;
   ~closer() {
      if (writer_.joinable()) {
         stopping_ = true;
         // Our own reader, held until the writer has ended, ends its wait for one.
         const int reader = ::open(by_fd_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         writer_.join();
         if (reader >= 0) ::close(reader);
      }
      if (at_ >= 0) ::close(at_);
   }
   bool ok() const { return at_ >= 0; }
   /// From now on, closes the pipe under each reader.
   void start() {
      writer_ = std::thread([this] {
         while (!stopping_) {
            const int fd = ::open(by_fd_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            ::close(fd);
            // A reader that keeps the pipe open would otherwise have the loop spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
      });
   }

 private:
   int at_;
   std::string by_fd_;
   std::atomic<bool> stopping_{false};
   std::thread writer_;
};

}  // namespace pipe_closer
