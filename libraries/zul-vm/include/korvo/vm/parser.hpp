/*
 * Decodes the byte stream in one forward walk over the sections, storing each decoded section in
 * the module through the caller's allocator. Later sections are checked against earlier ones, so
 * the enforced section order is what lets an import look up a type or an export look up a
 * function. Code bodies get two passes: the first reads sizes and local declarations and queues a
 * record per body, the second decodes instructions, driving a type tracker and the writer side by
 * side. Forward branches stay in a control stack until their target is emitted. Any violation ends
 * parsing with an exception, except an element segment that misses its table, which is noted in
 * the module for later.
 */
#pragma once
// The module parser: reads a WebAssembly 1.0 module into a `module`, checks it while
// reading, and hands every validated function body to a code writer.

#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/guarded_ptr.hpp>
#include <korvo/vm/leb128.hpp>
#include <korvo/vm/module.hpp>
#include <korvo/vm/null_writer.hpp>
#include <korvo/vm/opcodes.hpp>
#include <korvo/vm/options.hpp>
#include <korvo/vm/profile_instr_map.hpp>
#include <korvo/vm/type_tracker.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvo::vm {

// Options is a type, so a limit it does not name compiles to no check at all in the has_ branches,
// and a leniency is fixed per instantiation. Queued bodies and the mutable global byte count
// accumulate in the object and are not reset by parse_module, so use one parser instance per
// module.
template <typename Writer, typename Options = apply_options, typename DebugInfo = null_debug_info>
class binary_parser {
 public:
   using checker_t = max_func_local_bytes_stack_checker<Options>;
   using branch_t = typename Writer::branch_t;
   using label_t = typename Writer::label_t;

   // What the first code pass leaves for the second: a pointer covering just the instruction bytes
   // of one body, and the checker already charged with the bytes its locals take.
   struct body_record {
      guarded_ptr<uint8_t> code;
      checker_t checker;
   };

   // The allocator is held by reference and must outlive the parser; the options are copied.
   binary_parser(growable_allocator& alloc, const Options& options) : _allocator(alloc), _options(options) {}

   // Decided by type, so that with any other DebugInfo the map recording calls vanish from the
   // instruction loop.
   static constexpr bool records_map = std::is_same_v<DebugInfo, profile_instr_map>;

   // Expects code to stand at the first byte of the module, with size as the offset at which the
   // module ends. On return the module is filled, but the caller must still look at its
   // deferred_error, since that condition does not throw.
   void parse_module(guarded_ptr<uint8_t>& code, std::size_t size, module& mod, DebugInfo& debug = dummy_debug()) {
      _mod = &mod;
      _module_start = code.raw();
      {
         // read_u32 copies from the raw pointer, so the four-byte bound has to be taken first. The
         // constant is the byte sequence 00 61 73 6D, a zero followed by "asm", read as a
         // little-endian word.
         auto g = code.scoped_shrink_bounds(4);
         if (read_u32(code) != 0x6D736100u)
            throw wasm_parse_exception("magic number did not match");
      }
      {
         auto g = code.scoped_shrink_bounds(4);
         if (read_u32(code) != 1u)
            throw wasm_parse_exception("version number did not match");
      }
      // A module that is only the eight header bytes is accepted: the loop is skipped, as it would
      // otherwise try to read a section id past the end.
      if (code.offset() != size) {
         uint8_t highest = 0;
         for (;;) {
            uint8_t id = code.read_and_advance();
            uint32_t length = parse_varuint32(code);
            // Ids must strictly rise, which rules out both disorder and repeated sections. Custom
            // sections have id 0 and may stand anywhere; they leave highest unchanged. For example
            // 1, 3, 0, 7 passes, while 1, 3, 0, 3 throws at the last id because 3 <= 3.
            if (id != 0 && id <= highest)
               throw wasm_parse_exception("section out of order");
            highest = std::max(highest, id);
            // Tested before the scope is opened, so a length that overruns the module is reported
            // as such and not as a fault of the section's contents.
            if (length > code.remaining())
               throw guarded_ptr_exception("guarded ptr out of bounds");
            {
               auto scope = code.scoped_consume_items(length);
               if (id > 11)
                  throw wasm_parse_exception("error invalid section id");
               parse_section_payload(code, id);
            }
            if (code.offset() == size)
               break;
         }
      }
      // Needed besides the same test in the code section, because a module may declare functions
      // and have no code section at all; then that other test never runs.
      if (_mod->functions.size() != _mod->code.size())
         throw wasm_parse_exception("code section must have the same size as the function section");
      // Lookups by code address want the entries ordered by generated offset, while recording
      // follows the order of the wasm bytes. Moving the entries out leaves the parser's list
      // spent. With no code section both bounds are still null and code_size comes out as 0.
      if constexpr (records_map) {
         std::sort(_map_entries.begin(), _map_entries.end(),
                   [](const auto& a, const auto& b) { return a.code_offset < b.code_offset; });
         debug.entries = std::move(_map_entries);
         debug.code_base = _map_code_base;
         debug.code_size = static_cast<std::size_t>(_map_code_end - _map_code_base);
      }
   }

   uint32_t parse_varuint32(guarded_ptr<uint8_t>& code) { return varuint<32>{}.from(code).value(); }

   // Serves as the default argument when the caller wants no debug data. The object is shared by
   // all such calls on a thread, so its contents mean nothing to anyone.
   static DebugInfo& dummy_debug() {
      static thread_local DebugInfo d;
      return d;
   }

 private:
   // No bounds check happens here: each caller first shrinks the bounds to 4. memcpy is used
   // because the bytes may lie at any alignment, and the result has the host's byte order, which
   // must be little-endian to match the wasm format.
   static uint32_t read_u32(guarded_ptr<uint8_t>& code) {
      uint32_t v;
      std::memcpy(&v, code.raw(), 4);
      code += 4;
      return v;
   }
   // Same contract as read_u32, with a bound of 8 taken by the caller.
   static uint64_t read_u64(guarded_ptr<uint8_t>& code) {
      uint64_t v;
      std::memcpy(&v, code.raw(), 8);
      code += 8;
      return v;
   }

   // Shared by the sections that go through parse_section_impl and by the code section. Tables and
   // memories read their count directly, since they have a fixed cap of one.
   uint32_t read_count(guarded_ptr<uint8_t>& code) {
      uint32_t count = parse_varuint32(code);
      if constexpr (option::has_max_section_elements<Options>) {
         if (count > _options.max_section_elements)
            throw wasm_parse_exception("number of section elements exceeded limit");
      }
      return count;
   }

   // Sizes the list once from the declared count, then constructs each element in place before its
   // parser runs, so fields the parser leaves alone hold their default values. The element parser
   // captures the same code pointer and must consume exactly one element, as the next iteration
   // starts wherever it stopped.
   template <typename T, typename F>
   void parse_section_impl(guarded_ptr<uint8_t>& code, arena_vector<T>& list, F&& element_parser) {
      uint32_t count = read_count(code);
      list = arena_vector<T>(_allocator, count);
      for (uint32_t i = 0; i < count; ++i) {
         T* elem = new (&list[i]) T{};
         element_parser(*elem);
      }
   }

   // The caller has already confined code to the payload and limited id to 0 through 11, which is
   // why the switch has no default. Cases depend on data from lower ids being in the module
   // already.
   void parse_section_payload(guarded_ptr<uint8_t>& code, uint8_t id) {
      switch (id) {
         case custom_section: {
            // Only the name is checked, for encoding and for fitting in the payload; the limit
            // passed is the largest 32-bit value, so max_symbol_bytes does not apply. The copy it
            // returns is dropped and the rest of the payload is skipped unread.
            parse_utf8_string(code, 0xFFFFFFFFu);
            code += code.remaining();
            break;
         }
         case type_section:
            parse_section_impl(code, _mod->types, [&](func_type& ft) { parse_func_type(code, ft); });
            break;
         case import_section:
            parse_section_impl(code, _mod->imports, [&](import_entry& ie) { parse_import_entry(code, ie); });
            break;
         case function_section:
            parse_section_impl(code, _mod->functions, [&](uint32_t& idx) { idx = parse_varuint32(code); });
            // Runs once all type indices are in and before any export, element or body refers to a
            // function, so later steps see the normalized form.
            _mod->normalize_types();
            break;
         case table_section: parse_table_section(code); break;
         case memory_section: parse_memory_section(code); break;
         case global_section:
            parse_section_impl(code, _mod->globals, [&](global_variable& g) { parse_global(code, g); });
            break;
         case export_section:
            parse_section_impl(code, _mod->exports, [&](export_entry& e) { parse_export_entry(code, e); });
            // Duplicates can only be found once the whole list is there, so this follows the
            // section and is not part of each entry.
            validate_exports();
            break;
         case start_section: {
            _mod->start = parse_varuint32(code);
            // The start function is called with nothing and its result would have no receiver, so
            // its type must have no parameters and no return value. The index is in the combined
            // space that get_function_type resolves.
            const func_type& ft = _mod->get_function_type(_mod->start);
            if (ft.param_types.size() != 0 || ft.return_count != 0)
               throw wasm_parse_exception("wrong type for start");
            break;
         }
         case element_section:
            parse_section_impl(code, _mod->elements, [&](elem_segment& s) { parse_elem_segment(code, s); });
            break;
         case code_section: parse_code_section(code); break;
         case data_section:
            parse_section_impl(code, _mod->data, [&](data_segment& d) { parse_data_segment(code, d); });
            break;
      }
   }

   void parse_func_type(guarded_ptr<uint8_t>& code, func_type& ft) {
      ft.form = code.read_and_advance();
      if (ft.form != types::func)
         throw wasm_parse_exception("invalid function type");
      // Parameter types are checked one by one as they are stored, so code that later pops
      // arguments by these types can rely on them being value types.
      uint32_t params = parse_varuint32(code);
      ft.param_types = arena_vector<uint8_t>(_allocator, params);
      for (uint32_t i = 0; i < params; ++i) {
         uint8_t t = code.read_and_advance();
         if (!types::is_value_type(t))
            throw wasm_parse_exception("invalid function param type");
         ft.param_types[i] = t;
      }
      // Read as a plain byte, since WebAssembly 1.0 allows zero or one result. return_type is
      // filled only when the count is 1; readers must test return_count first.
      ft.return_count = code.read_and_advance();
      if (ft.return_count > 1)
         throw wasm_parse_exception("invalid function return count");
      if (ft.return_count == 1) {
         ft.return_type = code.read_and_advance();
         if (!types::is_value_type(ft.return_type))
            throw wasm_parse_exception("invalid function return type");
      }
   }

   void parse_import_entry(guarded_ptr<uint8_t>& code, import_entry& ie) {
      uint32_t max = option::max_symbol_bytes(_options);
      ie.module_str = parse_utf8_string(code, max);
      ie.field_str = parse_utf8_string(code, max);
      ie.kind = code.read_and_advance();
      // This number is a type index only for function imports. Reading it before the kind is
      // tested does no harm, because any other kind throws on the next step and the value is never
      // used.
      ie.type = parse_varuint32(code);
      if (ie.kind != external_kind::Function)
         throw wasm_unsupported_import_exception("only function imports are supported");
      if (ie.type >= _mod->types.size())
         throw wasm_parse_exception("Invalid function type");
   }

   // Returns whether a maximum follows the initial size. The wide reading takes a LEB128 number
   // and looks at its lowest bit alone: 3 means a maximum follows, 2 means none does. The strict
   // reading takes one byte and accepts just 0 or 1.
   bool parse_limits_flags(guarded_ptr<uint8_t>& code, uint8_t& flags) {
      if constexpr (option::wide_limits_flags<Options>()) {
         uint32_t f = parse_varuint32(code);
         flags = static_cast<uint8_t>(f & 1);
         return f & 1;
      } else {
         uint8_t f = code.read_and_advance();
         if (f > 1)
            throw wasm_parse_exception("invalid flags");
         flags = f;
         return f == 1;
      }
   }

   void parse_table_section(guarded_ptr<uint8_t>& code) {
      // A count of 0 is legal and leaves an empty list, which later code treats as "no table".
      // WebAssembly 1.0 allows no more than one.
      uint32_t count = parse_varuint32(code);
      if (count > 1)
         throw wasm_parse_exception("number of section elements exceeded limit");
      _mod->tables = arena_vector<table_type>(_allocator, count);
      for (uint32_t i = 0; i < count; ++i) {
         table_type& tt = *new (&_mod->tables[i]) table_type{};
         tt.element_type = code.read_and_advance();
         if (tt.element_type != types::anyfunc)
            throw wasm_parse_exception("table must have type anyfunc");
         bool has_max = parse_limits_flags(code, tt.limits.flags);
         tt.limits.initial = parse_varuint32(code);
         if (has_max) {
            tt.limits.maximum = parse_varuint32(code);
            if (tt.limits.maximum < tt.limits.initial)
               throw wasm_parse_exception("table max size less than min size");
         }
         // Has to come before the allocation below, which is as large as the declared initial
         // size.
         if constexpr (option::has_max_table_elements<Options>) {
            if (tt.limits.initial > _options.max_table_elements)
               throw wasm_parse_exception("table size exceeds limit");
         }
         // Slots start as 0xFFFFFFFF, which marks an entry no element segment has filled. Parsing
         // of element segments then overwrites ranges of this array with function indices.
         tt.table = arena_vector<uint32_t>(_allocator, tt.limits.initial);
         std::fill(tt.table.begin(), tt.table.end(), 0xFFFFFFFFu);
      }
   }

   void parse_memory_section(guarded_ptr<uint8_t>& code) {
      uint32_t count = parse_varuint32(code);
      if (count > 1)
         throw wasm_parse_exception("number of section elements exceeded limit");
      _mod->memories = arena_vector<memory_type>(_allocator, count);
      for (uint32_t i = 0; i < count; ++i) {
         memory_type& mt = *new (&_mod->memories[i]) memory_type{};
         bool has_max = parse_limits_flags(code, mt.limits.flags);
         mt.limits.initial = parse_varuint32(code);
         // The configured page limit bounds only the initial size here; a declared maximum above
         // it is still accepted. With max_pages at 528, an initial size of 529 throws, while
         // initial 1 with maximum 1000 passes.
         if constexpr (option::has_max_pages<Options>) {
            if (mt.limits.initial > _options.max_pages)
               throw wasm_parse_exception("initial memory out of range");
         }
         // 65536 pages of 64 KiB make up the whole 4 GiB a 32-bit address can reach, so this
         // ceiling holds whatever the options say.
         if (mt.limits.initial > 65536u)
            throw wasm_parse_exception("initial memory out of range");
         if (has_max) {
            mt.limits.maximum = parse_varuint32(code);
            if (mt.limits.maximum < mt.limits.initial)
               throw wasm_parse_exception("maximum must be at least minimum");
            if (mt.limits.maximum > 65536u)
               throw wasm_parse_exception("maximum memory out of range");
         }
      }
   }

   void parse_global(guarded_ptr<uint8_t>& code, global_variable& g) {
      g.type.content_type = code.read_and_advance();
      if (!types::is_value_type(g.type.content_type))
         throw wasm_parse_exception("invalid global content type");
      g.type.mutability = static_cast<uint8_t>(varuint<1>{}.from(code).value());
      // Only mutable globals count towards the limit, summed over the whole section. Comparing
      // with the value before the addition catches a wrap of the 32-bit sum, which would otherwise
      // look like a small total.
      if constexpr (option::has_max_mutable_global_bytes<Options>) {
         if (g.type.mutability) {
            uint32_t before = _mutable_global_bytes;
            _mutable_global_bytes += types::value_bytes(g.type.content_type);
            if (_mutable_global_bytes < before || _mutable_global_bytes > _options.max_mutable_global_bytes)
               throw wasm_parse_exception("mutable globals exceeded limit");
         }
      }
      parse_init_expr(code, g.init, g.type.content_type);
   }

   // Reads one constant instruction followed by end and requires its type to be expected: the
   // global's own type, or i32 for segment offsets. A get_global initializer is refused; the
   // standard permits it only for imported globals, and the import parser accepts nothing but
   // functions.
   void parse_init_expr(guarded_ptr<uint8_t>& code, init_expr& ie, uint8_t expected) {
      ie.opcode = code.read_and_advance();
      switch (ie.opcode) {
         case opcodes::i32_const:
            ie.value.i32 = varint<32>{}.from(code).value();
            if (expected != types::i32)
               throw wasm_parse_exception("expected i32 initializer");
            break;
         case opcodes::i64_const:
            ie.value.i64 = varint<64>{}.from(code).value();
            if (expected != types::i64)
               throw wasm_parse_exception("expected i64 initializer");
            break;
         case opcodes::f32_const: {
            auto g = code.scoped_shrink_bounds(4);
            // Floats are kept as raw bits and never pass through a floating-point register, so a
            // NaN payload survives unchanged.
            ie.value.f32 = read_u32(code);
            if (expected != types::f32)
               throw wasm_parse_exception("expected f32 initializer");
            break;
         }
         case opcodes::f64_const: {
            auto g = code.scoped_shrink_bounds(8);
            ie.value.f64 = read_u64(code);
            if (expected != types::f64)
               throw wasm_parse_exception("expected f64 initializer");
            break;
         }
         default:
            throw wasm_parse_exception(
                "initializer expression can only acception i32.const, i64.const, f32.const and f64.const");
      }
      if (code.read_and_advance() != opcodes::end)
         throw wasm_parse_exception("no end op found");
   }

   void parse_export_entry(guarded_ptr<uint8_t>& code, export_entry& e) {
      e.field_str = parse_utf8_string(code, option::max_symbol_bytes(_options));
      e.kind = code.read_and_advance();
      e.index = parse_varuint32(code);
      switch (e.kind) {
         case external_kind::Function:
            // Imported functions come first in the index space. With 2 imports and 3 own
            // functions, indices 0 to 4 are valid and 5 throws. The sum is taken in 64 bits so
            // that it cannot wrap. The other kinds need no such sum, as they cannot be imported.
            if (e.index >= uint64_t(_mod->get_imported_functions_size()) + _mod->functions.size())
               throw wasm_parse_exception("function export out of range");
            break;
         case external_kind::Table:
            if (e.index >= _mod->tables.size())
               throw wasm_parse_exception("table export out of range");
            break;
         case external_kind::Memory:
            if (e.index >= _mod->memories.size())
               throw wasm_parse_exception("memory export out of range");
            break;
         case external_kind::Global:
            if (e.index >= _mod->globals.size())
               throw wasm_parse_exception("global export out of range");
            break;
         default: throw wasm_parse_exception("Unknown export kind");
      }
   }

   // Sorting brings equal names together, so comparing neighbours is enough. Names are compared
   // across all kinds: a function and a memory may not share one. The views point into the stored
   // export entries and live only for this call. With zero or one export the loop does not run.
   void validate_exports() {
      std::vector<std::string_view> names;
      names.reserve(_mod->exports.size());
      for (const auto& e : _mod->exports)
         names.push_back(as_string_view(e.field_str));
      std::sort(names.begin(), names.end());
      for (std::size_t i = 1; i < names.size(); ++i)
         if (names[i] == names[i - 1])
            throw wasm_parse_exception("duplicate export name");
   }

   void parse_elem_segment(guarded_ptr<uint8_t>& code, elem_segment& s) {
      // Sections come in order, so the table is already allocated when segments arrive. There is
      // at most one, so the loop finds either that one or nothing.
      table_type* tt = nullptr;
      for (auto& t : _mod->tables)
         if (t.element_type == types::anyfunc)
            tt = &t;
      if (!tt)
         throw wasm_parse_exception("table not declared");
      s.index = parse_varuint32(code);
      if (s.index != 0)
         throw wasm_parse_exception("only table index of 0 is supported");
      parse_init_expr(code, s.offset, types::i32);
      uint32_t count = parse_varuint32(code);
      s.elems = arena_vector<uint32_t>(_allocator, count);
      // Functions whose bodies are still unread count too, since the function section has already
      // fixed how many there are.
      uint64_t functions = uint64_t(_mod->get_imported_functions_size()) + _mod->functions.size();
      for (uint32_t i = 0; i < count; ++i) {
         uint32_t f = parse_varuint32(code);
         if (f >= functions)
            throw wasm_parse_exception("elem for undefined function");
         s.elems[i] = f;
      }
      // The offset is read as unsigned, so -1 becomes 4294967295 and fails the range test instead
      // of pointing before the table. The 64-bit sum keeps offset plus count from wrapping.
      uint64_t offset = static_cast<uint32_t>(s.offset.value.i32);
      if (offset + count > tt->table.size()) {
         // Recorded rather than thrown, so parsing goes on and the module's other errors can still
         // surface. The table is left untouched by this segment. For a table of 10, offset 8 with
         // 3 elements gives 11 and lands here, while 2 elements are copied into slots 8 and 9.
         // Where segments overlap, the later one wins.
         _mod->deferred_error = "elem out of range";
      } else {
         std::copy(s.elems.begin(), s.elems.end(), tt->table.begin() + offset);
      }
   }

   void parse_data_segment(guarded_ptr<uint8_t>& code, data_segment& d) {
      // Checked per segment, so a data section with no segments passes in a module that has no
      // memory.
      if (_mod->memories.size() == 0)
         throw wasm_parse_exception("data requires memory");
      d.index = parse_varuint32(code);
      parse_init_expr(code, d.offset, types::i32);
      uint32_t size = parse_varuint32(code);
      // Offset plus size is the end of the initialized range, added in 64 bits so that a large
      // offset cannot wrap below the limit. The declared memory size is not consulted here;
      // fitting the segment into actual memory is left to whoever applies it.
      if constexpr (option::has_max_linear_memory_init<Options>) {
         if (uint64_t(static_cast<uint32_t>(d.offset.value.i32)) + size > _options.max_linear_memory_init)
            throw wasm_parse_exception("out-of-bounds data section");
      }
      // The copy below reads through the raw pointer, so the size must be compared with the
      // remaining bytes first, and before memory is reserved for it.
      if (size > code.remaining())
         throw guarded_ptr_exception("guarded ptr out of bounds");
      d.data = arena_vector<uint8_t>(_allocator, size);
      if (size)
         std::memcpy(d.data.data(), code.raw(), size);
      code += size;
   }

   // Copies the name, then walks the source bytes to validate them, which also moves code past the
   // name. An empty name is valid and skips the copy. If validation throws, the copy is simply
   // never returned.
   arena_vector<uint8_t> parse_utf8_string(guarded_ptr<uint8_t>& code, uint32_t max_length) {
      uint32_t length = parse_varuint32(code);
      if (length > max_length)
         throw wasm_parse_exception("name too long");
      if (length > code.remaining())
         throw guarded_ptr_exception("guarded ptr out of bounds");
      arena_vector<uint8_t> result(_allocator, length);
      if (length)
         std::memcpy(result.data(), code.raw(), length);
      // Confines the decoder to the name, so a multi-byte sequence cut off at its end fails
      // instead of borrowing bytes from whatever follows.
      auto g = code.scoped_shrink_bounds(length);
      while (code.remaining() > 0)
         validate_utf8_code_point(code);
      return result;
   }

 public:
   // Consumes one code point and returns its length in bytes, 1 to 4, or throws. Besides the byte
   // pattern it checks the decoded value, because overlong forms, surrogates and values above
   // 0x10FFFF have a well-formed pattern and are still invalid.
   static uint32_t validate_utf8_code_point(guarded_ptr<uint8_t>& code) {
      auto invalid = [] { throw wasm_parse_exception("invalid utf8 encoding"); };
      auto cont = [&](uint8_t b) -> uint32_t {
         if ((b & 0xC0) != 0x80)
            invalid();
         return b & 0x3Fu;
      };
      uint8_t b0 = code.read_and_advance();
      if (b0 < 0x80)
         return 1;
      if (b0 >= 0xC0 && b0 <= 0xDF) {
         // The value test refuses overlong forms: C0 80 decodes to 0, which would fit in one byte.
         uint32_t cp = (uint32_t(b0 & 0x1F) << 6) | cont(code.read_and_advance());
         if (cp < 0x80)
            invalid();
         return 2;
      }
      if (b0 >= 0xE0 && b0 <= 0xEF) {
         // The continuation bytes are read in separate statements on purpose. Inside one
         // expression C++ leaves the order of the operands open, and the bytes could be swapped.
         // E2 82 AC gives 0x2000, 0x80 and 0x2C, together 0x20AC; ED A0 80 gives 0xD800, a
         // surrogate, and throws.
         uint32_t c1 = cont(code.read_and_advance());
         uint32_t c2 = cont(code.read_and_advance());
         uint32_t cp = (uint32_t(b0 & 0x0F) << 12) | (c1 << 6) | c2;
         if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
            invalid();
         return 3;
      }
      if (b0 >= 0xF0 && b0 <= 0xF7) {
         uint32_t c1 = cont(code.read_and_advance());
         uint32_t c2 = cont(code.read_and_advance());
         uint32_t c3 = cont(code.read_and_advance());
         uint32_t cp = (uint32_t(b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
         // Lead bytes up to F7 get this far, so the upper bound matters: F4 90 80 80 decodes to
         // 0x110000 and is refused here.
         if (cp < 0x10000 || cp > 0x10FFFF)
            invalid();
         return 4;
      }
      // Reached for a lead byte of 80 to BF, which is a continuation byte out of place, or F8 and
      // above. The lambda throws, but its type does not say so, hence the return after it.
      invalid();
      return 0;
   }

 private:
   // ---- code section ----

   void parse_code_section(guarded_ptr<uint8_t>& code) {
      // First pass: every body's header is read before any instruction is decoded. A bad size or
      // local declaration in the last function is therefore reported before an error inside the
      // first one, and before a writer exists.
      uint32_t count = read_count(code);
      _mod->code = arena_vector<function_body>(_allocator, count);
      for (uint32_t j = 0; j < count; ++j) {
         function_body& fb = *new (&_mod->code[j]) function_body{};
         parse_function_body(code, fb, j);
      }
      if (count != _mod->functions.size())
         throw wasm_parse_exception("code section must have the same size as the function section");

      Writer writer(_allocator, code.remaining(), *_mod);
      // Finishes the writer at scope exit, but only if no exception is in flight, so a
      // half-written function is never finalized. The destructor is noexcept(false) because finish
      // may itself throw. As fin is declared after writer, it is destroyed first and its reference
      // is still valid.
      struct finish_guard {
         Writer& w;
         ~finish_guard() noexcept(false) {
            if (std::uncaught_exceptions() == 0)
               w.finish();
         }
      } fin{writer};
      // Generated offsets are measured from here, so this must be set before the first
      // record_position call.
      if constexpr (records_map)
         _map_code_base = static_cast<const char*>(writer.current_position());
      for (uint32_t i = 0; i < count; ++i) {
         const func_type& ft = _mod->types.at(_mod->functions.at(i));
         function_body& fb = _mod->code[i];
         // Running totals that turn a local index into a declaration. With 2 parameters and
         // entries of 3 and 1 locals the list is 2, 5, 6: index 1 is a parameter, 4 belongs to the
         // first entry, 5 to the second. The test against the remaining range keeps the 32-bit
         // total from wrapping.
         std::vector<uint32_t> bounds;
         bounds.reserve(fb.locals.size() + 1);
         uint32_t total = static_cast<uint32_t>(ft.param_types.size());
         bounds.push_back(total);
         for (const auto& le : fb.locals) {
            if (le.count > std::numeric_limits<uint32_t>::max() - total)
               throw wasm_parse_exception("too many locals");
            total += le.count;
            bounds.push_back(total);
         }
         local_types_t local_types(ft, fb.locals, std::move(bounds));
         // Records were queued in body order, so index i pairs with function i. This must be a
         // reference: decoding advances the pointer inside the record.
         body_record& rec = _pending_bodies[i];
         // Gives whatever begin_function emits a position too, tied to the body's first
         // instruction byte after the local declarations.
         if constexpr (records_map)
            record_position(writer, rec.code.raw());
         writer.begin_function(fb, fb.size);
         parse_function_body_code(rec.code, fb.size, rec.checker, writer, ft, local_types);
         writer.end_function(fb, ft, local_types.total());
      }
      // Taken while the guard has not yet run, so the recorded range covers what the bodies
      // emitted and nothing finish may add.
      if constexpr (records_map)
         _map_code_end = static_cast<const char*>(writer.current_position());
   }

   // Pairs the writer's current position with a wasm byte, both as 32-bit offsets: one from the
   // start of the generated code, the other from the start of the module. Call it before emitting,
   // or the entry would point behind the instruction.
   void record_position(const Writer& writer, const uint8_t* wasm_byte) {
      _map_entries.push_back(
          {static_cast<uint32_t>(static_cast<const char*>(writer.current_position()) - _map_code_base),
           static_cast<uint32_t>(wasm_byte - _module_start)});
   }

   // First-pass step for one body: reads the size and locals, queues the instruction range for the
   // second pass, and leaves code behind the body.
   void parse_function_body(guarded_ptr<uint8_t>& code, function_body& fb, uint32_t index) {
      fb.size = parse_varuint32(code);
      if constexpr (option::has_max_code_bytes<Options>) {
         if (fb.size > _options.max_code_bytes)
            throw wasm_parse_exception("Function body too large");
      }
      std::size_t before = code.offset();
      uint32_t local_count = parse_varuint32(code);
      ++_current_function;
      arena_vector<local_entry> locals(_allocator, local_count);
      (void)_mod->types.at(_mod->functions.at(index));
      uint64_t local_bytes = 0;
      for (uint32_t i = 0; i < local_count; ++i) {
         local_entry& le = locals[i];
         le.count = parse_varuint32(code);
         uint8_t t = code.read_and_advance();
         // With the lenient option an entry of zero locals may carry any type byte; it is stored
         // as i32 so that later readers still find a valid type. An entry with a non-zero count
         // must name a value type.
         if (option::untyped_empty_local_entries<Options>() && le.count == 0) {
            t = types::i32;
         } else if (!types::is_value_type(t)) {
            throw wasm_parse_exception("invalid local type");
         }
         le.type = t;
         if constexpr (option::has_max_func_local_bytes<Options>) {
            // Multiplied in 64 bits, since a count near 2^32 times the type's size would wrap in
            // 32. Testing after every entry stops at the first one that exceeds the limit.
            local_bytes += uint64_t(le.count) * types::value_bytes(t);
            if (local_bytes > _options.max_func_local_bytes)
               throw wasm_parse_exception("local variable limit exceeded");
         }
      }
      fb.locals = locals;
      // The declared size includes the local declarations; from here on it means instruction bytes
      // only. A body of 10 bytes whose declarations take 3 leaves 7. Both the writer and the
      // second pass receive this reduced value.
      fb.size -= static_cast<uint32_t>(code.offset() - before);
      auto g = code.scoped_shrink_bounds(fb.size);
      body_record rec{guarded_ptr<uint8_t>(code.raw(), fb.size), checker_t{}};
      // Operand stack checks in the second pass begin with the locals already counted, so locals
      // and operands draw on the same byte limit.
      if constexpr (option::has_max_func_local_bytes<Options>)
         rec.checker.frame_bytes = static_cast<uint32_t>(local_bytes);
      _pending_bodies.push_back(rec);
      // Jumps to the last byte without decoding what lies between. The strict option set can thus
      // refuse a body that does not close with end before anything is generated for it; the
      // instruction loop later checks that this end really closes the function.
      code += static_cast<uint32_t>(fb.size - 1u);
      uint8_t last = code.read_and_advance();
      if constexpr (!option::code_after_end<Options>()) {
         if (last != opcodes::end)
            throw wasm_parse_exception("failed parsing function body, expected 'end'");
      }
   }

   // One open control structure. result_type is what the structure leaves on the stack at its end,
   // branch_type what a branch to it carries; they differ for loops, where a branch goes back to
   // the start and carries nothing.
   struct pc_element_t {
      uint32_t entry_depth;
      uint32_t result_type;
      uint32_t branch_type;
      // True from if until its else. An if still marked at end has no alternative path.
      bool open_if;
      // A loop's target is known on entry, so it holds a label and branches are resolved at once.
      // Other structures collect their branches until end supplies the label. For an if, element 0
      // is reserved for the jump taken when the condition is false.
      std::variant<label_t, std::vector<branch_t>> fixups;
   };

   // Returns pseudo for a structure without result. Under the lenient option a zero byte is mapped
   // to pseudo as well, so callers see a single encoding.
   uint8_t parse_block_type(guarded_ptr<uint8_t>& code, const char* message) {
      uint8_t t = code.read_and_advance();
      if constexpr (option::zero_block_type<Options>()) {
         if (t == 0)
            t = types::pseudo;
      }
      if (t != types::pseudo && !types::is_value_type(t))
         throw wasm_parse_exception(message);
      return t;
   }

   // Instructions that may still follow the function's final end under the code_after_end option.
   // None of them takes an operand. A block or loop opens a new control entry, after which the
   // ordinary rules apply until it closes.
   static constexpr bool exempt_after_end(uint8_t op) {
      switch (op) {
         case opcodes::nop:
         case opcodes::block:
         case opcodes::loop:
         case opcodes::get_local:
         case opcodes::get_global:
         case opcodes::current_memory:
         case opcodes::i32_const:
         case opcodes::i64_const:
         case opcodes::f32_const:
         case opcodes::f64_const: return true;
         default: return false;
      }
   }

 public:
   // Validates and emits one body in a single loop. code must be a pointer whose offset starts at
   // 0, because it is compared with bounds, the length of the instructions. parse_module must have
   // set the module, since indices are resolved through it. Some cases call the writer before the
   // type check, so after an exception its output has to be discarded.
   void parse_function_body_code(guarded_ptr<uint8_t>& code, std::size_t bounds, const checker_t& checker,
                                 Writer& writer, const func_type& ft, const local_types_t& local_types) {
      operand_stack_type_tracker<Options> op_stack(checker, _options);
      std::vector<pc_element_t> pc_stack;
      uint8_t ret = ft.return_count ? ft.return_type : types::pseudo;
      // The body itself acts as the outermost block, so a branch to it and a return share one path
      // and both carry the function's result.
      pc_stack.push_back({0, ret, ret, false, std::vector<branch_t>{}});
      const uint32_t max_nested = option::max_nested_structures(_options);

      // Works out what a branch must do to the operand stack: the number of elements above the
      // target's entry depth, with the top bit set if one value is carried. At depth 5 with entry
      // depth 2 and a result, that is 0x80000003. The pop and push check the carried type without
      // changing the depth. Call it before start_unreachable, while the depth still describes the
      // branch.
      auto branch_change = [&](uint32_t label) -> uint32_t {
         if (label >= pc_stack.size())
            throw wasm_parse_exception("invalid label");
         const pc_element_t& target = pc_stack[pc_stack.size() - 1 - label];
         uint32_t change = op_stack.get_depth() - target.entry_depth;
         if (target.branch_type != types::pseudo) {
            op_stack.pop(static_cast<uint8_t>(target.branch_type));
            op_stack.push(static_cast<uint8_t>(target.branch_type));
            change |= 0x80000000u;
         }
         return change;
      };
      // Label 0 is the innermost structure, hence the count from the back. The range test repeats
      // the one in branch_change, so this lambda does not rely on being called second.
      auto record_branch = [&](uint32_t label, branch_t b) {
         if (label >= pc_stack.size())
            throw wasm_parse_exception("invalid label");
         pc_element_t& target = pc_stack[pc_stack.size() - 1 - label];
         if (auto* l = std::get_if<label_t>(&target.fixups))
            writer.fix_branch(b, *l);
         else
            std::get<std::vector<branch_t>>(target.fixups).push_back(b);
      };
      auto branch_type_of = [&](uint32_t label) {
         return static_cast<uint8_t>(pc_stack[pc_stack.size() - 1 - label].branch_type);
      };
      auto need_memory = [&](const char* message) {
         if (_mod->memories.size() == 0)
            throw wasm_parse_exception(message);
      };

      while (code.offset() < bounds) {
         // The function's own entry is counted, so a limit of N admits N - 1 nested structures.
         // The test runs before each instruction, which means a structure opened too deep is
         // caught at the one after it.
         if (pc_stack.size() > max_nested)
            throw wasm_parse_exception("nested structures validation failure");
         if constexpr (records_map)
            record_position(writer, code.raw());
         uint8_t op = code.read_and_advance();
         if constexpr (option::code_after_end<Options>()) {
            // Protects the cases below that use the top of the control stack, which is empty after
            // the final end. Bytes that are no MVP opcode pass through so that the switch can
            // report them as illegal.
            if (pc_stack.empty() && is_mvp_opcode(op) && !exempt_after_end(op))
               throw wasm_parse_exception("code after function end");
         }
         switch (op) {
            case opcodes::unreachable:
               writer.emit_unreachable();
               op_stack.start_unreachable();
               break;
            case opcodes::nop: writer.emit_nop(); break;
            case opcodes::block: {
               uint8_t t = parse_block_type(code, "Invalid type code in block");
               // The entry depth is the depth before the block's own operands, so a branch out of
               // it drops exactly what was pushed inside.
               pc_stack.push_back({op_stack.get_depth(), t, t, false, std::vector<branch_t>{}});
               op_stack.push_scope();
               break;
            }
            case opcodes::loop: {
               uint8_t t = parse_block_type(code, "Invalid type code in loop");
               label_t l = writer.emit_loop();
               // The result type t matters only when the loop falls through its end; branches to
               // it use pseudo.
               pc_stack.push_back({op_stack.get_depth(), t, types::pseudo, false, l});
               op_stack.push_scope();
               break;
            }
            case opcodes::if_: {
               uint8_t t = parse_block_type(code, "Invalid type code in if");
               branch_t b = writer.emit_if();
               // The condition is popped before the depth is taken, otherwise the entry depth
               // would be one too high and branches would drop one element too few.
               op_stack.pop(types::i32);
               pc_stack.push_back({op_stack.get_depth(), t, t, true, std::vector<branch_t>{b}});
               op_stack.push_scope();
               break;
            }
            case opcodes::else_: {
               // The then branch is closed like a block, by checking its result, and a fresh scope
               // opens for the alternative. emit_else takes the pending false jump and returns the
               // jump that skips the alternative, which takes over slot 0 and is resolved at end.
               // Branches collected since then stay in the list.
               pc_element_t& top = pc_stack.back();
               if (!top.open_if)
                  throw wasm_parse_exception("else outside if");
               op_stack.pop(static_cast<uint8_t>(top.result_type));
               op_stack.pop_scope(types::pseudo);
               op_stack.push_scope();
               auto& list = std::get<std::vector<branch_t>>(top.fixups);
               list[0] = writer.emit_else(list[0]);
               top.open_if = false;
               break;
            }
            case opcodes::end: {
               pc_element_t& top = pc_stack.back();
               // Without an else, a false condition would reach the end with no result on the
               // stack, so such an if must have none.
               if (top.open_if && top.result_type != types::pseudo)
                  throw wasm_parse_exception("wrong type");
               label_t l = writer.emit_end();
               // All forward branches to this structure land here, including the false jump of an
               // if without else. A loop holds a label instead and has nothing left to patch.
               if (auto* list = std::get_if<std::vector<branch_t>>(&top.fixups))
                  for (branch_t& b : *list)
                     writer.fix_branch(b, l);
               op_stack.pop_scope(static_cast<uint8_t>(top.result_type));
               pc_stack.pop_back();
               // The end that closes the function must also be its last byte. This keeps the
               // control stack from being empty at the top of the loop in the strict case.
               if constexpr (!option::code_after_end<Options>()) {
                  if (pc_stack.empty() && code.offset() != bounds)
                     throw wasm_parse_exception("function too short");
               }
               break;
            }
            case opcodes::br: {
               uint32_t l = parse_varuint32(code);
               uint32_t change = branch_change(l);
               record_branch(l, writer.emit_br(change));
               op_stack.start_unreachable();
               break;
            }
            case opcodes::br_if: {
               uint32_t l = parse_varuint32(code);
               // The condition goes first: branch_change must not count it among the elements to
               // drop.
               op_stack.pop(types::i32);
               uint32_t change = branch_change(l);
               record_branch(l, writer.emit_br_if(change));
               break;
            }
            case opcodes::br_table: {
               uint32_t count = parse_varuint32(code);
               op_stack.pop(types::i32);
               auto table = writer.emit_br_table(count);
               // Set by the first case and compared with the rest and with the default. A table
               // with count 0 has only the default, so there is nothing to compare and the initial
               // 0 is never used.
               uint8_t first_type = 0;
               for (uint32_t i = 0; i < count; ++i) {
                  uint32_t l = parse_varuint32(code);
                  uint32_t change = branch_change(l);
                  record_branch(l, table.emit_case(change));
                  uint8_t t = branch_type_of(l);
                  if (i == 0)
                     first_type = t;
                  else if (t != first_type)
                     throw wasm_parse_exception("br_table labels must have the same type");
               }
               // The default label follows the listed ones in the encoding and is not part of
               // count.
               uint32_t d = parse_varuint32(code);
               uint32_t change = branch_change(d);
               record_branch(d, table.emit_default(change));
               if (count > 0 && branch_type_of(d) != first_type)
                  throw wasm_parse_exception("br_table labels must have the same type");
               op_stack.start_unreachable();
               break;
            }
            case opcodes::return_: {
               // The outermost entry is the function body. In a body with two open blocks the
               // stack holds 3 entries and the label is 2.
               uint32_t l = static_cast<uint32_t>(pc_stack.size() - 1);
               uint32_t change = branch_change(l);
               record_branch(l, writer.emit_return(change));
               op_stack.start_unreachable();
               break;
            }
            case opcodes::call: {
               uint32_t index = parse_varuint32(code);
               const func_type& callee = _mod->get_function_type(index);
               // The last argument lies on top, so types are popped from last to first. The loop
               // form also copes with a callee that has no parameters, where an unsigned index
               // could not go below zero.
               for (std::size_t i = callee.param_types.size(); i-- > 0;)
                  op_stack.pop(callee.param_types[i]);
               if (callee.return_count > 1)
                  throw wasm_parse_exception("unsupported");
               if (callee.return_count == 1)
                  op_stack.push(callee.return_type);
               writer.emit_call(callee, index);
               break;
            }
            case opcodes::call_indirect: {
               uint32_t type_index = parse_varuint32(code);
               const func_type& callee = _mod->types.at(type_index);
               if (_mod->tables.size() == 0)
                  throw wasm_parse_exception("call_indirect requires a table");
               // The table index lies above the arguments and has to be popped before them.
               op_stack.pop(types::i32);
               for (std::size_t i = callee.param_types.size(); i-- > 0;)
                  op_stack.pop(callee.param_types[i]);
               if (callee.return_count > 1)
                  throw wasm_parse_exception("unsupported");
               if (callee.return_count == 1)
                  op_stack.push(callee.return_type);
               writer.emit_call_indirect(callee, type_index);
               // WebAssembly 1.0 reserves this byte and requires it to be zero.
               if (code.read_and_advance() != 0)
                  throw wasm_parse_exception("call_indirect must end with 0x00.");
               break;
            }
            case opcodes::drop:
               writer.emit_drop();
               op_stack.pop();
               break;
            case opcodes::select: {
               writer.emit_select();
               op_stack.pop(types::i32);
               // Both values must have the same type, which the result takes. In unreachable code
               // a type may be unknown and matches anything; the known one of the two is then
               // pushed, so i32 with unknown gives i32, and two unknowns stay unknown.
               uint8_t a = op_stack.pop();
               uint8_t b = op_stack.pop();
               if (a != b && a != unknown_type && b != unknown_type)
                  throw wasm_parse_exception("incorrect types for select");
               op_stack.push(a == unknown_type ? b : a);
               break;
            }
            case opcodes::get_local: {
               uint32_t idx = parse_varuint32(code);
               op_stack.push(local_types[idx]);
               writer.emit_get_local(idx);
               break;
            }
            case opcodes::set_local: {
               uint32_t idx = parse_varuint32(code);
               op_stack.pop(local_types[idx]);
               writer.emit_set_local(idx);
               break;
            }
            case opcodes::tee_local: {
               uint32_t idx = parse_varuint32(code);
               uint8_t t = local_types[idx];
               // The value stays on the stack; popping and pushing it only proves that its type
               // fits the local.
               op_stack.pop(t);
               op_stack.push(t);
               writer.emit_tee_local(idx);
               break;
            }
            case opcodes::get_global: {
               uint32_t idx = parse_varuint32(code);
               op_stack.push(_mod->globals.at(idx).type.content_type);
               writer.emit_get_global(idx);
               break;
            }
            case opcodes::set_global: {
               uint32_t idx = parse_varuint32(code);
               const global_variable& g = _mod->globals.at(idx);
               // Checked here because the writer is handed just the index and does not learn from
               // this call whether the global is mutable.
               if (!g.type.mutability)
                  throw wasm_parse_exception("cannot set const global");
               op_stack.pop(g.type.content_type);
               writer.emit_set_global(idx);
               break;
            }
// Expanded once for each entry of the load list. The alignment is encoded as a power of two, so 2
// means four bytes, and may not exceed the entry's max_align. A load swaps an address for a value;
// the store macro further down pops the value first, as it lies above the address.
#define KORVO_VM_PARSE_LOAD(name, code_byte, type, max_align)             \
   case opcodes::name: {                                                  \
      need_memory("load requires memory");                                \
      uint32_t align = parse_varuint32(code);                             \
      uint32_t offset = parse_varuint32(code);                            \
      if (align > max_align)                                              \
         throw wasm_parse_exception("alignment cannot be greater than size."); \
      op_stack.pop(types::i32);                                           \
      op_stack.push(types::type);                                         \
      writer.emit_##name(align, offset);                                  \
      break;                                                              \
   }
            KORVO_VM_LOAD_OPS(KORVO_VM_PARSE_LOAD)
#undef KORVO_VM_PARSE_LOAD
#define KORVO_VM_PARSE_STORE(name, code_byte, type, max_align)            \
   case opcodes::name: {                                                  \
      need_memory("store requires memory");                               \
      uint32_t align = parse_varuint32(code);                             \
      uint32_t offset = parse_varuint32(code);                            \
      if (align > max_align)                                              \
         throw wasm_parse_exception("alignment cannot be greater than size."); \
      op_stack.pop(types::type);                                          \
      op_stack.pop(types::i32);                                           \
      writer.emit_##name(align, offset);                                  \
      break;                                                              \
   }
            KORVO_VM_STORE_OPS(KORVO_VM_PARSE_STORE)
#undef KORVO_VM_PARSE_STORE
            case opcodes::current_memory:
               need_memory("memory.size requires memory");
               op_stack.push(types::i32);
               // The byte after the opcode is reserved and must be zero, as it is for memory.grow.
               if (code.read_and_advance() != 0)
                  throw wasm_parse_exception("memory.size must end with 0x00");
               writer.emit_current_memory();
               break;
            case opcodes::grow_memory:
               need_memory("memory.grow requires memory");
               // Takes the number of pages to add and leaves an i32 in its place, so the depth
               // stays the same.
               op_stack.pop(types::i32);
               op_stack.push(types::i32);
               if (code.read_and_advance() != 0)
                  throw wasm_parse_exception("memory.grow must end with 0x00");
               writer.emit_grow_memory();
               break;
            case opcodes::i32_const:
               writer.emit_i32_const(varint<32>{}.from(code).value());
               op_stack.push(types::i32);
               break;
            case opcodes::i64_const:
               writer.emit_i64_const(varint<64>{}.from(code).value());
               op_stack.push(types::i64);
               break;
            case opcodes::f32_const: {
               uint32_t bits;
               {
                  // The bounds are narrowed only for the raw read and restored by the inner
                  // scope's end, before the next instruction is decoded.
                  auto g = code.scoped_shrink_bounds(4);
                  bits = read_u32(code);
               }
               writer.emit_f32_const(bits);
               op_stack.push(types::f32);
               break;
            }
            case opcodes::f64_const: {
               uint64_t bits;
               {
                  auto g = code.scoped_shrink_bounds(8);
                  bits = read_u64(code);
               }
               writer.emit_f64_const(bits);
               op_stack.push(types::f64);
               break;
            }
// in and out come from the instruction lists, so a conversion is a unary entry whose two types
// differ. Binary entries pop the same type twice, and a comparison is one whose out differs from
// in.
#define KORVO_VM_PARSE_UNARY(name, code_byte, in, out) \
   case opcodes::name:                                 \
      writer.emit_##name();                            \
      op_stack.pop(types::in);                         \
      op_stack.push(types::out);                       \
      break;
            KORVO_VM_UNARY_OPS(KORVO_VM_PARSE_UNARY)
#undef KORVO_VM_PARSE_UNARY
#define KORVO_VM_PARSE_BINARY(name, code_byte, in, out) \
   case opcodes::name:                                  \
      writer.emit_##name();                             \
      op_stack.pop(types::in);                          \
      op_stack.pop(types::in);                          \
      op_stack.push(types::out);                        \
      break;
            KORVO_VM_BINARY_OPS(KORVO_VM_PARSE_BINARY)
#undef KORVO_VM_PARSE_BINARY
            default: throw wasm_parse_exception("Illegal instruction");
         }
      }
      // The bytes ran out while a structure was still open, so an end is lacking.
      if (!pc_stack.empty())
         throw wasm_parse_exception("function body too long");
      // Slots the function needs beyond its arguments: its declared locals plus the deepest
      // operand stack seen. With 2 parameters, 6 locals in total and a depth of 3 that is 4 + 3 =
      // 7. The module keeps the largest value over its functions.
      uint64_t need = uint64_t(local_types.total() - ft.param_types.size()) + op_stack.get_max_depth();
      _mod->max_stack = std::max(_mod->max_stack, need);
   }

 private:
   growable_allocator& _allocator;
   Options _options;
   module* _mod = nullptr;
   int64_t _current_function = -1;
   // Filled by the first code pass in function order and read by index in the second.
   std::vector<body_record> _pending_bodies;
   // Running sum over the mutable globals; it changes only if the options set a limit.
   uint32_t _mutable_global_bytes = 0;
   // Origin for the wasm offsets in the debug map, set before the header is read.
   const uint8_t* _module_start = nullptr;
   std::vector<profile_instr_map::addr_entry> _map_entries;
   const char* _map_code_base = nullptr;
   const char* _map_code_end = nullptr;
};

} // namespace korvo::vm
