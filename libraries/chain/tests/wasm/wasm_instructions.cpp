// The instruction family: record lengths, unpack and pack, text forms, the instruction
// stream's growth, the decoder streams and the cached per-rule-set objects.

#include "wasm/wasm_code_builder.hpp"

#include <korvo/chain/wasm_korvo_injection.hpp>
#include <korvo/chain/wasm_korvo_validation.hpp>

#include <wasm-ir/WASM.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace korvo::chain::wasm_ops;
using korvo::chain::wasm_injections::fix_call_index;
using korvo::chain::wasm_injections::pass_injector;
using korvo::chain::wasm_injections::post_op_injectors;
using korvo::chain::wasm_injections::pre_op_injectors;
using korvo::chain::wasm_validations::op_constrainers;
using korvo::chain::wasm_validations::whitelist_validator;
using Bytes = std::vector<uint8_t>;

namespace {

// Packs one instruction into a stream that starts with no room, so each write has to grow it. The
// result comes from get(), which gives just the bytes written and not the spare room that growth
// leaves in data.
Bytes packed(instr& op) {
   instruction_stream stream(0);
   op.pack(&stream);
   return stream.get();
}

// Runs first in its own process (each test is one): nothing has decoded yet.
TEST(cached_ops, state_before_any_decode) {
   // The single instruction objects exist from the start, while the table that points to them is
   // still empty here. The checks below read those objects directly, because asking for the table
   // would fill it.
   EXPECT_TRUE(cached_ops<post_op_injectors>::_cached_ops.empty());
   EXPECT_EQ(KORVO_OperatorDecoderStream<post_op_injectors>::_cached_ops, nullptr);
   // 0x40 is WebAssembly's block type for a block without a result, so a block that was never
   // unpacked has a valid type rather than zero.
   EXPECT_EQ(cached_ops<post_op_injectors>::cached_block->field.result, 0x40);
   EXPECT_EQ(cached_ops<post_op_injectors>::cached_if_->field.result, 0x40);
   EXPECT_EQ(cached_ops<post_op_injectors>::cached_i32_const->field, 0u);
   EXPECT_EQ(cached_ops<post_op_injectors>::cached_error->code, 255);
   EXPECT_EQ(cached_ops<post_op_injectors>::cached_i32_add->code, 0x6a);
}

// A record is a two-byte opcode followed by its immediate at fixed width, and skip_ahead() is the
// length of both. The error object stands in the same list because it is stepped over like an
// instruction without an immediate.
TEST(instructions, record_lengths_and_codes) {
   struct Case {
      instr* op;
      uint16_t code;
      int length;
   };
   error<pass_injector> err;
   i32_add<nop_mutator> add;
   current_memory<nop_mutator> cm;
   grow_memory<nop_mutator> gm;
   call_indirect<nop_mutator> ci;
   block<nop_mutator> b;
   loop<nop_mutator> l;
   if_<nop_mutator> i;
   get_global<nop_mutator> gg;
   f32_const<nop_mutator> fc;
   i64_const<nop_mutator> lc;
   i64_store32<nop_mutator> st;
   br_table<nop_mutator> bt;
   // The lengths add up as 2 for the bare opcode, 2+1 with a block type, 2+4 with an index or a
   // 32-bit constant, 2+8 with a 64-bit constant or with alignment and offset, and 2+8+8 for
   // br_table.
   const Case cases[] = {{&err, 255, 2}, {&add, 0x6a, 2}, {&cm, 0x3f, 2}, {&gm, 0x40, 2}, {&ci, 0x11, 6},
                         {&b, 0x02, 3},  {&l, 0x03, 3},   {&i, 0x04, 3},  {&gg, 0x23, 6}, {&fc, 0x43, 6},
                         {&lc, 0x42, 10}, {&st, 0x3e, 10}, {&bt, 0x0e, 18}};
   for (const Case& c : cases) {
      EXPECT_EQ(c.op->get_code(), c.code) << c.op->to_string();
      EXPECT_EQ(c.op->skip_ahead(), c.length) << c.op->to_string();
      EXPECT_FALSE(c.op->is_post());
   }
}

// The flag follows the mutator given as template argument, not the opcode: i32_add reports true
// with whitelist_validator and false with pass_injector.
TEST(instructions, kill_flags_of_the_lists) {
   EXPECT_TRUE((i32_add<whitelist_validator>().is_kill()));
   EXPECT_FALSE((i32_add<pass_injector>().is_kill()));
   EXPECT_FALSE((call<fix_call_index>().is_kill()));
   EXPECT_FALSE((call<nop_mutator>().is_kill()));
   EXPECT_TRUE((f32_add<wasm_injections::f32_binop_injector<0x92>>().is_kill()));
   EXPECT_TRUE((f32_demote_f64<wasm_injections::f64_demote_injector>().is_kill()));
}

TEST(instructions, unpack_and_pack) {
   i32_load<nop_mutator> load;
   // unpack() gets the immediate alone, after the opcode: a little-endian alignment of 2, then an
   // offset of 16. Packing puts the opcode 0x28 0x00 in front of the same eight bytes.
   char loadRecord[] = {2, 0, 0, 0, 16, 0, 0, 0};
   load.unpack(loadRecord);
   EXPECT_EQ(load.field.align, 2u);
   EXPECT_EQ(load.field.offset, 16u);
   EXPECT_EQ(packed(load), (Bytes{0x28, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}));

   block<nop_mutator> b;
   EXPECT_EQ(b.field.result, 0x40);
   // A result byte of 0 must replace the default 0x40. If unpack kept the default for zero, the
   // record would not pack back to the bytes it came from.
   char none[] = {0};
   b.unpack(none);
   EXPECT_EQ(b.field.result, 0);
   EXPECT_EQ(packed(b), (Bytes{0x02, 0x00, 0x00}));

   struct Case {
      const char* what;
      Bytes bytes;
   };
   i32_add<nop_mutator> add;
   end<nop_mutator> e;
   current_memory<nop_mutator> cm;
   grow_memory<nop_mutator> gm;
   error<pass_injector> err;
   call<nop_mutator> c;
   c.field = 5;
   call_indirect<nop_mutator> ci;
   ci.field = 5;
   i32_const<nop_mutator> ic;
   // All bits set shows the fixed width: the record holds four 0xff bytes, where the module's
   // binary format would write -1 as the single byte 0x7f.
   ic.field = uint32_t(-1);
   i64_const<nop_mutator> lc;
   lc.field = uint64_t(-1);
   f32_const<nop_mutator> fc;
   // Float constants are held as their bit pattern, here 1.0, so packing is a plain little-endian
   // copy without any floating-point conversion. The 64-bit constant below is 1.0 as well.
   fc.field = 0x3f800000;
   f64_const<nop_mutator> dc;
   dc.field = 0x3ff0000000000000;
   br_table<nop_mutator> bt;
   // Both members take eight bytes in the record, which gives the sixteen bytes after the opcode.
   bt.field = {3, 1};
   const std::pair<instr*, Bytes> cases[] = {
       {&add, {0x6a, 0x00}},
       {&e, {0x0b, 0x00}},
       {&cm, {0x3f, 0x00}},
       {&gm, {0x40, 0x00}},
       {&err, {0xff, 0x00}},
       {&c, {0x10, 0x00, 0x05, 0x00, 0x00, 0x00}},
       {&ci, {0x11, 0x00, 0x05, 0x00, 0x00, 0x00}},
       {&ic, {0x41, 0x00, 0xff, 0xff, 0xff, 0xff}},
       {&lc, {0x42, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
       {&fc, {0x43, 0x00, 0x00, 0x00, 0x80, 0x3f}},
       {&dc, {0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f}},
       {&bt, {0x0e, 0x00, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
   };
   for (const auto& [op, bytes] : cases) EXPECT_EQ(packed(*op), bytes) << op->to_string();
}

TEST(instructions, text_forms) {
   get_local<whitelist_validator> gl;
   i32_const<pass_injector> ic;
   // Immediates print as unsigned numbers, so -1 appears as 4294967295 here and as
   // 18446744073709551615 for 64 bits.
   ic.field = uint32_t(-1);
   i64_const<nop_mutator> lc;
   lc.field = uint64_t(-1);
   f32_const<nop_mutator> fc;
   // The bits of negative zero. The text shows the pattern as an integer, 2147483648, under the
   // type name i32, so the sign of zero is not lost.
   fc.field = 0x80000000;
   f64_const<nop_mutator> dc;
   dc.field = 0x3ff0000000000000;
   block<nop_mutator> b;
   br_table<nop_mutator> bt;
   bt.field = {3, 1};
   i64_store32<nop_mutator> st;
   i32_load<nop_mutator> ld;
   ld.field = {2, 16};
   call<fix_call_index> c1;
   call<whitelist_validator> c2;
   // The same call under two mutators must print alike, since the mutator is no part of the text.
   c1.field = c2.field = 7;
   return_<whitelist_validator> r;
   error<wasm_validations::blacklist_validator> err;
   const std::pair<instr*, const char*> cases[] = {
       {&gl, "get_local i32 : 0"},
       {&ic, "i32_const i32 : 4294967295"},
       {&lc, "i64_const i64 : 18446744073709551615"},
       {&fc, "f32_const i32 : 2147483648"},
       {&dc, "f64_const i64 : 4607182418800017408"},
       {&b, "block blocktype : 64"},
       {&bt, "br_table branchtabletype : 3, 1"},
       {&st, "i64_store32 memarg : 0, 0"},
       {&ld, "i32_load memarg : 2, 16"},
       {&c1, "call i32 : 7"},
       {&c2, "call i32 : 7"},
       {&r, "return_"},
       {&err, "error"},
   };
   for (const auto& [op, text] : cases) EXPECT_EQ(op->to_string(), text);
   // The free function gives no leading space. The space between the instruction's name and its
   // field comes from field_specific_params, as the last check shows.
   EXPECT_EQ(to_string(branchtabletype{3, 1}), "branchtabletype : 3, 1");
   memarg zero;
   EXPECT_EQ(field_specific_params<memarg>::to_string(zero), " memarg : 0, 0");
}

// When a write reaches or passes the end, the new size is twice the old one plus the width
// written: 0*2+2 = 2, then 2*2+4 = 8, and further down 6*2+2 = 14 and 10*2+2 = 22.
TEST(instruction_stream, growth) {
   instruction_stream empty(0);
   const uint16_t opcode = 0x10;
   empty.set(opcode);
   EXPECT_EQ(empty.data.size(), 2u);
   const uint32_t index = 5;
   empty.set(index);
   EXPECT_EQ(empty.data.size(), 8u);
   // data has eight bytes by now, but get() stops at the write position, six.
   EXPECT_EQ(empty.get(), (Bytes{0x10, 0x00, 0x05, 0x00, 0x00, 0x00}));

   instruction_stream six(6);
   six.index = 4;
   six.set(opcode);  // would fit exactly, still grows
   EXPECT_EQ(six.data.size(), 14u);

   instruction_stream ten(10);
   ten.index = 8;
   ten.set(opcode);
   EXPECT_EQ(ten.data.size(), 22u);
}

// Decodes one record and returns the source line recorded in the exception, or 0 if decoding
// succeeded. All truncations share one exception code, so the line is what tells a missing opcode
// from a missing immediate.
int truncation_line(const Bytes& code_bytes, const uint8_t** next_after = nullptr) {
   KORVO_OperatorDecoderStream<pre_op_injectors> decoder(code_bytes);
   try {
      decoder.decodeOp();
   } catch (const wasm_exception& e) {
      EXPECT_EQ(e.code(), 3070000);
      EXPECT_EQ(e.get_log().at(0).get_format(), "");
      EXPECT_EQ(e.get_log().at(0).get_context().get_method(), "decodeOp");
      EXPECT_EQ(decoder.index(), 0u);  // nothing consumed
      (void)next_after;
      return int(e.get_log().at(0).get_context().get_line_number());
   }
   return 0;
}

// The expected values are line numbers in the decoder's source, so inserting or removing lines
// above either check there means changing them here.
TEST(decoder_stream, truncated_records) {
   // 666 is the check for the two opcode bytes, which fails on no byte and on one. 681 comes after
   // it and wants the immediate: a block lacks its single byte, and the shortened br_table has 15
   // of 16.
   EXPECT_EQ(truncation_line({}), 666);
   EXPECT_EQ(truncation_line({0x01}), 666);
   EXPECT_EQ(truncation_line({0x02, 0x00}), 681);
   Bytes br17 = wasm_test::code().br_table(0, 0);
   br17.pop_back();
   EXPECT_EQ(truncation_line(br17), 681);

   // The full 18 bytes are the boundary case: a record that ends exactly at the end of the code
   // decodes, and the stream then turns false.
   const Bytes br18 = wasm_test::code().br_table(0, 0);
   KORVO_OperatorDecoderStream<pre_op_injectors> decoder(br18);
   ASSERT_TRUE(bool(decoder));
   decoder.decodeOp();
   EXPECT_FALSE(bool(decoder));
   EXPECT_EQ(decoder.index(), 18u);
}

TEST(decoder_stream, unassigned_opcodes_yield_the_error_object) {
   // The first three are gaps in the opcode table, the last two lie beyond its 256 entries. A
   // lookup by low byte alone would take 0x0100 for opcode 0x00 instead of an error.
   const Bytes codes = wasm_test::code().op(0x06).op(0x25).op(0xc0).op(0x0100).op(0xffff);
   KORVO_OperatorDecoderStream<op_constrainers> decoder(codes);
   for (uint32_t i = 1; i <= 5; ++i) {
      instr* op = decoder.decodeOp();
      EXPECT_EQ(op->get_code(), 255);
      // Comparing pointers shows that the shared error object itself is returned, not a copy. Each
      // unknown opcode uses up two bytes, so decoding moves on to the next one.
      EXPECT_EQ(op, cached_ops<op_constrainers>::cached_error.get());
      EXPECT_EQ(decoder.index(), 2 * i);
   }
}

// decodeOp() returns a pointer to the rule set's one object for that opcode and overwrites its
// field on each decode. A caller must finish with an instruction before decoding the next: after
// the second decode, first reads 9 as well.
TEST(decoder_stream, shared_objects) {
   const Bytes consts = wasm_test::code().u32(0x41, 7).u32(0x41, 9);
   KORVO_OperatorDecoderStream<pre_op_injectors> decoder(consts);
   instr* first = decoder.decodeOp();
   EXPECT_EQ(decoder.index(), 6u);
   EXPECT_EQ(first->to_string(), "i32_const i32 : 7");
   instr* second = decoder.decodeOp();
   EXPECT_EQ(first, second);
   EXPECT_EQ(second->to_string(), "i32_const i32 : 9");

   KORVO_OperatorDecoderStream<post_op_injectors> other(consts);
   instr* third = other.decodeOp();
   EXPECT_NE(third, first);
   EXPECT_EQ(first->to_string(), "i32_const i32 : 9");  // another set's decode leaves it alone
}

// The code is the same in every rule set, so casts to the concrete type are needed to show which
// mutators a slot was built with.
TEST(cached_ops, tables) {
   auto* constrainers = cached_ops<op_constrainers>::get_cached_ops();
   EXPECT_EQ(constrainers, cached_ops<op_constrainers>::get_cached_ops());
   ASSERT_EQ(constrainers->size(), 256u);
   for (int opcode : {0x06, 0x12, 0x1f, 0x25, 0xc0, 0xff}) {
      EXPECT_EQ((*constrainers)[opcode]->get_code(), 255);
      EXPECT_EQ((*cached_ops<pre_op_injectors>::get_cached_ops())[opcode]->get_code(), 255);
   }
   int assigned = 0;
   for (int opcode = 0; opcode < 256; ++opcode) {
      const uint16_t code = (*constrainers)[opcode]->get_code();
      // Slot 0xff holds the error object, whose code equals its own index. Leaving out 255 keeps
      // that slot from being counted as assigned, and the other 83 gaps with it.
      if (code != 255) {
         EXPECT_EQ(code, opcode);
         ++assigned;
      }
   }
   EXPECT_EQ(assigned, 172);

   auto* pre = cached_ops<pre_op_injectors>::get_cached_ops();
   auto* post = cached_ops<post_op_injectors>::get_cached_ops();
   // Only the post set changes the index of a call. The pre set passes the same opcode through.
   EXPECT_NE(dynamic_cast<call<fix_call_index>*>((*post)[0x10]), nullptr);
   EXPECT_NE(dynamic_cast<call<pass_injector>*>((*pre)[0x10]), nullptr);
   EXPECT_NE(dynamic_cast<call<whitelist_validator>*>((*constrainers)[0x10]), nullptr);
   // The injector's argument 91 is the slot's own opcode, 0x5b.
   EXPECT_NE(dynamic_cast<f32_eq<wasm_injections::f32_relop_injector<91>>*>((*pre)[0x5b]), nullptr);
   EXPECT_NE(dynamic_cast<f32_eq<pass_injector>*>((*post)[0x5b]), nullptr);
   EXPECT_NE(dynamic_cast<f32_eq<whitelist_validator>*>((*constrainers)[0x5b]), nullptr);
   // The extra parentheses keep the comma between the template arguments from splitting the
   // macro's argument.
   EXPECT_NE((dynamic_cast<end<whitelist_validator, wasm_validations::nested_validator>*>((*constrainers)[0x0b])), nullptr);
   EXPECT_NE(dynamic_cast<br<whitelist_validator>*>((*constrainers)[0x0c]), nullptr);
   EXPECT_NE(dynamic_cast<call_indirect<pass_injector>*>((*post)[0x11]), nullptr);
   EXPECT_NE(dynamic_cast<i32_wrap_i64<pass_injector>*>((*pre)[0xa7]), nullptr);
   // Not every opcode with a float result has an injector: this conversion passes through the pre
   // set.
   EXPECT_NE(dynamic_cast<f32_convert_s_i32<pass_injector>*>((*pre)[0xb2]), nullptr);
   EXPECT_NE(
       (dynamic_cast<i32_load<wasm_validations::large_offset_validator<i32_load<nop_mutator>>, whitelist_validator>*>(
           (*constrainers)[0x28])),
       nullptr);
   // pass_injector leaves the kill flag false, so counting the flag counts the slots that hold a
   // real injector.
   int injectors = 0;
   for (int opcode = 0; opcode < 256; ++opcode)
      if ((*pre)[opcode]->is_kill()) ++injectors;
   EXPECT_EQ(injectors, 50);
}

TEST(decoder_stream, decode_and_pack_reproduces_a_decoded_body) {
   // A body with every immediate kind, decoded from binary by the module decoder.
   const Bytes binary = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00,
                         0x03, 0x02, 0x01, 0x00, 0x04, 0x04, 0x01, 0x70, 0x00, 0x01, 0x05, 0x03, 0x01, 0x00,
                         0x01, 0x06, 0x06, 0x01, 0x7f, 0x01, 0x41, 0x00, 0x0b, 0x0a, 0x39, 0x01, 0x37, 0x01,
                         0x01, 0x7c, 0x02, 0x40, 0x41, 0x00, 0x0e, 0x01, 0x00, 0x00, 0x0b, 0x41, 0x00, 0x2b,
                         0x03, 0x08, 0x21, 0x00, 0x44, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x7f, 0x1a,
                         0x42, 0x7f, 0x1a, 0x43, 0x01, 0x00, 0x80, 0x7f, 0x1a, 0x23, 0x00, 0x24, 0x00, 0x41,
                         0x00, 0x11, 0x00, 0x00, 0x3f, 0x00, 0x40, 0x00, 0x1a, 0x10, 0x00, 0x0b};
   IR::Module module;
   Serialization::MemoryInputStream stream(binary.data(), binary.size());
   WASM::serialize(stream, module);
   // The decoded form, with two-byte opcodes and fixed-width immediates, not the compact bytes of
   // the binary above.
   const Bytes& body = module.functions.defs[0].code;
   KORVO_OperatorDecoderStream<pre_op_injectors> decoder(body);
   // Twice the body's size leaves room to spare, so no write reaches the end and the stream does
   // not grow. In the loop each instruction is packed before the next decode can overwrite it.
   instruction_stream out(body.size() * 2);
   while (decoder) decoder.decodeOp()->pack(&out);
   // The float constants in the body are signaling NaNs, whose exact bits survive because they are
   // copied as integers.
   EXPECT_EQ(out.get(), body);

   const Bytes nothing;
   KORVO_OperatorDecoderStream<post_op_injectors> empty(nothing);
   // An empty body is false from the start, so a loop like the one above never calls decodeOp() on
   // it.
   EXPECT_FALSE(bool(empty));
}

}  // namespace
