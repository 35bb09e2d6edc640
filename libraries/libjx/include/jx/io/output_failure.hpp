#pragma once
// The failure of a write, sync, rename or removal of a file that is being written.

#include <filesystem>
#include <ios>
#include <string>
#include <exception>
#include <system_error>
#include <utility>

namespace jx {

/// A file being written could not be written, synced, renamed or removed. It is a stream
/// failure, so that every catcher of those still catches it, but one that a command can tell
/// apart from a failed read: a full disk under the output must never be told as a damaged
/// input. It names the file written and carries the system's error; what() is the text
/// followed by the system's reason in words ("...: No space left on device").
class output_failure : public std::ios_base::failure {
 public:
   output_failure(const std::string& text, std::filesystem::path file, int err, bool in_place = false)
       : std::ios_base::failure(text, std::error_code(err, std::generic_category())),
         _file(std::move(file)),
         _in_place(in_place) {}

   /// The file that was being written (the target, not its temporary).
   const std::filesystem::path& file() const noexcept { return _file; }
   /// The system's reason in words ("No space left on device").
   std::string reason() const { return code().message(); }
   /// True when the complete new file was already in place under its name and only a later
   /// step failed (the look that checks it is the writer's own, its close, or the sync of its
   /// directory): the file is there now, but a crash before the system writes its directory out
   /// may still lose it.
   bool in_place() const noexcept { return _in_place; }

 private:
   std::filesystem::path _file;
   bool _in_place = false;
};

/// What went wrong with an output, for a message that names the file itself: the system's
/// reason in words for an output failure, else the failure's own text without the stream
/// category's (": iostream error"), which says nothing.
inline std::string output_failure_reason(const std::exception& e) {
   if (const auto* f = dynamic_cast<const output_failure*>(&e)) return f->reason();
   std::string text = e.what();
   const std::string stream_suffix = ": iostream error";
   if (text.size() > stream_suffix.size() && text.ends_with(stream_suffix)) text.resize(text.size() - stream_suffix.size());
   return text;
}

}  // namespace jx
