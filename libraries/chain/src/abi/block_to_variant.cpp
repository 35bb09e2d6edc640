// The readable form of a signed block: header fields, decoded extensions by name, every
// receipt with its transaction and actions, action data as hex.
#include <korvo/chain/abi_serializer.hpp>

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/producer_schedule_change_extension.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>
#include <korvo/chain/transaction.hpp>

#include <jx/container/dynamic_bitset.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain::impl {

namespace {

using context = abi_traverse_context;

// Turns a signed block into a tree of variants through a chain of `add` overloads, one for each
// kind of part. `block_to_variant` starts the walk, and control goes down from the block to its
// receipts, the id or packed transaction in each, the transaction, its action lists and the single
// action. An overload builds its own object or array and then sets it in the parent under the
// given name. The shared state is the context, whose scope guards must stay alive while the
// children are added. An exception at any depth abandons the whole result.
template <typename T>
jx::variant plain(const T& v) {
   jx::variant out;
   using jx::to_variant;
   // The unqualified call lets argument-dependent lookup find overloads in the value's own
   // namespace beside those of jx; writing `jx::to_variant` here would hide them.
   to_variant(v, out);
   return out;
}

jx::variant hex_of(const std::vector<char>& bytes) {
   jx::variant out;
   jx::to_variant(bytes, out);
   return out;
}

// Returns null for a value that matches none of the five; the receipt overload then prints the
// bare number, so an unknown status still gives a text.
const char* status_name(uint32_t s) {
   switch (s) {
      case transaction_receipt_header::executed: return "executed";
      case transaction_receipt_header::soft_fail: return "soft_fail";
      case transaction_receipt_header::hard_fail: return "hard_fail";
      case transaction_receipt_header::delayed: return "delayed";
      case transaction_receipt_header::expired: return "expired";
      default: return nullptr;
   }
}

/// The conversion steps; each enters one nesting level of the walk.
struct abi_to_variant {
   // For values that are already converted. The scope makes a leaf count as one level of depth
   // while it is stored.
   static void add_plain(jx::mutable_variant_object& target, const char* name, jx::variant value, context& ctx) {
      auto guard = ctx.enter_scope();
      target.set(name, std::move(value));
   }

   // The data is not decoded through an ABI: `data` and `hex_data` get the same hex text, so a
   // reader of either key finds the same bytes. The two bytes 0x01 0x20 come out as "0120" under
   // both.
   static void add(jx::mutable_variant_object& target, const char* name, const action& act, context& ctx) {
      auto guard = ctx.enter_scope();
      jx::mutable_variant_object o;
      o.reserve(5);
      o.set("account", plain(act.account));
      o.set("name", plain(act.name));
      o.set("authorization", plain(act.authorization));
      add_raw_action_data(o, "data", act.data);
      add_raw_action_data(o, "hex_data", act.data);
      target.set(name, jx::variant(std::move(o)));
   }

   static void add_raw_action_data(jx::mutable_variant_object& target, const char* name,
                                   const std::vector<char>& data) {
      target.set(name, hex_of(data));
   }

   static void add(jx::mutable_variant_object& target, const char* name, const std::vector<action>& actions,
                   context& ctx) {
      auto guard = ctx.enter_scope();
      jx::variants array;
      array.reserve(actions.size());
      for (const auto& a : actions) {
         // The single-action overload writes its result into an object, so each action goes into a
         // scratch object under "_" and is moved from there into the array; that key does not
         // reach the output. An empty list gives an empty array, not a missing field.
         jx::mutable_variant_object element;
         add(element, "_", a, ctx);
         array.push_back(std::move(element["_"]));
      }
      target.set(name, jx::variant(std::move(array)));
   }

   static void add(jx::mutable_variant_object& target, const char* name, const transaction& trx, context& ctx) {
      auto guard = ctx.enter_scope();
      jx::mutable_variant_object o;
      // Eight fields are set for every transaction; the ninth place is for the deferred generation
      // data.
      o.reserve(9);
      o.set("expiration", plain(trx.expiration));
      // The integer fields are widened to uint64_t, so the variant holds them as one unsigned type
      // whatever their width in the struct.
      o.set("ref_block_num", jx::variant(static_cast<uint64_t>(trx.ref_block_num)));
      o.set("ref_block_prefix", jx::variant(static_cast<uint64_t>(trx.ref_block_prefix)));
      o.set("max_net_usage_words", jx::variant(static_cast<uint64_t>(trx.max_net_usage_words.value)));
      o.set("max_cpu_usage_ms", jx::variant(static_cast<uint64_t>(trx.max_cpu_usage_ms)));
      o.set("delay_sec", jx::variant(static_cast<uint64_t>(trx.delay_sec.value)));
      add(o, "context_free_actions", trx.context_free_actions, ctx);
      add(o, "actions", trx.actions, ctx);
      // Whatever this call throws ends the conversion of the whole block. The map must stay in
      // scope while `gen` is in use, because `gen` refers into it.
      const auto exts = trx.validate_and_extract_extensions();
      // Without this extension the key is left out altogether, so a reader has to test for its
      // presence rather than for null.
      if (auto it = exts.find(deferred_transaction_generation_context::extension_id()); it != exts.end()) {
         const auto& gen = std::get<deferred_transaction_generation_context>(it->second);
         jx::mutable_variant_object g;
         g.set("sender_trx_id", plain(gen.sender_trx_id));
         g.set("sender_id", plain(gen.sender_id));
         g.set("sender", plain(gen.sender));
         o.set("deferred_transaction_generation", jx::variant(std::move(g)));
      }
      target.set(name, jx::variant(std::move(o)));
   }

   // Gives the transaction twice, as the hex of its packed bytes and as the unpacked `transaction`
   // object, and does the same for the context-free data.
   static void add(jx::mutable_variant_object& target, const char* name, const packed_transaction& ptrx,
                   context& ctx) {
      auto guard = ctx.enter_scope();
      jx::mutable_variant_object o;
      o.reserve(7);
      const transaction& trx = ptrx.get_transaction();
      // The id the packed transaction computed when it was read: hashing the transaction again
      // costs as much as the rest of its printing.
      o.set("id", plain(ptrx.id()));
      o.set("signatures", plain(ptrx.get_signatures()));
      const auto compression = static_cast<uint32_t>(ptrx.get_compression());
      // 0 gives "none", 1 gives "zlib", and any other value gives its decimal digits: 2 comes out
      // as "2".
      o.set("compression", jx::variant(compression == 0   ? std::string("none")
                                       : compression == 1 ? std::string("zlib")
                                                          : std::to_string(compression)));
      o.set("packed_context_free_data", hex_of(ptrx.get_packed_context_free_data()));
      o.set("context_free_data", plain(ptrx.get_context_free_data()));
      o.set("packed_trx", hex_of(ptrx.get_packed_transaction()));
      add(o, "transaction", trx, ctx);
      target.set(name, jx::variant(std::move(o)));
   }

   // Both alternatives are written to "_" in a scratch object and then moved to `name`. The field
   // is therefore a bare id value in one case and an object in the other, and a reader must tell
   // them apart by the kind of variant.
   static void add(jx::mutable_variant_object& target, const char* name,
                   const std::variant<transaction_id_type, packed_transaction>& trx, context& ctx) {
      auto guard = ctx.enter_scope();
      jx::mutable_variant_object o;
      std::visit(
         [&](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<A, packed_transaction>)
               add(o, "_", alternative, ctx);
            else
               add_plain(o, "_", plain(alternative), ctx);
         },
         trx);
      target.set(name, std::move(o["_"]));
   }

   static void add(jx::mutable_variant_object& target, const char* name, const transaction_receipt& r, context& ctx) {
      auto guard = ctx.enter_scope();
      jx::mutable_variant_object o;
      o.reserve(4);
      const uint32_t status = static_cast<uint32_t>(r.status);
      const char* status_text = status_name(status);
      add_plain(o, "status", jx::variant(status_text ? std::string(status_text) : std::to_string(status)), ctx);
      add_plain(o, "cpu_usage_us", jx::variant(static_cast<uint64_t>(r.cpu_usage_us)), ctx);
      add_plain(o, "net_usage_words", jx::variant(static_cast<uint64_t>(r.net_usage_words.value)), ctx);
      add(o, "trx", r.trx, ctx);
      target.set(name, jx::variant(std::move(o)));
   }

   static void add(jx::mutable_variant_object& target, const char* name, const deque_receipts_t& receipts,
                   context& ctx) {
      auto guard = ctx.enter_scope();
      // Checked before any memory is reserved; a list of exactly the limit still passes.
      if (receipts.size() > jx::MAX_NUM_ARRAY_ELEMENTS) throw std::range_error("too large");
      jx::variants array;
      array.reserve(receipts.size());
      for (const auto& r : receipts) {
         jx::mutable_variant_object element;
         add(element, "_", r, ctx);
         array.push_back(std::move(element["_"]));
      }
      target.set(name, jx::variant(std::move(array)));
   }

   // On the deepest path eight guards are alive at once: block, receipt list, receipt,
   // id-or-transaction variant, packed transaction, transaction, action list, action. Another
   // nested overload would add to that count, which matters for any depth limit the context
   // applies.
   static void add(jx::mutable_variant_object& target, const char* name, const signed_block& block, context& ctx) {
      auto guard = ctx.enter_scope();
      jx::mutable_variant_object o;
      o.reserve(16);
      o.set("timestamp", plain(block.timestamp));
      o.set("producer", plain(block.producer));
      o.set("confirmed", jx::variant(static_cast<uint64_t>(block.confirmed)));
      o.set("previous", plain(block.previous));
      o.set("transaction_mroot", plain(block.transaction_mroot));
      o.set("action_mroot", plain(block.action_mroot));
      o.set("schedule_version", jx::variant(static_cast<uint64_t>(block.schedule_version)));
      // This key is set for every block and holds null when there is no new schedule, unlike the
      // extension fields below, which are left out when absent.
      o.set("new_producers", block.new_producers ? plain(*block.new_producers) : jx::variant());

      // `pfa` and `psc` below are references into this map, so it must live until the last header
      // extension is printed.
      const header_extension_map header_exts = block.validate_and_extract_header_extensions();
      if (auto it = header_exts.find(protocol_feature_activation::extension_id()); it != header_exts.end()) {
         const auto& pfa = std::get<protocol_feature_activation>(it->second);
         jx::variants digests;
         digests.reserve(pfa.protocol_features.size());
         for (const auto& d : pfa.protocol_features) {
            jx::mutable_variant_object entry;
            // Each digest gets an object of its own, in the order of `protocol_features`; an
            // extension that lists no features gives an empty array.
            add_plain(entry, "feature_digest", plain(d), ctx);
            digests.emplace_back(std::move(entry));
         }
         o.set("new_protocol_features", jx::variant(std::move(digests)));
      }
      if (auto it = header_exts.find(producer_schedule_change_extension::extension_id()); it != header_exts.end()) {
         const auto& psc = std::get<producer_schedule_change_extension>(it->second);
         jx::mutable_variant_object s;
         s.set("version", jx::variant(static_cast<uint64_t>(psc.version)));
         s.set("producers", plain(psc.producers));
         o.set("new_producer_schedule", jx::variant(std::move(s)));
      }
      add_block_header_finality_extension(o, header_exts);

      {
         jx::variant sig;
         // The delegate is default-built and carries no callback, so the context is not consulted
         // while this signature is encoded.
         jx::to_variant(block.producer_signature, sig, jx::optional_delegate<void()>());
         o.set("producer_signature", std::move(sig));
      }
      add(o, "transactions", block.transactions, ctx);

      // These extensions belong to the block, not to its header, and need their own extraction. It
      // comes after the receipts, so an exception here discards transactions that were already
      // converted.
      const block_extension_map block_exts = block.validate_and_extract_extensions();
      if (auto it = block_exts.find(additional_block_signatures_extension::extension_id()); it != block_exts.end()) {
         const auto& abs = std::get<additional_block_signatures_extension>(it->second);
         o.set("additional_signatures", jx::variant(jx::mutable_variant_object("signatures", plain(abs.signatures))));
      }
      if (auto it = block_exts.find(quorum_certificate_extension::extension_id()); it != block_exts.end()) {
         const auto& qce = std::get<quorum_certificate_extension>(it->second);
         jx::mutable_variant_object qc;
         qc.set("block_num", jx::variant(static_cast<uint64_t>(qce.qc.block_num)));
         qc.set("active_policy_sig", plain(qce.qc.active_policy_sig));
         // The active signature is printed for every certificate, the pending one just when the
         // certificate carries it; otherwise its key is missing.
         if (qce.qc.pending_policy_sig) qc.set("pending_policy_sig", plain(*qce.qc.pending_policy_sig));
         o.set("qc_extension", jx::variant(jx::mutable_variant_object("qc", jx::variant(std::move(qc)))));
      }
      target.set(name, jx::variant(std::move(o)));
   }

   // Takes no context and so enters no scope: the value is stored at the level of the block.
   // Without the extension the target stays as it was.
   static void add_block_header_finality_extension(jx::mutable_variant_object& target,
                                                   const header_extension_map& header_exts) {
      if (auto it = header_exts.find(finality_extension::extension_id()); it != header_exts.end())
         target.set("finality_extension", plain(std::get<finality_extension>(it->second)));
   }
};

}  // namespace

void block_to_variant(const signed_block& block, jx::variant& out) {
   try {
      // The overloads need a parent object to write to, so the block goes under "_" in a throwaway
      // one.
      jx::mutable_variant_object outer;
      context ctx(abi_serializer::create_depth_yield_function());
      abi_to_variant::add(outer, "_", block, ctx);
      // Assigned once the whole walk has finished: if it throws, `out` keeps the value it had.
      out = std::move(outer["_"]);
   }
   // The type name is a fixed literal, so the message says that a signed block failed but not
   // which one.
   JX_RETHROW_EXCEPTIONS(error, "Failed to serialize: ${type}", ("type", "korvo::chain::signed_block"))
}

}  // namespace korvo::chain::impl
