// The node's set of local finalizers: which keys vote on a block, the save before any vote
// leaves, updates from received strong QCs, key installation and the default record.

#include "finalizer/safety_file_fixtures.hpp"
#include "support/vote_fixtures.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finalizer/my_finalizers.hpp>

#include <jx/crypto/bls_utils.hpp>

#include <gtest/gtest.h>

using namespace vote_test;
using namespace safety_test;

namespace {

// Drives my_finalizers_t with fake blocks and files in scratch directories, through a
// file-operations object that counts new files and can refuse them. The voting and update tests
// install keys, give them a default record locked on the genesis block, since an empty lock cannot
// vote, then build child blocks in later slots. They pass these to maybe_vote or maybe_update_fsi
// and check the votes handed out, the records in memory or the number of saves. Records are read
// back from disk through a second set, because one that has saved refuses to load. Key numbers
// index the list from keys(8).
std::map<std::string, std::string> key_texts(const std::vector<size_t>& which) {
   std::map<std::string, std::string> out;
   const auto k = keys(8);
   for (size_t i : which) out[k[i].pub.to_string()] = k[i].priv.to_string();
   return out;
}

// Forwards to the system operations, so files really reach the disk. A save creates one new file
// and renames it over the old one, which makes `creates` a count of saves, including those that
// fail at creation.
struct counting_ops final : safety_file_ops {
   std::shared_ptr<safety_file_ops> real = safety_file_ops::system();
   int creates = 0;
   bool fail = false;
   std::filesystem::path resolve(const std::filesystem::path& t) override { return real->resolve(t); }
   int create_new(const std::filesystem::path& p, const std::filesystem::path& replaced) override {
      ++creates;
      // Thrown after the count is raised but before the real call, so a refused save is counted
      // and leaves nothing on disk.
      if (fail) throw std::system_error(ENOSPC, std::generic_category(), "no space for " + p.string());
      return real->create_new(p, replaced);
   }
   void write(int h, const char* d, size_t n) override { real->write(h, d, n); }
   void sync_data(int h) override { real->sync_data(h); }
   void close(int h) override { real->close(h); }
   void rename(const std::filesystem::path& a, const std::filesystem::path& b) override { real->rename(a, b); }
   void sync_directory(const std::filesystem::path& d) override { real->sync_directory(d); }
   void remove(const std::filesystem::path& p) noexcept override { real->remove(p); }
};

/// Local keys 0, 1, 2 with a lock on the genesis block of a chain whose policies the tests pick.
struct set_fixture {
   // The member order matters: `set` is initialized from `dir` and `ops`, so both must be declared
   // before it, and the directory is then also destroyed after the set.
   scratch_dir dir;
   std::shared_ptr<counting_ops> ops = std::make_shared<counting_ops>();
   my_finalizers_t set{dir.path / "safety.dat", ops};
   std::vector<key_pair> k = keys(8);

   // The pending policy goes into the block before make_block_ref reads it, so the lock carries
   // its generation. The keys are installed first and have no history, so the default record
   // reaches them at once.
   fake_block_ptr genesis(finalizer_policy_ptr active, finalizer_policy_ptr pending = nullptr) {
      auto g = genesis_block(10, 100, active);
      g->pending = std::move(pending);
      set.set_keys(key_texts({0, 1, 2}));
      set.set_default_safety_information({{}, make_block_ref(*g), {}});
      return g;
   }
   // An empty result can mean that no key decided to vote or that the save failed; tests tell the
   // two apart by `ops->creates` and the records.
   std::vector<my_finalizers_t::vote_t> vote(const vote_block_view& b) {
      std::vector<my_finalizers_t::vote_t> out;
      set.maybe_vote(b, [&](const my_finalizers_t::vote_t& v) { out.push_back(v); });
      return out;
   }
};

const vote_message& msg(const my_finalizers_t::vote_t& v) { return *std::get<0>(v); }

}  // namespace

TEST(finalizer_set_voting, who_votes_and_with_which_authorities) {
   set_fixture f;
   // Active: keys 0 and 3; pending: keys 0 and 1. Key 2 is in neither.
   const auto active = make_policy(1, 1, {1, 1});
   // Key 3 is not installed locally, and putting it in the second place removes key 1 from the
   // active policy. Key 1 can then vote through the pending policy alone.
   active->finalizers[1] = {"three", 1, f.k[3].pub};
   const auto pending = make_policy(2, 1, {1, 1});
   auto g = f.genesis(active, pending);
   auto b = child_block(*g, 101, {10, true});
   // A copy, not a pointer into the set, so that the comparison at the end would notice a change.
   const auto before_2 = *f.set.get_fsi(f.k[2].pub);

   const auto votes = f.vote(*b);
   ASSERT_EQ(votes.size(), 2u);
   // Two votes, one save: the set decides for all its keys first and writes the file once for the
   // whole pass.
   EXPECT_EQ(f.ops->creates, 1);
   for (const auto& v : votes) {
      const vote_message& m = msg(v);
      EXPECT_TRUE(m.strong);
      EXPECT_EQ(m.block_id, b->block_id);
      EXPECT_TRUE(jx::crypto::blslib::verify(m.finalizer_key, bytes_of(b->digest), m.sig));
      if (m.finalizer_key == f.k[0].pub) {  // in both policies
         ASSERT_TRUE(std::get<1>(v));
         ASSERT_TRUE(std::get<2>(v));
         // Comparing addresses checks that the authority is the policy's own entry and not an
         // equal copy.
         EXPECT_EQ(std::get<1>(v).get(), &active->finalizers[0]);
         EXPECT_EQ(std::get<2>(v).get(), &pending->finalizers[0]);
      } else {  // key 1: pending only
         EXPECT_EQ(m.finalizer_key, f.k[1].pub);
         EXPECT_FALSE(std::get<1>(v));
         EXPECT_EQ(std::get<2>(v).get(), &pending->finalizers[1]);
      }
   }
   EXPECT_EQ(*f.set.get_fsi(f.k[2].pub), before_2);  // skipped: no decision, no change
}

// The active policy lists no local key, so a vote could only come from the pending one, which is
// present but has no finalizers. No record moves, hence no save.
TEST(finalizer_set_voting, empty_pending_policy_is_not_consulted) {
   set_fixture f;
   const auto active = make_policy(1, 1, {1}, 3);
   auto pending = make_policy(2, 1, {});
   auto g = f.genesis(active, pending);
   EXPECT_TRUE(f.vote(*child_block(*g, 101, {10, true})).empty());
   EXPECT_EQ(f.ops->creates, 0);
}

TEST(finalizer_set_voting, votes_leave_only_after_the_file_holds_them) {
   set_fixture f;
   auto g = f.genesis(make_policy(1, 1, {1, 1}));
   auto b = child_block(*g, 101, {10, true});
   size_t seen = 0;
   f.set.maybe_vote(*b, [&](const my_finalizers_t::vote_t& v) {
      ++seen;
      // A separate set reads the file from inside the callback, so the complete new file must
      // already be in place when the first vote is handed out, not just after maybe_vote returns.
      my_finalizers_t reader(f.dir.path / "safety.dat");
      const auto m = reader.load_finalizer_safety_info();
      EXPECT_EQ(m.at(msg(v).finalizer_key).last_vote.block_id, b->block_id);
      // The set's lock is free while votes are handed out.
      f.set.set_default_safety_information({});
   });
   // Without this count the test would pass even if the callback never ran.
   EXPECT_EQ(seen, 2u);
}

TEST(finalizer_set_voting, pass_without_votes_saves_nothing) {
   set_fixture f;
   auto g = f.genesis(make_policy(1, 1, {1, 1}));
   auto a11 = child_block(*g, 101, {10, true});
   auto a12 = child_block(*a11, 102, {11, true});
   auto a13 = child_block(*a12, 103, {12, true});
   auto b11 = child_block(*g, 101, {10, true}, "b");
   // Every key voted on a11 and is locked there: b11 (same time, other branch) gets no vote.
   my_finalizers_t::fsi_t locked{make_block_ref(*a11), make_block_ref(*a11), {}};
   // Shares `ops` with the fixture's set, which neither votes nor saves here, so the count below
   // belongs to this set alone.
   my_finalizers_t fresh(f.dir.path / "other.dat", f.ops);
   fresh.set_default_safety_information(locked);
   fresh.set_keys(key_texts({0, 1}));
   size_t calls = 0;
   fresh.maybe_vote(*b11, [&](const my_finalizers_t::vote_t&) { ++calls; });
   // b11 has slot 101, the same as the last vote, and monotony needs a later slot.
   EXPECT_EQ(calls, 0u);
   EXPECT_EQ(f.ops->creates, 0);
   // Not having voted, the set still takes updates from received strong QCs.
   vote_bitset_t both(2);
   both.set();
   // a13 (slot 103) is later than the last vote (101), and its claimed block a12 (102) is later
   // than the lock (101), so both references move and the record is saved once.
   fresh.maybe_update_fsi(*a13, qc_t{13, qc_sig_t{both, std::nullopt, {}}, std::nullopt});
   EXPECT_EQ(fresh.get_fsi(f.k[0].pub)->last_vote, make_block_ref(*a13));
   EXPECT_EQ(fresh.get_fsi(f.k[0].pub)->lock, make_block_ref(*a12));
   EXPECT_EQ(f.ops->creates, 1);
}

TEST(finalizer_set_voting, failed_save_holds_every_vote_back) {
   set_fixture f;
   auto g = f.genesis(make_policy(1, 1, {1, 1}));
   auto b = child_block(*g, 101, {10, true});
   f.ops->fail = true;
   // The failed save is expected to log, so the logger is silenced for this call and its level put
   // back afterwards.
   const auto saved = jx::logger::default_logger().get_log_level();
   jx::logger::default_logger().set_log_level(jx::log_level::off);
   EXPECT_TRUE(f.vote(*b).empty());
   jx::logger::default_logger().set_log_level(saved);
   EXPECT_FALSE(std::filesystem::exists(f.dir.path / "safety.dat"));
   // The records moved in memory: the same block gets no vote later.
   f.ops->fail = false;
   // b is in slot 101 and the records already say 101, so monotony refuses it. A failed save costs
   // these votes for good, which is better than signing without a record on disk.
   EXPECT_TRUE(f.vote(*b).empty());
   EXPECT_EQ(f.set.get_fsi(f.k[0].pub)->last_vote.block_id, b->block_id);
   // The next block's votes carry the records to the file.
   auto c = child_block(*b, 102, {11, true});
   EXPECT_EQ(f.vote(*c).size(), 2u);
}

// ---- received strong QCs ---------------------------------------------------------------------

namespace {
// Bit i stands for entry i of the policy's finalizer list and n is that list's length, so i must
// be below n. The signature stays default: these tests depend on maybe_update_fsi not verifying
// it.
qc_sig_t strong_bits(size_t n, std::initializer_list<size_t> set_bits) {
   qc_sig_t s;
   s.strong_votes = vote_bitset_t(n);
   for (size_t i : set_bits) s.strong_votes->set(i);
   return s;
}
}  // namespace

TEST(finalizer_set_update, raises_the_records_of_strong_voters_only) {
   set_fixture f;
   // Active: keys 0, 1, 3; pending: keys 2, 1.
   const auto active = make_policy(1, 1, {1, 1, 1});
   active->finalizers[2] = {"three", 1, f.k[3].pub};
   const auto pending = make_policy(2, 1, {1, 1}, 1);
   // Key 2 comes before key 1 here, so positions differ from key numbers and a lookup that mixed
   // up the two would raise the wrong record.
   pending->finalizers[0] = {"two", 1, f.k[2].pub};
   pending->finalizers[1] = {"one", 1, f.k[1].pub};
   auto g = f.genesis(active, pending);
   auto a11 = child_block(*g, 101, {10, true});
   auto a12 = child_block(*a11, 102, {11, true});
   const auto before = *f.set.get_fsi(f.k[0].pub);
   // Key 0 did not vote strong; key 1 voted in the pending part only; key 2 in the pending part.
   const qc_t qc{12, strong_bits(3, {2}), strong_bits(2, {0, 1})};
   // Active bit 2 is key 3, which is not local. Pending bits 0 and 1 are keys 2 and 1, so key 1 is
   // raised although its active bit is clear.
   f.set.maybe_update_fsi(*a12, qc);
   EXPECT_EQ(*f.set.get_fsi(f.k[0].pub), before);
   for (size_t i : {1, 2}) {
      SCOPED_TRACE(i);
      const auto& fsi = *f.set.get_fsi(f.k[i].pub);
      EXPECT_EQ(fsi.last_vote, make_block_ref(*a12));
      // a12 claims block 11, so the lock moves to a11 while the last vote becomes a12 itself.
      EXPECT_EQ(fsi.lock, make_block_ref(*a11));
   }
   EXPECT_EQ(f.ops->creates, 1);  // saved once
   // A QC without a pending part for a block with a pending policy.
   try {
      f.set.maybe_update_fsi(*a12, qc_t{12, strong_bits(3, {0}), std::nullopt});
      FAIL();
   } catch (const invalid_qc_claim& e) {
      EXPECT_EQ(e.top_message(), "qc 12 expected to have a pending policy signature");
   }
}

TEST(finalizer_set_update, missing_pending_part_is_refused_even_for_outsiders) {
   set_fixture f;
   auto g = f.genesis(make_policy(1, 1, {1}, 5), make_policy(2, 1, {1}, 6));
   auto b = child_block(*g, 101, {10, true});
   // Neither policy holds a local key, so no record could change, yet the call still throws: the
   // shape of the QC is checked regardless of membership.
   EXPECT_THROW(f.set.maybe_update_fsi(*b, qc_t{11, strong_bits(1, {0}), std::nullopt}), invalid_qc_claim);
}

TEST(finalizer_set_update, nothing_changes_once_the_node_has_voted) {
   set_fixture f;
   auto g = f.genesis(make_policy(1, 1, {1, 1, 1}));
   auto a11 = child_block(*g, 101, {10, true});
   auto a12 = child_block(*a11, 102, {11, true});
   auto a13 = child_block(*a12, 103, {12, true});
   ASSERT_EQ(f.vote(*a11).size(), 3u);
   const auto before = *f.set.get_fsi(f.k[0].pub);
   // By time alone this would move the records: slot 103 is after the last vote at 101, and the
   // claimed slot 102 is after the lock at 100. They stay because this set has already handed out
   // votes.
   f.set.maybe_update_fsi(*a13, qc_t{13, strong_bits(3, {0, 1, 2}), std::nullopt});
   EXPECT_EQ(*f.set.get_fsi(f.k[0].pub), before);
   // Without a pending policy no pending part is needed, and none is asked for here.
   EXPECT_NO_THROW(f.set.maybe_update_fsi(*a13, qc_t{13, qc_sig_t{}, std::nullopt}));
}

// ---- keys and the default record -------------------------------------------------------------

TEST(finalizer_set_keys, installation) {
   scratch_dir d;
   const auto p = d.path / "safety.dat";
   const auto k = keys(8);
   // An empty map reads no file, even a damaged one.
   write_file(p, "damaged");
   my_finalizers_t none(p);
   EXPECT_NO_THROW(none.set_keys({}));
   EXPECT_TRUE(none.empty());
   // The earlier call with an empty map did not count as an installation, so this one still loads
   // the file.
   EXPECT_THROW(none.set_keys(key_texts({0})), jx::exception);  // now it is read: corrupted
   std::filesystem::remove(p);

   {
      my_finalizers_t writer(p);
      // Set before the keys, so all three take this lock when they are installed and the file gets
      // records with recognizable content.
      writer.set_default_safety_information({{}, {block_id(5, "x"), block_timestamp_type(50), {}, 0, 0}, {}});
      writer.set_keys(key_texts({0, 4, 5}));
      ASSERT_TRUE(writer.save_finalizer_safety_info());
   }
   my_finalizers_t set(p);
   set.set_keys(key_texts({0, 1}));
   EXPECT_EQ(set.size(), 2u);
   EXPECT_EQ(set.get_fsi(k[0].pub)->lock.block_id, block_id(5, "x"));  // from the file
   EXPECT_TRUE(set.get_fsi(k[1].pub)->has_no_history());                // the (empty) default
   EXPECT_EQ(set.unconfigured().size(), 2u);                            // keys 4 and 5 survive
   EXPECT_TRUE(set.unconfigured().count(k[4].pub));
   EXPECT_TRUE(set.contains(k[0].pub));
   EXPECT_FALSE(set.contains(k[4].pub));
   try {
      // The private key is valid and only the public text is malformed. The call must throw and
      // leave the two installed keys as they were.
      set.set_keys({{"PUB_BLS_not-a-key", k[2].priv.to_string()}});
      FAIL() << "a malformed key was installed";
   } catch (const std::exception&) {
   }
   EXPECT_EQ(set.size(), 2u);
}

TEST(finalizer_set_keys, default_record_reaches_only_records_without_history) {
   set_fixture f;
   const block_ref r1{block_id(7, "a"), block_timestamp_type(70), digest_of("a"), 1, 0};
   const block_ref r2{block_id(8, "b"), block_timestamp_type(80), digest_of("b"), 1, 0};
   f.set.set_keys(key_texts({0}));
   f.set.set_default_safety_information({{}, r1, {}});  // key 0 takes it
   EXPECT_EQ(f.set.get_fsi(f.k[0].pub)->lock, r1);
   // One non-empty reference is enough to count as history. Key 0 has a lock but no last vote, and
   // the new default must not fill in the missing half.
   f.set.set_default_safety_information({r2, r2, {}});  // key 0 has a lock now: kept
   EXPECT_EQ(f.set.get_fsi(f.k[0].pub)->lock, r1);
   EXPECT_TRUE(f.set.get_fsi(f.k[0].pub)->last_vote.block_id == block_id_type());
   f.set.set_keys(key_texts({1}));  // installed later: takes the latest default
   EXPECT_EQ(f.set.get_fsi(f.k[1].pub)->last_vote, r2);
}

TEST(finalizer_set_voting, votes_rewrite_only_the_configured_records) {
   scratch_dir d;
   const auto p = d.path / "safety.dat";
   const auto k = keys(8);
   auto g = genesis_block(10, 100, make_policy(1, 1, {1, 1}));
   {
      my_finalizers_t seed(p);
      seed.set_default_safety_information({{}, make_block_ref(*g), {}});
      seed.set_keys(key_texts({6, 7}));
      // Puts keys 6 and 7 in the file; the next set does not configure them and must carry their
      // records along.
      ASSERT_TRUE(seed.save_finalizer_safety_info());
   }
   my_finalizers_t set(p);
   set.set_default_safety_information({{}, make_block_ref(*g), {}});
   set.set_keys(key_texts({0, 1}));
   auto b = child_block(*g, 101, {10, true});
   size_t votes = 0;
   set.maybe_vote(*b, [&](const my_finalizers_t::vote_t&) { ++votes; });
   ASSERT_EQ(votes, 2u);
   const std::string first = read_file(p);
   // 28 bytes are the 24-byte header and the 4-byte checksum. A record is 1 + 96 for the key, 2 x
   // 68 for the two references and 4 for the switch time: 237. Four records give 976 bytes.
   ASSERT_EQ(first.size(), 28u + 237u * 4u);
   auto c = child_block(*b, 102, {11, true});
   set.maybe_vote(*c, [&](const my_finalizers_t::vote_t&) { ++votes; });
   ASSERT_EQ(votes, 4u);
   const std::string second = read_file(p);
   ASSERT_EQ(second.size(), first.size());
   // Unconfigured records come first, so the configured ones start at 24 + 474 = 498. Everything
   // before that must stay the same byte for byte between votes.
   const size_t configured_start = 24 + 237 * 2;
   EXPECT_EQ(second.substr(0, configured_start), first.substr(0, configured_start));
   // This tail holds the configured records and the checksum, so a difference alone does not say
   // which record moved; the reader below checks that.
   EXPECT_NE(second.substr(configured_start), first.substr(configured_start));
   my_finalizers_t reader(p);
   const auto m = reader.load_finalizer_safety_info();
   EXPECT_EQ(m.at(k[0].pub).last_vote.block_id, c->block_id);
   EXPECT_EQ(m.at(k[6].pub).lock.block_id, g->block_id);
}
