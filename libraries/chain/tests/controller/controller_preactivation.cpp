// Pre-activating protocol features for the next block: the order of the refusals, the
// dependency rule that counts pre-activated features, and the stored list.

#include "support/exception_reading.hpp"
#include "controller/producing_node.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

// Each test puts a pending block on a producing_node, calls preactivate_feature on it and reads
// the outcome as text, so the wording shows which check refused. refusal() gives the first format
// string of a protocol_feature_exception with ${digest} unexpanded, or an empty string when the
// call passes; other exception types escape and fail the test.
std::string refusal(const std::function<void()>& f) {
   try {
      f();
   } catch (const protocol_feature_exception& e) {
      return chain_test::formats(e).at(0);
   }
   return "";
}

TEST(ControllerPreactivation, DependenciesMayBePreactivatedInTheSameBlock) {
   using bpf = builtin_protocol_feature_t;
   producing_node n({bpf::no_duplicate_deferred_id});  // depends on replace_deferred
   n.open_legacy_block();
   const digest_type dependent = n.digests.at(bpf::no_duplicate_deferred_id);
   // at() throws on a missing key, so the node must know the dependency's digest as well, although
   // only the dependent feature is named in its constructor.
   const digest_type dependency = n.digests.at(bpf::replace_deferred);

   EXPECT_EQ(refusal([&] { n.ctl->preactivate_feature(dependent, false); }),
             "not all dependencies of protocol feature with digest '${digest}' have been activated or pre-activated");
   EXPECT_EQ(refusal([&] { n.ctl->preactivate_feature(dependency, false); }), "");
   EXPECT_EQ(refusal([&] { n.ctl->preactivate_feature(dependency, false); }),
             "protocol feature with digest '${digest}' is already pre-activated");
   // The call refused at the start now passes, since the dependency is on the pre-activated list
   // by then. The list keeps the order of the successful calls, and the refused ones left no
   // entry.
   EXPECT_EQ(refusal([&] { n.ctl->preactivate_feature(dependent, false); }), "");
   EXPECT_EQ(n.ctl->get_preactivated_protocol_features(), (std::vector<digest_type>{dependency, dependent}));
}

TEST(ControllerPreactivation, ActivatedFeatureIsRefused) {
   using bpf = builtin_protocol_feature_t;
   producing_node n({bpf::get_sender});
   const auto head = n.legacy_head();
   const digest_type d = n.digests.at(bpf::get_sender);
   // A block whose activations already count the feature.
   n.impl().pending.emplace(maybe_session(n.impl().db), *head, head->header.timestamp.next(), 0,
                            std::vector<digest_type>{d});
   n.impl().pending->block_status = controller::block_status::incomplete;
   // The counter is set to 1 to match the one digest passed to the block's constructor, so d
   // counts as activated in this block.
   std::get<building_block>(n.impl().pending->block_stage).num_new_protocol_features_activated() = 1;
   EXPECT_EQ(refusal([&] { n.ctl->preactivate_feature(d, false); }),
             "protocol feature with digest '${digest}' is already activated");
   EXPECT_TRUE(n.ctl->get_preactivated_protocol_features().empty());
}

}  // namespace
