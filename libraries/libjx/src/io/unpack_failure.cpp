// Operator wording of the packed codec's failures.

#include <jx/io/unpack_failure.hpp>

#include <jx/io/raw_fwd.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <string>
#include <vector>

namespace jx::raw {

namespace {

// An absent key and a value that is neither a string nor an integer both give an empty string,
// which callers test for.
std::string argument(const log_message& m, const char* key) {
   const variant_object data = m.get_data();
   const auto it = data.find(key);
   if (it == data.end()) return {};
   const variant& v = it->value();
   if (v.is_string()) return v.as_string();
   if (v.is_uint64() || v.is_int64()) return std::to_string(v.as_uint64());
   return {};
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

/// The first entry in words. `inside_optional` tells a presence flag from a boolean, which the
/// codec checks alike.
std::string reason(const log_message& first, bool inside_optional) {
   // This is the template before its arguments are filled in. The comparisons below need its exact
   // text, down to the trailing ": "; a check worded otherwise falls through to the general
   // handling at the end.
   const std::string format = first.get_format();
   if (format == "(b & ~1) == 0: ")
      return inside_optional ? "a presence flag holds neither 0 (absent) nor 1 (present)"
                             : "a boolean holds neither 0 (false) nor 1 (true)";
   if (format == "${method} datastream of length ${len} over by ${over}")
      return "a value runs " + argument(first, "over") + " bytes past the end of the " + argument(first, "len") +
             " bytes it is read from";
   if (starts_with(format, "unexpected end of stream"))
      return "the data ends " + argument(first, "got") + " bytes into a read of " + argument(first, "wanted") +
             " bytes";
   if (format == "size.value <= MAX_SIZE_OF_BYTE_ARRAYS: ")
      return "a length is above the largest one allowed, " + std::to_string(MAX_SIZE_OF_BYTE_ARRAYS) + " bytes";
   if (format == "size.value <= MAX_NUM_ARRAY_ELEMENTS: " || format == "num_blocks <= MAX_NUM_ARRAY_ELEMENTS: ")
      return "a count is above the largest one allowed, " + std::to_string(MAX_NUM_ARRAY_ELEMENTS) + " elements";
   if (format == "Provided index out of range for variant.") {
      // The numbers are told only when both are there, so the sentence never has a gap in it.
      const std::string index = argument(first, "index"), count = argument(first, "count");
      if (!index.empty() && !count.empty())
         return "a kind number " + index + " is not one of the " + count + " kinds allowed there";
      return "a kind number is not one of the kinds allowed there";
   }
   if (starts_with(format, "g1: ")) return "a BLS public key is not a point of its curve";
   if (starts_with(format, "g2: ")) return "a BLS signature is not a point of its curve";
   if (format == "size.value == sizeof(sig._affine_non_montgomery_le): " ||
       format == "size.value == sizeof(affine_non_montgomery_le): ")
      return "a BLS key or signature declares a byte count other than its size";
   // Another check: its own reason when it gives one, never the expression.
   const std::string message = first.get_message();
   // For "n > 0: too few" this gives "too few". When nothing follows the first ": ", the message
   // is only an expression and the last return words it.
   const auto colon = message.find(": ");
   if (colon != std::string::npos && colon + 2 < message.size()) return message.substr(colon + 2);
   // A message without ": " is kept whole unless it still shows an unfilled placeholder or a C++
   // qualified name.
   if (colon == std::string::npos && !message.empty() && message.find("${") == std::string::npos &&
       message.find("::") == std::string::npos)
      return message;
   return "a value is not valid";
}

}  // namespace

// Entry 0 of the log is taken as the failure itself, and later entries as the context added on the
// way out. The result is empty when no entry has one of the unpacking formats, which tells the
// caller that the exception is not one to word here.
std::string describe_unpack_failure(const jx::exception& e) {
   const auto& log = e.get_log();
   std::vector<std::string> fields;  // innermost first
   bool unpacked = false, inside_optional = false;
   for (size_t i = 0; i < log.size(); ++i) {
      const std::string format = log[i].get_format();
      const bool field = format == "Error unpacking field ${field}" || format == "${what}: Error unpacking field ${field}";
      const bool value = format == "error unpacking ${type}" || format == "${what}: error unpacking ${type}" ||
                         format == "optional<${type}>" || format == "std::shared_ptr<T>";
      if (field) fields.push_back(argument(log[i], "field"));
      if (field || value) unpacked = true;
      // Only the entry right after the failure counts: an optional farther out may hold a struct
      // whose own boolean failed, and that is no presence flag.
      if (i == 1 && format == "optional<${type}>") inside_optional = true;
   }
   if (!unpacked || log.empty()) return {};
   std::string text;
   const std::string first = log[0].get_format();
   // An entry of this form carries its reason in the "what" argument, so the templates known to
   // reason() do not apply. It may name a field as well, which the loop has already collected.
   if (starts_with(first, "${what}: ")) {
      text = argument(log[0], "what");
      if (text.empty()) text = "a value is not valid";
   } else {
      text = reason(log[0], inside_optional);
   }
   if (!fields.empty()) {
      text += ", in field ";
      // Walked backwards to read from the outside in: "amount" then "action" in the log gives
      // "action.amount".
      for (auto it = fields.rbegin(); it != fields.rend(); ++it) text += (it == fields.rbegin() ? "" : ".") + *it;
   }
   return text;
}

}  // namespace jx::raw
