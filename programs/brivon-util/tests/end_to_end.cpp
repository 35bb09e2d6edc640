// End-to-end tests: the real brivon-util binary run as an operator runs it, with its output,
// exit status and the files it leaves behind.

#include <tovarix/db_header.hpp>
#include <tovarix/tovarix.hpp>

#include <korvo/chain/block_log.hpp>

#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>
#include <jx/reflect/variant.hpp>

#include "support/block_generator.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Outcome of one program run, filled by run(). The status stays -1 when the program was ended by a
// signal, so a killed run cannot be taken for an exit code of 0 to 255. Codes 201 to 207 come from
// the child's own set-up steps in run(), before the program has started: seeing one in a failed
// expectation points at the harness, not at brivon-util.
struct run_result {
   int status = -1;
   std::string out;
   std::string err;
};

// Gives the whole file as bytes. A file that cannot be opened gives an empty string, the same as
// an empty file, so a caller for whom the difference matters has to ask fs::exists as well.
std::string read_file(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// Replaces whatever the file held. The parent directory has to exist already, since the stream
// creates the file but no directories, and the callers create theirs first. A symbolic link at the
// path is followed.
void write_file(const fs::path& p, const std::string& content) {
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out << content;
}

/// Every path under `dir` with its size and mode: what a command may have changed.
std::map<std::string, std::pair<uintmax_t, unsigned>> listing(const fs::path& dir) {
   // Keyed by path in a sorted map, so two listings compare equal whatever order the directory is
   // walked in. The directory passed in is not an entry itself. Bytes and times are not recorded
   // here; contents() further down compares those.
   std::map<std::string, std::pair<uintmax_t, unsigned>> result;
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // symlink_status describes a link itself instead of its target, so a link that was swapped
      // for a file shows as a difference.
      const auto st = e.symlink_status();
      // Sizes are taken from regular files alone; directories, links and devices count as 0,
      // because asking for their size is an error or gives a number that depends on the file
      // system.
      result[e.path().string()] = {fs::is_regular_file(st) ? e.file_size() : 0,
                                   static_cast<unsigned>(st.permissions())};
   }
   return result;
}

// How the child process is prepared before the program starts. Each named constructor sets one
// field and leaves the others at their defaults, so a default run_options means an ordinary run.
// The settings are applied in run(), between fork and exec, and so do not affect the test process
// itself.
struct run_options {
   static run_options as_user(uid_t u) {
      run_options o;
      o.uid = u;
      return o;
   }
   static run_options without_cwd() {
      run_options o;
      o.remove_cwd = true;
      return o;
   }
   // The file must already exist, because run() opens it for writing without creating it. The
   // capture file then receives nothing, and run_result::out is empty for such a run.
   static run_options stdout_on(std::string file) {
      run_options o;
      o.stdout_to = std::move(file);
      return o;
   }
   static run_options stdout_closed() {
      run_options o;
      o.close_stdout = true;
      return o;
   }
   // Guards against an endless read: the kernel ends the program with a signal once the limit is
   // used up, so the run fails with status -1 instead of stalling the whole suite. CPU time is
   // counted, not waiting time.
   static run_options cpu_limit(int seconds) {
      run_options o;
      o.cpu_seconds = seconds;
      return o;
   }

   std::optional<uid_t> uid;  ///< run as this user (the test must be root)
   bool remove_cwd = false;   ///< the working directory is gone when the program starts
   std::optional<std::string> stdout_to;  ///< standard output opened on this file instead (such as /dev/full)
   bool close_stdout = false;             ///< standard output closed when the program starts
   int cpu_seconds = 0;                   ///< when set, the program is stopped after this much CPU time
};

// Gives each test a fresh directory and a way to run the real binary in it. The fixture directory
// is the default working directory of run(), so a relative name in the arguments, such as
// "keys.txt", is the file dir / "keys.txt" in the checks. It starts with a single entry, "tmp",
// which tests that list the directory count on.
class brivon_util : public ::testing::Test {
 protected:
   void SetUp() override {
      const fs::path base = fs::temp_directory_path();
      // mkdtemp writes the final name over the six X characters, so it needs a writable buffer;
      // the string is therefore not const and is passed through data(). Should it fail, the
      // assertion leaves SetUp before dir is set, and gtest does not run the test body.
      std::string tmpl = (base / "brivon-util-e2e-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      fs::create_directories(dir / "tmp");
   }
   void TearDown() override {
      // The error_code form keeps a failed clean-up from throwing out of TearDown and turning a
      // passed test into a failed one.
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   /// Runs the program as "brivon-util" (argv[0]) in `cwd` (the fixture directory by default),
   /// with TMPDIR inside the fixture and extra environment settings.
   run_result run(const std::vector<std::string>& args, std::optional<fs::path> cwd = std::nullopt,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  run_options how = run_options()) {
      // Both capture files lie in the fixture directory under fixed names, whatever the working
      // directory of the run is. Runs in one test therefore follow one another and cannot overlap.
      // The names are removed again at the end, so that a listing of the directory taken before
      // and after a run can be equal.
      const fs::path out_file = dir / ".stdout";
      const fs::path err_file = dir / ".stderr";
      const fs::path work = cwd.value_or(dir);
      const pid_t pid = ::fork();
      if (pid == 0) {
         // The child leaves with _exit on every failed step, not exit: it is a copy of the test
         // process, and exit would run that process's exit handlers and flush its buffered output
         // a second time. Each step has its own code, so the status tells which one failed.
         if (::chdir(work.c_str()) != 0) ::_exit(201);
         // Opened while the process still has the user it was started with. The descriptors stay
         // usable after setuid below, even where the new user could not open these files by path.
         const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(202);
         // Replaces the capture file on descriptor 1 after the normal redirection, while standard
         // error is still captured. With /dev/full the open succeeds and each later write fails,
         // which is what the tests of failed output need.
         if (how.stdout_to) {
            const int s = ::open(how.stdout_to->c_str(), O_WRONLY);
            if (s < 0 || ::dup2(s, 1) < 0) ::_exit(207);
         }
         // Closing comes after the redirection, otherwise dup2 would open descriptor 1 again. The
         // open of the binary below can then be given number 1, the lowest free one; its O_CLOEXEC
         // flag closes it at exec, so the program does start without a standard output.
         if (how.close_stdout) ::close(1);
         // Soft and hard limits are equal, so the program has no room to go on after a first
         // warning signal. The limit survives exec and counts for the program itself.
         if (how.cpu_seconds > 0) {
            const rlimit limit{static_cast<rlim_t>(how.cpu_seconds), static_cast<rlim_t>(how.cpu_seconds)};
            ::setrlimit(RLIMIT_CPU, &limit);
         }
         ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
         ::unsetenv("JOURNAL_STREAM");
         // Applied after TMPDIR and JOURNAL_STREAM are settled, so an entry here wins over both. A
         // value sets the variable, even an empty one; nullopt removes it. {"HOME", std::nullopt}
         // thus gives a program without HOME, which differs from one whose HOME is "".
         for (const auto& [k, v] : env) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
         }
         // Done after chdir, so the process stands in a directory that no longer has a name, and
         // asking for the current path fails with "No such file or directory". rmdir takes empty
         // directories alone, so the caller has to pass an empty one of its own; the fixture
         // directory holds "tmp" and would end in status 204.
         if (how.remove_cwd && ::rmdir(work.c_str()) != 0) ::_exit(204);
         // Opened before the user changes and run through the descriptor: another user may not
         // be allowed into the directories above the build (a private home, a mktemp folder).
         const int exe = ::open(BRIVON_UTIL_BINARY, O_RDONLY | O_CLOEXEC);
         if (exe < 0) ::_exit(206);
         // The group goes first: once setuid has given up root, the process may no longer change
         // its group. Everything that needs the old user has been done by now, above all entering
         // the fixture directory, which mkdtemp creates for its owner alone.
         if (how.uid && (::setgid(*how.uid) != 0 || ::setuid(*how.uid) != 0)) ::_exit(205);
         // exec wants writable, null-terminated strings, so the arguments are copied and argv
         // points into the copies. The copies are complete before the first pointer is taken, and
         // nothing may be added to them afterwards, as a reallocation would leave the pointers
         // dangling.
         std::vector<char*> argv;
         // The program sees this name as argv[0] and prints it in its usage lines, which is why
         // the expected help texts say "Usage: brivon-util" and not the path of the binary.
         std::string name = "brivon-util";
         argv.push_back(name.data());
         std::vector<std::string> copy = args;
         for (auto& a : copy) argv.push_back(a.data());
         argv.push_back(nullptr);
         ::fexecve(exe, argv.data(), environ);
         ::_exit(203);
      }
      run_result r;
      int wstatus = 0;
      // Waiting first means the output files are complete when they are read. The checks are
      // EXPECT and not ASSERT because gtest's fatal assertions return without a value, which this
      // function cannot do.
      EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
      EXPECT_TRUE(WIFEXITED(wstatus)) << "the program did not exit normally";
      // WEXITSTATUS has a meaning only after a normal exit; for a program ended by a signal the
      // status is set to -1, and the expectation above has already recorded the failure.
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      r.out = read_file(out_file);
      r.err = read_file(err_file);
      // Removed so that the run leaves no trace of its own among the files a test compares. The
      // modification time of the fixture directory still changes, which is why contents() can
      // leave out its root.
      fs::remove(out_file);
      fs::remove(err_file);
      return r;
   }

   /// The lines of the error log records ("error ..." console lines) in the text.
   static size_t error_records(const std::string& err) {
      // A line counts when it matches in full: lower-case "error", a space, a date and "T", then
      // anything. Messages that start with "ERROR: " do not match, as the expression is case
      // sensitive. The tests use this to tell a logged exception (1) from a message printed by the
      // command or the parser (0). The expression is static, so it is compiled once.
      size_t n = 0;
      std::istringstream in(err);
      static const std::regex record("error \\d{4}-\\d\\d-\\d\\dT.*");
      for (std::string line; std::getline(in, line);) n += std::regex_match(line, record);
      return n;
   }

   // Set by SetUp and unique to the test. Tests build their expected messages from it, since the
   // program reports many paths in absolute form.
   fs::path dir;
};

// Used as a label in failure messages, to show which command line failed. Each word is followed by
// a blank, the last one too, so arguments that are empty or hold blanks cannot be told apart in
// it.
std::string join(const std::vector<std::string>& v) {
   std::string s;
   for (const auto& w : v) s += w + " ";
   return s;
}

// ---------------------------------------------------------------------------------------------
// Help
// ---------------------------------------------------------------------------------------------

const std::string root_options = "Options:\n"
                                 "  -h,--help              Print this help message and exit\n"
                                 "  --help-all             Show all help\n";

TEST_F(brivon_util, version_help_normal_and_all) {
   const std::string head = "retrieve version information\n"
                            "Usage: brivon-util version [OPTIONS] SUBCOMMAND\n\n" +
                            root_options + "\n\n";
   auto r = run({"version", "--help"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(r.out, head + "Subcommands:\n"
                           "  client                 retrieve basic version information of the client\n"
                           "  full                   retrieve full version information of the client\n\n");
   r = run({"version", "--help-all"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, head + "Subcommands:\n"
                           "\u251C  client                 retrieve basic version information of the client\n"
                           "\u2502\n"
                           "\u2514  full                   retrieve full version information of the client\n\n\n");
}

// Compares the full tree byte for byte, so a new command or a changed description has to be
// entered here. The same command also belongs in the other lists of this suite: the root help
// below if it is a group, the list of all commands in the leaf help test, and the completion
// answers.
TEST_F(brivon_util, root_help_all_draws_the_whole_tree) {
   const auto r = run({"--help-all"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   // The drawing rule shows in "bls": the last child of a level gets the corner, and what lies
   // below it is indented with blanks instead of a vertical bar, as the last group "chain-state"
   // shows too. The doubled blank in "Print  blocks.log" belongs to the expected text.
   const std::string expected =
      "Brivon Command Line Utility\n"
      "Usage: brivon-util [OPTIONS] SUBCOMMAND\n\n" +
      root_options +
      "\n\nSubcommands:\n"
      "├  version                retrieve version information\n"
      "│  ├  client                 retrieve basic version information of the client\n"
      "│  └  full                   retrieve full version information of the client\n"
      "│\n"
      "├  block-log              Blocklog utility\n"
      "│  ├  print-log              Print  blocks.log as JSON\n"
      "│  ├  make-index             Create blocks.index from blocks.log. Must give 'blocks-dir'. Give 'output-file' "
      "relative to current directory or absolute path (default is <blocks-dir>/blocks.index).\n"
      "│  ├  trim-blocklog          Trim blocks.log and blocks.index. Must give 'blocks-dir' and 'first' and/or "
      "'last'.\n"
      "│  ├  extract-blocks         Extract range of blocks from blocks.log and write to output-dir.  Must give "
      "'first' and/or 'last'.\n"
      "│  ├  split-blocks           Split the blocks.log based on the stride and store the result in the specified "
      "'output-dir'.\n"
      "│  ├  merge-blocks           Merge block log files in 'blocks-dir' with the file pattern "
      "'blocks-\\d+-\\d+.[log,index]' to 'output-dir' whenever possible.The files in 'blocks-dir' will be kept "
      "without change.\n"
      "│  ├  smoke-test             Quick test that blocks.log and blocks.index are well formed and agree with each "
      "other.\n"
      "│  ├  vacuum                 Vacuum a pruned blocks.log in to an un-pruned blocks.log\n"
      "│  └  genesis                Extract genesis_state from blocks.log as JSON\n"
      "│\n"
      "├  bls                    BLS utility\n"
      "│  └  create                 Create BLS items\n"
      "│     ├  key                    Create a new BLS keypair and print the public and private keys\n"
      "│     └  pop                    Create proof of possession of the corresponding private key for a given "
      "public key\n"
      "│\n"
      "├  snapshot               Snapshot utility\n"
      "│  ├  info                   Prints basic snapshot information in json format\n"
      "│  └  to-json                Convert snapshot file to json format\n"
      "│\n"
      "└  chain-state            chain utility\n"
      "   ├  build-info             extract build environment information as JSON\n"
      "   └  last-shutdown-state    indicate whether last shutdown was clean or not\n"
      "\n\n";
   EXPECT_EQ(r.out, expected);
}

// Normal help lists the direct children and goes no deeper, in the order in which the groups also
// appear in the tree and in the completion answer.
TEST_F(brivon_util, root_help_lists_groups_in_order) {
   const auto r = run({"--help"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "Brivon Command Line Utility\n"
                    "Usage: brivon-util [OPTIONS] SUBCOMMAND\n\n" +
                       root_options +
                       "\n\nSubcommands:\n"
                       "  version                retrieve version information\n"
                       "  block-log              Blocklog utility\n"
                       "  bls                    BLS utility\n"
                       "  snapshot               Snapshot utility\n"
                       "  chain-state            chain utility\n\n");
}

TEST_F(brivon_util, command_help_pages) {
   struct help_case {
      std::vector<std::string> args;
      std::string expected;
   };
   // One page for each kind of layout: plain options, a positional argument, a group of which
   // exactly one option is required, and an option too long for its column. Descriptions start
   // after 25 characters. "  --stride UINT REQUIRED" has 24 and keeps its text on the same line; "
   // --output-dir TEXT REQUIRED" has 28, so its text moves to the next line behind 25 blanks.
   const std::vector<help_case> cases = {
      {{"bls", "create", "key", "--help"},
       "Create a new BLS keypair and print the public and private keys\n"
       "Usage: brivon-util bls create key [OPTIONS]\n\n" +
          root_options +
          "  -f,--file TEXT         Name of file to write private/public key output to. (Must be set, unless "
          "\"--to-console\" is passed\n"
          "  --to-console           Print private/public keys to console.\n\n\n"},
      {{"snapshot", "info", "--help"},
       "Prints basic snapshot information in json format\n"
       "Usage: brivon-util snapshot info [OPTIONS] snapshot\n\n"
       "Positionals:\n"
       "  snapshot TEXT REQUIRED Snapshot file\n\n" +
          root_options + "\n\n"},
      {{"chain-state", "build-info", "--help"},
       "extract build environment information as JSON \n"
       "[Exactly 1 of the following options is required]\n"
       "Usage: brivon-util chain-state build-info [OPTIONS]\n\n" +
          root_options +
          "  -o,--output-file TEXT  write into specified file\n"
          "  -p,--print             print to console\n"
          "  --state-dir TEXT       The location of the state directory (absolute path or relative to the current "
          "directory)\n\n\n"},
      {{"block-log", "split-blocks", "--help"},
       "Split the blocks.log based on the stride and store the result in the specified 'output-dir'.\n"
       "Usage: brivon-util block-log split-blocks [OPTIONS]\n\n" +
          root_options +
          "  --blocks-dir TEXT      The location of the blocks directory (absolute path or relative to the current "
          "directory).\n"
          "  --output-dir TEXT REQUIRED\n"
          "                         The output directory for the split block log.\n"
          "  --stride UINT REQUIRED The number of blocks to split into each file.\n\n\n"},
   };
   for (const auto& c : cases) {
      const auto r = run(c.args);
      EXPECT_EQ(r.status, 0) << join(c.args);
      EXPECT_EQ(r.out, c.expected) << join(c.args);
   }
   // Checks one line of this page, the one with the default of 65536 MiB. A changed default shows
   // here without the rest of the page being fixed by the test.
   const auto to_json = run({"snapshot", "to-json", "--help"});
   EXPECT_NE(to_json.out.find("  --db-size UINT=65536   Maximum size (in MiB) of the chain state database\n"),
             std::string::npos)
      << to_json.out;
}

TEST_F(brivon_util, leaf_help_is_identical_in_both_modes_and_completion_is_hidden_everywhere) {
   // A command without subcommands has no tree to draw, so both modes have to give the same page.
   EXPECT_EQ(run({"version", "client", "--help"}).out, run({"version", "client", "--help-all"}).out);
   // Every node of the command tree: the root as an empty list, the groups, and the leaves. A
   // command missing here would escape the checks below for a visible completion option.
   const std::vector<std::vector<std::string>> commands = {
      {},
      {"version"},
      {"version", "client"},
      {"version", "full"},
      {"block-log"},
      {"block-log", "print-log"},
      {"block-log", "make-index"},
      {"block-log", "trim-blocklog"},
      {"block-log", "extract-blocks"},
      {"block-log", "split-blocks"},
      {"block-log", "merge-blocks"},
      {"block-log", "smoke-test"},
      {"block-log", "vacuum"},
      {"block-log", "genesis"},
      {"bls"},
      {"bls", "create"},
      {"bls", "create", "key"},
      {"bls", "create", "pop"},
      {"snapshot"},
      {"snapshot", "info"},
      {"snapshot", "to-json"},
      {"chain-state"},
      {"chain-state", "build-info"},
      {"chain-state", "last-shutdown-state"},
   };
   for (const auto& c : commands) {
      // Help has to succeed even where the command has required options or a required subcommand,
      // as for "bls" or "snapshot to-json", which fail with status 106 when run bare.
      for (const char* flag : {"--help", "--help-all"}) {
         auto args = c;
         args.push_back(flag);
         const auto r = run(args);
         EXPECT_EQ(r.status, 0) << join(args);
         EXPECT_FALSE(r.out.empty()) << join(args);
         EXPECT_EQ(r.out.find("autocomplete"), std::string::npos) << join(args);
      }
      // Every command answers a completion request.
      auto args = c;
      // The option takes the word being completed as its value, here an empty one. Without that
      // word the parser refuses it, which the error test below covers with status 114.
      args.insert(args.end(), {"--_autocomplete", ""});
      const auto r = run(args);
      EXPECT_EQ(r.status, 0) << join(args);
      EXPECT_EQ(r.err, "") << join(args);
      EXPECT_EQ(r.out.find("autocomplete"), std::string::npos) << join(args);
   }
}

TEST_F(brivon_util, usage_shows_the_program_name_as_invoked) {
   // Invoke through a relative path: the usage line keeps it relative.
   const fs::path link_dir = dir / "bin";
   // run() fixes argv[0] to "brivon-util", so this test goes through the shell, where the name
   // typed becomes argv[0]. The link also shows that the usage line keeps the name used and does
   // not resolve it to the real binary.
   fs::create_directories(link_dir);
   fs::create_symlink(BRIVON_UTIL_BINARY, link_dir / "tool");
   const std::string out_file = (dir / "usage.out").string();
   // The quotes keep a temporary path with blanks in one piece, and "&&" makes a failed cd fail
   // the whole command. The output path is built from the fixture directory, so the cd does not
   // change where the output goes.
   const std::string cmd = "cd '" + dir.string() + "' && ./bin/tool --help > '" + out_file + "'";
   ASSERT_EQ(std::system(cmd.c_str()), 0);
   EXPECT_NE(read_file(out_file).find("Usage: ./bin/tool [OPTIONS] SUBCOMMAND\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Command-line errors and completion
// ---------------------------------------------------------------------------------------------

TEST_F(brivon_util, command_line_errors_keep_the_parser_codes) {
   // One refused command line. The last two fields are compared as the beginning of standard error
   // and as a whole line further on, so the text between them may vary.
   struct error_case {
      std::vector<std::string> args;
      int status;
      std::string err_start;  // the first line on standard error
      std::string help_of;    // the usage line of the help that follows
   };
   // The status tells the kind of refusal: 106 for something required that is missing or given too
   // often, 109 for an unexpected argument, 104 for text that does not convert to the option's
   // type, 105 for a value that a check on the option refuses, 114 for an option without its
   // value. The limits are exact: 4294967296 is 2^32, one more than 32 bits hold, and
   // 17592186044416 MiB is 2^44 times 2^20 bytes, which is 2^64, one more than 64 bits hold.
   const std::vector<error_case> cases = {
      {{}, 106, "ERROR: RequiredError: A subcommand is required", "Usage: brivon-util [OPTIONS] SUBCOMMAND"},
      {{"version"}, 106, "ERROR: RequiredError: A subcommand is required",
       "Usage: brivon-util version [OPTIONS] SUBCOMMAND"},
      {{"bls"}, 106, "ERROR: RequiredError: A subcommand is required", "Usage: brivon-util bls [OPTIONS] SUBCOMMAND"},
      {{"bls", "create"}, 106, "ERROR: RequiredError: A subcommand is required",
       "Usage: brivon-util bls create [OPTIONS] SUBCOMMAND"},
      {{"block-log"}, 106, "ERROR: RequiredError: A subcommand is required",
       "Usage: brivon-util block-log [OPTIONS] SUBCOMMAND"},
      {{"snapshot", "info"}, 106, "ERROR: RequiredError: snapshot is required",
       "Usage: brivon-util snapshot info [OPTIONS] snapshot"},
      {{"snapshot", "to-json"}, 106, "ERROR: RequiredError: --input-file is required",
       "Usage: brivon-util snapshot to-json [OPTIONS]"},
      {{"block-log", "trim-blocklog", "--first", "3"}, 106, "ERROR: RequiredError: --last is required",
       "Usage: brivon-util block-log trim-blocklog [OPTIONS]"},
      {{"block-log", "split-blocks", "--output-dir", "x"}, 106, "ERROR: RequiredError: --stride is required",
       "Usage: brivon-util block-log split-blocks [OPTIONS]"},
      {{"chain-state", "build-info"}, 106,
       "ERROR: RequiredError: Exactly 1 option from [-o,--output-file,-p,--print] is required",
       "Usage: brivon-util chain-state build-info [OPTIONS]"},
      {{"chain-state", "build-info", "-p", "-o", "x.json"}, 106,
       "ERROR: RequiredError: Exactly 1 option from [-o,--output-file,-p,--print] is required and 2 were given",
       "Usage: brivon-util chain-state build-info [OPTIONS]"},
      {{"version", "client", "extra"}, 109, "ERROR: brivon-util: The following argument was not expected: extra",
       "Usage: brivon-util version client [OPTIONS]"},
      {{"bls", "create", "key", "--bogus"}, 109, "ERROR: key: The following argument was not expected: --bogus",
       "Usage: brivon-util bls create key [OPTIONS]"},
      // Unsigned options: text, negative, fractional and out-of-range values are refused.
      {{"block-log", "print-log", "--first", "abc"}, 104, "ERROR: ConversionError: Could not convert: --first = abc",
       "Usage: brivon-util block-log print-log [OPTIONS]"},
      {{"block-log", "print-log", "--last", "-1"}, 105,
       "ERROR: ValidationError: --last: '-1' is not a decimal number (only the digits 0-9 are accepted)",
       "Usage: brivon-util block-log print-log [OPTIONS]"},
      {{"block-log", "trim-blocklog", "-f", "1", "-l", "4294967296"}, 104,
       "ERROR: ConversionError: Could not convert: --last = 4294967296",
       "Usage: brivon-util block-log trim-blocklog [OPTIONS]"},
      {{"block-log", "split-blocks", "--output-dir", "x", "--stride", "1.5"}, 104,
       "ERROR: ConversionError: Could not convert: --stride = 1.5",
       "Usage: brivon-util block-log split-blocks [OPTIONS]"},
      {{"snapshot", "to-json", "-i", "x", "--db-size", "abc"}, 104,
       "ERROR: ConversionError: Could not convert: --db-size = abc", "Usage: brivon-util snapshot to-json [OPTIONS]"},
      // The parser would clamp a 64-bit overflow to the largest value: it is no number of the
      // option's type, as 4294967296 is none of --last's.
      {{"snapshot", "to-json", "-i", "x", "--db-size", "18446744073709551616"}, 104,
       "ERROR: ConversionError: Could not convert: --db-size = 18446744073709551616",
       "Usage: brivon-util snapshot to-json [OPTIONS]"},
      {{"snapshot", "to-json", "-i", "x", "--db-size", "17592186044416"}, 105,
       "ERROR: ValidationError: --db-size: 17592186044416 MiB is more than the largest size, 17592186044415 MiB",
       "Usage: brivon-util snapshot to-json [OPTIONS]"},
      {{"block-log", "print-log", "--print-from=bogus"}, 105, "ERROR: ValidationError: --print-from: Check bogus value",
       "Usage: brivon-util block-log print-log [OPTIONS]"},
      // A flag that carries its value after "=": a separate word does not set it.
      {{"block-log", "print-log", "--print-from", "fork_db"}, 105,
       "ERROR: ValidationError: --print-from: Check true value", "Usage: brivon-util block-log print-log [OPTIONS]"},
      // Numbers are decimal: other forms that the conversion would read are refused, naming the option.
      {{"snapshot", "to-json", "-i", "x", "--db-size", "0x100000000000"}, 105,
       "ERROR: ValidationError: --db-size: '0x100000000000' is not a decimal number (only the digits 0-9 are accepted)",
       "Usage: brivon-util snapshot to-json [OPTIONS]"},
      {{"block-log", "trim-blocklog", "--first", "0x10", "--last", "20"}, 105,
       "ERROR: ValidationError: --first: '0x10' is not a decimal number (only the digits 0-9 are accepted)",
       "Usage: brivon-util block-log trim-blocklog [OPTIONS]"},
      {{"block-log", "extract-blocks", "--first", "+5", "--last", "20", "--output-dir", "x"}, 105,
       "ERROR: ValidationError: --first: '+5' is not a decimal number (only the digits 0-9 are accepted)",
       "Usage: brivon-util block-log extract-blocks [OPTIONS]"},
      {{"block-log", "split-blocks", "--output-dir", "x", "--stride", " 5"}, 105,
       "ERROR: ValidationError: --stride: ' 5' is not a decimal number (only the digits 0-9 are accepted)",
       "Usage: brivon-util block-log split-blocks [OPTIONS]"},
      {{"block-log", "print-log", "--last", "0X1f"}, 105,
       "ERROR: ValidationError: --last: '0X1f' is not a decimal number (only the digits 0-9 are accepted)",
       "Usage: brivon-util block-log print-log [OPTIONS]"},
      // The completion request needs its word.
      {{"--_autocomplete"}, 114, "ERROR: ArgumentMismatch: ", "Usage: brivon-util [OPTIONS] SUBCOMMAND"},
   };
   // A parser error goes to standard error together with the help of the command that was reached,
   // so standard output stays empty for a script that reads it. It is no log record either, hence
   // the count of 0.
   for (const auto& c : cases) {
      const auto r = run(c.args);
      EXPECT_EQ(r.status, c.status) << join(c.args);
      EXPECT_EQ(r.out, "") << join(c.args);
      // rfind with position 0 can match at the start alone, so this reads as "starts with" without
      // searching the rest of the text.
      EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << join(c.args) << "\n" << r.err;
      // The surrounding line feeds demand a complete line. "Usage: brivon-util bls [OPTIONS]
      // SUBCOMMAND" would not be satisfied by the longer usage line of "bls create".
      EXPECT_NE(r.err.find("\n" + c.help_of + "\n"), std::string::npos) << join(c.args) << "\n" << r.err;
      EXPECT_EQ(error_records(r.err), 0u) << join(c.args);
   }
}

TEST_F(brivon_util, completion_answers) {
   // Expected answers have one candidate to a line and no line feed after the last. The same root
   // list is expected for an empty word and for "ver": the word does not narrow the answer.
   const std::string root = "--help\n--help-all\nversion\nblock-log\nbls\nsnapshot\nchain-state";
   const std::string block_log = "--help\n--help-all\n--blocks-dir\nprint-log\nmake-index\ntrim-blocklog\n"
                                 "extract-blocks\nsplit-blocks\nmerge-blocks\nsmoke-test\nvacuum\ngenesis";
   // The request may stand before or after the subcommand: "--_autocomplete x version" is answered
   // for "version", not for the root. Where an option or positional awaits its value, the answer
   // holds that value's choices, as for --print-from, or nothing. Once "snap.bin" fills the
   // positional of "snapshot info", the options are offered.
   const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--_autocomplete", ""}, root},
      {{"--_autocomplete", "ver"}, root},
      {{"version", "--_autocomplete", "x"}, "--help\n--help-all\nclient\nfull"},
      {{"version", "client", "--_autocomplete", "x"}, "--help\n--help-all"},
      {{"--_autocomplete", "x", "version"}, "--help\n--help-all\nclient\nfull"},
      {{"block-log", "--_autocomplete", "p"}, block_log},
      {{"block-log", "print-log", "--print-from=--_autocomplete"}, "block_log\nboth\nfork_db"},
      {{"block-log", "print-log", "--_autocomplete", ""},
       "--help\n--help-all\n--output-file\n--first\n--last\n--no-pretty-print\n--as-json-array\n--print-from"},
      // A value position without completions: an empty answer leaves the choice to the shell.
      {{"block-log", "--blocks-dir", "--_autocomplete"}, ""},
      {{"snapshot", "info", "--_autocomplete", ""}, ""},
      {{"snapshot", "info", "snap.bin", "--_autocomplete", ""}, "--help\n--help-all"},
      // Incomplete or invalid command lines still answer, without an error.
      {{"block-log", "trim-blocklog", "--_autocomplete", ""}, "--help\n--help-all\n--first\n--last"},
      {{"block-log", "print-log", "--first", "abc", "--_autocomplete", ""},
       "--help\n--help-all\n--output-file\n--first\n--last\n--no-pretty-print\n--as-json-array\n--print-from"},
      {{"chain-state", "build-info", "--_autocomplete", ""}, "--help\n--help-all\n--output-file\n--print"},
      {{"bls", "create", "--_autocomplete", ""}, "--help\n--help-all\nkey\npop"},
      {{"bls", "create", "pop", "--_autocomplete", ""}, "--help\n--help-all\n--file\n--private-key"},
   };
   for (const auto& [args, expected] : cases) {
      // The match is exact, so a stray line feed or log line would fail here; a shell would offer
      // it as a candidate.
      const auto r = run(args);
      EXPECT_EQ(r.status, 0) << join(args);
      EXPECT_EQ(r.out, expected) << join(args);
      EXPECT_EQ(r.err, "") << join(args);
   }
}

TEST_F(brivon_util, completion_never_runs_a_command) {
   // The command line before the request is complete and would create a key file if it were run.
   // The missing file is the proof that answering replaces running.
   const auto r = run({"bls", "create", "key", "-f", "keys.txt", "--_autocomplete", ""});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "--help\n--help-all\n--file\n--to-console");
   EXPECT_FALSE(fs::exists(dir / "keys.txt"));
}

// ---------------------------------------------------------------------------------------------
// version
// ---------------------------------------------------------------------------------------------

TEST_F(brivon_util, version_texts) {
   // The hash is fixed when the tests are built. If it is empty, "version full" is expected to
   // print the same text as "version client", without a trailing dash; otherwise the hash follows
   // after one dash.
   const std::string hash = BRIVON_VERSION_HASH;
   const auto client = run({"version", "client"});
   EXPECT_EQ(client.status, 0);
   EXPECT_EQ(client.out, "v1.3.1qel02\n");
   EXPECT_EQ(client.err, "");
   const auto full = run({"version", "full"});
   EXPECT_EQ(full.status, 0);
   EXPECT_EQ(full.out, hash.empty() ? "v1.3.1qel02\n" : "v1.3.1qel02-" + hash + "\n");
   EXPECT_EQ(full.err, "");
   if (!hash.empty()) {
      EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{40}")));
   }
}

// ---------------------------------------------------------------------------------------------
// bls
// ---------------------------------------------------------------------------------------------

struct key_lines {
   // Filled together by parse_key_text, so testing private_key for emptiness tells whether the
   // text had the right form.
   std::string private_key, public_key, pop;
};

/// The three lines of a key file or console output; empty fields when the format is wrong.
key_lines parse_key_text(const std::string& text) {
   // The three captures become the three fields in the order of the struct. regex_match has to
   // cover the whole text, so a fourth line, a missing final line feed or another order gives
   // empty fields. Callers assert on that before using a key.
   static const std::regex format("Private key: (PVT_BLS_[A-Za-z0-9_-]+)\n"
                                  "Public key: (PUB_BLS_[A-Za-z0-9_-]+)\n"
                                  "Proof of Possession: (SIG_BLS_[A-Za-z0-9_-]+)\n");
   std::smatch m;
   if (!std::regex_match(text, m, format)) return {};
   return {m[1], m[2], m[3]};
}

TEST_F(brivon_util, bls_key_to_console_prints_three_lines_and_new_keys_each_run) {
   // Two runs with the same arguments are needed: one run can show the format, but not that the
   // keys are newly made each time.
   const auto a = run({"bls", "create", "key", "--to-console"});
   const auto b = run({"bls", "create", "key", "--to-console"});
   EXPECT_EQ(a.status, 0);
   EXPECT_EQ(a.err, "");
   const key_lines ka = parse_key_text(a.out), kb = parse_key_text(b.out);
   ASSERT_FALSE(ka.private_key.empty()) << a.out;
   ASSERT_FALSE(kb.private_key.empty()) << b.out;
   EXPECT_NE(ka.private_key, kb.private_key);
   EXPECT_NE(ka.public_key, kb.public_key);
}

TEST_F(brivon_util, bls_key_file_round_trips_through_pop) {
   const auto r = run({"bls", "create", "key", "-f", "keys.txt"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "saving keys to keys.txt\n");
   EXPECT_EQ(r.err, "");
   // What the file holds is taken as the reference: the proof and public key written with the new
   // key must be the ones that "pop" computes later from the private key alone.
   const key_lines k = parse_key_text(read_file(dir / "keys.txt"));
   ASSERT_FALSE(k.private_key.empty()) << read_file(dir / "keys.txt");
   // The mask drops bits outside the nine permission bits and the set-id and sticky bits. What
   // remains has to be exactly read and write for the owner, since the file holds a private key.
   EXPECT_EQ(fs::status(dir / "keys.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

   // "pop" prints the proof before the public key, the reverse of the order in the key file, so
   // the expected text is put together again from the fields.
   const std::string expected = "Proof of Possession: " + k.pop + "\nPublic key: " + k.public_key + "\n";
   const auto by_text = run({"bls", "create", "pop", "--private-key", k.private_key});
   EXPECT_EQ(by_text.status, 0) << by_text.err;
   EXPECT_EQ(by_text.out, expected);

   // "pop" accepts one line without a line feed. The same text with a line feed is refused as
   // "more than one line", which the test of the key file rules below checks.
   write_file(dir / "one-line.key", k.private_key);  // no final line feed
   const auto by_file = run({"bls", "create", "pop", "-f", "one-line.key"});
   EXPECT_EQ(by_file.status, 0) << by_file.err;
   EXPECT_EQ(by_file.out, expected);
   EXPECT_EQ(by_file.err, "");
}

TEST_F(brivon_util, bls_key_file_refuses_an_existing_file) {
   // A finalizer's private key may live only in that file: it is never replaced.
   struct existing_case {
      // One kind of thing already standing at the target path. The maker receives the path, so
      // each case builds its own obstacle after the last one has been cleared away.
      std::string name;
      std::function<void(const fs::path&)> make;
      std::string says;  ///< why it is refused
   };
   const std::vector<existing_case> cases = {
      {"a key file", [](const fs::path& p) { write_file(p, "Private key: PVT_BLS_old\nPublic key: PUB_BLS_old\n"); },
       "keys.txt already exists"},
      {"an empty file", [](const fs::path& p) { write_file(p, ""); }, "keys.txt already exists"},
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "keys.txt is a directory"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path target = dir / "keys.txt";
      fs::remove_all(target);
      c.make(target);
      // Mode 0640 differs from the 0600 a newly saved key file has. If the file were replaced by
      // one with the same bytes, its permissions would still give it away.
      if (fs::is_regular_file(target)) fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      // For a directory there are no bytes to compare, so the empty string only fills the
      // variable; its permissions and the listing of the fixture directory are compared instead.
      const std::string before = fs::is_regular_file(target) ? read_file(target) : std::string();
      const auto perms_before = fs::status(target).permissions();
      const auto r = run({"bls", "create", "key", "-f", "keys.txt"});
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      // A key may already have been made when the save is refused. Neither stream may show it, in
      // the message or as a fallback print.
      EXPECT_EQ(r.err.find("PVT_BLS_"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("PVT_BLS_"), std::string::npos) << r.out;
      if (fs::is_regular_file(target)) {
         EXPECT_TRUE(jx_test::same_bytes(read_file(target), before));
      }
      EXPECT_EQ(fs::status(target).permissions(), perms_before);
      // Nothing was written beside it either.
      std::vector<std::string> entries;
      // directory_iterator gives no fixed order, hence the sort before comparing. The expected
      // list is exact: "tmp" comes from SetUp, run() has removed its capture files, and a
      // half-written temporary file next to the target would appear as a third name.
      for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename().string());
      std::sort(entries.begin(), entries.end());
      EXPECT_EQ(entries, (std::vector<std::string>{"keys.txt", "tmp"}));
   }
}

TEST_F(brivon_util, bls_key_file_refuses_a_symbolic_link_and_reports_failed_saves) {
   // The link's target has known content, so following the link and writing through it would be
   // seen at once. The link itself is checked too, since replacing it by a regular file would be
   // as wrong as following it.
   write_file(dir / "target.txt", "keep me");
   fs::create_symlink("target.txt", dir / "link.txt");
   auto r = run({"bls", "create", "key", "-f", "link.txt"});
   EXPECT_EQ(r.status, 255);
   // The announcement is printed before the save is tried, so it appears even for a refused save.
   // The status and standard error are what tell the outcome.
   EXPECT_EQ(r.out, "saving keys to link.txt\n");
   EXPECT_EQ(r.err, "ERROR: keys not saved: link.txt is a symbolic link\n");
   EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "target.txt"), "keep me"));
   EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.txt")));

   // A dangling link is not followed either: nothing is created where it points.
   fs::create_symlink("absent.txt", dir / "dangling.txt");
   r = run({"bls", "create", "key", "-f", "dangling.txt"});
   EXPECT_EQ(r.status, 255);
   EXPECT_FALSE(fs::exists(dir / "absent.txt"));

   // The message is checked up to the reason alone, so this test does not fix how a missing
   // directory is worded. The announced path is the one given, not an absolute form.
   r = run({"bls", "create", "key", "-f", "no/such/dir/keys.txt"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "saving keys to no/such/dir/keys.txt\n");
   EXPECT_EQ(r.err.rfind("ERROR: keys not saved: ", 0), 0u) << r.err;
   EXPECT_EQ(r.err.find("PVT_BLS_"), std::string::npos);
}

TEST_F(brivon_util, bls_option_checks_and_key_file_rules) {
   // A real key goes into the prepared files, so that each refusal comes from the shape of the
   // file or the choice of options and not from a bad key.
   const auto key = run({"bls", "create", "key", "--to-console"});
   const key_lines k = parse_key_text(key.out);
   ASSERT_FALSE(k.private_key.empty());
   write_file(dir / "with-newline.key", k.private_key + "\n");
   write_file(dir / "empty.key", "");
   // A lone line feed is treated as a second line and not as an empty file: it gets the same
   // message as a key followed by a line feed, while the file of 0 bytes has a message of its own.
   write_file(dir / "newline-only.key", "\n");
   write_file(dir / "three-lines.key", key.out);
   fs::create_directories(dir / "a-directory");

   // The message is compared in full, as a refused command prints nothing else.
   struct check_case {
      std::vector<std::string> args;
      std::string err;
   };
   const std::vector<check_case> cases = {
      {{"bls", "create", "key"}, "ERROR: Either indicate a file using \"-f, --file\" or pass \"--to-console\"\n"},
      {{"bls", "create", "key", "-f", "k.txt", "--to-console"},
       "ERROR: Only one of \"-f, --file\" or pass \"--to-console\" can be provided\n"},
      {{"bls", "create", "pop"}, "ERROR: Either indicate a file using \"-f, --file\" or pass \"--private-key\"\n"},
      // Refused before the (missing) file is opened.
      {{"bls", "create", "pop", "-f", "missing.key", "--private-key", k.private_key},
       "ERROR: Only one of \"-f, --file\" and \"--private-key\" can be provided\n"},
      {{"bls", "create", "pop", "-f", "missing.key"}, "ERROR: failed to open file missing.key\n"},
      {{"bls", "create", "pop", "-f", "a-directory"},
       "ERROR: failed to open file a-directory: it is a directory, not a regular file\n"},
      {{"bls", "create", "pop", "-f", "empty.key"}, "ERROR: file empty.key is empty\n"},
      {{"bls", "create", "pop", "-f", "with-newline.key"}, "ERROR: file with-newline.key contains more than one line\n"},
      {{"bls", "create", "pop", "-f", "newline-only.key"}, "ERROR: file newline-only.key contains more than one line\n"},
      {{"bls", "create", "pop", "-f", "three-lines.key"}, "ERROR: file three-lines.key contains more than one line\n"},
   };
   for (const auto& c : cases) {
      const auto r = run(c.args);
      EXPECT_EQ(r.status, 255) << join(c.args);
      EXPECT_EQ(r.out, "") << join(c.args);
      // The check's own message is the only report: no log record from the framework.
      EXPECT_EQ(r.err, c.err) << join(c.args);
   }
   // "-f" together with "--to-console" is refused before the file is created, not after.
   EXPECT_FALSE(fs::exists(dir / "k.txt"));
}

TEST_F(brivon_util, bls_pop_rejects_bad_key_text_without_repeating_it) {
   const auto key = run({"bls", "create", "key", "--to-console"});
   const key_lines k = parse_key_text(key.out);
   ASSERT_FALSE(k.private_key.empty());
   // The last character changed: the check fails.
   std::string tampered = k.private_key;
   // Choosing between two letters guarantees a change: a final 'A' becomes 'B', and any other
   // character becomes 'A'.
   tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
   // Three ways to be wrong: a changed last character, the prefix of a public key on the body of a
   // private one, and a prefix with no body. The prefix has 8 characters, so substr(8) is the
   // body.
   for (const std::string& bad : {tampered, std::string("PUB_BLS_") + k.private_key.substr(8), std::string("PVT_BLS_")}) {
      const auto r = run({"bls", "create", "pop", "--private-key", bad});
      EXPECT_EQ(r.status, 255) << bad;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(error_records(r.err), 1u) << r.err;
      // The bare prefix has no body to look for. Its substr(8) is empty, and an empty string is
      // found at position 0 of any text, so the check would fail without this condition.
      if (bad.size() > 8) {
         EXPECT_EQ(r.err.find(bad.substr(8)), std::string::npos) << r.err;
      }
   }
}

// ---------------------------------------------------------------------------------------------
// chain-state
// ---------------------------------------------------------------------------------------------

TEST_F(brivon_util, build_info_prints_and_saves_the_environment) {
   // The printed form is taken first because the saved file is compared with it afterwards.
   const auto p = run({"chain-state", "build-info", "-p"});
   EXPECT_EQ(p.status, 0);
   EXPECT_EQ(p.err, "");
   // Keys, order and indentation are fixed, while the values that depend on the build are left
   // open. "os" and "arch" are fixed values, so the test passes for a Linux build on x86-64.
   static const std::regex shape("\\{\n"
                                 "  \"debug\": (true|false),\n"
                                 "  \"os\": \"OS_LINUX\",\n"
                                 "  \"arch\": \"ARCH_X86_64\",\n"
                                 "  \"boost_version\": [0-9]+,\n"
                                 "  \"compiler\": \"[^\"]+\"\n"
                                 "\\}\n");
   EXPECT_TRUE(std::regex_match(p.out, shape)) << p.out;

   fs::create_directories(dir / "work");
   // Run from "work" with a bare file name: the file has to land in the working directory of the
   // run, and the message has to name it in absolute form.
   const auto o = run({"chain-state", "build-info", "-o", "build.json"}, dir / "work");
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.out, "Saved build info JSON to '" + (dir / "work" / "build.json").generic_string() + "'\n");
   // The file ends without the line feed that the console output has, so one is added before
   // comparing.
   EXPECT_EQ(read_file(dir / "work" / "build.json") + "\n", p.out);

   // A file that cannot be written is reported, never announced as saved.
   const auto bad = run({"chain-state", "build-info", "--output-file", "missing/build.json"});
   // Status 255 is a failure of the command itself, while the empty name below gives 105, the
   // parser's code for a refused value. One is found while running, the other before the command
   // starts.
   EXPECT_EQ(bad.status, 255);
   EXPECT_EQ(bad.out, "");
   EXPECT_EQ(bad.err, "ERROR: unable to write build info JSON to '" + (dir / "missing/build.json").generic_string() +
                         "': " + std::strerror(ENOENT) + "\n");
   EXPECT_FALSE(fs::exists(dir / "missing"));

   // An empty file name (a quoted unset variable) names no file: it is refused, as every empty value.
   const auto empty = run({"chain-state", "build-info", "-o", ""});
   EXPECT_EQ(empty.status, 105);
   EXPECT_EQ(empty.out, "");
   EXPECT_EQ(empty.err.rfind("ERROR: ValidationError: --output-file: an empty value is refused", 0), 0u) << empty.err;
}

// Adds state databases to the fixture. They are made by the object database library itself, so the
// header the program reads is a genuine one, and single bytes are then changed to get the damaged
// forms.
class chain_state : public brivon_util {
 protected:
   /// A state database made by the object database in `state_dir`, closed cleanly.
   void make_database(const fs::path& state_dir) {
      fs::create_directories(state_dir);
      // The database is closed by its destructor when this function returns, which leaves the
      // dirty flag clear. A test that needs the flag set keeps a database object of its own open.
      // The size is 8 MiB.
      tovarix::database db(state_dir, tovarix::database::read_write, 8 * 1024 * 1024);
   }
   // The first 1024 bytes, or all there are if the file is shorter. The header tests read the
   // dirty flag from it and compare it before and after a run.
   static std::string header_bytes(const fs::path& file) { return read_file(file).substr(0, 1024); }
   static void set_byte(const fs::path& file, size_t pos, char value) {
      // Opening for both input and output keeps the file's content and length. With output alone
      // the stream would empty the file, and the test would examine a different kind of damage.
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(pos));
      f.put(value);
   }
};

TEST_F(chain_state, clean_database_in_every_directory_form) {
   const fs::path state = dir / "state";
   make_database(state);
   // The option is accepted on the group and on the command, so it is tried before and after
   // "last-shutdown-state". The relative forms work because the run starts in the fixture
   // directory, where "state" lies.
   const std::vector<std::vector<std::string>> forms = {
      {"chain-state", "--state-dir", state.string(), "last-shutdown-state"},
      {"chain-state", "last-shutdown-state", "--state-dir", state.string()},
      {"chain-state", "last-shutdown-state", "--state-dir", "state"},
      {"chain-state", "last-shutdown-state", "--state-dir", "./state"},
   };
   for (const auto& args : forms) {
      const auto r = run(args);
      EXPECT_EQ(r.status, 0) << join(args) << r.err;
      EXPECT_EQ(r.out, "Database state is clean\n") << join(args);
      EXPECT_EQ(r.err, "") << join(args);
   }
}

TEST_F(chain_state, default_state_directory_is_under_home) {
   const fs::path home = dir / "home";
   make_database(home / ".local/share/korvo/kervod/data/state");
   // HOME is set to a directory made for the test, so neither the result nor the files depend on
   // the account that runs the tests.
   auto r = run({"chain-state", "last-shutdown-state"}, std::nullopt, {{"HOME", home.string()}});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "Database state is clean\n");

   // With no database there, the message is expected to spell out the default path, which shows
   // where the program looked.
   r = run({"chain-state", "last-shutdown-state"}, std::nullopt, {{"HOME", (dir / "elsewhere").string()}});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err, "Failed to open " + (dir / "elsewhere/.local/share/korvo/kervod/data/state/shared_memory.bin").string() +
                       ": No such file or directory\n");
}

TEST_F(chain_state, dirty_database_of_an_open_writer) {
   const fs::path state = dir / "state";
   make_database(state);
   const fs::path file = state / "shared_memory.bin";
   {
      // While a writer has the database open its flag says dirty; a crash leaves it so.
      tovarix::database db(state, tovarix::database::read_write, 8 * 1024 * 1024);
      const std::string before = header_bytes(file);
      // A precondition: if the writer had not set the flag, the run below would be judging a clean
      // database. The position comes from the library's header, so it follows the layout in use.
      ASSERT_EQ(before[tovarix::dirty_byte_offset], 1);
      const auto r = run({"chain-state", "last-shutdown-state", "--state-dir", state.string()});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Database dirty flag is set, shutdown was not clean\n");
      // The check runs beside an open writer, so it may look but not write; clearing the flag
      // would hide an unclean shutdown from the next reader.
      EXPECT_EQ(header_bytes(file), before) << "the check changed the header";
   }
   // The block above has ended and closed its database, which cleared the flag. The same directory
   // is now clean, so the earlier answer came from the open writer.
   const auto after = run({"chain-state", "last-shutdown-state", "--state-dir", state.string()});
   EXPECT_EQ(after.status, 0);
}

TEST_F(chain_state, unusable_database_files) {
   const fs::path state = dir / "state";
   make_database(state);
   const fs::path file = state / "shared_memory.bin";
   // The message names the absolute directory although the runs below pass the relative "state".
   const std::string incompatible = "\"" + state.string() + "\" database format not compatible with this version of brivon-util\n";

   struct file_case {
      // A label for failure messages, a step that damages a freshly made database, and the full
      // text expected on standard error.
      const char* what;
      std::function<void()> prepare;
      std::string err;
   };
   // The second case has both a foreign id and a set dirty flag and expects the message about the
   // format: the id is judged first, because the flag's position means something only in a known
   // layout. The two shortened files, of 0 and 100 bytes, get the same message as each other.
   const std::vector<file_case> cases = {
      {"other id", [&] { set_byte(file, 0, 'X'); }, incompatible},
      {"other id and dirty", [&] { set_byte(file, 0, 'X'); set_byte(file, tovarix::dirty_byte_offset, 1); }, incompatible},
      {"dirty flag set by a crash", [&] { set_byte(file, tovarix::dirty_byte_offset, 1); },
       "Database dirty flag is set, shutdown was not clean\n"},
      {"empty file", [&] { fs::resize_file(file, 0); }, "unexpected end of file " + file.string() + "\n"},
      {"shorter than the header", [&] { fs::resize_file(file, 100); }, "unexpected end of file " + file.string() + "\n"},
      {"no database file", [&] { fs::remove(file); },
       "Failed to open " + file.string() + ": No such file or directory\n"},
   };
   for (const auto& c : cases) {
      // Each case starts from a new, clean database, as the damage done by the case before would
      // otherwise add up.
      fs::remove_all(state);
      make_database(state);
      c.prepare();
      // One case removes the file. It is then represented by an empty string on both sides, and
      // reading it again after the run gives the same answer as long as its bytes have not
      // changed.
      const std::string before = fs::exists(file) ? read_file(file) : std::string();
      const auto r = run({"chain-state", "last-shutdown-state", "--state-dir", "state"});
      EXPECT_EQ(r.status, 255) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
      EXPECT_EQ(fs::exists(file) ? read_file(file) : std::string(), before) << c.what << ": the file was changed";
   }
}

// ---------------------------------------------------------------------------------------------
// block-log and snapshot
// ---------------------------------------------------------------------------------------------

TEST_F(brivon_util, print_log_over_a_damaged_log_fails_clearly_and_touches_nothing) {
   fs::create_directories(dir / "blocks");
   write_file(dir / "blocks" / "blocks.log", "not really a log");
   // The second command names an output file. The listing taken before the loop does not have
   // "out.json", so a file created ahead of the failed read would show as a difference.
   const std::vector<std::vector<std::string>> cases = {
      {"block-log", "print-log"},
      {"block-log", "print-log", "--print-from=block_log", "--as-json-array", "-o", "out.json"},
   };
   const auto before = listing(dir);
   for (const auto& args : cases) {
      const auto r = run(args);
      EXPECT_EQ(r.status, 255) << join(args);
      EXPECT_EQ(r.out, "") << join(args);
      EXPECT_EQ(error_records(r.err), 1u) << join(args) << r.err;
      // The file named here is the one in the default directory, "blocks" below the working
      // directory, as no directory is given.
      EXPECT_NE(r.err.find("blocks.log"), std::string::npos) << join(args) << r.err;
      EXPECT_EQ(listing(dir), before) << join(args) << ": files were created or changed";
   }
}

TEST_F(brivon_util, preparation_failure_is_reported_once_with_exit_255) {
   // Without a working directory the blocks directory cannot be made absolute.
   fs::create_directories(dir / "gone");
   // run() enters "gone" and then removes it. The blocks directory has its default, relative
   // value, so making it absolute needs the current path, and that request fails before the
   // command itself starts.
   const auto r = run({"block-log", "smoke-test"}, dir / "gone", {}, run_options::without_cwd());
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(error_records(r.err), 1u) << r.err;
   // Told in words: the cause, without the library's records of where it passed.
   EXPECT_NE(r.err.find("cannot get current path: No such file or directory"), std::string::npos) << r.err;
   EXPECT_EQ(r.err.find("rethrow"), std::string::npos) << r.err;
}

TEST_F(brivon_util, exception_escaping_a_chain_state_action_ends_with_255) {
   // Changing the user needs root; without it the child would end with status 205 and the
   // expectations would fail for a reason that has nothing to do with the program.
   if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user without a home directory";
   // A user id with no entry in the user database and no HOME: the default state directory
   // cannot be found, outside the command's own handler.
   const uid_t nobody_known = 54321;
   // nullopt removes HOME, where an empty string would only blank it. With the user database
   // giving no answer either, no source for a home directory is left.
   const auto r = run({"chain-state", "last-shutdown-state"}, std::nullopt, {{"HOME", std::nullopt}},
                      run_options::as_user(nobody_known));
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(error_records(r.err), 1u) << r.err;
   EXPECT_NE(r.err.find("The HOME environment variable is not set"), std::string::npos) << r.err;
}

TEST_F(brivon_util, block_log_option_checks_that_need_no_engine) {
   // Both ends at their "no trim" values: nothing to do, and success.
   auto r = run({"block-log", "trim-blocklog", "--first", "0", "--last", "4294967295"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");

   // A one-block range is refused before anything is written; one error record.
   r = run({"block-log", "extract-blocks", "--first", "5", "--last", "5", "--output-dir", "out"});
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("extract range end must be greater than start"), std::string::npos) << r.err;
   EXPECT_EQ(error_records(r.err), 1u) << r.err;
   EXPECT_FALSE(fs::exists(dir / "out"));

   // A stride of 0 is a value the option refuses: told by the parser, with the help.
   r = run({"block-log", "split-blocks", "--output-dir", "out", "--stride", "0"});
   // Unlike the range above, which the command refuses with 255, this value is refused while the
   // arguments are parsed, so the status is 105 and the help of the command follows.
   EXPECT_EQ(r.status, 105);
   EXPECT_EQ(r.err.rfind("ERROR: ValidationError: --stride: 0 is below 1: each part holds at least one block\n", 0), 0u)
      << r.err;
   EXPECT_NE(r.err.find("Usage: brivon-util block-log split-blocks [OPTIONS]"), std::string::npos) << r.err;
   EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(brivon_util, block_log_directory_is_made_absolute_without_normalising) {
   // smoke-test announces the directory it checks, quoted, before it checks it.
   struct dir_case {
      std::vector<std::string> args;
      std::string shown;
   };
   // Relative directories are expected below this path, joined as they were typed.
   const std::string cwd = dir.string();
   // "./b" stays in the result as "/./b", and "/abs/../x" keeps its "..": resolving ".." in the
   // text could name another directory when a link is involved. The last case is a name with a
   // quote and a backslash; inside the quoted output each of them gets a backslash in front.
   const std::vector<dir_case> cases = {
      {{"block-log", "smoke-test"}, cwd + "/blocks"},
      {{"block-log", "--blocks-dir", "./b", "smoke-test"}, cwd + "/./b"},
      {{"block-log", "smoke-test", "--blocks-dir", "./b"}, cwd + "/./b"},
      {{"block-log", "smoke-test", "--blocks-dir", "/abs/../x"}, "/abs/../x"},
      {{"block-log", "smoke-test", "--blocks-dir", "we\"ird\\dir"}, cwd + "/we\\\"ird\\\\dir"},
   };
   for (const auto& c : cases) {
      const auto r = run(c.args);
      // None of these directories holds a block log, so each run ends with 255. The line on
      // standard output is what is examined, and the two checks after the loop show that looking
      // at a directory does not create it.
      EXPECT_EQ(r.out, "\nSmoke test of blocks.log and blocks.index in directory \"" + c.shown + "\"\n") << join(c.args);
      EXPECT_EQ(r.status, 255);
   }
   EXPECT_FALSE(fs::exists(dir / "blocks"));
   EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST_F(brivon_util, snapshot_to_json_checks_before_any_work) {
   write_file(dir / "snap.bin", "snapshot bytes");
   // The number of records separates the command's own message (0) from an exception that was
   // logged (1), as counted by error_records.
   struct tojson_case {
      std::vector<std::string> args;
      std::string err_part;
      size_t records;
   };
   // The largest size the option accepts is used in the last case. It passes the parser, and the
   // run still ends with the message about the snapshot, which fits a refusal before a database of
   // that size is tried.
   const std::vector<tojson_case> cases = {
      {{"snapshot", "to-json", "-i", "absent.bin"}, "cannot load snapshot, absent.bin does not exist\n", 0},
      {{"snapshot", "to-json", "-i", "snap.bin", "--chain-id", "xyz"}, "Invalid hex character", 1},
      // Not a snapshot: refused by its validation, before any state database is made.
      {{"snapshot", "to-json", "-i", "snap.bin", "--db-size", "17592186044415"},
       "Binary snapshot has unexpected magic number!", 1},
   };
   for (const auto& c : cases) {
      const auto r = run(c.args);
      EXPECT_EQ(r.status, 255) << join(c.args);
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << join(c.args) << r.err;
      EXPECT_EQ(error_records(r.err), c.records) << join(c.args) << r.err;
      // The names checked are the input names with ".json" added. Neither may exist after a
      // failure, not even as an empty file.
      EXPECT_FALSE(fs::exists(dir / "snap.bin.json")) << join(c.args);
      EXPECT_FALSE(fs::exists(dir / "absent.bin.json")) << join(c.args);
      // run() points TMPDIR at this directory, so a temporary state database left behind by the
      // program would be found here.
      EXPECT_TRUE(fs::is_empty(dir / "tmp")) << join(c.args) << ": a temporary directory was left";
   }
}

TEST_F(brivon_util, snapshot_to_json_reads_the_feature_directory_of_the_working_directory) {
   // The bytes are no snapshot, so the command fails in the end in each part of this test. How far
   // it got is read from its messages on standard error.
   write_file(dir / "snap.bin", "snapshot bytes");
   // With a chain id the snapshot is read only after the features: its damage shows later.
   const std::vector<std::string> args = {"snapshot", "to-json", "-i", "snap.bin", "--chain-id", std::string(64, 'a')};

   // Absent: every builtin is recognized in its default definition, disabled; nothing is created.
   auto r = run(args);
   // Both messages are needed: the first names the directory that was consulted, and the one about
   // the snapshot shows that the absent directory did not stop the command.
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("Reading protocol features from " + (dir / "protocol_features").generic_string()),
             std::string::npos)
       << r.err;
   EXPECT_NE(r.err.find("Recognized builtin protocol feature 'TOLVANE'"), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("cannot load snapshot snap.bin"), std::string::npos) << r.err;
   EXPECT_FALSE(fs::exists(dir / "protocol_features"));

   // A file enabling one feature is read.
   fs::create_directories(dir / "protocol_features");
   // The file enables a single feature. The message expected below names it with its digest and
   // says it is enabled, so the file was read and took effect.
   write_file(dir / "protocol_features" / "sender.json",
              R"({"protocol_feature_type":"builtin","builtin_feature_codename":"GET_SENDER",)"
              R"("description_digest":"1eab748b95a2e6f4d7cb42065bdee5566af8efddf01a55a0a8d831b823f8828a",)"
              R"("subjective_restrictions":{"enabled":true}})");
   r = run(args);
   EXPECT_NE(r.err.find("Support for builtin protocol feature 'GET_SENDER' (with digest of "
                        "'f0af56d2c5a48d60a4a5b5c903edfb7db3a736a94ed589d0b797df33ff9d3e1d') is enabled without "
                        "activation restrictions"),
             std::string::npos)
       << r.err;
   EXPECT_EQ(fs::directory_iterator(dir / "protocol_features")->path().filename(), "sender.json");

   // A regular file in its place stops the command before any work.
   fs::remove_all(dir / "protocol_features");
   // Now the name exists but is a regular file. Unlike the absent directory, this ends the command
   // before the snapshot is tried, so the message about the snapshot must be missing.
   write_file(dir / "protocol_features", "not a directory");
   r = run(args);
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("Path to protocol-features is not a directory"), std::string::npos) << r.err;
   EXPECT_EQ(r.err.find("cannot load snapshot"), std::string::npos) << r.err;
   EXPECT_FALSE(fs::exists(dir / "snap.bin.json"));
}

// ---------------------------------------------------------------------------------------------
// block-log commands against real block logs
// ---------------------------------------------------------------------------------------------

namespace kc = korvo::chain;

/// Every path under `dir` (and `dir` itself unless it is the fixture directory, whose time the
/// runner's output files change) with a digest of its bytes and its modification time: proof
/// that nothing was created or changed.
std::map<std::string, std::string> contents(const fs::path& dir, bool with_root = true) {
   // An absent directory gives an empty map, so the comparison also works for a directory that
   // must not come into being. The digest is std::hash, good for comparing within one process and
   // not for storing.
   std::map<std::string, std::string> result;
   // Size, digest and modification time together: a file rewritten with the same bytes still
   // differs by its time. A directory is described by its time, which changes when an entry is
   // added, removed or renamed in it, even if the entry is gone again by the end. Links are
   // followed, so the tree may not hold a dangling one.
   const auto describe = [](const fs::path& p) {
      const std::string bytes = fs::is_regular_file(p) ? read_file(p) : std::string("<dir>");
      return std::to_string(bytes.size()) + " bytes, digest " + std::to_string(std::hash<std::string>{}(bytes)) +
             ", mtime " + std::to_string(fs::last_write_time(p).time_since_epoch().count());
   };
   if (!fs::exists(dir)) return result;
   if (with_root) result[dir.string()] = describe(dir);
   for (const auto& e : fs::recursive_directory_iterator(dir)) result[e.path().string()] = describe(e.path());
   return result;
}

// The first four bytes of a block log as a number, lowest byte first. The loop goes from byte 3
// down to byte 0, moving the value up by 8 bits each time: the bytes 04 00 00 80 give 0x80000004.
// A file of fewer than four bytes gives 0, which has no flag bit set.
uint32_t version_word(const fs::path& block_file) {
   const std::string bytes = read_file(block_file);
   if (bytes.size() < 4) return 0;
   uint32_t v = 0;
   // The cast to unsigned char matters for bytes from 0x80 up. As a signed char such a byte would
   // widen to a negative number, and its sign bits would overwrite the bytes already gathered.
   for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
   return v;
}

// Works on real block logs. write_log records the id of each block it writes, and range_of later
// compares the ids found in a log with that record, so trimming, splitting or merging is checked
// block by block and not just by the numbers at its ends.
class block_log_cmd : public brivon_util {
 protected:
   /// A genesis state that differs from the defaults, so that printing it proves it was read.
   static kc::genesis_state test_genesis() {
      // Called again wherever the state is needed: to write the log, to form the chain id of a log
      // that starts later, and to build the expected output. The value 123457 is looked for in the
      // printed text.
      kc::genesis_state gs;
      gs.initial_configuration.max_block_cpu_usage = 123457;
      return gs;
   }

   /// Writes blocks `first`..`last` of one chain into blocks_dir: from block 1 with the genesis
   /// state, otherwise with only the chain id. Remembers each block's id.
   /// `first_slot` set apart makes another run of the chain: the same numbers, other ids.
   void write_log(const fs::path& blocks_dir, uint32_t first, uint32_t last, uint32_t first_slot = 1000) {
      // The generator starts at `first`, so a log from 10 to 14 needs no earlier blocks. With the
      // same numbers and the same slot a second call is expected to give the same ids.
      kc::test_support::block_generator::options o;
      o.first_block_num = first;
      o.first_slot = first_slot;
      o.sign = false;
      kc::test_support::block_generator gen(o);
      fs::create_directories(blocks_dir);
      kc::block_log log(blocks_dir, kc::basic_blocklog_config{});
      for (uint32_t n = first; n <= last; ++n) {
         const auto b = gen.next();
         // The record is shared by all logs of a test and a later call overwrites equal numbers. A
         // test that writes two different runs of the chain therefore has to copy the ids of the
         // first before writing the second.
         ids[n] = b->calculate_id();
         if (n == first) {
            // The two starts differ. Block 1 is handed to reset together with the genesis state
            // and is in the log after that call. For a later start reset takes only the chain id
            // and the first number, and the first block is appended like the others.
            if (first == 1) log.reset(test_genesis(), b);
            else {
               log.reset(test_genesis().compute_chain_id(), first);
               log.append(b, ids[n]);
            }
         } else {
            log.append(b, ids[n]);
         }
      }
      // The log object ends with this function, so no writer in the test process has the files
      // open when the program is run on them.
      log.flush();
   }

   /// The first and last block numbers of the pair "blocks.log"/"blocks.index" in `d`, each
   /// block checked against the id it was written with.
   std::pair<uint32_t, uint32_t> range_of(const fs::path& d) {
      // Opens the log through the library and not through the program, so the result is judged
      // independently of the commands under test.
      kc::block_log log(d, kc::basic_blocklog_config{});
      const auto head = log.read_head();
      EXPECT_NE(head, nullptr) << d;
      // Without a head block there is nothing to ask for numbers. The expectation has recorded the
      // failure, and {0, 0} then differs from every range the tests expect.
      if (!head) return {0, 0};
      const uint32_t first = log.first_block_num();
      const uint32_t last = head->block_num();
      for (uint32_t n = first; n <= last; ++n) EXPECT_EQ(log.read_block_id_by_num(n), ids[n]) << d << " block " << n;
      // The block after the head must be unknown; a file whose tail was not cut would otherwise go
      // unnoticed.
      EXPECT_FALSE(log.read_block_id_by_num(last + 1).has_value());
      return {first, last};
   }

   /// The range of a part file pair, checked as above from a copy named as a live pair.
   std::pair<uint32_t, uint32_t> part_range(const fs::path& part_log) {
      // The directory stays until TearDown, and the merge test runs commands on "check-" plus the
      // stem afterwards. copy_file refuses an existing target, so one part name can be checked
      // once in a test.
      const fs::path check = dir / ("check-" + part_log.stem().string());
      fs::create_directories(check);
      fs::copy_file(part_log, check / "blocks.log");
      fs::copy_file(fs::path(part_log).replace_extension(".index"), check / "blocks.index");
      return range_of(check);
   }

   static std::set<std::string> names_in(const fs::path& d) {
      std::set<std::string> n;
      // The lock file a writing command leaves (never removed) is not one of its outputs.
      for (const auto& e : fs::directory_iterator(d))
         if (e.path().filename() != "blocks.lock") n.insert(e.path().filename().string());
      return n;
   }

   // Block number to id, as written by write_log. Tests that put together parts of different runs
   // adjust it to what those parts really hold.
   std::map<uint32_t, kc::block_id_type> ids;
};

TEST_F(block_log_cmd, smoke_test_passes_a_sound_log_and_changes_nothing) {
   write_log(dir / "blocks", 1, 40);
   // The blocks directory itself is part of the comparison. This is possible because the capture
   // files of run() lie one level higher and do not change its time.
   const auto before = contents(dir / "blocks");
   const auto r = run({"block-log", "smoke-test"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "\nSmoke test of blocks.log and blocks.index in directory \"" + (dir / "blocks").string() +
                       "\"\n\nno problems found\n");
   EXPECT_EQ(contents(dir / "blocks"), before);
}

TEST_F(block_log_cmd, smoke_test_failures_change_and_create_nothing) {
   write_log(dir / "good", 1, 16);
   // The damage is done to a copy of a sound log. err_part may be empty: an empty string is found
   // in any text, so for those cases the status and the single record carry the check.
   struct smoke_case {
      std::string name;
      std::function<void(const fs::path&)> damage;
      std::string err_part;
   };
   const std::vector<smoke_case> cases = {
      // Index entries 0 and 8 swapped: the sampled entry 8 points at block 1.
      {"swapped", [](const fs::path& d) {
          std::string idx = read_file(d / "blocks.index");
          // Index entries have 8 bytes, one for each block from block 1 on. Entry 8 starts at byte
          // 64 and belongs to block 9; after the swap it holds the position of block 1, and entry
          // 0 that of block 9. The length of the index is unchanged, so the size cannot reveal the
          // damage.
          for (size_t i = 0; i < 8; ++i) std::swap(idx[i], idx[64 + i]);
          write_file(d / "blocks.index", idx);
       }, "expected to find block number"},
      {"no-index", [](const fs::path& d) { fs::remove(d / "blocks.index"); }, ""},
      {"short-index", [](const fs::path& d) { fs::resize_file(d / "blocks.index", 8 * 10); }, ""},
      {"no-log", [](const fs::path& d) { fs::remove(d / "blocks.log"); }, "blocks.log"},
      {"garbage-log", [](const fs::path& d) { write_file(d / "blocks.log", "not a block log"); }, "blocks.log"},
   };
   for (const auto& c : cases) {
      const fs::path d = dir / c.name;
      fs::copy(dir / "good", d);
      c.damage(d);
      // Taken after the damage and without the root, whose time changes with the capture files of
      // each run.
      const auto before = contents(dir, false);
      const auto r = run({"block-log", "--blocks-dir", c.name, "smoke-test"});
      EXPECT_EQ(r.status, 255) << c.name;
      EXPECT_EQ(r.out, "\nSmoke test of blocks.log and blocks.index in directory \"" + d.string() + "\"\n") << c.name;
      EXPECT_EQ(error_records(r.err), 1u) << c.name << r.err;
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << r.err;
      EXPECT_EQ(contents(dir, false), before) << c.name << ": files were created or changed";
   }
   // A missing directory is not created.
   const auto before = contents(dir, false);
   const auto r = run({"block-log", "smoke-test", "--blocks-dir", "absent/blocks"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(contents(dir, false), before);
   EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(block_log_cmd, genesis_prints_the_state_of_the_log) {
   write_log(dir / "blocks", 1, 5);
   const auto before = contents(dir, false);
   const auto r = run({"block-log", "genesis"});
   ASSERT_EQ(r.status, 0) << r.err;
   // The expected text is produced by the same library that the log was written with, and the
   // default settings would print another value for max_block_cpu_usage. The output has one line
   // feed after the JSON.
   jx::variant expected;
   jx::to_variant(test_genesis(), expected);
   EXPECT_EQ(r.out, jx::json::to_pretty_string(expected) + "\n");
   EXPECT_NE(r.out.find("\"max_block_cpu_usage\": 123457"), std::string::npos) << r.out;
   // The keys in their order.
   const size_t ts = r.out.find("\"initial_timestamp\"");
   const size_t key = r.out.find("\"initial_key\"");
   const size_t cfg = r.out.find("\"initial_configuration\"");
   // A missing key gives npos, the largest value. As the three positions have to rise, testing the
   // last one against npos covers the first two as well.
   EXPECT_TRUE(ts < key && key < cfg && cfg != std::string::npos) << r.out;
   const auto parsed = jx::json::from_string(r.out).get_object();
   std::vector<std::string> keys;
   for (const auto& e : parsed["initial_configuration"].get_object()) keys.push_back(e.key());
   // The number of keys is asserted before the first and last are looked at, since front() and
   // back() need a list that is not empty.
   ASSERT_EQ(keys.size(), 17u);
   EXPECT_EQ(keys.front(), "max_block_net_usage");
   EXPECT_EQ(keys.back(), "max_authority_depth");
   EXPECT_EQ(contents(dir, false), before);
}

TEST_F(block_log_cmd, genesis_saves_to_a_file_relative_to_the_working_directory) {
   write_log(dir / "blocks", 1, 3);
   fs::create_directories(dir / "work");
   const auto blocks_before = contents(dir / "blocks");
   // Both relative paths are taken from "work": the log is found through "..", and the output
   // lands beside it in "work", not in the blocks directory.
   auto r = run({"block-log", "--blocks-dir", "../blocks", "genesis", "-o", "genesis.json"}, dir / "work");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "Saved genesis JSON to '" + (dir / "work" / "genesis.json").generic_string() + "'\n");
   jx::variant expected;
   jx::to_variant(test_genesis(), expected);
   // The file is parsed and printed again before comparing, so its line breaks and indentation do
   // not matter here; keys, order and values do.
   EXPECT_EQ(jx::json::to_string(jx::json::from_string(read_file(dir / "work" / "genesis.json"))),
             jx::json::to_string(expected));
   EXPECT_EQ(contents(dir / "blocks"), blocks_before);

   // A save that fails is reported, not confirmed.
   r = run({"block-log", "genesis", "-o", "no/such/dir/genesis.json"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "");
   EXPECT_NE(r.err.find("Error occurred while writing genesis JSON to '" +
                        (dir / "no/such/dir/genesis.json").generic_string() + "'"),
             std::string::npos)
      << r.err;
   EXPECT_FALSE(fs::exists(dir / "no"));
   EXPECT_EQ(contents(dir / "blocks"), blocks_before);
}

TEST_F(block_log_cmd, genesis_refuses_logs_without_a_genesis_state_and_touches_nothing) {
   // A log that starts at block 10 is written with the chain id alone, so there is no genesis
   // state in it to print.
   write_log(dir / "later", 10, 14);
   fs::create_directories(dir / "empty");
   struct refuse_case {
      std::string blocks_dir;
      std::string err;
   };
   const std::vector<refuse_case> cases = {
      {"later", "Block log at '" + (dir / "later").string() +
                   "' does not contain a genesis state, it only has the chain-id.\n"},
      {"empty", "No blocks log found at '" + (dir / "empty").string() + "'.\n"},
      {"absent", "No blocks log found at '" + (dir / "absent").string() + "'.\n"},
   };
   for (const auto& c : cases) {
      // Taken anew for each case. An output file is requested every time, so "g.json" would appear
      // here if it were opened before the log was examined.
      const auto before = contents(dir, false);
      const auto r = run({"block-log", "genesis", "--blocks-dir", c.blocks_dir, "-o", "g.json"});
      EXPECT_EQ(r.status, 255) << c.blocks_dir;
      EXPECT_EQ(r.out, "") << c.blocks_dir;
      EXPECT_EQ(r.err, c.err) << c.blocks_dir;
      EXPECT_EQ(contents(dir, false), before) << c.blocks_dir << ": files were created or changed";
   }
   EXPECT_FALSE(fs::exists(dir / "absent"));

   // A part file from block 1 beside the later log supplies the genesis state.
   write_log(dir / "first", 1, 4);
   // The pair is renamed to the form of a part file, with first and last number in the name. The
   // directory now holds a live log from block 10 and a part from block 1, and the command that
   // was refused above succeeds.
   fs::rename(dir / "first" / "blocks.log", dir / "later" / "blocks-1-4.log");
   fs::rename(dir / "first" / "blocks.index", dir / "later" / "blocks-1-4.index");
   const auto r = run({"block-log", "genesis", "--blocks-dir", "later"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("\"max_block_cpu_usage\": 123457"), std::string::npos) << r.out;
}

TEST_F(block_log_cmd, make_index_rebuilds_the_index_in_place_or_elsewhere) {
   write_log(dir / "blocks", 1, 30);
   // The index written with the log is the reference. Equal bytes mean that each position in the
   // rebuilt index is the same as in the one made while the blocks were appended.
   const std::string index = read_file(dir / "blocks" / "blocks.index");
   fs::remove(dir / "blocks" / "blocks.index");
   auto r = run({"block-log", "make-index"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "blocks" / "blocks.index"), index));
   EXPECT_NE(r.err.find("Will write new blocks.index file " + (dir / "blocks" / "blocks.index").generic_string()),
             std::string::npos)
      << r.err;
   EXPECT_TRUE(std::regex_search(r.err, std::regex("brivon-util - making index took \\d+ msec"))) << r.err;

   // A relative output file is taken from the working directory, not the blocks directory.
   fs::create_directories(dir / "work");
   const auto blocks_before = contents(dir / "blocks");
   // Indexing into another directory leaves the source untouched, time stamps included. The lock
   // file that may lie beside the output is left out by names_in.
   r = run({"block-log", "make-index", "--blocks-dir", "../blocks", "-o", "copy.index"}, dir / "work");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "work" / "copy.index"), index));
   EXPECT_EQ(contents(dir / "blocks"), blocks_before);
   EXPECT_EQ(names_in(dir / "work"), std::set<std::string>{"copy.index"});

   // No log: failure, and no index appears.
   fs::create_directories(dir / "nolog");
   r = run({"block-log", "make-index", "--blocks-dir", "nolog"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(error_records(r.err), 1u) << r.err;
   EXPECT_TRUE(names_in(dir / "nolog").empty());
}

TEST_F(block_log_cmd, trim_keeps_the_chosen_range) {
   write_log(dir / "blocks", 1, 20);
   // Twenty blocks, of which 5 to 15 are kept, both ends included: eleven blocks remain. range_of
   // then compares the id of each with what was written.
   const auto r = run({"block-log", "trim-blocklog", "--first", "5", "--last", "15"});
   ASSERT_EQ(r.status, 0) << r.err;
   // Both ends are one operation.
   EXPECT_NE(r.err.find("brivon-util - trimming blocklog took "), std::string::npos) << r.err;
   EXPECT_EQ(range_of(dir / "blocks"), std::make_pair(5u, 15u));
   EXPECT_TRUE(fs::exists(dir / "blocks" / "old" / "old.log"));

   // End only, then front only.
   write_log(dir / "b2", 1, 20);
   // First value 0 means that the front stays, and 4294967295 below means that the end stays. The
   // two runs build on each other: 1 to 20 becomes 1 to 12, and then 3 to 12.
   auto r2 = run({"block-log", "trim-blocklog", "--blocks-dir", "b2", "-f", "0", "-l", "12"});
   ASSERT_EQ(r2.status, 0) << r2.err;
   EXPECT_EQ(range_of(dir / "b2"), std::make_pair(1u, 12u));
   r2 = run({"block-log", "trim-blocklog", "--blocks-dir", "b2", "-f", "3", "-l", "4294967295"});
   ASSERT_EQ(r2.status, 0) << r2.err;
   EXPECT_EQ(range_of(dir / "b2"), std::make_pair(3u, 12u));
}

TEST_F(block_log_cmd, trim_refusals_leave_the_log_as_it_was) {
   write_log(dir / "blocks", 5, 20);
   struct refuse_case {
      std::vector<std::string> args;
      std::string err_part;
   };
   const std::string log_name = (dir / "blocks" / "blocks.log").generic_string();
   // The log holds blocks 5 to 20. 25 lies beyond its head and 3 before its start; cutting before
   // block 5 would remove nothing, and cutting before 21 would remove everything. Each is an
   // error, not a silent success.
   const std::vector<refuse_case> cases = {
      {{"-f", "0", "-l", "25"}, "cannot trim " + log_name + " after block 25"},
      {{"-f", "0", "-l", "3"}, "cannot trim " + log_name + " after block 3"},
      // The end is checked first: the front stays untouched.
      {{"-f", "8", "-l", "25"}, "after block 25"},
      {{"-f", "5", "-l", "4294967295"}, "cannot trim " + log_name + " before block 5"},
      {{"-f", "21", "-l", "4294967295"}, "before block 21"},
   };
   for (const auto& c : cases) {
      // Compared in full after each refusal, so a backup directory or lock file made before the
      // check was done would count as a change.
      const auto before = contents(dir, false);
      std::vector<std::string> args = {"block-log", "trim-blocklog"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto r = run(args);
      EXPECT_EQ(r.status, 255) << join(args);
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << join(args) << r.err;
      EXPECT_EQ(contents(dir, false), before) << join(args) << ": files were created or changed";
   }
}

TEST_F(block_log_cmd, extract_writes_one_part_and_refuses_blocks_before_the_log) {
   write_log(dir / "blocks", 1, 20);
   const auto before = contents(dir / "blocks");
   // The output directory does not exist yet and is made by the command. The file names carry the
   // first and last block, both included: 3 to 7 gives five blocks.
   auto r = run({"block-log", "extract-blocks", "-f", "3", "-l", "7", "--output-dir", "out"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.err.find("brivon-util - extracting block range took "), std::string::npos) << r.err;
   EXPECT_EQ(names_in(dir / "out"), (std::set<std::string>{"blocks-3-7.log", "blocks-3-7.index"}));
   EXPECT_EQ(part_range(dir / "out" / "blocks-3-7.log"), std::make_pair(3u, 7u));
   EXPECT_EQ(contents(dir / "blocks"), before);

   // This call writes the ids of blocks 10 to 20 again. The extracted part has been checked by
   // then.
   write_log(dir / "later", 10, 20);
   r = run({"block-log", "extract-blocks", "--blocks-dir", "later", "-f", "4", "-l", "12", "--output-dir", "out2"});
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("The first available block is block 10."), std::string::npos) << r.err;
   EXPECT_EQ(error_records(r.err), 1u) << r.err;
   // The directory may have been made before the refusal, but it must not hold anything.
   EXPECT_TRUE(!fs::exists(dir / "out2") || fs::is_empty(dir / "out2"));
}

TEST_F(block_log_cmd, split_and_merge_round_trip_and_keep_their_sources) {
   write_log(dir / "blocks", 1, 25);
   const auto blocks_before = contents(dir / "blocks");
   // A stride of 10 over 25 blocks gives 1 to 10, 11 to 20 and a last part of five blocks, 21 to
   // 25.
   auto r = run({"block-log", "split-blocks", "--output-dir", "parts", "--stride", "10"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(names_in(dir / "parts"),
             (std::set<std::string>{"blocks-1-10.log", "blocks-1-10.index", "blocks-11-20.log", "blocks-11-20.index",
                                    "blocks-21-25.log", "blocks-21-25.index"}));
   EXPECT_EQ(part_range(dir / "parts" / "blocks-11-20.log"), std::make_pair(11u, 20u));
   EXPECT_EQ(part_range(dir / "parts" / "blocks-21-25.log"), std::make_pair(21u, 25u));
   EXPECT_EQ(contents(dir / "blocks"), blocks_before);

   const auto parts_before = contents(dir / "parts");
   // Merging is the reverse: the three parts follow one another without a gap and become one pair
   // named after the whole range, while the parts stay where they are.
   r = run({"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "merged"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(names_in(dir / "merged"), (std::set<std::string>{"blocks-1-25.log", "blocks-1-25.index"}));
   EXPECT_EQ(part_range(dir / "merged" / "blocks-1-25.log"), std::make_pair(1u, 25u));
   EXPECT_EQ(contents(dir / "parts"), parts_before);

   // A gap starts a new merged part.
   fs::create_directories(dir / "gap");
   // The middle part is left out. Block 21 does not follow block 10, so the two parts come out as
   // two outputs under their old names.
   for (const char* name : {"blocks-1-10", "blocks-21-25"})
      for (const char* ext : {".log", ".index"})
         fs::copy_file(dir / "parts" / (std::string(name) + ext), dir / "gap" / (std::string(name) + ext));
   r = run({"block-log", "merge-blocks", "--blocks-dir", "gap", "--output-dir", "merged-gap"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(names_in(dir / "merged-gap"), (std::set<std::string>{"blocks-1-10.log", "blocks-1-10.index",
                                                                  "blocks-21-25.log", "blocks-21-25.index"}));
}

// Parts of two runs of a test chain from one genesis file, as a relaunch leaves them: their
// numbers follow on and their chain does not. The merge keeps them apart, each output whole.
TEST_F(block_log_cmd, merge_keeps_the_parts_of_two_runs_of_a_chain_apart) {
   write_log(dir / "relaunched", 1, 30, 5000);
   // Copied before the next write_log overwrites blocks 1 to 30 with the ids of the other run.
   const auto relaunched = ids;
   write_log(dir / "first", 1, 30);
   // A precondition: the same number must have different ids in the two runs. If slot 5000 and
   // slot 1000 gave equal blocks, the parts would fit together and the test would show nothing.
   ASSERT_NE(relaunched.at(20), ids.at(20));
   for (const std::string chain_run : {"first", "relaunched"}) {
      const auto r = run({"block-log", "split-blocks", "--blocks-dir", chain_run, "--output-dir", chain_run + "-parts",
                          "--stride", "10"});
      ASSERT_EQ(r.status, 0) << r.err;
   }
   fs::create_directories(dir / "parts");
   // Two parts of one run and the third of the other. Judged by their numbers, 1 to 10, 11 to 20
   // and 21 to 30 look like one chain.
   for (const auto& [chain_run, name] : std::vector<std::pair<std::string, std::string>>{
           {"first", "blocks-1-10"}, {"first", "blocks-11-20"}, {"relaunched", "blocks-21-30"}})
      for (const char* ext : {".log", ".index"})
         fs::copy_file(dir / (chain_run + "-parts") / (name + ext), dir / "parts" / (name + ext));
   // The record now matches the mixture: blocks 1 to 20 keep the ids of the first run, and 21 to
   // 30 get those of the relaunched one, which is what the copied parts contain.
   for (uint32_t n = 21; n <= 30; ++n) ids[n] = relaunched.at(n);

   const auto r = run({"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "merged"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.err.find((dir / "parts" / "blocks-21-30").string() +
                        ".log cannot be merged with previous block log file because of the discontinuity of blocks, "
                        "skip merging."),
             std::string::npos)
      << r.err;
   EXPECT_EQ(names_in(dir / "merged"), (std::set<std::string>{"blocks-1-20.log", "blocks-1-20.index",
                                                              "blocks-21-30.log", "blocks-21-30.index"}));
   // A part that nothing is joined to has to arrive byte for byte.
   EXPECT_TRUE(read_file(dir / "merged" / "blocks-21-30.log") == read_file(dir / "parts" / "blocks-21-30.log"));
   for (const auto& [stem, range] : std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>>{
           {"blocks-1-20", {1, 20}}, {"blocks-21-30", {21, 30}}}) {
      // If the output is missing, the comparison of names above has already failed; going on would
      // make the copy in part_range throw and hide the other results.
      if (!fs::exists(dir / "merged" / (stem + ".log"))) continue;
      EXPECT_EQ(part_range(dir / "merged" / (stem + ".log")), range);
      // Each reads whole with the tools that read a log through.
      for (const char* command : {"print-log", "smoke-test", "make-index"}) {
         // part_range has just laid the output out as a live pair in this directory, under the
         // names the commands look for. make-index comes last, because it writes there while the
         // other two read.
         const auto read = run({"block-log", command, "--blocks-dir", "check-" + stem});
         EXPECT_EQ(read.status, 0) << stem << " " << command << ": " << read.err;
      }
   }

   // A part whose first block rotted outside its previous id (a byte of its last transaction) is
   // joined by its header alone no more: the merge is refused naming it, and writes nothing.
   // Parts longer than the blocks a log's own end proof reads, as a node's are.
   write_log(dir / "long", 1, 80);
   // Eighty blocks with a stride of 40 give two parts, so the second one starts with block 41.
   const auto split = run({"block-log", "split-blocks", "--blocks-dir", "long", "--output-dir", "rotted", "--stride",
                           "40"});
   ASSERT_EQ(split.status, 0) << split.err;
   const std::string index = read_file(dir / "rotted" / "blocks-41-80.index");
   uint64_t second = 0;
   // Entry 1 of the index, bytes 8 to 15, lowest byte first: the position in the log of the part's
   // second block, 42. It marks where block 41 and what is stored with it end.
   for (int i = 7; i >= 0; --i) second = (second << 8) | static_cast<unsigned char>(index[8 + i]);
   std::string bytes = read_file(dir / "rotted" / "blocks-41-80.log");
   // Counting back from block 42, 8 bytes and then 20 more lead into the tail of block 41. One bit
   // is flipped, so the length of the log and every position in the index stay right and the
   // damage can be found from the content alone.
   bytes[second - 8 - 20] = static_cast<char>(bytes[second - 8 - 20] ^ 0x10);
   write_file(dir / "rotted" / "blocks-41-80.log", bytes);
   const auto refused = run({"block-log", "merge-blocks", "--blocks-dir", "rotted", "--output-dir", "merged-rotted"});
   EXPECT_EQ(refused.status, 255) << refused.err;
   EXPECT_NE(refused.err.find("Block 41, the first of " + (dir / "rotted" / "blocks-41-80.log").string() +
                              ", is damaged: its receipts do not give the transaction root its header holds"),
             std::string::npos)
      << refused.err;
   // The check of block 41 comes before the output directory is made, so not even an empty one may
   // be left.
   EXPECT_FALSE(fs::exists(dir / "merged-rotted"));
}

TEST_F(block_log_cmd, split_and_merge_failures) {
   fs::create_directories(dir / "empty");
   struct fail_case {
      std::vector<std::string> args;
      std::string output_dir;
   };
   // One source directory is missing and one is empty. Both fail with a single record, and each
   // case has its own output directory, so that a trace left by one cannot be blamed on the other.
   const std::vector<fail_case> cases = {
      {{"block-log", "split-blocks", "--blocks-dir", "absent", "--output-dir", "out1", "--stride", "5"}, "out1"},
      {{"block-log", "split-blocks", "--blocks-dir", "empty", "--output-dir", "out2", "--stride", "5"}, "out2"},
   };
   for (const auto& c : cases) {
      const auto r = run(c.args);
      EXPECT_EQ(r.status, 255) << join(c.args);
      EXPECT_EQ(error_records(r.err), 1u) << join(c.args) << r.err;
      EXPECT_TRUE(!fs::exists(dir / c.output_dir) || fs::is_empty(dir / c.output_dir)) << join(c.args);
   }
   EXPECT_FALSE(fs::exists(dir / "absent"));

   // A missing source directory is an error, and it is not created.
   const auto r = run({"block-log", "merge-blocks", "--blocks-dir", "absent", "--output-dir", "out3"});
   EXPECT_EQ(r.status, 255);
   // The whole of standard error is compared: the command prints its own message here and logs no
   // exception.
   EXPECT_EQ(r.err, "ERROR: no blocks directory at '" + (dir / "absent").generic_string() + "'\n");
   EXPECT_FALSE(fs::exists(dir / "absent"));
   EXPECT_FALSE(fs::exists(dir / "out3"));

   // A directory with a single part has nothing to merge: success, and no output.
   write_log(dir / "one", 1, 5);
   // Renamed to the part form, since a merge takes part files by the pattern in their names.
   fs::rename(dir / "one" / "blocks.log", dir / "one" / "blocks-1-5.log");
   fs::rename(dir / "one" / "blocks.index", dir / "one" / "blocks-1-5.index");
   const auto before = contents(dir / "one");
   const auto r2 = run({"block-log", "merge-blocks", "--blocks-dir", "one", "--output-dir", "out4"});
   EXPECT_EQ(r2.status, 0) << r2.err;
   EXPECT_NE(r2.err.find("There's no more than one blocklog files in " + (dir / "one").string() + ", skip merge."),
             std::string::npos)
      << r2.err;
   EXPECT_EQ(contents(dir / "one"), before);
   EXPECT_TRUE(!fs::exists(dir / "out4") || fs::is_empty(dir / "out4"));
}

TEST_F(block_log_cmd, vacuum_converts_only_a_pruned_log) {
   // A basic log is refused and left alone; so is a missing one.
   write_log(dir / "blocks", 1, 10);
   // Not const, as the same variable takes a second picture further down, when the pruned log has
   // been written.
   auto before = contents(dir, false);
   auto r = run({"block-log", "vacuum"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err, "blocks.log is not a pruned log; nothing to vacuum: '" + (dir / "blocks" / "blocks.log").generic_string() +
                       "'\n");
   EXPECT_EQ(contents(dir, false), before);
   r = run({"block-log", "vacuum", "--blocks-dir", "absent"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err, "No blocks.log found at '" + (dir / "absent" / "blocks.log").generic_string() + "'.\n");
   EXPECT_FALSE(fs::exists(dir / "absent"));

   // A pruned log that has dropped its early blocks.
   const fs::path pruned = dir / "pruned";
   {
      // Sixty blocks with a payload of 600 bytes each come to 36,000 bytes at least, far above the
      // threshold of 4096, while ten blocks are to be kept. The log thus has reason to drop its
      // early blocks while it is being written.
      kc::test_support::block_generator::options o;
      o.sign = false;
      o.payload_bytes = 600;
      kc::test_support::block_generator gen(o);
      kc::prune_blocklog_config cfg;
      cfg.keep_block_count = 10;
      cfg.prune_threshold = 4096;
      fs::create_directories(pruned);
      kc::block_log log(pruned, cfg);
      for (uint32_t n = 1; n <= 60; ++n) {
         const auto b = gen.next();
         ids[n] = b->calculate_id();
         if (n == 1) log.reset(test_genesis(), b);
         else log.append(b, ids[n]);
      }
   }
   // A precondition: without the flag in the version word the file would not be a pruned log, and
   // vacuum would refuse it like the basic log above.
   ASSERT_NE(version_word(pruned / "blocks.log") & kc::pruned_version_flag, 0u);

   // Read-only commands open a pruned log without converting it.
   before = contents(dir, false);
   // What counts for these two runs is that the tree is unchanged. A pruned log has dropped block
   // data, so the answers they give are not asserted here.
   r = run({"block-log", "smoke-test", "--blocks-dir", "pruned"});
   r = run({"block-log", "genesis", "--blocks-dir", "pruned"});
   EXPECT_EQ(contents(dir, false), before);

   r = run({"block-log", "vacuum", "--blocks-dir", "pruned"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "Successfully vacuumed block log\n");
   EXPECT_EQ(version_word(pruned / "blocks.log") & kc::pruned_version_flag, 0u);
   // How many early blocks are gone depends on when the log pruned itself, so the first number is
   // only required to be above 1. The last must still be 60, and range_of checks each block in
   // between.
   const auto [first, last] = range_of(pruned);
   EXPECT_GT(first, 1u);
   EXPECT_EQ(last, 60u);
   r = run({"block-log", "smoke-test", "--blocks-dir", "pruned"});
   EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------------------------------------
// Operator mistakes: outputs, numbers, refusals, leftovers, standard output
// ---------------------------------------------------------------------------------------------

TEST_F(block_log_cmd, an_output_that_is_an_input_or_chain_data_is_refused_before_anything_is_written) {
   write_log(dir / "blocks", 1, 20);
   // The two links reach blocks.log under names that say nothing about it: a symbolic link can be
   // resolved by its path, a hard link has no path leading back and is the same file under a
   // second name.
   fs::create_symlink(dir / "blocks" / "blocks.log", dir / "link.json");
   fs::create_hard_link(dir / "blocks" / "blocks.log", dir / "hard.json");
   const auto before = contents(dir, false);
   struct output_case {
      std::vector<std::string> args;
      std::optional<fs::path> cwd;
   };
   // The first case runs inside the blocks directory with "." as its path, so the output is a bare
   // name there. The next ones spell the same file from outside, plainly and with detours. The
   // chain-state cases show that a command which reads no block log refuses such an output too.
   const std::vector<output_case> cases = {
      {{"block-log", "--blocks-dir", ".", "make-index", "-o", "blocks.log"}, dir / "blocks"},
      {{"block-log", "make-index", "-o", "blocks/blocks.log"}, std::nullopt},
      {{"block-log", "make-index", "-o", "blocks/../blocks/./blocks.log"}, std::nullopt},
      {{"block-log", "make-index", "-o", "link.json"}, std::nullopt},
      {{"block-log", "make-index", "-o", "hard.json"}, std::nullopt},
      {{"block-log", "genesis", "-o", "blocks/blocks.log"}, std::nullopt},
      {{"block-log", "genesis", "-o", "blocks/blocks.index"}, std::nullopt},
      {{"block-log", "genesis", "-o", "link.json"}, std::nullopt},
      {{"chain-state", "build-info", "-o", "blocks/blocks.log"}, std::nullopt},
      {{"chain-state", "build-info", "-o", "link.json"}, std::nullopt},
   };
   for (const auto& c : cases) {
      const auto r = run(c.args, c.cwd);
      EXPECT_EQ(r.status, 255) << join(c.args) << r.out << r.err;
      EXPECT_NE(r.err.find("ERROR: the output file '"), std::string::npos) << join(c.args) << r.err;
      // Nothing may have been opened for writing by the time of the refusal, as opening with
      // truncation alone would empty the log.
      EXPECT_EQ(contents(dir, false), before) << join(c.args);
   }
   EXPECT_EQ(range_of(dir / "blocks"), std::make_pair(1u, 20u));

   // Outputs that replace an operator's file follow a link to it: the file it names is replaced.
   write_file(dir / "real.index", "old");
   // This link leads to an ordinary file, not to chain data. Afterwards the link is still a link,
   // and the file it names holds the new index.
   fs::create_symlink(dir / "real.index", dir / "index-link");
   const auto r = run({"block-log", "make-index", "-o", "index-link"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(fs::is_symlink(dir / "index-link"));
   EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "real.index"), read_file(dir / "blocks" / "blocks.index")));
}

TEST_F(block_log_cmd, a_refused_trim_leaves_the_log_as_it_was) {
   write_log(dir / "blocks", 1, 60);
   const auto before = contents(dir, false);
   // In a log of 60 blocks at least one end of each request cannot be met. Where the other end
   // could be, it must not be carried out first: with 1 and 50, trimming the end and then failing
   // at the front would leave a shortened log behind an error.
   const std::vector<std::vector<std::string>> cases = {
      {"--first", "1", "--last", "50"},   // the front answer is "nothing before block 1"
      {"--first", "55", "--last", "50"},  // first above last
      {"--first", "70", "--last", "50"},  // first beyond the head
      {"--first", "10", "--last", "70"},  // last beyond the head
      {"--first", "0", "--last", "70"},
   };
   for (const auto& c : cases) {
      std::vector<std::string> args{"block-log", "trim-blocklog"};
      args.insert(args.end(), c.begin(), c.end());
      const auto r = run(args);
      EXPECT_EQ(r.status, 255) << join(args);
      EXPECT_NE(r.err.find("ERROR: cannot trim "), std::string::npos) << join(args) << r.err;
      EXPECT_EQ(contents(dir, false), before) << join(args) << r.err;
   }
   EXPECT_EQ(range_of(dir / "blocks"), std::make_pair(1u, 60u));
}

TEST_F(block_log_cmd, block_numbers_with_a_leading_zero_are_decimal) {
   write_log(dir / "blocks", 1, 120);
   // Read as octal, 010 and 020 would be 8 and 16, and the part would be named blocks-8-16. The
   // expected name is blocks-10-20.
   auto r = run({"block-log", "extract-blocks", "--first", "010", "--last", "020", "--output-dir", "out"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(names_in(dir / "out"), (std::set<std::string>{"blocks-10-20.index", "blocks-10-20.log"}));
   // The same for 0100, which is 100 and not 64, and for the stride 050 below, which is 50 and not
   // 40: the 100 blocks left here are split into two parts of 50.
   r = run({"block-log", "trim-blocklog", "--first", "0", "--last", "0100"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(range_of(dir / "blocks"), std::make_pair(1u, 100u));
   r = run({"block-log", "split-blocks", "--stride", "050", "--output-dir", "parts"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(names_in(dir / "parts"), (std::set<std::string>{"blocks-1-50.index", "blocks-1-50.log",
                                                              "blocks-51-100.index", "blocks-51-100.log"}));
}

TEST_F(block_log_cmd, make_index_settles_a_stopped_rewrite_so_later_commands_keep_the_pair) {
   // What a front trim stopped between its two renames leaves: the new index in place, the
   // old log, and the new log still under its staged name.
   write_log(dir / "blocks", 1, 40);
   // A copy is trimmed by the real command to obtain a matching new log and new index. Moving
   // these two into the original directory, one under its final name and one under its staged
   // name, gives the state in between without having to stop a process at the right moment.
   fs::copy(dir / "blocks", dir / "trimmed", fs::copy_options::recursive);
   ASSERT_EQ(run({"block-log", "--blocks-dir", "trimmed", "trim-blocklog", "--first", "10", "--last", "4294967295"}).status, 0);
   fs::rename(dir / "trimmed" / "blocks.index", dir / "blocks" / "blocks.index");
   fs::rename(dir / "trimmed" / "blocks.log", dir / "blocks" / "blocks.log.rewrite");

   // A read-only command names what is unfinished and changes nothing.
   const auto before = contents(dir / "blocks");
   // The index now describes blocks 10 to 40, while blocks.log still starts at block 1. Finishing
   // the rewrite would be a change, which a command that only reads leaves to others.
   auto r = run({"block-log", "smoke-test"});
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("holds an unfinished rewrite of blocks.log and blocks.index"), std::string::npos) << r.err;
   EXPECT_EQ(contents(dir / "blocks"), before);

   r = run({"block-log", "make-index"});
   ASSERT_EQ(r.status, 0) << r.err;
   r = run({"block-log", "smoke-test"});
   EXPECT_EQ(r.status, 0) << r.err;
   // The next writing command finds nothing left to finish: the pair still agrees.
   r = run({"block-log", "trim-blocklog", "--first", "0", "--last", "40"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(range_of(dir / "blocks"), std::make_pair(10u, 40u));
}

TEST_F(block_log_cmd, leftovers_of_stopped_runs_are_removed_by_the_next_run_and_nothing_else) {
   write_log(dir / "blocks", 1, 30);
   // The names that count as leftovers: a dot, the name of a file the command writes, ".tmp-" and
   // eight characters, each a lower-case letter or a digit.
   const std::vector<std::string> ours = {".blocks.index.tmp-abc12345", ".blocks.log.tmp-zz99yy88",
                                          ".blocks.journal.tmp-0000aaaa"};
   // Each differs in one respect: an upper-case suffix, a foreign name without the dot, a suffix
   // of nine characters, and a known name without the leading dot. They must keep their content,
   // not just exist.
   const std::vector<std::string> not_ours = {".blocks.index.tmp-ABC12345", "notes.tmp-12345678",
                                              ".blocks.index.tmp-abc123456", "blocks.log.tmp-abc12345"};
   for (const auto& n : ours) write_file(dir / "blocks" / n, "left over");
   for (const auto& n : not_ours) write_file(dir / "blocks" / n, "the operator's");
   // The work directory goes as a whole, including what a stopped run left in it.
   fs::create_directories(dir / "blocks" / "blocks.work");
   write_file(dir / "blocks" / "blocks.work" / ".blocks.log.tmp-abcdefgh", "half a log");

   auto r = run({"block-log", "make-index"});
   ASSERT_EQ(r.status, 0) << r.err;
   for (const auto& n : ours) EXPECT_FALSE(fs::exists(dir / "blocks" / n)) << n;
   EXPECT_FALSE(fs::exists(dir / "blocks" / "blocks.work"));
   for (const auto& n : not_ours) EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "blocks" / n),
       "the operator's")) << n;

   // Beside an output elsewhere: the next run writing the same output removes its own leftovers.
   fs::create_directories(dir / "out");
   // Outside the blocks directory the rule is narrower. The extract run clears what belongs to
   // blocks-1-10.log and the index run what belongs to copy.index. No run here writes
   // "other.index", so its leftover stays.
   write_file(dir / "out" / ".blocks-1-10.log.tmp-abcdefgh", "left over");
   write_file(dir / "out" / ".copy.index.tmp-abcdefgh", "left over");
   write_file(dir / "out" / ".other.index.tmp-abcdefgh", "someone else's");
   r = run({"block-log", "extract-blocks", "--first", "1", "--last", "10", "--output-dir", "out"});
   ASSERT_EQ(r.status, 0) << r.err;
   r = run({"block-log", "make-index", "-o", "out/copy.index"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(names_in(dir / "out"), (std::set<std::string>{".other.index.tmp-abcdefgh", "blocks-1-10.index",
                                                            "blocks-1-10.log", "copy.index"}));
}

TEST_F(block_log_cmd, failed_writes_to_standard_output_end_with_255) {
   write_log(dir / "blocks", 1, 5);
   const auto key = run({"bls", "create", "key", "--to-console"});
   // "Private key: " has 13 characters, so the key starts at position 13 and runs to the first
   // line feed. The length is the position of the line feed less those 13.
   const std::string private_key = key.out.substr(13, key.out.find('\n') - 13);
   ASSERT_EQ(private_key.rfind("PVT_BLS_", 0), 0u) << key.out;
   // The expected text is the beginning of the message. For the new key the reason is spelled out,
   // because there the key is lost with the failed write; the other cases leave the reason open.
   struct output_case {
      std::vector<std::string> args;
      std::string err;
   };
   const std::vector<output_case> cases = {
      {{"bls", "create", "key", "--to-console"},
       "ERROR: the new key was not saved: unable to write it to standard output: No space left on device\n"},
      {{"bls", "create", "pop", "--private-key", private_key}, "ERROR: unable to write to standard output: "},
      {{"version", "client"}, "ERROR: unable to write to standard output: "},
      {{"version", "full"}, "ERROR: unable to write to standard output: "},
      {{"block-log", "genesis"}, "ERROR: unable to write to standard output: "},
      {{"chain-state", "build-info", "-p"}, "ERROR: unable to write to standard output: "},
   };
   for (const auto& c : cases) {
      // Each write to /dev/full fails with "No space left on device". A buffered program may
      // notice this as late as its final flush, so a status of 0 would mean the flush was not
      // checked.
      const auto r = run(c.args, std::nullopt, {}, run_options::stdout_on("/dev/full"));
      EXPECT_EQ(r.status, 255) << join(c.args);
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << join(c.args) << r.err;
      // Exactly one line feed means one line on standard error: the failure is not reported a
      // second time on the way out.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message only: " << r.err;
   }
   // Started with standard output closed: its writes fail, and no file takes its place.
   for (const auto& c : cases) {
      const auto before = contents(dir / "blocks");
      // With descriptor 1 free, the next file the program opens could be given that number and
      // receive the text meant for standard output. The blocks directory is compared for that
      // reason, since "genesis" opens the log there.
      const auto r = run(c.args, std::nullopt, {}, run_options::stdout_closed());
      EXPECT_EQ(r.status, 255) << join(c.args);
      EXPECT_NE(r.err.find("standard output"), std::string::npos) << join(c.args) << r.err;
      EXPECT_EQ(contents(dir / "blocks"), before) << join(c.args);
   }
}

TEST_F(block_log_cmd, small_failures_name_the_file_and_the_reason) {
   // A device that never ends is refused before it is read; a key file larger than any key
   // text, after a bounded read.
   auto r = run({"bls", "create", "pop", "-f", "/dev/zero"}, std::nullopt, {}, run_options::cpu_limit(20));
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err, "ERROR: failed to open file /dev/zero: it is a character device, not a regular file\n");
   // 4096 bytes are eight times the 512 that the message allows. The letters hold no line feed, so
   // the refusal has to come from the size.
   write_file(dir / "large.key", std::string(4096, 'A'));
   r = run({"bls", "create", "pop", "-f", "large.key"}, std::nullopt, {}, run_options::cpu_limit(20));
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err, "ERROR: file large.key is larger than a private key text (at most 512 bytes)\n");

   // A key text cut short: a plain reason, never the parser's internals nor the key.
   for (const std::string cut : {"PVT_BLS_A", "PVT_BLS_AB", "PVT_BLS_ABCDE"}) {
      r = run({"bls", "create", "pop", "--private-key", cut});
      EXPECT_EQ(r.status, 255) << cut;
      EXPECT_NE(r.err.find("--private-key does not hold a valid BLS private key"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("basic_string"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(cut.substr(8)), std::string::npos) << r.err;
   }

   // An empty block log: the message says so, without a C++ type name.
   fs::create_directories(dir / "empty");
   write_file(dir / "empty" / "blocks.log", "");
   write_file(dir / "empty" / "blocks.index", "");
   // The element type is written out so that the outer braces become a list of argument vectors.
   // The three commands read the empty log for different purposes and must give the same
   // explanation.
   for (const std::vector<std::string>& args :
        {std::vector<std::string>{"block-log", "--blocks-dir", "empty", "smoke-test"},
         std::vector<std::string>{"block-log", "--blocks-dir", "empty", "make-index"},
         std::vector<std::string>{"block-log", "--blocks-dir", "empty", "genesis"}}) {
      r = run(args);
      EXPECT_EQ(r.status, 255) << join(args);
      EXPECT_NE(r.err.find("holds 0 bytes, too few for the version word of a preamble"), std::string::npos)
          << join(args) << r.err;
      // "NSt" is how names from the std namespace begin in mangled form, so its absence means that
      // no raw exception type reached the operator.
      EXPECT_EQ(r.err.find("NSt"), std::string::npos) << join(args) << r.err;
   }
   // vacuum of an empty log says what is wrong with it, not that it is unpruned.
   r = run({"block-log", "--blocks-dir", "empty", "vacuum"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err, "ERROR: cannot vacuum '" + (dir / "empty" / "blocks.log").generic_string() + "': it is empty\n");

   // A damaged state header (a dirty flag that is no boolean): the reason names the file.
   fs::create_directories(dir / "state");
   std::string header(2048, '\0');
   // The id is stored lowest byte first: i = 0 writes its low 8 bits to byte 0, i = 7 the bits
   // from 56 up to byte 7. With the right id in place the header passes as a known format, and the
   // bad flag is what the program stumbles over.
   for (int i = 0; i < 8; ++i) header[static_cast<size_t>(i)] = static_cast<char>((tovarix::header_id >> (8 * i)) & 0xff);
   // A flag is 0 or 1; 7 is neither, so it can be read neither as clean nor as dirty and has to be
   // reported as damage.
   header[tovarix::dirty_byte_offset] = 7;
   write_file(dir / "state" / "shared_memory.bin", header);
   r = run({"chain-state", "last-shutdown-state", "--state-dir", "state"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err.rfind("unable to read the database header of " + (dir / "state" / "shared_memory.bin").string() +
                             ": the header is damaged",
                         0),
             0u)
       << r.err;
}

}  // namespace
