/*
 * Tests the manager that keeps activated protocol features in order, each with the block number of
 * its activation. The fixture builds a database and a manager that is not yet initialized; a test
 * stores a state row, calls init to replay it, then activates features or pops blocks. Activating
 * and popping are refused until init has succeeded, and init needs the state row. Results are read
 * back through iterators, usually by way of record, while recording_deep_mind notes the
 * activations reported to it.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_feature_manager.hpp>
#include <korvo/chain/protocol_state_object.hpp>

#include "support/exception_reading.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvo::chain;
using chain_test::arg;
using chain_test::formats;

namespace {

using bpf = builtin_protocol_feature_t;

// Works depth first: making the default calls the lambda for each dependency, which adds that
// dependency before the feature itself. A codename that is already present is returned as it is,
// since adding it twice would throw.
jx::sha256 add_default(protocol_feature_set& set, bpf codename) {
   if (auto d = set.get_builtin_digest(codename)) return *d;
   auto f = protocol_feature_set::make_default_builtin_protocol_feature(
       codename, [&](bpf dep) { return add_default(set, dep); });
   return set.add_feature(f).feature_digest;
}

// Stands in for the deep-mind receiver. When fail is set it throws before recording, so lines
// holds just the activations that were reported successfully.
struct recording_deep_mind : protocol_feature_deep_mind {
   void on_activate_feature(const protocol_feature& f) override {
      if (fail) throw std::runtime_error("deep-mind write failed");
      lines.push_back(*f.builtin_codename);
   }
   std::vector<bpf> lines;
   bool fail = false;
};

// SetUp leaves init to the test, so that the test can decide which activations are stored, or that
// there is no row at all.
class manager_test : public ::testing::Test {
 protected:
   void SetUp() override {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      // The table has to be registered before store_activations can create a row in it.
      db->add_index<protocol_state_multi_index>();
      protocol_feature_set set;
      // The order of this loop does not matter. Dependencies are pulled in first, and codenames
      // added that way hit the early return when their turn comes.
      for (const auto& [n, spec] : builtin_protocol_feature_codenames) add_default(set, n);
      // The set is moved into the manager, so digests have to be looked up through the manager
      // from here on. The getter notes its argument on every call, which lets a test count the
      // calls.
      manager = std::make_unique<protocol_feature_manager>(std::move(set), [this](bool transient) {
         getter_args.push_back(transient);
         return &deep_mind;
      });
   }

   jx::sha256 digest(bpf f) const { return *manager->get_protocol_feature_set().get_builtin_digest(f); }

   // Creates a row rather than changing one, so a test calls it once, before the init that is
   // meant to succeed.
   void store_activations(const std::vector<protocol_state_object::activated_protocol_feature>& list) {
      db->create<protocol_state_object>([&](protocol_state_object& p) { p.activated_protocol_features = list; });
   }

   // Copies the list into plain pairs, which stay valid for comparison after later changes to the
   // manager.
   std::vector<std::pair<bpf, uint32_t>> record() const {
      std::vector<std::pair<bpf, uint32_t>> out;
      for (auto it = manager->cbegin(); it != manager->cend(); ++it)
         out.emplace_back(*it->builtin_codename, it.activation_block_num());
      return out;
   }

   // Returns a copy because the caught object is gone once the handler ends. Without an exception
   // it records a failure and returns null, hence the ASSERT_TRUE(e) at the callers. An exception
   // of another type passes through.
   template <typename Exception = protocol_feature_exception, typename F>
   std::shared_ptr<jx::exception> failure(F&& f) {
      try {
         f();
      } catch (const Exception& e) {
         return e.dynamic_copy_exception();
      }
      ADD_FAILURE() << "no failure";
      return nullptr;
   }

   // Members are destroyed in reverse order: the manager goes before the recorder that its getter
   // refers to, and the database goes before the directory holding its files.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   recording_deep_mind deep_mind;
   std::vector<bool> getter_args;
   std::unique_ptr<protocol_feature_manager> manager;
};

const std::string not_initialized = "protocol_feature_manager is not yet initialized";

}  // namespace

TEST_F(manager_test, a_fresh_manager_refuses_changes) {
   // ~0u is the highest block number, so a false answer means not activated at any block.
   for (const auto& [n, spec] : builtin_protocol_feature_codenames) EXPECT_FALSE(manager->is_builtin_activated(n, ~0u));
   EXPECT_EQ(manager->cbegin(), manager->cend());
   auto e = failure([&] { manager->activate_feature(digest(bpf::get_sender), 1); });
   ASSERT_TRUE(e);
   EXPECT_EQ(formats(*e).at(0), not_initialized);
   e = failure([&] { manager->popped_blocks_to(1); });
   ASSERT_TRUE(e);
   EXPECT_EQ(formats(*e).at(0), not_initialized);
}

TEST_F(manager_test, init_replays_stored_activations) {
   store_activations({{digest(bpf::preactivate_feature), 3}, {digest(bpf::get_sender), 5}});
   manager->init(*db);
   EXPECT_EQ(record(), (std::vector<std::pair<bpf, uint32_t>>{{bpf::preactivate_feature, 3}, {bpf::get_sender, 5}}));
   // Replayed activations are reported to deep mind just like new ones, with one getter call each
   // and false as its argument.
   EXPECT_EQ(deep_mind.lines, (std::vector<bpf>{bpf::preactivate_feature, bpf::get_sender}));
   EXPECT_EQ(getter_args, (std::vector<bool>{false, false}));
   // The refused second init must not replay the row again, or the list would grow from 2 entries
   // to 4.
   auto e = failure([&] { manager->init(*db); });
   ASSERT_TRUE(e);
   EXPECT_EQ(formats(*e).at(0), "cannot initialize protocol_feature_manager twice");
   EXPECT_EQ(record().size(), 2u);
}

TEST_F(manager_test, init_with_an_empty_row_and_without_a_row) {
   // With no state row the lookup throws. The manager stays uninitialized, so init may be tried
   // again once a row exists, even one with an empty list.
   EXPECT_THROW(manager->init(*db), std::out_of_range);
   EXPECT_THROW(manager->activate_feature(digest(bpf::get_sender), 1), protocol_feature_exception);
   store_activations({});
   manager->init(*db);
   EXPECT_EQ(manager->cbegin(), manager->cend());
   EXPECT_NO_THROW(manager->activate_feature(digest(bpf::get_sender), 1));
}

// Replay goes entry by entry and is not rolled back. GET_SENDER at block 2 stays in the list when
// the second digest fails, yet the manager still counts as uninitialized.
TEST_F(manager_test, failed_init_keeps_what_it_replayed_and_is_uninitialized) {
   // Well-formed as a digest, but it belongs to no feature in the set.
   const jx::sha256 unknown(std::string(64, '9'));
   store_activations({{digest(bpf::get_sender), 2}, {unknown, 4}});
   auto e = failure([&] { manager->init(*db); });
   ASSERT_TRUE(e);
   EXPECT_EQ(formats(*e).at(0), "unrecognized protocol feature digest: ${digest}");
   EXPECT_EQ(arg(*e, 0, "digest"), unknown.str());
   EXPECT_EQ(record(), (std::vector<std::pair<bpf, uint32_t>>{{bpf::get_sender, 2}}));
   e = failure([&] { manager->popped_blocks_to(0); });
   ASSERT_TRUE(e);
   EXPECT_EQ(formats(*e).at(0), not_initialized);
}

TEST_F(manager_test, activation_checks) {
   store_activations({});
   manager->init(*db);
   manager->activate_feature(digest(bpf::get_sender), 7);
   manager->activate_feature(digest(bpf::ram_restrictions), 7);  // same block: fine
   const auto before = record();

   // Block numbers may repeat but not go down: 7 after 7 was accepted above, 6 after 7 is refused.
   auto e = failure([&] { manager->activate_feature(digest(bpf::webauthn_key), 6); });
   ASSERT_TRUE(e);
   EXPECT_EQ(formats(*e).at(0),
             "last protocol feature activation block num is ${last_activation_block_num} yet attempting to activate "
             "protocol feature with a current block num of ${current_block_num}protocol features is "
             "${last_activation_block_num}");
   EXPECT_EQ(arg(*e, 0, "current_block_num"), "6");
   EXPECT_EQ(arg(*e, 0, "last_activation_block_num"), "7");

   // Block 7 equals the last activation block and 9 is past it, so both get through the block
   // check and reach the one for repeated activation.
   for (uint32_t block : {7u, 9u}) {
      e = failure([&] { manager->activate_feature(digest(bpf::get_sender), block); });
      ASSERT_TRUE(e);
      EXPECT_EQ(formats(*e).at(0), "cannot activate already activated builtin feature with digest: ${digest}");
      EXPECT_EQ(arg(*e, 0, "digest"), digest(bpf::get_sender).str());
   }
   e = failure([&] { manager->activate_feature(jx::sha256(), 9); });
   ASSERT_TRUE(e);
   EXPECT_EQ(formats(*e).at(0), "unrecognized protocol feature digest: ${digest}");

   // If the report to deep mind throws, the activation must leave no trace: neither the list nor
   // the answer of is_builtin_activated may change.
   deep_mind.fail = true;
   EXPECT_THROW(manager->activate_feature(digest(bpf::webauthn_key), 9), std::runtime_error);
   EXPECT_EQ(record(), before);
   EXPECT_FALSE(manager->is_builtin_activated(bpf::webauthn_key, 9));
   deep_mind.fail = false;
   // Two successful activations were reported. The refused ones never reached the recorder.
   EXPECT_EQ(deep_mind.lines.size(), 2u);
}

TEST_F(manager_test, popping_blocks_forgets_their_activations) {
   store_activations({});
   manager->init(*db);
   manager->activate_feature(digest(bpf::get_sender), 5);
   manager->activate_feature(digest(bpf::ram_restrictions), 5);
   manager->activate_feature(digest(bpf::webauthn_key), 8);
   const auto lines = deep_mind.lines.size();

   // Popping to a block keeps activations at or below it. Going to 8 keeps the one made at 8 and
   // going to 100 changes nothing, while 7 drops WEBAUTHN_KEY.
   manager->popped_blocks_to(8);
   manager->popped_blocks_to(100);
   EXPECT_EQ(record().size(), 3u);
   manager->popped_blocks_to(7);
   EXPECT_EQ(record(), (std::vector<std::pair<bpf, uint32_t>>{{bpf::get_sender, 5}, {bpf::ram_restrictions, 5}}));
   EXPECT_FALSE(manager->is_builtin_activated(bpf::webauthn_key, 100));
   EXPECT_TRUE(manager->is_builtin_activated(bpf::ram_restrictions, 5));
   manager->popped_blocks_to(4);
   EXPECT_TRUE(record().empty());
   // Besides shortening the list, popping has to clear the per-feature state, otherwise these
   // lookups would still say yes.
   for (bpf f : {bpf::get_sender, bpf::ram_restrictions, bpf::webauthn_key})
      EXPECT_FALSE(manager->is_builtin_activated(f, ~0u));
   // Popping is not reported to deep mind, so the number of lines is as before.
   EXPECT_EQ(deep_mind.lines.size(), lines);

   // Each can be activated again, at lower numbers than before.
   manager->activate_feature(digest(bpf::webauthn_key), 2);
   manager->activate_feature(digest(bpf::get_sender), 3);
   EXPECT_EQ(record(), (std::vector<std::pair<bpf, uint32_t>>{{bpf::webauthn_key, 2}, {bpf::get_sender, 3}}));
   // Block 3 is above 2 and goes; the activation at block 2 itself stays.
   manager->popped_blocks_to(2);
   EXPECT_EQ(record(), (std::vector<std::pair<bpf, uint32_t>>{{bpf::webauthn_key, 2}}));
   EXPECT_FALSE(manager->is_builtin_activated(bpf::get_sender, 3));
}

TEST_F(manager_test, is_builtin_activated_compares_block_numbers) {
   store_activations({{digest(bpf::get_sender), 10}});
   manager->init(*db);
   EXPECT_FALSE(manager->is_builtin_activated(bpf::get_sender, 9));
   EXPECT_TRUE(manager->is_builtin_activated(bpf::get_sender, 10));
   EXPECT_TRUE(manager->is_builtin_activated(bpf::get_sender, 11));
   // 25 lies past the end of the builtin numbers and 14 is an unassigned gap among them. Both
   // answer false instead of throwing.
   EXPECT_FALSE(manager->is_builtin_activated(static_cast<bpf>(25), ~0u));
   EXPECT_FALSE(manager->is_builtin_activated(static_cast<bpf>(14), ~0u));
}

// Ordinals are positions in the activation list: 0 is at block 3, 1 and 2 are both at block 5.
TEST_F(manager_test, searches_and_iterator_steps) {
   store_activations({{digest(bpf::get_sender), 3}, {digest(bpf::ram_restrictions), 5}, {digest(bpf::webauthn_key), 5}});
   manager->init(*db);
   // lower_bound finds the first entry at or after the block, and upper_bound the first one after
   // it. So 5 and 4 both lead to ordinal 1 in the former, and 3 leads there in the latter.
   EXPECT_EQ(manager->lower_bound(5).activation_ordinal(), 1u);
   EXPECT_EQ(manager->lower_bound(4).activation_ordinal(), 1u);
   EXPECT_EQ(manager->lower_bound(0).activation_ordinal(), 0u);
   EXPECT_EQ(manager->upper_bound(3).activation_ordinal(), 1u);
   EXPECT_EQ(manager->upper_bound(5), manager->cend());
   EXPECT_EQ(manager->lower_bound(6), manager->cend());
   EXPECT_EQ(manager->at_activation_ordinal(2).activation_block_num(), 5u);
   EXPECT_EQ(manager->at_activation_ordinal(2)->builtin_codename, bpf::webauthn_key);

   // An ordinal equal to the number of activations gives the end iterator, which can step back to
   // the last entry.
   auto end = manager->at_activation_ordinal(3);
   EXPECT_EQ(end, manager->cend());
   --end;
   EXPECT_EQ(end.activation_ordinal(), 2u);
   ++end;
   EXPECT_EQ(end, manager->cend());

   struct row {
      const char* what;
      std::function<void()> op;
      std::string message;
   };
   // A default-constructed iterator belongs to no manager. Its errors are worded apart from those
   // of an end iterator.
   protocol_feature_manager::const_iterator singular;
   auto first = manager->cbegin();
   const std::vector<row> rows = {
       {"ordinal of singular", [&] { (void)singular.activation_ordinal(); }, "called activation_ordinal() on singular iterator"},
       {"ordinal of end", [&] { (void)manager->cend().activation_ordinal(); }, "called activation_ordinal() on end iterator"},
       {"block of singular", [&] { (void)singular.activation_block_num(); }, "called activation_block_num() on singular iterator"},
       {"block of end", [&] { (void)manager->cend().activation_block_num(); }, "called activation_block_num() on end iterator"},
       {"increment singular", [&] { ++singular; }, "cannot increment singular iterator"},
       {"increment end", [&] { auto e = manager->cend(); ++e; }, "cannot increment end iterator"},
       {"decrement singular", [&] { --singular; }, "cannot decrement singular iterator"},
       {"decrement first", [&] { --first; }, "cannot decrement iterator at the beginning of protocol feature activation list"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      auto e = failure<protocol_feature_iterator_exception>(r.op);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code(), 3250003);
      EXPECT_EQ(formats(*e).at(0), r.message);
   }
   EXPECT_EQ(first.activation_ordinal(), 0u);  // failures leave the iterator where it was

   auto last = manager->at_activation_ordinal(2);
   EXPECT_NE(last.get_pointer(), nullptr);
   EXPECT_EQ(singular.get_pointer(), nullptr);
   EXPECT_EQ(manager->cend().get_pointer(), nullptr);
   // The lowest activation is at block 3, so popping to 0 empties the list. The iterator held in
   // last must then give null instead of a stale record.
   manager->popped_blocks_to(0);
   EXPECT_EQ(last.get_pointer(), nullptr) << "an iterator left behind by popped blocks reads nothing";
   // With an empty list cbegin equals cend, and the message for a decrement is the one about end,
   // not the one about the beginning.
   auto e = failure<protocol_feature_iterator_exception>([&] { auto it = manager->cend(); --it; });
   ASSERT_TRUE(e);
   EXPECT_EQ(formats(*e).at(0), "cannot decrement end iterator when no protocol features have been activated");
}

TEST_F(manager_test, without_a_getter_activation_fails_unchanged) {
   protocol_feature_set set;
   const auto d = add_default(set, bpf::get_sender);
   // A null getter becomes an empty std::function, which throws std::bad_function_call when
   // called.
   protocol_feature_manager bare(std::move(set), nullptr);
   store_activations({});
   // init succeeds because the stored list is empty and the getter is not needed. The activation
   // that follows does need it, and has to fail before anything is changed.
   bare.init(*db);
   EXPECT_THROW(bare.activate_feature(d, 1), std::bad_function_call);
   EXPECT_FALSE(bare.is_builtin_activated(bpf::get_sender, 1));
   EXPECT_EQ(bare.cbegin(), bare.cend());
}
