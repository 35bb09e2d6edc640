// The deep-mind handler: a scripted sequence of chain events, driven partly through the
// authorization and resource limits managers, compared line by line with the expected
// "DMLOG" text; the action counter, the pending RAM trace, the qualifier prefix, the logger
// binding and the payload encodings of blocks and traces.

#include <korvo/chain/deep_mind.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/block.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/proposer_policy.hpp>
#include <korvo/chain/protocol_feature_set.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/trace.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_object.hpp>

#include "support/log_capture.hpp"

#include <jx/crypto/hex.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/raw.hpp>
#include <jx/log/dmlog_appender.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace korvo::chain;
using dm = deep_mind_handler;

namespace {

// A file that cannot be opened gives the same empty result as an empty one. Line ends are removed,
// so the expected texts carry none.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
   std::ifstream in(p);
   std::vector<std::string> out;
   for (std::string line; std::getline(in, line);) out.push_back(line);
   return out;
}

// Counts bytes, not characters: zeros(32) is 64 hex digits.
std::string zeros(size_t bytes) { return std::string(bytes * 2, '0'); }

jx::sha256 digest_of(const char* text) { return jx::sha256::hash(std::string(text)); }

/// A logger registered under a name of its own, writing through a "dmlog" appender to a file.
struct dmlog_file {
   // The handler finds the logger by its name, so the tests build this object before they call
   // update_logger with the same name. Each test uses names of its own, because a second appender
   // on a registered name would add to the first.
   explicit dmlog_file(const std::string& logger_name, jx::log_level level, const std::filesystem::path& file)
       : path(file) {
      auto l = jx::logger::get(logger_name);
      l.set_log_level(level);
      l.add_appender(std::make_shared<jx::dmlog_appender>(
          jx::variant(jx::mutable_variant_object("file", path.string()))));
   }
   std::vector<std::string> lines() const { return read_lines(path); }
   std::filesystem::path path;
};

// Stands in for the controller that the authorization manager asks for the time, the active
// features and the handler. The fixed time of 10 seconds is what shows up as last_updated
// 1970-01-01T00:00:10.000 in permissions created without a time of their own.
struct controller_stub : authorization_controller {
   deep_mind_handler* handler = nullptr;
   jx::time_point pending_block_time() const override { return jx::time_point(jx::seconds(10)); }
   // Null for transient work keeps such work out of the log. The fixture gives the resource limits
   // manager a function with the same rule.
   authorization_deep_mind* get_deep_mind_logger(bool transient) const override {
      return transient ? nullptr : handler;
   }
   bool is_builtin_activated(builtin_protocol_feature_t) const override { return false; }
};

// The two managers hold references to the database and reach the handler through the stub or the
// function passed to them. Members are destroyed in reverse order, so the managers go first, then
// the handler, and the database before its directory.
class DeepMind : public ::testing::Test {
 protected:
   // Indexes have to exist before objects are created in them, so each manager adds its own
   // indexes before a test uses it.
   void SetUp() override {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      db->add_index<account_index>();
      db->add_index<account_ram_correction_index>();
      db->add_index<dynamic_global_property_multi_index>();
      db->add_index<protocol_state_multi_index>();
      db->add_index<table_id_multi_index>();
      db->add_index<key_value_index>();
      db->add_index<generated_transaction_multi_index>();
      db->create<protocol_state_object>([](auto& p) { p.num_supported_key_types = 2; });
      control.handler = &handler;
      auth = std::make_unique<authorization_manager>(control, *db);
      auth->add_indices();
      // With id 0 taken, the first permission a test creates gets id 1, as the PERM_OP lines
      // expect. Its usage record still gets id 0.
      db->create<permission_object>([](auto&) {});  // the reserved root, id 0
      rlm = std::make_unique<resource_limits::resource_limits_manager>(
          *db, [this](bool transient) -> resource_limits::resource_limits_deep_mind* {
             return transient ? nullptr : &handler;
          });
      rlm->add_indices();
   }

   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   controller_stub control;
   deep_mind_handler handler;
   std::unique_ptr<authorization_manager> auth;
   std::unique_ptr<resource_limits::resource_limits_manager> rlm;
};

// One account of weight 1 meets the threshold of 1. Keys and waits stay empty and appear as [] in
// the JSON.
authority account_authority(const char* actor) {
   authority a;
   a.threshold = 1;
   a.accounts.push_back({permission_level{name(actor), name("active")}, 1});
   return a;
}

// The expiration has four different bytes so that byte order shows in the packed text: 0x01020304
// becomes 04030201, and the block number 5 becomes 0500. The other fields are left at zero or
// empty.
transaction sample_transaction() {
   transaction t;
   t.expiration = jx::time_point_sec(0x01020304);
   t.ref_block_num = 5;
   return t;
}

// The calls below and the expected list at the end run in the same order, so a hook added or moved
// here needs its line moved there. The number after most operation names is the action counter,
// which grows at on_end_action and returns to 0 at on_end_transaction.
TEST_F(DeepMind, scripted_sequence) {
   dmlog_file out("dm-scripted", jx::log_level::debug, dir.path() / "dmlog.txt");
   handler.update_logger("dm-scripted");

   // State that the start-up dump walks: two accounts with an ABI, one without.
   db->create<dynamic_global_property_object>([](auto& d) { d.global_action_sequence = 42; });
   db->create<account_object>([](auto& a) {
      a.name = name("korvo");
      a.abi = std::string_view("\x01\x02\x03", 3);
   });
   db->create<account_object>([](auto& a) { a.name = name("alice"); });
   db->create<account_object>([](auto& a) {
      a.name = name("bob");
      a.abi = std::string_view("\xff", 1);
   });
   // Writes five lines: the version, the start with block 5 and action sequence 42, two ABIs in
   // base64 and the end. The account without an ABI gets no line.
   handler.on_startup(*db, 5);
   handler.on_start_block(6);

   // Transaction: a top-level action that creates an account and notifies a receiver.
   handler.on_start_transaction();
   // Starting the transaction wrote nothing. The first line, CREATION_OP ROOT 0, comes from this
   // call.
   handler.on_input_action();
   // The reference stays in use until the permission is modified and serves as parent below, so
   // this object must not be removed in between.
   const auto& owner = auth->create_permission(name("alice"), name("owner"), permission_id_type(0),
                                               account_authority("bob"), false);
   // Writes no line itself. The trace waits for the next RAM change that is not 0 and supplies its
   // event, family, operation and tag. The two RLIMIT_OP lines written by initialize_account in
   // between do not use it up.
   handler.on_ram_trace("alice", "account", "add", "newaccount");
   rlm->initialize_account(name("alice"), false);
   // The usage goes from 0 to 2996, so the line ends in 2996 2996: first the new total, then the
   // change.
   rlm->add_pending_ram_usage(name("alice"), 2996, false);
   // The notification is logged with number 0, that of the action which asked for it, because the
   // counter moves only when an action ends.
   handler.on_require_recipient();
   handler.on_end_action();

   // The notification: a table with one row stored, updated to another payer and removed.
   const auto& table = db->create<table_id_object>([](auto& t) {
      t.code = name("korvo");
      t.scope = name("scope");
      t.table = name("tbl");
      t.payer = name("alice");
   });
   handler.on_create_table(table);
   const auto& row = db->create<key_value_object>([&](auto& kv) {
      kv.t_id = table.id;
      // A key of 0 prints as an empty name, which is why the expected DB_OP lines for this row
      // have two spaces before the value.
      kv.primary_key = 0;
      kv.payer = name("alice");
      kv.value = std::string_view("\x0a\x0b", 2);
   });
   handler.on_db_store_i64(table, row);
   // The earlier trace was used up by the 2996 bytes, so this line falls back to the generic
   // texts. The total becomes 2996 + 112 = 3108.
   rlm->add_pending_ram_usage(name("alice"), 112, false);  // no trace: generic
   // A changed payer prints as the pair alice:bob. The null data of size 0 leaves the part after
   // the colon empty, giving 0a0b: in the line.
   handler.on_db_update_i64(table, row, name("bob"), nullptr, 0);
   handler.on_ram_trace("first", "table_row", "update", "primary_index_update");
   // Replaces the pending trace instead of queuing behind it, so the event named first never
   // reaches the log.
   handler.on_ram_trace("k0", "table_row", "remove", "primary_index_update_remove_old_payer");
   // Takes the replaced trace and brings the total back from 3108 to 2996.
   rlm->add_pending_ram_usage(name("alice"), -112, false);
   const auto& row2 = db->create<key_value_object>([&](auto& kv) {
      kv.t_id = table.id;
      // Unlike the key 0 above, this key is the number of a name, and the line shows it as row1.
      kv.primary_key = name("row1").to_uint64_t();
      kv.payer = name("bob");
      kv.value = std::string_view("\xfe", 1);
   });
   // The handler describes the removal from the row passed to it, so the row must still exist when
   // this is called. The same holds for the table in the next call.
   handler.on_db_remove_i64(table, row2);
   handler.on_remove_table(table);
   handler.on_end_action();

   // A second top-level action: delayed and deferred transactions, permission changes.
   handler.on_input_action();
   const transaction trx = sample_transaction();
   const auto& gto = db->create<generated_transaction_object>([&](auto& g) {
      g.trx_id = trx.id();
      g.sender = name("alice");
      // Larger than 64 bits on purpose: 2^64 + 5 prints as 18446744073709551621, which a sender id
      // cut to 64 bits would show as 5.
      g.sender_id = (static_cast<unsigned __int128>(1) << 64) + 5;
      g.payer = name("bob");
      g.published = jx::time_point(jx::seconds(1));
      g.delay_until = jx::time_point(jx::seconds(2));
      g.expiration = jx::time_point(jx::seconds(3));
      g.set(trx);
   });
   // Packed without signatures or context-free data. The signed form still carries a zero count
   // for each, hence the extra 0000 in the PUSH_CREATE line.
   const packed_transaction ptrx(transaction(trx), {}, {}, packed_transaction::compression_type::none);
   // This hook prints the packed transaction it is given. The cancel and send hooks print the
   // bytes stored in the object, which have no signature part.
   handler.on_create_deferred(dm::operation_qualifier::push, gto, ptrx);
   handler.on_cancel_deferred(dm::operation_qualifier::modify, gto);
   // Sending is logged as a create, so the qualifier modify gives MODIFY_CREATE and none gives
   // plain CREATE.
   handler.on_send_deferred(dm::operation_qualifier::modify, gto);
   handler.on_send_deferred(dm::operation_qualifier::none, gto);
   handler.on_cancel_deferred(dm::operation_qualifier::none, gto);
   // The old state has to be captured before the change, since the line holds both. They differ in
   // the actor alone, as the stub's clock stands still.
   auth->modify_permission(owner, account_authority("carol"), false);
   // The explicit time of 4 seconds overrides the controller's 10 and appears as last_updated.
   const auto& active = auth->create_permission(name("alice"), name("active"), owner.id, account_authority("bob"),
                                                false, jx::time_point(jx::seconds(4)));
   // The REM line repeats the JSON of the INS line, so the permission has to be printed before it
   // is gone.
   auth->remove_permission(active, false);
   const auto& correction = db->create<account_ram_correction_object>([](auto& c) {
      c.name = name("alice");
      c.ram_correction = 100;
   });
   // The correction line takes its event id, 7, from this pending trace. The line reads: action 2,
   // correction object 0, event 7, account, amount.
   handler.on_ram_trace("7", "deferred_trx", "correction", "deferred_trx_ram_correction");
   handler.on_add_ram_correction(correction, 100);
   handler.on_fail_deferred();
   handler.on_end_transaction();

   // Outside any transaction the counter is back at 0.
   handler.on_send_inline();
   handler.on_send_context_free_inline();
   handler.on_switch_forks(digest_of("a"), digest_of("b"));

   // The comparison is of text, so the order of the JSON fields counts as well as their values.
   const std::string perm_owner_v1 =
       R"({"usage_id":0,"parent":0,"owner":"alice","name":"owner","last_updated":"1970-01-01T00:00:10.000",)"
       R"("auth":{"threshold":1,"keys":[],"accounts":[{"permission":{"actor":"bob","permission":"active"},"weight":1}],"waits":[]}})";
   const std::string perm_owner_v2 =
       R"({"usage_id":0,"parent":0,"owner":"alice","name":"owner","last_updated":"1970-01-01T00:00:10.000",)"
       R"("auth":{"threshold":1,"keys":[],"accounts":[{"permission":{"actor":"carol","permission":"active"},"weight":1}],"waits":[]}})";
   const std::string perm_active =
       R"({"usage_id":1,"parent":1,"owner":"alice","name":"active","last_updated":"1970-01-01T00:00:04.000",)"
       R"("auth":{"threshold":1,"keys":[],"accounts":[{"permission":{"actor":"bob","permission":"active"},"weight":1}],"waits":[]}})";
   const std::string trx_id = trx.id().str();
   // Pins the id to a fixed text before it is used to build expected lines. Otherwise a change in
   // how transactions are packed would alter both sides together and go unnoticed.
   ASSERT_EQ(trx_id, "5464f07e9ebf53e03fc77ebe0c0dda5dcfbea682a436ab38528d68d1cd194db7");
   const std::string dtrx_fields = "alice 18446744073709551621 bob 1970-01-01T00:00:01.000 1970-01-01T00:00:02.000 "
                                   "1970-01-01T00:00:03.000 " + trx_id + " ";
   const std::string row_packed = "04030201050000000000000000000000";
   const std::string signed_packed = row_packed + "0000";

   // Neighbouring literals without a comma form one entry, as in the ACCOUNT_USAGE line. A stray
   // comma there would shift every later comparison.
   const std::vector<std::string> expected = {
       "DMLOG DEEP_MIND_VERSION brivon 1 0",
       "DMLOG ABIDUMP START 5 42",
       "DMLOG ABIDUMP ABI korvo AQID",
       "DMLOG ABIDUMP ABI bob /w==",
       "DMLOG ABIDUMP END",
       "DMLOG START_BLOCK 6",
       "DMLOG CREATION_OP ROOT 0",
       "DMLOG PERM_OP INS 0 1 " + perm_owner_v1,
       R"(DMLOG RLIMIT_OP ACCOUNT_LIMITS INS {"owner":"alice","net_weight":-1,"cpu_weight":-1,"ram_bytes":-1})",
       R"(DMLOG RLIMIT_OP ACCOUNT_USAGE INS {"owner":"alice","net_usage":{"last_ordinal":0,"value_ex":0,"consumed":0},)"
       R"("cpu_usage":{"last_ordinal":0,"value_ex":0,"consumed":0},"ram_usage":0})",
       "DMLOG RAM_OP 0 alice account add newaccount alice 2996 2996",
       "DMLOG CREATION_OP NOTIFY 0",
       "DMLOG TBL_OP INS 1 korvo scope tbl alice",
       "DMLOG DB_OP INS 1 alice korvo scope tbl  0a0b",
       "DMLOG RAM_OP 1 generic generic generic generic alice 3108 112",
       "DMLOG DB_OP UPD 1 alice:bob korvo scope tbl  0a0b:",
       "DMLOG RAM_OP 1 k0 table_row remove primary_index_update_remove_old_payer alice 2996 -112",
       "DMLOG DB_OP REM 1 bob korvo scope tbl row1 fe",
       "DMLOG TBL_OP REM 1 korvo scope tbl alice",
       "DMLOG CREATION_OP ROOT 2",
       "DMLOG DTRX_OP PUSH_CREATE 2 " + dtrx_fields + signed_packed,
       "DMLOG DTRX_OP MODIFY_CANCEL 2 " + dtrx_fields + row_packed,
       "DMLOG DTRX_OP MODIFY_CREATE 2 " + dtrx_fields + row_packed,
       "DMLOG DTRX_OP CREATE 2 " + dtrx_fields + row_packed,
       "DMLOG DTRX_OP CANCEL 2 " + dtrx_fields + row_packed,
       "DMLOG PERM_OP UPD 2 1 {\"old\":" + perm_owner_v1 + ",\"new\":" + perm_owner_v2 + "}",
       "DMLOG PERM_OP INS 2 2 " + perm_active,
       "DMLOG PERM_OP REM 2 2 " + perm_active,
       "DMLOG RAM_CORRECTION_OP 2 0 7 alice 100",
       "DMLOG DTRX_OP FAILED 2",
       "DMLOG CREATION_OP INLINE 0",
       "DMLOG CREATION_OP CFA_INLINE 0",
       "DMLOG SWITCH_FORK " + digest_of("a").str() + " " + digest_of("b").str(),
   };
   const auto lines = out.lines();
   // Stops the test on a missing or extra line, which keeps the loop from reading past the end of
   // lines.
   ASSERT_EQ(lines.size(), expected.size());
   for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
   // The trace set for the correction is no longer pending, so a later RAM change would not be
   // logged under its event.
   EXPECT_EQ(handler.get_pending_ram_trace().event_id, "generic");
}

// Five lines come out: the config and state rows, two rows for the new account and one limits
// update.
TEST_F(DeepMind, resource_limit_rows_show_their_keys_in_order) {
   dmlog_file out("dm-rlimits", jx::log_level::debug, dir.path() / "rlimits.txt");
   handler.update_logger("dm-rlimits");
   rlm->initialize_database();
   rlm->initialize_account(name("carol"), false);
   // The arguments are RAM, net, CPU, while the row prints net, CPU, RAM: 5000, 10, 20 becomes 10,
   // 20, 5000.
   rlm->set_account_limits(name("carol"), 5000, 10, 20, false);
   rlm->initialize_account(name("dave"), true);  // transient: no lines
   const auto lines = out.lines();
   ASSERT_EQ(lines.size(), 5u);
   // Looks for each key from the place where the previous one was found. Names that occur several
   // times, such as last_ordinal, are thus matched at their first place after the key before them,
   // and a key that is present but too early fails.
   const auto keys_in_order = [](const std::string& line, std::vector<std::string> keys) {
      size_t at = 0;
      for (const auto& k : keys) {
         const size_t found = line.find("\"" + k + "\":", at);
         if (found == std::string::npos) return false;
         at = found;
      }
      return true;
   };
   // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
   EXPECT_EQ(lines[0].rfind("DMLOG RLIMIT_OP CONFIG INS {", 0), 0u);
   EXPECT_TRUE(keys_in_order(lines[0], {"cpu_limit_parameters", "target", "max", "periods", "max_multiplier",
                                        "contract_rate", "numerator", "denominator", "expand_rate",
                                        "net_limit_parameters", "account_cpu_usage_average_window",
                                        "account_net_usage_average_window"}))
       << lines[0];
   EXPECT_EQ(lines[1].rfind("DMLOG RLIMIT_OP STATE INS {", 0), 0u);
   EXPECT_TRUE(keys_in_order(lines[1], {"average_block_net_usage", "last_ordinal", "value_ex", "consumed",
                                        "average_block_cpu_usage", "pending_net_usage", "pending_cpu_usage",
                                        "total_net_weight", "total_cpu_weight", "total_ram_bytes",
                                        "virtual_net_limit", "virtual_cpu_limit"}))
       << lines[1];
   // The object's database id is not part of the printed row.
   EXPECT_EQ(lines[1].find("\"id\""), std::string::npos);
   EXPECT_EQ(lines[2], R"(DMLOG RLIMIT_OP ACCOUNT_LIMITS INS {"owner":"carol","net_weight":-1,"cpu_weight":-1,"ram_bytes":-1})");
   EXPECT_EQ(lines[4], R"(DMLOG RLIMIT_OP ACCOUNT_LIMITS UPD {"owner":"carol","net_weight":10,"cpu_weight":20,"ram_bytes":5000})");
}

// The handler's lines need a logger at debug, and this one is at info. The hooks must still track
// their state, or the numbers would be wrong once a logger at debug is bound.
TEST_F(DeepMind, counter_and_pending_trace_are_kept_while_silent) {
   dmlog_file out("dm-info", jx::log_level::info, dir.path() / "info.txt");
   handler.update_logger("dm-info");
   handler.on_start_transaction();
   handler.on_end_action();
   handler.on_end_action();
   EXPECT_EQ(handler.current_action_id(), 2u);
   handler.on_ram_trace("x", "table", "add", "create_table");
   rlm->initialize_account(name("erin"), false);
   // Uses up the trace although no line is written, so it cannot stick to a later, unrelated
   // change.
   rlm->add_pending_ram_usage(name("erin"), 10, false);
   EXPECT_EQ(handler.get_pending_ram_trace().event_id, "generic");
   EXPECT_STREQ(handler.get_pending_ram_trace().family, "generic");
   // A RAM change of 0 writes no line and leaves the trace pending.
   handler.on_ram_trace("y", "auth", "update", "updateauth_update");
   rlm->add_pending_ram_usage(name("erin"), 0, false);
   EXPECT_EQ(handler.get_pending_ram_trace().event_id, "y");
   handler.on_end_transaction();
   EXPECT_EQ(handler.current_action_id(), 0u);
   EXPECT_TRUE(out.lines().empty());
}

TEST_F(DeepMind, a_handler_without_a_bound_logger_is_silent) {
   // The default logger of a new handler is at warn: every hook is quiet, none fails.
   deep_mind_handler fresh;
   brivon_test::log_capture capture(jx::log_level::debug);
   fresh.on_start_block(1);
   // Calls the hook directly, as the fixture's managers report to the fixture's own handler.
   fresh.on_ram_event(name("alice"), 1, 1);
   EXPECT_FALSE(capture.contains("START_BLOCK"));
   EXPECT_FALSE(capture.contains("RAM_OP"));
}

TEST_F(DeepMind, update_logger_switches_output) {
   dmlog_file on("dm-on", jx::log_level::debug, dir.path() / "on.txt");
   dmlog_file off("dm-off", jx::log_level::info, dir.path() / "off.txt");
   handler.update_logger("dm-on");
   handler.on_start_block(7);
   handler.update_logger("dm-off");
   handler.on_start_block(8);
   // Binding a name again continues the same file: block 9 lands after block 7. Block 8, logged
   // while the other logger was bound, is lost rather than kept for later.
   handler.update_logger("dm-on");
   handler.on_start_block(9);
   EXPECT_EQ(on.lines(), (std::vector<std::string>{"DMLOG START_BLOCK 7", "DMLOG START_BLOCK 9"}));
   EXPECT_TRUE(off.lines().empty());
}

TEST(deep_mind_prefix, qualifier_texts) {
   struct row {
      uint32_t value;
      const char* text;
      bool error_logged;
   };
   // 3 is the first value past the named ones and 0xffffffff the largest. Both give an empty text
   // and an error in the log, never an exception.
   const row rows[] = {{0, "", false}, {1, "MODIFY_", false}, {2, "PUSH_", false}, {3, "", true}, {0xffffffff, "", true}};
   for (const auto& r : rows) {
      // A new capture for each row keeps an error logged for one value from counting for the next.
      brivon_test::log_capture capture(jx::log_level::error);
      EXPECT_STREQ(prefix(dm::operation_qualifier(r.value)), r.text) << r.value;
      EXPECT_EQ(capture.contains("Unknown operation_qualifier"), r.error_logged) << r.value;
   }
}

TEST_F(DeepMind, unknown_qualifier_gives_an_empty_prefix_in_the_line) {
   dmlog_file out("dm-qual", jx::log_level::debug, dir.path() / "qual.txt");
   handler.update_logger("dm-qual");
   const transaction trx = sample_transaction();
   // No transaction is packed into the object, so the expected line ends in a space after the id
   // with nothing behind it. The times not set print as 1970-01-01T00:00:00.000.
   const auto& gto = db->create<generated_transaction_object>([&](auto& g) {
      g.trx_id = trx.id();
      g.sender = name("alice");
      g.sender_id = 1;
      g.payer = name("alice");
   });
   handler.on_send_deferred(dm::operation_qualifier(3), gto);
   const auto lines = out.lines();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0], "DMLOG DTRX_OP CREATE 0 alice 1 alice 1970-01-01T00:00:00.000 1970-01-01T00:00:00.000 "
                       "1970-01-01T00:00:00.000 " + trx.id().str() + " ");
}

// Checks the packed payloads byte by byte. Integers are little-endian, so a generation of 3 reads
// 03000000 and a claimed block of 10 reads 0a000000. Lists start with their count.
TEST_F(DeepMind, block_and_transaction_payloads) {
   dmlog_file out("dm-blocks", jx::log_level::debug, dir.path() / "blocks.txt");
   handler.update_logger("dm-blocks");

   // ACCEPTED_BLOCK_V2: the number comes from the block's previous id, never from `id`.
   auto b = std::make_shared<signed_block>();
   b->previous = digest_of("prev");
   const char prev_num[4] = {0, 0, 0, 41};  // block 41, big-endian in the first four bytes
   // Overwrites the front of a hash with the number 41, so the block is number 42. The id passed
   // below is a plain hash, and a number read from it would differ.
   std::memcpy(b->previous.data(), prev_num, 4);
   // Two arbitrary bytes that are no valid block: seeing abcd in the line shows that the stored
   // bytes are printed and the block is not packed anew.
   b->packed_bytes = {char(0xab), char(0xcd)};
   finality_data_t fd;
   fd.active_finalizer_policy_generation = 3;
   fd.latest_qc_claim_block_num = 10;
   auto pp = std::make_shared<proposer_policy>();
   // Time slot 7, version 3 and an empty producer list pack to 07000000 03000000 00, the first
   // part of rest.
   pp->proposal_time = block_timestamp_type(7);
   pp->proposer_schedule.version = 3;
   finalizer_policy_with_string_key fp;
   fp.generation = 1;
   fp.threshold = 2;
   const jx::sha256 id = digest_of("id");
   // The line shows 42 and then 40: the block's own number followed by the one passed in.
   handler.on_accepted_block_v2(id, 40, b, fd, pp, fp);

   // The same with a pending finalizer policy of one finalizer.
   finalizer_policy_with_string_key pending;
   pending.generation = 4;
   pending.threshold = 1;
   finalizer_authority_with_string_key f1;
   f1.description = "f1";
   f1.weight = 1;
   f1.public_key = "KEY";
   pending.finalizers.push_back(f1);
   // Changes the data between two otherwise equal calls, so the expected lines differ in this one
   // field.
   fd.pending_finalizer_policy = pending;
   handler.on_accepted_block_v2(id, 40, b, fd, pp, fp);

   signed_transaction onblock;
   // Copies the transaction part alone. Signatures and context-free data stay empty and add two
   // zero bytes at the end of the packed form.
   static_cast<transaction&>(onblock) = sample_transaction();
   handler.on_onblock(onblock);
   handler.on_onerror(onblock);

   // The lone 00 near the end says that there is no pending finalizer policy.
   const std::string fd_plain = "01000000" "00000000" "03000000" + zeros(64) + "0a000000" + zeros(32) + "00000000" +
                                zeros(32) + "00" + "00000000";
   // 153 bytes, or 306 digits. The cut below counts positions in this text, so a wrong length has
   // to stop the test here.
   ASSERT_EQ(fd_plain.size(), 306u);
   // generation, threshold, one finalizer: "f1", weight 1, key text "KEY".
   const std::string policy = "04000000" "0100000000000000" "01" "026631" "0100000000000000" "034b4559";
   // Keeps the first 296 digits, dropping the 00 flag and the four bytes after it. Then come the
   // flag 01, the policy and the same four bytes again.
   const std::string fd_pending = fd_plain.substr(0, 304 - 8) + "01" + policy + "00000000";
   const std::string rest = " 070000000300000000 01000000020000000000000000";
   const std::string signed_packed = "040302010500000000000000000000000000";
   const std::vector<std::string> expected = {
       "DMLOG ACCEPTED_BLOCK_V2 " + id.str() + " 42 40 abcd " + fd_plain + rest,
       "DMLOG ACCEPTED_BLOCK_V2 " + id.str() + " 42 40 abcd " + fd_pending + rest,
       "DMLOG TRX_OP CREATE onblock 5464f07e9ebf53e03fc77ebe0c0dda5dcfbea682a436ab38528d68d1cd194db7 " + signed_packed,
       "DMLOG TRX_OP CREATE onerror 5464f07e9ebf53e03fc77ebe0c0dda5dcfbea682a436ab38528d68d1cd194db7 " + signed_packed,
   };
   const auto lines = out.lines();
   ASSERT_EQ(lines.size(), expected.size());
   for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
}

TEST_F(DeepMind, accepted_legacy_block_prints_its_number_and_whole_state) {
   dmlog_file out("dm-legacy", jx::log_level::debug, dir.path() / "legacy.txt");
   handler.update_logger("dm-legacy");
   auto bs = std::make_shared<block_state_legacy>();
   // The number is set in the state alone. The default block says nothing of 77, so the line must
   // take it from here.
   bs->block_num = 77;
   bs->block = std::make_shared<signed_block>();
   handler.on_accepted_block(bs);
   const auto lines = out.lines();
   ASSERT_EQ(lines.size(), 1u);
   const std::string head = "DMLOG ACCEPTED_BLOCK 77 ";
   ASSERT_EQ(lines[0].rfind(head, 0), 0u);
   // The packed state begins with the block number, little-endian.
   EXPECT_EQ(lines[0].substr(head.size(), 8), "4d000000");
   // The digits checked above, 4d000000, are 77 in hex. This compares the rest of the state too.
   EXPECT_EQ(lines[0].substr(head.size()), jx::to_hex(jx::raw::pack(*bs)));
}

TEST_F(DeepMind, applied_transaction_with_and_without_cleared_elapsed) {
   dmlog_file out("dm-applied", jx::log_level::debug, dir.path() / "applied.txt");
   handler.update_logger("dm-applied");

   // Gives every level a different time: outer for the transaction, inner and inner + 1 for its
   // two actions, nested for the failed deferred trace. A time cleared or kept at the wrong level
   // then shows in the packed bytes.
   const auto make_trace = [](int64_t outer, int64_t inner, int64_t nested) {
      auto t = std::make_shared<transaction_trace>();
      t->id = digest_of("trx");
      t->block_num = 9;
      t->elapsed = jx::microseconds(outer);
      t->net_usage = 128;
      t->action_traces.resize(2);
      t->action_traces[0].elapsed = jx::microseconds(inner);
      t->action_traces[1].elapsed = jx::microseconds(inner + 1);
      t->action_traces[1].receiver = name("bob");
      t->failed_dtrx_trace = std::make_shared<transaction_trace>();
      t->failed_dtrx_trace->elapsed = jx::microseconds(nested);
      return t;
   };
   const auto trace = make_trace(500, 70, 33);
   handler.on_applied_transaction(9, trace);
   // From here on the handler writes elapsed times as 0. The same trace is logged before and
   // after, so the two lines differ through this setting alone.
   handler.update_config({true});
   handler.on_applied_transaction(9, trace);

   // The trace passed in keeps its figures.
   EXPECT_EQ(trace->elapsed.count(), 500);
   EXPECT_EQ(trace->action_traces[1].elapsed.count(), 71);

   // Clearing covers the transaction and its actions, while the nested failed trace keeps its 33
   // microseconds.
   auto cleared = make_trace(0, 0, 33);
   // Undoes the extra microsecond that make_trace adds to the second action.
   cleared->action_traces[1].elapsed = jx::microseconds(0);
   const auto lines = out.lines();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "DMLOG APPLIED_TRANSACTION 9 " + jx::to_hex(jx::raw::pack(*trace)));
   EXPECT_EQ(lines[1], "DMLOG APPLIED_TRANSACTION 9 " + jx::to_hex(jx::raw::pack(*cleared)));
   // Guards the test itself: with times of 0 to begin with, both lines would match and the setting
   // would go untested.
   EXPECT_NE(lines[0], lines[1]);
}

TEST_F(DeepMind, feature_lines) {
   dmlog_file out("dm-features", jx::log_level::debug, dir.path() / "features.txt");
   handler.update_logger("dm-features");
   protocol_feature f;
   f.feature_digest = digest_of("feature");
   f.description_digest = digest_of("description");
   f.enabled = true;
   f.preactivation_required = true;
   f.builtin_codename = builtin_protocol_feature_t::only_link_to_existing_permission;
   handler.on_start_transaction();
   // Moves the counter to 1. The PRE_ACTIVATE line shows it, while the ACTIVATE line carries no
   // action number.
   handler.on_end_action();
   handler.on_preactivate_feature(f);
   handler.on_activate_feature(f);
   const std::string json =
       R"({"feature_digest":")" + f.feature_digest.str() +
       R"(","subjective_restrictions":{"enabled":true,"preactivation_required":true,)"
       R"("earliest_allowed_activation_time":"1970-01-01T00:00:00.000"},"description_digest":")" +
       f.description_digest.str() +
       R"(","dependencies":[],"protocol_feature_type":"builtin","specification":)"
       R"([{"name":"builtin_feature_codename","value":"ONLY_LINK_TO_EXISTING_PERMISSION"}]})";
   EXPECT_EQ(out.lines(), (std::vector<std::string>{
                              "DMLOG FEATURE_OP PRE_ACTIVATE 1 " + f.feature_digest.str() + " " + json,
                              "DMLOG FEATURE_OP ACTIVATE " + f.feature_digest.str() + " " + json,
                          }));
}

}  // namespace
