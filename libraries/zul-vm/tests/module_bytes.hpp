#pragma once
// Assembles small WebAssembly modules byte by byte for the engine's tests.

#include <korvo/vm/exceptions.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace zul_test {

using bytes = std::vector<uint8_t>;

inline bytes uleb(uint64_t v) {
   bytes out;
   do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      if (v)
         b |= 0x80;
      out.push_back(b);
   } while (v);
   return out;
}

inline bytes sleb(int64_t v) {
   bytes out;
   for (;;) {
      uint8_t b = v & 0x7f;
      v >>= 7;
      bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
      if (!done)
         b |= 0x80;
      out.push_back(b);
      if (done)
         return out;
   }
}

inline bytes cat(std::initializer_list<bytes> parts) {
   bytes out;
   for (const auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
   return out;
}

inline bytes str(const std::string& s) { return cat({uleb(s.size()), bytes(s.begin(), s.end())}); }

inline bytes section(uint8_t id, const bytes& payload) { return cat({{id}, uleb(payload.size()), payload}); }

/// A vector: count, then the items.
inline bytes vec(std::initializer_list<bytes> items) {
   bytes out = uleb(items.size());
   for (const auto& i : items)
      out.insert(out.end(), i.begin(), i.end());
   return out;
}

inline const bytes header = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};

inline bytes module_of(std::initializer_list<bytes> sections) {
   bytes out = header;
   for (const auto& s : sections)
      out.insert(out.end(), s.begin(), s.end());
   return out;
}

inline bytes functype(bytes params, bytes results) {
   return cat({{0x60}, uleb(params.size()), params, uleb(results.size()), results});
}

/// A code section entry: local declarations {count, type} then the instruction bytes.
inline bytes body(std::initializer_list<std::pair<uint32_t, uint8_t>> locals, const bytes& code) {
   bytes decl = uleb(locals.size());
   for (auto [n, t] : locals) {
      auto c = uleb(n);
      decl.insert(decl.end(), c.begin(), c.end());
      decl.push_back(t);
   }
   bytes inner = cat({decl, code});
   return cat({uleb(inner.size()), inner});
}

/// One function of the given type with the given body; memory and table optional.
struct single_function {
   bytes type = functype({}, {});
   bool memory = false;
   bool table = false;
   bytes globals;   ///< a whole global section payload, or empty
   std::vector<std::pair<uint32_t, uint8_t>> locals;
   bytes code = {0x0b};

   bytes build() const {
      bytes decl = uleb(locals.size());
      for (auto [n, t] : locals) {
         auto c = uleb(n);
         decl.insert(decl.end(), c.begin(), c.end());
         decl.push_back(t);
      }
      bytes inner = cat({decl, code});
      bytes entry = cat({uleb(inner.size()), inner});
      bytes out = header;
      auto add = [&](const bytes& s) { out.insert(out.end(), s.begin(), s.end()); };
      add(section(1, cat({{1}, type})));
      add(section(3, {1, 0}));
      if (table)
         add(section(4, {1, 0x70, 0, 1}));
      if (memory)
         add(section(5, {1, 0, 1}));
      if (!globals.empty())
         add(section(6, globals));
      add(section(10, cat({{1}, entry})));
      return out;
   }
};

/// Runs f and returns the detail text of the engine error it raised, or "" when none.
template <typename F>
std::string error_of(F&& f) {
   try {
      f();
   } catch (const korvo::vm::exception& e) {
      return e.detail();
   }
   return "";
}

/// Runs f and returns "<what>: <detail>" of the engine error it raised, or "" when none.
template <typename F>
std::string full_error_of(F&& f) {
   try {
      f();
   } catch (const korvo::vm::exception& e) {
      return std::string(e.what()) + ": " + e.detail();
   }
   return "";
}

} // namespace zul_test

namespace zul_test {

/// A module with several functions, imports and exports, assembled section by section.
struct module_builder {
   std::vector<bytes> types;
   std::vector<bytes> imports;   ///< whole import entries
   struct function {
      uint32_t type;
      std::vector<std::pair<uint32_t, uint8_t>> locals;
      bytes code;
   };
   std::vector<function> functions;
   bytes table;   ///< table section payload, or empty
   bytes memory;  ///< memory section payload, or empty
   bytes globals; ///< global section payload, or empty
   std::vector<bytes> exports;
   bytes start;    ///< start section payload, or empty
   bytes elements; ///< element section payload, or empty
   bytes data;     ///< data section payload, or empty

   uint32_t type(bytes t) {
      types.push_back(std::move(t));
      return static_cast<uint32_t>(types.size() - 1);
   }
   void import_function(const std::string& mod, const std::string& name, uint32_t t) {
      imports.push_back(cat({str(mod), str(name), {0}, uleb(t)}));
   }
   uint32_t add(uint32_t t, bytes code, std::vector<std::pair<uint32_t, uint8_t>> locals = {}) {
      functions.push_back({t, std::move(locals), std::move(code)});
      return static_cast<uint32_t>(imports.size() + functions.size() - 1);
   }
   void export_function(const std::string& name, uint32_t index) { exports.push_back(cat({str(name), {0}, uleb(index)})); }

   bytes build() const {
      bytes out = header;
      auto add_section = [&](uint8_t id, const bytes& payload) {
         bytes s = section(id, payload);
         out.insert(out.end(), s.begin(), s.end());
      };
      auto list = [](const std::vector<bytes>& items) {
         bytes o = uleb(items.size());
         for (const auto& i : items)
            o.insert(o.end(), i.begin(), i.end());
         return o;
      };
      if (!types.empty())
         add_section(1, list(types));
      if (!imports.empty())
         add_section(2, list(imports));
      if (!functions.empty()) {
         bytes f = uleb(functions.size());
         for (const auto& fn : functions) {
            bytes t = uleb(fn.type);
            f.insert(f.end(), t.begin(), t.end());
         }
         add_section(3, f);
      }
      if (!table.empty())
         add_section(4, table);
      if (!memory.empty())
         add_section(5, memory);
      if (!globals.empty())
         add_section(6, globals);
      if (!exports.empty())
         add_section(7, list(exports));
      if (!start.empty())
         add_section(8, start);
      if (!elements.empty())
         add_section(9, elements);
      if (!functions.empty()) {
         std::vector<bytes> bodies;
         for (const auto& fn : functions) {
            bytes decl = uleb(fn.locals.size());
            for (auto [n, t] : fn.locals) {
               auto c = uleb(n);
               decl.insert(decl.end(), c.begin(), c.end());
               decl.push_back(t);
            }
            bytes inner = cat({decl, fn.code});
            bodies.push_back(cat({uleb(inner.size()), inner}));
         }
         add_section(10, list(bodies));
      }
      if (!data.empty())
         add_section(11, data);
      return out;
   }
};

} // namespace zul_test
