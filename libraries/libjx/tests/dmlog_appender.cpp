/*
 * Checks the log lines that `dmlog_appender` writes and how it behaves when its output cannot be
 * opened or written. Each test builds an appender from a variant holding its settings, passes it
 * messages made by `dm`, and compares the captured stream, file or pipe with the exact bytes
 * expected, a "DMLOG " prefix and a newline included. The fixture gives each test a scratch
 * folder. The write-failure test also depends on namespace-level state, the script of writes and a
 * signal counter, which has to be reset before each row.
 */
#include <jx/log/dmlog_appender.hpp>

#include <jx/exception/exception.hpp>
#include <jx/log/log_message.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include "child_answer.hpp"
#include "byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using jx::dmlog_appender;
namespace fs = std::filesystem;

jx::log_message dm(const std::string& format, jx::variant_object args = {}) {
   return jx::log_message(JX_LOG_CONTEXT(info), format, std::move(args));
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const fs::path& p) {
   std::ifstream     in(p, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

class dmlog_test : public ::testing::Test {
 protected:
   void SetUp() override {
      // The process id keeps test processes running at the same time out of each other's folder.
      dir = fs::temp_directory_path() / ("dmlog_test_" + std::to_string(::getpid()));
      fs::create_directories(dir);
   }
   // Runs even when a failed ASSERT leaves the test early, so the next test in this process, which
   // uses the same folder name, starts with none.
   void TearDown() override { fs::remove_all(dir); }
   fs::path dir;
};

TEST_F(dmlog_test, output_choice) {
   using mvo = jx::mutable_variant_object;
   enum where { out, err };
   // Null settings, an empty object and an object without "file" all mean standard output; the
   // last row shows that "-stderr" counts under the key "file" and not under another.
   const std::vector<std::pair<jx::variant, where>> rows = {
       {jx::variant(), out},
       {jx::variant(mvo()), out},
       {jx::variant(mvo("file", "-")), out},
       {jx::variant(mvo("file", "-stdout")), out},
       {jx::variant(mvo("file", "-stderr")), err},
       {jx::variant(mvo("other", "-stderr")), out},
   };
   for (const auto& [args, w] : rows) {
      dmlog_appender a(args);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      a.log(dm("ABC ${x}", jx::variant_object("x", 1)));
      // Pushes out text still buffered in stdout while the capture is in place.
      std::fflush(stdout);
      const std::string o = testing::internal::GetCapturedStdout();
      const std::string e = testing::internal::GetCapturedStderr();
      EXPECT_EQ(w == out ? o : e, "DMLOG ABC 1\n");
      // The stream that was not chosen must stay empty, so a line sent to both would fail here.
      EXPECT_EQ(w == out ? e : o, "");
   }
}

TEST_F(dmlog_test, file_without_dash_is_appended_to) {
   const fs::path saved = fs::current_path();
   // The name "stdout" is relative, so the working folder decides where the file appears; it is
   // set back before the scratch folder is removed.
   fs::current_path(dir);
   {
      // The unnamed stream is closed at the end of this statement, so its text is in the file
      // before the appender opens it.
      std::ofstream(dir / "stdout") << "earlier\n";
      dmlog_appender a(jx::variant(jx::mutable_variant_object("file", "stdout")));
      const std::string long_value(100000, 'v');
      a.log(dm("ONE ${v}", jx::variant_object("v", long_value)));
      // Unbuffered: the line is in the file before the appender goes away.
      EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "stdout"), "earlier\nDMLOG ONE " + long_value + "\n"));
      a.log(dm("TWO"));
   }
   fs::current_path(saved);
   // "DMLOG TWO\n" is 6 + 3 + 1 = 10 bytes, hence the last 10 bytes of the file.
   EXPECT_EQ(read_file(dir / "stdout").substr(read_file(dir / "stdout").size() - 10), "DMLOG TWO\n");
}

TEST_F(dmlog_test, unopenable_file_fails_construction) {
   // The folder "missing" is never created, so the open has to fail.
   const std::string path = (dir / "missing" / "dm.log").string();
   try {
      dmlog_appender a(jx::variant(jx::mutable_variant_object("file", path)));
      FAIL() << "opened";
   } catch (const jx::exception& e) {
      EXPECT_EQ(e.code(), 0);
      ASSERT_EQ(e.get_log().size(), 1u);
      // The format keeps its placeholder while the message has the path filled in.
      EXPECT_EQ(e.get_log()[0].get_format(), "Failed to open deep mind log file ${name}");
      EXPECT_EQ(e.get_log()[0].get_message(), "Failed to open deep mind log file " + path);
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "dmlog_appender");
   }
   // Settings given as a bare string instead of an object are refused by a different exception,
   // even for "-", which is valid as the value of "file".
   EXPECT_THROW(dmlog_appender(jx::variant("-")), jx::bad_cast_exception);
}

// A named pipe as the log: with no reader it is refused at once, saying so and naming the
// file, instead of holding the start until a reader comes (the appender is made in a child
// that the helper ends if it waits on the pipe); with a reader, the log's consumer, it takes the lines.
TEST_F(dmlog_test, a_pipe_is_a_log_only_with_a_reader) {
   const fs::path pipe = dir / "dm.pipe";
   ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      try {
         dmlog_appender a(jx::variant(jx::mutable_variant_object("file", pipe.string())));
         return "opened";
      } catch (const jx::exception& e) {
         return e.get_log().empty() ? "no message" : e.get_log()[0].get_message();
      }
   });
   EXPECT_EQ(said, "Failed to open deep mind log file " + pipe.string() + ": it is a named pipe (FIFO) with no reader");

   // Without O_NONBLOCK this open would wait for a writer, and the appender that will write is
   // made after it.
   const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   ASSERT_GE(reader, 0);
   {
      dmlog_appender a(jx::variant(jx::mutable_variant_object("file", pipe.string())));
      a.log(dm("PIPED ${x}", jx::variant_object("x", 7)));
   }
   char buf[64];
   // The line is 14 bytes, so it fits the buffer, and it waits in the pipe after the appender is
   // gone.
   const ssize_t n = ::read(reader, buf, sizeof buf);
   ::close(reader);
   EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "DMLOG PIPED 7\n");
}

// Scripted writes: each entry is how many bytes one call writes (-1: all) and the errno it leaves.
struct scripted_write {
   long long bytes;
   int       err;
};
// The write function is a plain function without state of its own, so it takes its script and
// position from here.
std::vector<scripted_write> script;
size_t                      script_pos = 0;

// Really writes the bytes it reports, so the file shows what the appender made of the count. With
// {10, EIO} and 100 bytes, 10 reach the file and 10 is returned; once the script is used up, a
// call writes everything.
size_t scripted_fwrite(const void* data, size_t len, std::FILE* out) {
   if (script_pos < script.size()) {
      const scripted_write s = script[script_pos++];
      if (s.bytes >= 0) {
         const size_t n = std::fwrite(data, 1, std::min(len, static_cast<size_t>(s.bytes)), out);
         // Set after the real write, which could change errno itself.
         errno          = s.err;
         return n;
      }
   }
   return std::fwrite(data, 1, len, out);
}

volatile std::sig_atomic_t terms = 0;
extern "C" void on_term(int) { terms = terms + 1; }

TEST_F(dmlog_test, failed_writes) {
   struct row {
      std::string                 what;
      std::vector<scripted_write> writes;
      std::vector<std::string>    reports;
      bool                        terminated;
   };
   // The line "DMLOG " + 93 x's + "\n" is 100 bytes.
   const std::vector<row> rows = {
       {"short write completed", {{10, EIO}},
        {"DMLOG FPRINTF_FAILED failed written=10 remaining=100 0 " + std::string(std::strerror(EIO))}, false},
       {"interrupted write retried", {{0, EINTR}},
        {"DMLOG FPRINTF_FAILED failed written=0 remaining=100 0 " + std::string(std::strerror(EINTR))}, false},
       {"two short writes", {{10, EAGAIN}, {20, EAGAIN}},
        {"DMLOG FPRINTF_FAILED failed written=10 remaining=100 0 " + std::string(std::strerror(EAGAIN)),
         "DMLOG FPRINTF_FAILED failed written=20 remaining=90 0 " + std::string(std::strerror(EAGAIN))},
        false},
       {"full disk stops", {{0, ENOSPC}},
        {"DMLOG FPRINTF_FAILED failed written=0 remaining=100 0 " + std::string(std::strerror(ENOSPC)),
         "DMLOG FPRINTF_FAILURE_TERMINATED"},
        true},
   };
   // SIGTERM would end the test process by default; the handler counts it instead, and the old
   // action is put back after the rows.
   struct sigaction sa {}, old {};
   sa.sa_handler = on_term;
   ::sigaction(SIGTERM, &sa, &old);
   for (const auto& r : rows) {
      const fs::path file = dir / "out.log";
      // The appender adds to an existing file, so the previous row's bytes would otherwise remain.
      fs::remove(file);
      dmlog_appender a(jx::variant(jx::mutable_variant_object("file", file.string())));
      a.set_write_function(&scripted_fwrite);
      script     = r.writes;
      script_pos = 0;
      terms      = 0;
      // 6 + 93 + 1 = 100 bytes, the first "remaining" in the reports. That figure is what was left
      // before the failed call: after 10 bytes the next call has 90, and after 20 more the last 70
      // go out unscripted.
      const std::string line = "DMLOG " + std::string(93, 'x') + "\n";
      testing::internal::CaptureStderr();
      a.log(dm(std::string(93, 'x')));
      std::string expected_err;
      for (const auto& rep : r.reports)
         expected_err += rep + "\n";
      EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_err) << r.what;
      // Exactly one signal is expected for a full disk, and none for errors that are retried.
      EXPECT_EQ(terms, r.terminated ? 1 : 0) << r.what;
      EXPECT_TRUE(jx_test::same_bytes(read_file(file), r.terminated ? "" : line)) << r.what;

      // After a stop nothing is written or reported any more.
      testing::internal::CaptureStderr();
      // The script is used up by now, so a row that was not stopped writes this line whole.
      a.log(dm("later"));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.what;
      EXPECT_TRUE(jx_test::same_bytes(read_file(file), r.terminated ? "" : line + "DMLOG later\n")) << r.what;
   }
   ::sigaction(SIGTERM, &old, nullptr);
}

}  // namespace
