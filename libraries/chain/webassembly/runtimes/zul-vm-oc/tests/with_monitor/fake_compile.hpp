#pragma once
// A stand-in for code generation, installed in every test program that starts the compile
// monitor. What it does is chosen by the first word of the "WebAssembly" it is given:
//   "ok <text>"       code = "CODE:" + text, initial data = 8-byte prologue + "DATA", start none
//   "sized <n>"       code of n bytes, initial data 16 bytes
//   "bigdata <n>"     code of 16 bytes, initial data of n bytes
//   "slow <ms>"       sleeps, then as "ok"
//   "meet <n> <dir>"  leaves a file in <dir> and waits until <dir> holds n of them (at most ten
//                     minutes); code = "CODE:met" when it did, "CODE:alone" when not
//   "hang <file>"     leaves its process id in <file> (see leave_pid_in) and never ends by itself
//   "held <file>"     as "hang"; a test's hook holds its process before it compiles (monitor.cpp)
//   "crash"           dies by SIGSEGV
//   "spin"            burns CPU until a limit ends it
//   "hog"             allocates and touches memory until a limit ends it
//   "exit"            ends with status 1, as code generation does when a limit refuses
//   "refuse <reason>" reports <reason> as a refusal, as code generation does, and gives no code
//   "throw"           throws as a failed assertion of code generation does (terminate ends it)
//   "poison <hash>"   marks the code hash <hash> (hex) as logged in every writable memory it
//                     shares; code = "marked <number of such mappings>"
//   "limits"          code = the two code-generation limits it was given, as text
//   "badprologue"     reports a prologue that is not whole 8-byte slots
//   "badapply"        reports an apply offset past the code
//   "badpages"        reports -2 starting pages
//   "resize <how> <file>"  answers by itself with code and initial data files of
//                     resized_file_bytes and resized_data_bytes bytes, keeps them, waits until the
//                     monitor marks the code file as held (see resized_file_marker), then
//                     resizes <file> ("code" or "data"): <how> "grow" doubles it, "shrink"
//                     halves it, "keep" leaves it, and marks the code file as resized (a
//                     monitor that goes away first ends the wait); gives no other answer. <how> "writeonly" sends <file> open for writing only
//                     and waits for nothing
//   "queued <max|min>" answers by itself with code "CODE:<max|min>" and the initial data of
//                     "ok", and with the largest or the smallest 64-bit queued time in place of
//                     the request's; gives no other answer
//   anything else     no answer

#include <cstdint>
#include <string>
#include <vector>

namespace zulvmoc_test {

/// Sanitizer runtimes reserve terabytes of address space before main, so a compile process
/// forked from a sanitized test program cannot live under an address-space limit; the
/// tests that expect a compile to succeed leave that limit out there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

/// The "resize" stand-in's files: the code file begins with the marker, and holds the
/// stand-in's process id at resized_file_pid_at. A monitor held by a test between sizing the
/// files and copying them overwrites the code file's first byte with resized_file_held to let
/// the stand-in resize; the stand-in, done, writes resized_file_done as its second byte. Each
/// side waits for the other's mark, or for the other's end: never for a time.
inline constexpr size_t resized_file_bytes = 4096;
inline constexpr size_t resized_data_bytes = 8192;
inline constexpr char   resized_file_marker[] = "RESIZED FILE";
inline constexpr size_t resized_file_pid_at = 16;
inline constexpr char   resized_file_held = 'H';
inline constexpr char   resized_file_done = 'D';

/// Writes the calling process's id and a newline into `file`, whole or not at all (through a
/// file beside it renamed over it), for a test that waits for the process and its end.
void leave_pid_in(const std::string& file);

/// The process id that leave_pid_in left in `file`, or -1 while there is none.
int pid_left_in(const std::string& file);

inline std::vector<uint8_t> wasm_text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace zulvmoc_test
