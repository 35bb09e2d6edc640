// The compile trampoline on its own: one compile process per request, answers on the
// request's result socket, and anything else refused with a line on standard error.

#include "monitor_fixture.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/compile_trampoline.hpp>

#include <sys/wait.h>

using namespace zulvmoc_test;

namespace {

/// A trampoline in a child process, with its standard error in a pipe.
struct trampoline_process {
   // Parent and child each keep one end of the socket pair and of the pipe. The child never comes
   // back into the test: it hands its socket end to run_compile_trampoline.
   trampoline_process() {
      auto [mine, theirs] = make_seqpacket_pair();
      int  err[2];
      EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
      // Read before the fork, since getpid() in the child would name the child itself.
      const pid_t parent = getpid();
      pid = fork();
      if (pid == 0) {
         die_with_parent(parent);
         // The copy at descriptor 2 does not carry O_CLOEXEC, unlike the pipe's own two
         // descriptors.
         dup2(err[1], 2);
         // The child inherits a copy of the test's end too. Kept open there, it would hide from
         // the trampoline that the test has closed its socket, and the waits for the trampoline's
         // end would hang.
         mine.reset();
         run_compile_trampoline(theirs.release());
      }
      ::close(err[1]);
      // The parent has given up its write end by now, so a read here meets the end of the pipe
      // once the processes that write to it are gone.
      stderr_pipe = wrapped_fd(err[0]);
      socket = std::move(mine);
   }
   // The order matters: closing the socket is what ends the trampoline, so waiting for the process
   // first would block forever.
   ~trampoline_process() {
      socket.reset();
      int status = 0;
      waitpid(pid, &status, 0);
   }
   /// What the trampoline wrote until its end.
   std::string stderr_text() {
      // Ends the trampoline, so this is the last call a test makes on it: compile() has no socket
      // to send on afterwards.
      socket.reset();
      std::string out;
      char        buf[256];
      while (readable(stderr_pipe)) {
         const ssize_t n = read(stderr_pipe, buf, sizeof(buf));
         // Zero is the end of the pipe, a negative count a failed read; both keep what was
         // gathered so far.
         if (n <= 0) break;
         out.append(buf, static_cast<size_t>(n));
      }
      return out;
   }
   /// Sends a compile request and returns the monitor's end of its result socket.
   wrapped_fd compile(const compile_wasm_message& m, const std::string& wasm) {
      // The request carries two descriptors in a fixed order, the compile's end of the result
      // socket and then the wasm. Both are owned by the local array, so the test's copies go when
      // this returns, and the result socket ends with the compile process.
      auto [result_end, compile_end] = make_seqpacket_pair();
      wrapped_fd fds[2] = {std::move(compile_end), memfd_for_bytearray(std::span<const char>(wasm.data(), wasm.size()))};
      EXPECT_TRUE(write_message_with_fds(socket, m, fds));
      // A structured binding is not moved implicitly by a return, so the move has to be written
      // out.
      return std::move(result_end);
   }

   pid_t      pid = -1;
   wrapped_fd socket;
   wrapped_fd stderr_pipe;
};

}  // namespace

TEST(compile_trampoline, a_compile_answers_with_its_code_and_data_in_two_files) {
   trampoline_process t;
   auto               result = t.compile(request("x"), "ok trampoline");
   ASSERT_TRUE(readable(result));
   auto got = read_message_with_fds(result);
   ASSERT_TRUE(got.ok);
   ASSERT_EQ(got.fds.size(), 2u);
   const auto& answer = std::get<code_compilation_result_message>(got.message);
   EXPECT_EQ(answer.queued_time, request("x").queued_time);
   EXPECT_EQ(answer.start, start_offset(code_offset{1}));
   EXPECT_EQ(answer.apply_offset, 2u);
   EXPECT_EQ(answer.starting_memory_pages, 1);
   EXPECT_EQ(answer.initdata_prologue_size, 8u);
   const auto code = vector_for_memfd(got.fds[0]);
   EXPECT_EQ(std::string(code.begin(), code.end()), "CODE:trampoline");
   EXPECT_EQ(vector_for_memfd(got.fds[1]).size(), 12u);
   // The compile process has ended and closed its end.
   ASSERT_TRUE(readable(result));
   // A closed peer also makes the socket readable, so a read that fails here means the end and not
   // a second answer.
   EXPECT_FALSE(read_message_with_fds(result).ok);
   EXPECT_EQ(t.stderr_text(), "");
}

TEST(compile_trampoline, a_failed_compile_closes_its_result_socket_without_an_answer) {
   trampoline_process t;
   // All three go to the same trampoline, so the second and third also show that a failed compile
   // does not stop it from serving the next request.
   for (const std::string w : {"crash", "exit", "nothing"}) {
      auto result = t.compile(request(w), w);
      ASSERT_TRUE(readable(result)) << w;
      EXPECT_FALSE(read_message_with_fds(result).ok) << w;
   }
}

TEST(compile_trampoline, unexpected_messages_are_reported_and_ignored) {
   trampoline_process t;
   // A valid message of a kind the trampoline does not serve.
   EXPECT_TRUE(write_message_with_fds(t.socket, evict_wasms_message{}));
   {
      // A request with one descriptor instead of two.
      wrapped_fd fds[1] = {memfd_for_bytearray(std::span<const char>("ok", 2))};
      EXPECT_TRUE(write_message_with_fds(t.socket, request("y"), fds));
   }
   // A proper request after the two bad ones shows that the trampoline still serves. It adds no
   // line of its own to the two expected below.
   auto result = t.compile(request("z"), "ok z");
   ASSERT_TRUE(readable(result));
   EXPECT_TRUE(read_message_with_fds(result).ok);
   EXPECT_EQ(t.stderr_text(), std::string("ZUL VM OC compile trampoline got unexpected message; ignoring\n") +
                                  "ZUL VM OC compile trampoline got unexpected message; ignoring\n");
}

TEST(compile_trampoline, a_refusal_reason_too_long_for_one_message_is_cut_to_fit) {
   // Up to 8,187 bytes a reason fits as it is (its message: kind, flag, two length bytes).
   const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
   auto times = [](const std::string& s, size_t n) {
      std::string out;
      for (size_t i = 0; i < n; ++i) out += s;
      return out;
   };
   struct row {
      std::string reason;
      bool        cut;
   };
   // Byte counts decide: 8,187 and 4 bytes of framing make 8,191, which fits, and one byte more is
   // cut. The leading letters shift the two, three and four byte characters against the cut, so
   // that it falls at different places inside them.
   const std::vector<row> rows = {
       {std::string(8187, 'a'), false},      {std::string(8188, 'a'), true},
       {std::string(9000, 'a'), true},       {std::string(100000, 'a'), true},
       {"x" + times(e_acute, 5000), true},   {times(e_acute, 5000), true},
       {"x" + times(euro, 3000), true},      {"xy" + times(euro, 3000), true},
       {times(euro, 3000), true},            {"x" + times(clef, 2500), true},
       {"xy" + times(clef, 2500), true},     {"xyz" + times(clef, 2500), true},
   };
   trampoline_process t;
   for (size_t i = 0; i < rows.size(); ++i) {
      const row& r = rows[i];
      SCOPED_TRACE("row " + std::to_string(i));
      auto result = t.compile(request("long"), "refuse " + r.reason);
      ASSERT_TRUE(readable(result));
      auto got = read_message_with_fds(result);
      ASSERT_TRUE(got.ok);
      const auto* refusal = std::get_if<initalize_response_message>(&got.message);
      ASSERT_TRUE(refusal && refusal->error_message);
      const std::string& sent = *refusal->error_message;
      if (!r.cut) {
         EXPECT_EQ(sent, r.reason);
         continue;
      }
      const std::string mark = "\xE2\x80\xA6";
      // Also keeps the subtraction in the next line from wrapping below zero.
      ASSERT_GT(sent.size(), mark.size());
      EXPECT_EQ(sent.substr(sent.size() - mark.size()), mark);
      const std::string kept = sent.substr(0, sent.size() - mark.size());
      // A start of the reason, ending before a character, as long as one message allows.
      EXPECT_EQ(r.reason.compare(0, kept.size(), kept), 0);
      // The first byte left out must not be a UTF-8 continuation byte (10xxxxxx), or a character
      // would have been split.
      EXPECT_NE(static_cast<unsigned char>(r.reason[kept.size()]) & 0xC0, 0x80);
      const size_t packed = jx::raw::pack_size(zulvmoc_message(*refusal));
      EXPECT_LT(packed, max_message_size);
      // The mark takes 3 bytes, which leaves 8,184 for the reason. At worst a four byte character
      // misses by one and 3 bytes stay unused: "x" and 2,045 clefs are 8,181 bytes, packed 8,188,
      // against 8,191 for a full message.
      EXPECT_GE(packed, max_message_size - 4);
   }
}
