// How the controller raises its signals: subscribers' failures are logged and swallowed,
// except out-of-memory and the demand to shut the node down.

#include "controller/controller_fixture.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <tovarix/pinnable_mapped_file.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <cerrno>
#include <new>

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace controller_test;

namespace {

// What the caller of emit gets to see. Base and derived exceptions have separate values, so a
// derived one that left as its base would be noticed.
enum class leaves { nothing, std_bad_alloc, std_bad_array_length, ipc_bad_alloc, database_file, emit_signal,
                    derived_emit_signal };

/// A handler's demand to stop the node, of a class of its own.
struct stop_for_a_reason : controller_emit_signal_exception {
   using controller_emit_signal_exception::controller_emit_signal_exception;
};

// One kind of handler failure with everything it should cause: the exception that leaves emit, the
// lines logged on the way and the number of shutdown calls.
struct emit_case {
   const char* what;
   std::function<void()> handler_throws;
   leaves outcome;
   std::vector<std::string> warn_lines;  ///< prefixes, in order ("F:L" stands for file and line)
   int shutdowns;
};

}  // namespace

TEST(controller_emit, handler_failures_are_logged_and_only_fatal_ones_leave) {
   // Ordinary failures, even a thrown integer, end in a log line and emit returns normally. The
   // memory failures are logged and leave. Only the emit signal exceptions also call shutdown, and
   // they log a second line about it.
   const std::vector<emit_case> cases = {
       {"no failure", [] {}, leaves::nothing, {}, 0},
       {"chain exception", [] { JX_THROW_EXCEPTION(misc_exception, "handler broke", ); }, leaves::nothing,
        {"F:L jx::exception: 3100000 misc_exception"}, 0},
       {"standard exception", [] { throw std::runtime_error("plain failure"); }, leaves::nothing,
        {"std::exception: plain failure"}, 0},
       {"integer", [] { throw 42; }, leaves::nothing, {"F:L signal handler threw exception"}, 0},
       {"std::bad_alloc", [] { throw std::bad_alloc(); }, leaves::std_bad_alloc, {"F:L std::bad_alloc: "}, 0},
       {"interprocess bad_alloc", [] { throw boost::interprocess::bad_alloc(); }, leaves::ipc_bad_alloc,
        {"F:L boost::interprocess::bad alloc: "}, 0},
       // Derived failures leave as what they are, with their own text.
       {"array length", [] { throw std::bad_array_new_length(); }, leaves::std_bad_array_length,
        {"F:L std::bad_alloc: "}, 0},
       {"state database file error",
        [] { throw tovarix::database_file_error(ENOSPC, "/state/shared_memory.bin", "the database file is full"); },
        leaves::database_file, {"F:L boost::interprocess::bad alloc: the database file is full: "}, 0},
       {"derived emit signal exception", [] { throw stop_for_a_reason(JX_LOG_MESSAGE(error, "stop here", )); },
        leaves::derived_emit_signal,
        {"F:L controller_emit_signal_exception: ", "Shutting down due to controller_emit_signal_exception"}, 1},
       {"emit signal exception",
        [] { JX_THROW_EXCEPTION(controller_emit_signal_exception, "stop the node", ); }, leaves::emit_signal,
        {"F:L controller_emit_signal_exception: ", "Shutting down due to controller_emit_signal_exception"}, 1},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // A new controller for each case keeps the handlers of earlier cases from being called
      // again.
      controller_fixture f;
      auto& ctl = f.make();
      int shutdowns = 0;
      // Shutdown is replaced by a counter, so the demand to stop can be observed without stopping
      // anything.
      f.impl().shutdown = [&shutdowns] { ++shutdowns; };
      bool second_called = false;
      // Handlers are called in the order they were connected, so the failing one has to come first
      // for the second to show whether the event went on.
      ctl.block_start().connect([&c](uint32_t) { c.handler_throws(); });
      ctl.block_start().connect([&second_called](uint32_t) { second_called = true; });

      brivon_test::log_capture logs(jx::log_level::warn);
      leaves got = leaves::nothing;
      // Derived classes are caught before their bases; in the other order the base clause would
      // take both and the difference would be lost. An exception of an unlisted type escapes and
      // fails the test.
      try {
         // The file and line are invented, so the prefix of the logged text is known in advance:
         // F:7.
         f.impl().emit(f.impl().block_start, uint32_t(101), "F", 7);
      } catch (const stop_for_a_reason&) {
         got = leaves::derived_emit_signal;
      } catch (const controller_emit_signal_exception&) {
         got = leaves::emit_signal;
      } catch (const tovarix::database_file_error& e) {
         got = leaves::database_file;
         // The error code and the file name survive only if the original object leaves emit, not a
         // copy cut down to its base class.
         EXPECT_EQ(e.code().value(), ENOSPC);
         EXPECT_EQ(e.file(), "/state/shared_memory.bin");
      } catch (const boost::interprocess::bad_alloc&) {
         got = leaves::ipc_bad_alloc;
      } catch (const std::bad_array_new_length&) {
         got = leaves::std_bad_array_length;
      } catch (const std::bad_alloc&) {
         got = leaves::std_bad_alloc;
      }
      EXPECT_EQ(got, c.outcome);
      EXPECT_EQ(shutdowns, c.shutdowns);
      // A failing handler ends this event: the next handler is not called.
      EXPECT_EQ(second_called, c.warn_lines.empty());

      auto lines = logs.messages();
      // This must stop the test on a mismatch, because the loop uses the index of a logged line to
      // read warn_lines.
      ASSERT_EQ(lines.size(), c.warn_lines.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
         std::string expected = c.warn_lines[i];
         // Dropping the three characters of the placeholder and putting F:7 in front turns "F:L
         // std::bad_alloc: " into "F:7 std::bad_alloc: ". Only the beginning is compared, so text
         // that follows may vary.
         if (expected.starts_with("F:L")) expected = "F:7" + expected.substr(3);
         EXPECT_TRUE(lines[i].starts_with(expected)) << lines[i];
      }
   }
}

TEST(controller_emit, logging_off_still_calls_shutdown_once) {
   controller_fixture f;
   auto& ctl = f.make();
   int shutdowns = 0;
   f.impl().shutdown = [&shutdowns] { ++shutdowns; };
   ctl.block_start().connect([](uint32_t) { JX_THROW_EXCEPTION(controller_emit_signal_exception, "stop", ); });
   // With logging off nothing is recorded, yet shutdown must still run once and the exception must
   // still leave: neither may depend on a log line being written.
   brivon_test::log_capture quiet(jx::log_level::off);
   EXPECT_THROW(f.impl().emit(f.impl().block_start, uint32_t(1), "F", 1), controller_emit_signal_exception);
   EXPECT_EQ(shutdowns, 1);
   EXPECT_TRUE(quiet.messages().empty());
}

TEST(controller_emit, emit_signal_exception_without_a_shutdown_callback_is_bad_function_call) {
   controller_fixture f;
   auto& ctl = f.make();
   ctl.block_start().connect([](uint32_t) { JX_THROW_EXCEPTION(controller_emit_signal_exception, "stop", ); });
   // No shutdown callback is set here. Calling an empty std::function throws
   // std::bad_function_call, and that leaves emit in place of the handler's own exception.
   EXPECT_THROW(f.impl().emit(f.impl().block_start, uint32_t(1), "F", 1), std::bad_function_call);
}

TEST(controller_emit, arguments_reach_every_signal_unchanged) {
   controller_fixture f;
   auto& ctl = f.make();
   auto block = std::make_shared<signed_block>();
   block->previous = jx::sha256::hash(std::string("parent"));
   signed_block_ptr sb = block;
   const block_id_type id = jx::sha256::hash(std::string("block"));
   int block_signals = 0;
   // Both signals carry the same arguments, so one subscriber serves them. The final count of 2
   // shows that each emit reached it.
   for (auto* s : {&ctl.accepted_block_header(), &ctl.accepted_block()})
      s->connect([&](const std::tuple<const signed_block_ptr&, const block_id_type&>& t) {
         EXPECT_EQ(std::get<0>(t).get(), block.get());
         EXPECT_EQ(std::get<1>(t), id);
         ++block_signals;
      });
   // std::tie stores references, not copies, so sb and id have to be named variables that live
   // until emit returns.
   f.impl().emit(f.impl().accepted_block_header, std::tie(sb, id), __FILE__, __LINE__);
   f.impl().emit(f.impl().accepted_block, std::tie(sb, id), __FILE__, __LINE__);
   EXPECT_EQ(block_signals, 2);

   auto trace = std::make_shared<transaction_trace>();
   // Left null on purpose: the subscriber must receive the empty pointer as it is, next to a trace
   // that is set.
   packed_transaction_ptr trx;
   bool applied = false;
   ctl.applied_transaction().connect([&](std::tuple<const transaction_trace_ptr&, const packed_transaction_ptr&> t) {
      applied = std::get<0>(t).get() == trace.get() && !std::get<1>(t);
   });
   f.impl().emit(f.impl().applied_transaction, std::tie(trace, trx), __FILE__, __LINE__);
   EXPECT_TRUE(applied);

   auto vote = std::make_shared<vote_message>();
   finalizer_authority_ptr none;
   // Starts with a result other than the one sent, so the final comparison can hold only if the
   // handler ran.
   vote_result_t seen = vote_result_t::unknown_block;
   ctl.voted_block().connect([&](const vote_signal_params& p) {
      seen = std::get<1>(p);
      EXPECT_EQ(std::get<2>(p).get(), vote.get());
   });
   // The two null finalizer authorities are passed along like any other argument. The handler
   // checks only the result and the identity of the vote.
   f.impl().emit(f.impl().voted_block, vote_signal_params{0, vote_result_t::success, vote, none, none}, __FILE__,
                 __LINE__);
   EXPECT_EQ(seen, vote_result_t::success);
}
