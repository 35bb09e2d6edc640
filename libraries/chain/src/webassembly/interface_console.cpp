// Console members: the text of the argument is appended to the action's console output when
// this node keeps contract console output.

#include <korvo/chain/webassembly/console_text.hpp>
#include <korvo/chain/webassembly/interface.hpp>

#include <cstring>

namespace korvo::chain::webassembly {
namespace {

// Builds console text only on demand: a member hands print a lambda, and print runs it and appends
// the result only when the context reports the console as enabled. With the console off, no string
// is made and the pointers inside the lambdas are not dereferenced. Those lambdas capture by
// reference, which holds because print calls them before it returns.
template <typename MakeText>
void print(host_context& context, MakeText&& make_text) {
   if (context.console_enabled())
      context.append_console(make_text());
}

} // namespace

void interface::prints(null_terminated_ptr str) const {
   print(context, [&] { return std::string(str.value); });
}
void interface::prints_l(const legacy_span<const char>& str) const {
   // Pointer and length are both given, so zero bytes inside the text are kept; prints, given a
   // bare pointer, ends at the first one.
   print(context, [&] { return std::string(str.get().data(), str.get().size()); });
}
void interface::printi(int64_t val) const {
   print(context, [&] { return console_text::of_int64(val); });
}
void interface::printui(uint64_t val) const {
   print(context, [&] { return console_text::of_uint64(val); });
}
void interface::printi128(const legacy_ptr<const __int128, 16>& val) const {
   print(context, [&] { return console_text::of_int128(*val); });
}
void interface::printui128(const legacy_ptr<const unsigned __int128, 16>& val) const {
   print(context, [&] { return console_text::of_uint128(*val); });
}
void interface::printsf(float32_t val) const {
   print(context, [&] { return console_text::of_float32(val); });
}
void interface::printdf(float64_t val) const {
   print(context, [&] { return console_text::of_float64(val); });
}
void interface::printqf(const legacy_ptr<const float128_t, 8>& val) const {
   print(context, [&] { return console_text::of_float128(*val); });
}
void interface::printn(name value) const {
   print(context, [&] { return console_text::of_name(value); });
}
void interface::printhex(const legacy_span<const char>& data) const {
   print(context, [&] { return console_text::of_bytes_hex(data.get()); });
}

} // namespace korvo::chain::webassembly
