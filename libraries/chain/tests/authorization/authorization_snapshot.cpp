// The authorization manager's indices, its reserved permission and its two snapshot sections:
// the rows each writer receives, loading back through every reader, and the checks that keep a
// hostile permission section from taking the reserved permission's place.

#include <korvo/chain/authorization/permission_snapshot_row.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/integrity_hash_snapshot_writer.hpp>
#include <korvo/chain/snapshot/json_snapshot.hpp>
#include <korvo/chain/snapshot/snapshot_written_row_counter.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>
#include <korvo/chain/snapshot/variant_snapshot.hpp>

#include "support/exception_reading.hpp"
#include "support/snapshot_every_form.hpp"
#include "support/key_fixtures.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace korvo::chain;

namespace {

// Fixes the clock at 7 seconds after the epoch, so a permission created without an explicit time
// is stamped 00:00:07.000, the value the dynamic-form test expects. With no deep-mind logger, the
// non-transient creations in these tests report nothing.
struct fixed_controller : authorization_controller {
   jx::time_point pending_block_time() const override { return jx::time_point(jx::microseconds(7'000'000)); }
   authorization_deep_mind* get_deep_mind_logger(bool) const override { return nullptr; }
   bool is_builtin_activated(builtin_protocol_feature_t) const override { return false; }
};

// One database with its authorization manager. The control and the directory are declared before
// the database and the manager, so they are destroyed after them: the manager goes first, then the
// database, and only then the directory holding its files.
struct state {
   state() {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      am = std::make_unique<authorization_manager>(control, *db);
      am->add_indices();
      db->add_index<protocol_state_multi_index>();
      // Creating a permission checks its key kinds against this row, so it has to exist before
      // populate() runs. A count of 3 admits the K1 and R1 keys used here.
      db->create<protocol_state_object>([](auto& p) { p.num_supported_key_types = 3; });
   }
   fixed_controller control;
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   std::unique_ptr<authorization_manager> am;
};

// Fills keys, accounts and waits at once, so a snapshot that dropped or reordered one of the lists
// would show up in a comparison. It names bob's active permission, which populate() never creates;
// the manager accepts such an authority without looking the permission up.
authority mixed_auth() {
   authority a;
   a.threshold = 2;
   for (const auto& k : {brivon_test::k1_key(4), brivon_test::r1_key(5)}) {
      a.keys.emplace_back();
      a.keys.back().key = k;
      a.keys.back().weight = 1;
   }
   a.accounts.push_back({{name("bob"), name("active")}, 1});
   a.waits.push_back({3600, 1});
   return a;
}

// Writes the link row straight into the database, without going through the manager. An empty
// action string gives the empty name, which the snapshot shows as "".
void link(tovarix::database& db, const char* account, const char* code, const char* action, const char* required) {
   db.create<permission_link_object>([&](auto& l) {
      l.account = name(account);
      l.code = name(code);
      l.message_type = name(action);
      l.required_permission = name(required);
   });
}

/// A chain with the reserved permission, alice's owner/active/trade tree, bob's owner and two links.
void populate(state& s) {
   // The reserved permission has to come first so that it takes id 0, the parent id given to the
   // two owner permissions below. The four later permissions get ids 1 to 4 and usage rows 0 to 3,
   // because the reserved one has no usage row.
   s.am->initialize_database();
   const auto& alice_owner = s.am->create_permission(name("alice"), name("owner"), 0, mixed_auth(), false,
                                                     jx::time_point(jx::microseconds(1'000'000)));
   const auto& alice_active = s.am->create_permission(name("alice"), name("active"), alice_owner.id,
                                                      authority(brivon_test::k1_key(6)), false);
   authority trade;
   trade.threshold = 1;
   trade.accounts.push_back({{name("bob"), name("owner")}, 1});
   s.am->create_permission(name("alice"), name("trade"), alice_active.id, trade, false);
   s.am->create_permission(name("bob"), name("owner"), 0, authority(brivon_test::k1_key(7)), false);
   // Sets the last use of alice's owner to 9.5 s, apart from both its 1 s update time and the 7 s
   // block time, so a test can tell which of the times ended up in a row.
   s.db->modify(s.db->get<permission_usage_object>(alice_owner.usage_id),
                [](auto& u) { u.last_used = jx::time_point(jx::microseconds(9'500'000)); });
   link(*s.db, "alice", "token", "transfer", "trade");
   // The empty action covers a link whose message type is the empty name.
   link(*s.db, "alice", "dex", "", "active");
}

// Plain copies of a permission's values, so rows from two different databases can be compared. The
// defaulted comparison covers every field, ids included, so a load that numbers rows differently
// is noticed.
struct loaded_permission {
   int64_t id, usage_id, parent;
   std::string owner, name;
   int64_t last_updated, last_used;
   authority auth;
   bool operator==(const loaded_permission&) const = default;
};

// Walks by id, so entry i is the permission in i-th creation order and two lists can be compared
// position by position.
std::vector<loaded_permission> permissions_of(const state& s) {
   std::vector<loaded_permission> out;
   for (const auto& p : s.db->get_index<permission_index, tovarix::by_id>()) {
      // The reserved permission's usage id is 0 although it owns no usage row. In a populated
      // chain row 0 belongs to alice's owner, and in a fresh one it does not exist, so -1 stands
      // in for the lookup.
      const int64_t used = p.id._id == 0 ? -1 : s.am->get_permission_last_used(p).time_since_epoch().count();
      out.push_back({p.id._id, p.usage_id._id, p.parent._id, p.owner.to_string(), p.name.to_string(),
                     p.last_updated.time_since_epoch().count(), used, p.auth.to_authority()});
   }
   return out;
}

// One line of text for each link, led by its id. An empty field leaves two spaces in a row, as in
// "0 alice  transfer active".
std::vector<std::string> links_of(const state& s) {
   std::vector<std::string> out;
   for (const auto& l : s.db->get_index<permission_link_index, tovarix::by_id>())
      out.push_back(std::to_string(l.id._id) + " " + l.account.to_string() + " " + l.code.to_string() + " " +
                    l.message_type.to_string() + " " + l.required_permission.to_string());
   return out;
}

/// Runs the posted loading tasks on `threads` threads.
void load(state& target, const std::shared_ptr<snapshot_reader>& reader, std::atomic_size_t& rows, int threads) {
   // Reading only queues work on this context; the rows are created when run() is called, so the
   // counter and the indices mean nothing before load() returns.
   boost::asio::io_context ctx;
   target.am->read_from_snapshot(reader, rows, ctx);
   std::vector<std::thread> pool;
   // The calling thread is one of the workers, so 4 threads means three started here. Loads
   // expected to fail must pass 1: an exception then leaves run() on the calling thread and
   // reaches the test, whereas one escaping a pool thread would terminate the process.
   for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
   ctx.run();
   for (auto& t : pool) t.join();
}

// Also checks that the manager's announced row count matches the rows it really writes, for each
// test that takes its snapshot here.
jx::variant variant_snapshot_of(const state& s) {
   jx::mutable_variant_object snap;
   auto writer = std::make_shared<variant_snapshot_writer>(snap);
   snapshot_written_row_counter counter(s.am->expected_snapshot_row_count(), writer->name());
   s.am->add_to_snapshot(writer, counter);
   // EXPECT is needed here because ASSERT returns without a value, which does not compile in a
   // function that returns a variant.
   EXPECT_EQ(counter.count, s.am->expected_snapshot_row_count());
   return jx::variant(std::move(snap));
}

std::string binary_snapshot_of(const state& s) {
   std::ostringstream out;
   auto writer = std::make_shared<ostream_snapshot_writer>(out);
   snapshot_written_row_counter counter(0, writer->name());
   s.am->add_to_snapshot(writer, counter);
   // Has to come before str(), so that the returned bytes are the finished snapshot, end marker
   // included.
   writer->finalize();
   return out.str();
}

/// A variant snapshot whose permission section holds exactly `rows`.
jx::variant permission_section(const jx::variants& rows) {
   // Builds the snapshot by hand so that tests can supply rows the manager would never write. The
   // link section is present but empty, which keeps the two-section layout and means the row
   // counter counts permission rows only.
   jx::mutable_variant_object snap;
   snap("version", 1)("sections", jx::variants{jx::mutable_variant_object("name", "korvo::chain::permission_object")(
                                                   "rows", rows),
                                               jx::mutable_variant_object("name", "korvo::chain::permission_link_object")(
                                                   "rows", jx::variants())});
   return jx::variant(std::move(snap));
}

// A default-constructed row is exactly what the loader accepts as permission 0. Tests copy it and
// change single fields, so a refusal can be traced to the field that was changed.
jx::variant reserved_row() {
   snapshot_permission_object row;
   jx::variant v;
   jx::to_variant(row, v);
   return v;
}

// The update time stays at the epoch instead of the controller's 7 s, so the reserved permission
// is not stamped the way ordinary ones are. Its usage id of 0 refers to nothing: the usage index
// is empty.
TEST(AuthorizationIndices, InitializeCreatesOnlyTheReservedPermission) {
   state s;
   s.am->initialize_database();
   const auto& perms = s.db->get_index<permission_index>();
   ASSERT_EQ(perms.size(), 1u);
   const auto& p = *perms.begin();
   EXPECT_EQ(p.id._id, 0);
   EXPECT_EQ(p.usage_id._id, 0);
   EXPECT_EQ(p.parent._id, 0);
   EXPECT_EQ(p.owner, name());
   EXPECT_EQ(p.name, name());
   EXPECT_EQ(p.last_updated, jx::time_point());
   EXPECT_EQ(p.auth.to_authority(), authority());
   EXPECT_EQ(s.db->get_index<permission_usage_index>().size(), 0u);
   EXPECT_EQ(s.db->get_index<permission_link_index>().size(), 0u);
   // A second registration of the same indices is refused by the database.
   EXPECT_THROW(s.am->add_indices(), std::logic_error);
}

// The database object's dynamic form keeps raw ids for usage and parent, unlike the snapshot row,
// which names the parent and carries the last use. Here both are 1: active took the second usage
// row, and its parent, alice's owner, has permission id 1.
TEST(AuthorizationIndices, PermissionDynamicFormHasNoId) {
   state s;
   populate(s);
   const auto& p = s.am->get_permission({name("alice"), name("active")});
   jx::variant v;
   jx::to_variant(p, v);
   EXPECT_EQ(jx::json::to_string(v),
             "{\"usage_id\":1,\"parent\":1,\"owner\":\"alice\",\"name\":\"active\",\"last_updated\":\"1970-01-01T00:00:07.000\","
             "\"auth\":{\"threshold\":1,\"keys\":[{\"key\":\"" +
                 brivon_test::k1_key(6).to_string({}) + "\",\"weight\":1}],\"accounts\":[],\"waits\":[]}}");
}

// Rows carry no ids. A reader has to recover them from the order of the rows and from the parent
// names, which is why the order is checked along with the contents.
TEST(AuthorizationSnapshot, SectionsAndRows) {
   state s;
   populate(s);
   EXPECT_EQ(s.am->expected_snapshot_row_count(), 7u);  // five permissions, two links; usage rows not counted
   const auto snap = variant_snapshot_of(s);
   const auto& sections = snap["sections"].get_array();
   ASSERT_EQ(sections.size(), 2u);
   EXPECT_EQ(sections[0]["name"].as_string(), "korvo::chain::permission_object");
   EXPECT_EQ(sections[1]["name"].as_string(), "korvo::chain::permission_link_object");
   const auto& perms = sections[0]["rows"].get_array();
   ASSERT_EQ(perms.size(), 5u);
   // The reserved permission: empty names, and its last use read from usage row 0 (alice's owner).
   EXPECT_EQ(jx::json::to_string(perms[0]),
             "{\"parent\":\"\",\"owner\":\"\",\"name\":\"\",\"last_updated\":\"1970-01-01T00:00:00.000\","
             "\"last_used\":\"1970-01-01T00:00:09.500\",\"auth\":{\"threshold\":0,\"keys\":[],\"accounts\":[],\"waits\":[]}}");
   // Children of the reserved permission name no parent; the others name their parent.
   const std::vector<std::pair<std::string, std::string>> parents{
       {"", ""}, {"owner", ""}, {"active", "owner"}, {"trade", "active"}, {"owner", ""}};
   // Rows are written in id order, so index i is permission i. For example, row 3 is trade and
   // names active, which is row 2, so a parent is written before its child.
   for (size_t i = 0; i < perms.size(); ++i) {
      EXPECT_EQ(perms[i]["name"].as_string(), parents[i].first) << i;
      EXPECT_EQ(perms[i]["parent"].as_string(), parents[i].second) << i;
   }
   EXPECT_EQ(jx::json::to_string(sections[1]["rows"]),
             "[{\"account\":\"alice\",\"code\":\"token\",\"message_type\":\"transfer\",\"required_permission\":\"trade\"},"
             "{\"account\":\"alice\",\"code\":\"dex\",\"message_type\":\"\",\"required_permission\":\"active\"}]");
}

// Computes the expected hash without the writer, so any section name, row count or framing byte
// fed to the hash would make the two results differ. Changing the row layout or the row order
// changes the integrity hash.
TEST(AuthorizationSnapshot, PackedRowsAreTheIntegrityHashInput) {
   state s;
   populate(s);
   // The packed rows alone, in section order, are what the integrity hash receives.
   std::ostringstream rows;
   // Permission rows are converted first, since the parent's name and the last use have to be
   // looked up in the database. Link rows are packed directly from the stored object.
   detail::ostream_wrapper out(rows);
   for (const auto& p : s.db->get_index<permission_index, tovarix::by_id>())
      detail::make_row_writer(detail::snapshot_row_traits<permission_object>::to_snapshot_row(p, *s.db)).write(out);
   for (const auto& l : s.db->get_index<permission_link_index, tovarix::by_id>()) detail::make_row_writer(l).write(out);
   jx::sha256::encoder expected;
   // One write of all the bytes gives the same digest as the writer's many small ones, because
   // SHA-256 depends only on the byte sequence.
   expected.write(rows.str().data(), rows.str().size());

   jx::sha256::encoder enc;
   auto writer = std::make_shared<integrity_hash_snapshot_writer>(enc);
   snapshot_written_row_counter counter(0, writer->name());
   s.am->add_to_snapshot(writer, counter);
   EXPECT_EQ(enc.result(), expected.result());
   // The reserved row: 44 fixed bytes and three zero counts; a link row is four names.
   std::ostringstream one;
   detail::ostream_wrapper one_out(one);
   detail::make_row_writer(snapshot_permission_object{}).write(one_out);
   // The 44 fixed bytes are three names of 8 bytes (24), two times of 8 (16) and a 4-byte
   // threshold. The empty keys, accounts and waits add one count byte each, which makes 47.
   EXPECT_EQ(one.str(), std::string(47, '\0'));
   std::ostringstream l;
   detail::ostream_wrapper l_out(l);
   detail::make_row_writer(*s.db->get_index<permission_link_index>().begin()).write(l_out);
   // Four names of 8 bytes make 32, so the link's id is not part of the packed row.
   EXPECT_EQ(l.str().size(), 32u);
}

// Saves one chain in each snapshot form and loads each into a fresh database, which must end up
// with the same permissions and links whichever reader was used.
TEST(AuthorizationSnapshot, RoundTripThroughEveryReader) {
   state original;
   populate(original);
   const auto expected_permissions = permissions_of(original);
   const auto expected_links = links_of(original);
   const snapshot_test::snapshot_every_form forms(
       [&](const auto& writer, auto& counter) { original.am->add_to_snapshot(writer, counter); });
   for (const std::string kind : snapshot_test::snapshot_every_form::kinds) {
      SCOPED_TRACE(kind);
      state copy;
      // Declared before the reader that may read from it, so the stream is still alive when the
      // reader is destroyed.
      std::istringstream in;
      const auto reader = forms.reader(kind, in);
      std::atomic_size_t rows{0};
      // Only readers that declare threading support are loaded by several threads at once; the
      // others run on the calling thread alone.
      load(copy, reader, rows, reader->supports_threading() ? 4 : 1);
      // Five permissions and two links. The usage rows made during loading are not counted.
      EXPECT_EQ(rows.load(), 7u);
      EXPECT_EQ(links_of(copy), expected_links);
      auto got = permissions_of(copy);
      // Stops this form's comparison if the sizes differ, since the loop below indexes both lists
      // with the same i.
      ASSERT_EQ(got.size(), expected_permissions.size());
      // Usage ids are renumbered in permission order; the rest comes back unchanged.
      for (size_t i = 0; i < got.size(); ++i) {
         auto want = expected_permissions[i];
         // The reserved permission takes no usage row, so numbering starts one permission later:
         // trade, at index 3, gets usage row 2. With populate() these equal the original ids,
         // because nothing was removed before the snapshot.
         want.usage_id = i == 0 ? 0 : static_cast<int64_t>(i - 1);
         EXPECT_EQ(got[i], want) << i;
      }
      // One usage row for each permission except the reserved one: 5 - 1 = 4.
      EXPECT_EQ(copy.db->get_index<permission_usage_index>().size(), 4u);
   }
}

// Each refusal is matched by its message, not only by its type, because all of them throw the same
// exception and a row could otherwise be refused for the wrong reason.
TEST(AuthorizationSnapshot, ReservedPermissionChecks) {
   struct case_t {
      const char* key;
      jx::variant value;
      const char* message;
   };
   // The auth cases replace the whole authority with an object holding one member. The members
   // left out keep their defaults, so only the named part differs from a valid reserved row.
   const std::vector<case_t> cases{
       {"parent", jx::variant("alice"), "Unexpected parent name on reserved permission 0"},
       {"name", jx::variant("owner"), "Unexpected permission name on reserved permission 0"},
       {"owner", jx::variant("alice"), "Unexpected owner name on reserved permission 0"},
       {"auth", jx::variant(jx::mutable_variant_object("accounts", jx::variants{jx::mutable_variant_object(
                                                                       "permission", jx::mutable_variant_object("actor", "bob")(
                                                                                         "permission", "active"))("weight", 1)})),
        "Unexpected auth accounts on reserved permission 0"},
       {"auth", jx::variant(jx::mutable_variant_object("keys", jx::variants{jx::mutable_variant_object(
                                                                   "key", brivon_test::k1_key(1).to_string({}))("weight", 1)})),
        "Unexpected auth keys on reserved permission 0"},
       {"auth", jx::variant(jx::mutable_variant_object("waits", jx::variants{jx::mutable_variant_object("wait_sec", 1)(
                                                                    "weight", 1)})),
        "Unexpected auth waits on reserved permission 0"},
       {"auth", jx::variant(jx::mutable_variant_object("threshold", 1)), "Unexpected auth threshold on reserved permission 0"},
       {"last_updated", jx::variant("1970-01-01T00:00:00.001"), "Unexpected auth last updated on reserved permission 0"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      jx::mutable_variant_object row(reserved_row().get_object());
      row.set(c.key, c.value);
      // Giving this row a forbidden name as well proves the order: the name alone would be refused
      // too, yet the message expected is the one about the parent.
      if (std::string(c.key) == "parent") row.set("name", "owner");  // the parent test comes first
      const auto snap = permission_section({jx::variant(std::move(row))});
      state s;
      std::atomic_size_t rows{0};
      try {
         load(s, std::make_shared<variant_snapshot_reader>(snap), rows, 1);
         ADD_FAILURE() << "loaded";
      } catch (const snapshot_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), c.message);
      }
      // A refused row leaves no trace: the permission is not inserted, no usage row is left behind
      // and the row is not counted.
      EXPECT_EQ(s.db->get_index<permission_index>().size(), 0u);
      EXPECT_EQ(s.db->get_index<permission_usage_index>().size(), 0u);
      EXPECT_EQ(rows.load(), 0u);
   }
   // Only last_used set: accepted, and no usage row is made for the reserved permission.
   jx::mutable_variant_object row(reserved_row().get_object());
   // The last use is the one field of the reserved row that may hold anything, because the writer
   // fills it from usage row 0, which belongs to another permission.
   row.set("last_used", "2020-01-01T00:00:00.000");
   state s;
   std::atomic_size_t rows{0};
   load(s, std::make_shared<variant_snapshot_reader>(permission_section({jx::variant(std::move(row))})), rows, 1);
   EXPECT_EQ(s.db->get_index<permission_index>().size(), 1u);
   EXPECT_EQ(s.db->get_index<permission_usage_index>().size(), 0u);
   // The row still counts as loaded, although its last use is stored nowhere.
   EXPECT_EQ(rows.load(), 1u);
}

// Rows name their parent within the same owner, and the loader resolves that name against the
// permissions already loaded, so row order decides whether a load succeeds.
TEST(AuthorizationSnapshot, ParentMapping) {
   const auto perm = [](const char* owner, const char* n, const char* parent) {
      jx::mutable_variant_object row(reserved_row().get_object());
      row.set("owner", owner);
      row.set("name", n);
      row.set("parent", parent);
      return jx::variant(std::move(row));
   };
   {
      // A parent that names a permission not loaded yet.
      state s;
      std::atomic_size_t rows{0};
      const auto snap = permission_section({reserved_row(), perm("alice", "active", "owner"), perm("alice", "owner", "")});
      EXPECT_THROW(load(s, std::make_shared<variant_snapshot_reader>(snap), rows, 1), std::out_of_range);
      // Only the reserved row was counted; the child listed before its parent stopped the load.
      EXPECT_EQ(rows.load(), 1u);
   }
   {
      // An empty parent is the reserved permission, taken without any lookup.
      state s;
      std::atomic_size_t rows{0};
      const auto snap = permission_section({reserved_row(), perm("alice", "owner", ""), perm("alice", "active", "owner")});
      load(s, std::make_shared<variant_snapshot_reader>(snap), rows, 1);
      // Ids follow row order: owner is 1 and active is 2. The empty parent became id 0, and
      // "owner" was resolved to id 1.
      EXPECT_EQ(s.db->get<permission_object>(1).parent._id, 0);
      EXPECT_EQ(s.db->get<permission_object>(2).parent._id, 1);
   }
   {
      // Two rows with the same (owner, name): the second insertion fails, its usage row stays.
      state s;
      std::atomic_size_t rows{0};
      const auto snap = permission_section({reserved_row(), perm("alice", "owner", ""), perm("alice", "owner", "")});
      EXPECT_THROW(load(s, std::make_shared<variant_snapshot_reader>(snap), rows, 1), std::logic_error);
      EXPECT_EQ(s.db->get_index<permission_index>().size(), 2u);
      // Two usage rows for a single ordinary permission: a row's usage entry is created before the
      // insertion finds the duplicate name, and a failed insertion does not take it back.
      EXPECT_EQ(s.db->get_index<permission_usage_index>().size(), 2u);
   }
}

TEST(AuthorizationSnapshot, MappingToTheReservedPermissionIsRefused) {
   // Loading into an empty index, permission 0 passed the reserved checks and has empty names,
   // which no parent lookup can reach; a permission 0 that carries names (an index that was not
   // empty) must still never become a parent.
   state s;
   // Created without initialize_database(), so this named permission takes id 0 in the empty
   // index.
   s.db->create<permission_object>([](permission_object& p) {
      p.owner = name("alice");
      p.name = name("owner");
   });
   snapshot_permission_object row;
   row.owner = name("alice");
   row.name = name("active");
   row.parent = name("owner");
   try {
      s.db->create<permission_object>([&](permission_object& p) {
         // Runs inside the create callback because the conversion fills the new object in place,
         // while using the database to find the parent and to make the usage row.
         detail::snapshot_row_traits<permission_object>::from_snapshot_row(std::move(row), p, *s.db);
      });
      ADD_FAILURE() << "created";
   } catch (const snapshot_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Unexpected mapping to reserved permission 0");
   }
   // The parent is resolved before the usage row is made, so a refused mapping leaves none behind.
   EXPECT_EQ(s.db->get_index<permission_usage_index>().size(), 0u);
}

// Shows how loose dynamic rows may be: the missing code becomes the empty name, and the extra id
// of 9 is ignored, the database assigning 0 instead.
TEST(AuthorizationSnapshot, LinkRowsFromDynamicValues) {
   jx::mutable_variant_object snap;
   snap("version", 1)("sections",
                      jx::variants{jx::mutable_variant_object("name", "korvo::chain::permission_object")("rows", jx::variants()),
                                   jx::mutable_variant_object("name", "korvo::chain::permission_link_object")(
                                       "rows", jx::variants{jx::mutable_variant_object("account", "alice")(
                                                   "message_type", "transfer")("required_permission", "active")("id", 9)})});
   state s;
   std::atomic_size_t rows{0};
   load(s, std::make_shared<variant_snapshot_reader>(jx::variant(std::move(snap))), rows, 1);
   EXPECT_EQ(links_of(s), (std::vector<std::string>{"0 alice  transfer active"}));
   EXPECT_EQ(rows.load(), 1u);
   EXPECT_EQ(s.db->get_index<permission_index>().size(), 0u);  // an empty section creates nothing
}

TEST(AuthorizationSnapshot, ReadOnlyDatabaseRefusesTheFirstRow) {
   state original;
   populate(original);
   const auto snap = variant_snapshot_of(original);
   state s;
   // Has to follow the construction of the state, which itself adds indices and creates a row.
   s.db->set_read_only_mode();
   std::atomic_size_t rows{0};
   EXPECT_THROW(load(s, std::make_shared<variant_snapshot_reader>(snap), rows, 1), std::logic_error);
   // A row is counted only once it has been created, so a failure on the first one leaves the
   // counter at 0.
   EXPECT_EQ(rows.load(), 0u);
}

TEST(AuthorizationSnapshot, TruncatedPackedRowsFail) {
   state original;
   populate(original);
   std::string bytes = binary_snapshot_of(original);
   // Cut inside the permission section's rows: the section walk refuses a section that reaches
   // past the data, and a row cut short never loads silently.
   for (size_t cut : {bytes.size() - 9, bytes.size() / 2, size_t{40}}) {
      SCOPED_TRACE(cut);
      std::string cut_bytes = bytes.substr(0, cut);
      std::istringstream in(cut_bytes);
      // A fresh database for each cut, because a load that fails partway may leave the rows
      // created before the failure.
      state s;
      std::atomic_size_t rows{0};
      // The kind of exception depends on where the data ends, so any of them will do.
      EXPECT_ANY_THROW(load(s, std::make_shared<istream_snapshot_reader>(in), rows, 1));
   }
}

TEST(AuthorizationSnapshot, DamagedBinarySectionsAreRefusedOrLoaded) {
   state original;
   populate(original);
   const std::string bytes = binary_snapshot_of(original);
   state target;
   // Each attempt loads into the same database and is undone afterwards.
   const auto attempt = [&](const std::string& damaged) {
      // Undone when it goes out of scope, on success and failure alike. Without it the second
      // attempt would meet the first one's rows and fail on duplicate names, whatever its bytes
      // were.
      auto session = target.db->start_undo_session(true);
      std::istringstream in(damaged);
      std::atomic_size_t rows{0};
      // Both exception families count as a refusal. Anything else escapes and fails the test, and
      // a damaged file must not crash the loader either.
      try {
         load(target, std::make_shared<istream_snapshot_reader>(in), rows, 1);
         return true;
      } catch (const jx::exception&) {
      } catch (const std::exception&) {
      }
      return false;
   };
   // Proves that the intact bytes load, so the refusals below come from the damage and not from
   // the setup.
   ASSERT_TRUE(attempt(bytes));
   EXPECT_EQ(target.db->get_index<permission_index>().size(), 0u) << "the undo empties the indices again";
   // Loading looks sections up without validating the file, so only the end marker may be cut.
   for (size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_EQ(attempt(bytes.substr(0, cut)), cut >= bytes.size() - 8) << "cut at " << cut;
   size_t loaded = 0;
   for (size_t i = 0; i < bytes.size(); ++i) {
      // Flips the lowest bit, the highest bit or the whole byte. None of the masks is zero, so
      // every attempt really differs from the intact file: a zero byte becomes 0x01, 0x80 or 0xff.
      for (const unsigned char mask : {0x01, 0x80, 0xff}) {
         std::string damaged = bytes;
         damaged[i] = static_cast<char>(damaged[i] ^ mask);
         loaded += attempt(damaged) ? 1 : 0;
      }
   }
   // Names, times and key bytes can change without breaking the layout; the framing cannot.
   EXPECT_GT(loaded, 0u);
   // Three attempts are made for each byte, so staying below this number means at least one
   // damaged file was refused. The exact count is left open, as it depends on the layout.
   EXPECT_LT(loaded, 3 * bytes.size());
}

}  // namespace
