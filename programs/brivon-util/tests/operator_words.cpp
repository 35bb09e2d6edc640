// What the operator reads when a command line or a log is not what a command needs: every
// number option of every command refuses what is no decimal number as a refused value, a
// mistyped command and an option before its command are named as such, and a log cut inside
// its last entry is told in words, with the commands that cut it back, by every command that
// reads its end.

#include "actions/blocklog.hpp"
#include "actions/bls.hpp"
#include "actions/brivon_cli.hpp"
#include "actions/chain.hpp"
#include "actions/generic.hpp"
#include "actions/snapshot.hpp"
#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/narrowed_rights.hpp"
#include "program_run.hpp"
#include "support/full_block.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include <sys/syscall.h>
#include <sys/uio.h>

namespace fs = std::filesystem;

namespace {

/// The program's whole command tree, built as main builds it.
struct program_tree {
   CLI::BrivonApp app{"Brivon Command Line Utility", ""};
   std::shared_ptr<generic_actions> generic = std::make_shared<generic_actions>();
   std::shared_ptr<blocklog_actions> blocklog = std::make_shared<blocklog_actions>();
   std::shared_ptr<bls_actions> bls = std::make_shared<bls_actions>();
   std::shared_ptr<snapshot_actions> snapshot = std::make_shared<snapshot_actions>();
   std::shared_ptr<chain_actions> chain = std::make_shared<chain_actions>();

   program_tree() {
      app.formatter(std::make_shared<CLI::BrivonFormatter>());
      app.set_help_all_flag("--help-all", "Show all help");
      app.failure_message(CLI::FailureMessage::help);
      app.require_subcommand();
      generic->setup(app);
      blocklog->setup(app);
      bls->setup(app);
      snapshot->setup(app);
      chain->setup(app);
   }

   /// The exit code and standard error of a parse of `words` (after the program's name) that
   /// fails; -1 when it does not fail.
   std::pair<int, std::string> refused(const std::vector<std::string>& words) {
      std::vector<const char*> argv{"brivon-util"};
      for (const auto& w : words) argv.push_back(w.c_str());
      try {
         app.parse(static_cast<int>(argv.size()), argv.data());
      } catch (const CLI::ParseError& e) {
         std::ostringstream out, err;
         const int code = app.exit(e, out, err);
         return {code, err.str()};
      }
      return {-1, ""};
   }
};

struct numeric_option {
   std::vector<std::string> command;  ///< the words that choose the command
   std::string name;                  ///< its long name
};

/// Every option of every command whose value is a number, found in the tree itself.
std::vector<numeric_option> numeric_options(const CLI::App& app, std::vector<std::string> path = {}) {
   std::vector<numeric_option> found;
   for (const CLI::Option* o : app.get_options()) {
      if (o->get_group().empty() || o->get_lnames().empty()) continue;
      const std::string type = o->get_type_name();
      if (type == "UINT" || type == "INT" || type == "NUMBER" || type == "FLOAT")
         found.push_back({path, "--" + o->get_lnames().front()});
   }
   for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name().empty()) continue;
      std::vector<std::string> deeper = path;
      deeper.push_back(sub->get_name());
      for (auto& f : numeric_options(*sub, deeper)) found.push_back(std::move(f));
   }
   return found;
}

std::string joined(const std::vector<std::string>& words) {
   std::string out;
   for (const auto& w : words) {
      if (!out.empty()) out += ' ';
      out += '\'';
      out += w;
      out += '\'';
   }
   return out;
}

// A quoted unset variable (`--last "$LAST"`) gives an empty value, and a sign, a space or
// another base a value the conversion would read: each is a value the option refuses (105), on
// every number option of every command, never block 0 or a number in disguise.
TEST(operator_words, every_number_option_refuses_what_is_no_plain_decimal_number) {
   program_tree tree;
   const std::vector<numeric_option> options = numeric_options(tree.app);
   std::set<std::string> names;
   for (const auto& o : options) names.insert(joined(o.command) + " " + o.name);
   // The sweep found the program's number options: one added later is swept too.
   const std::set<std::string> expected{
      "'block-log' 'print-log' --first",      "'block-log' 'print-log' --last",
      "'block-log' 'trim-blocklog' --first",  "'block-log' 'trim-blocklog' --last",
      "'block-log' 'extract-blocks' --first", "'block-log' 'extract-blocks' --last",
      "'block-log' 'split-blocks' --stride",  "'snapshot' 'to-json' --db-size",
   };
   EXPECT_EQ(names, expected);

   const std::vector<std::string> refused_values{"", " ", "  ", "\t", "-1", "-0", "+1", " 1", "1 ", "\t1", "0x1", "0X1f", "-0x1"};
   for (const auto& o : options) {
      for (const auto& value : refused_values) {
         for (const bool joined_by_equals : {false, true}) {
            std::vector<std::string> words = o.command;
            if (joined_by_equals) {
               words.push_back(o.name + "=" + value);
            } else {
               words.push_back(o.name);
               words.push_back(value);
            }
            program_tree fresh;
            const auto [code, err] = fresh.refused(words);
            EXPECT_EQ(code, 105) << joined(words) << "\n" << err;
            EXPECT_EQ(err.rfind("ERROR: ValidationError: " + o.name + ": ", 0), 0u) << joined(words) << "\n" << err;
         }
      }
   }
}

// Each kind of value has one exit code, however it is spelt: a separate word, joined by "=", or
// joined by "=" with more options after it (where the parser would take the next word for the
// value). 104 is a value that is no number of the option's type, one too large for it included;
// 105 a value the option refuses; 114 an option at the end without its value.
TEST(operator_words, a_value_s_exit_code_is_the_same_in_every_spelling) {
   program_tree tree;
   const struct {
      std::string value;
      int code;
      std::string says;  ///< what the first line of standard error says after "ERROR: "
   } cases[] = {
      {"", 105, "ValidationError: NAME: an empty value is not a decimal number"},
      {" ", 105, "ValidationError: NAME: ' ' is not a decimal number"},
      {"   ", 105, "ValidationError: NAME: '   ' is not a decimal number"},
      {"abc", 104, "ConversionError: Could not convert: NAME = abc"},
      {"18446744073709551616", 104, "ConversionError: Could not convert: NAME = 18446744073709551616"},
      {"000018446744073709551616", 104, "ConversionError: Could not convert: NAME = 000018446744073709551616"},
      {"99999999999999999999999", 104, "ConversionError: Could not convert: NAME = 99999999999999999999999"},
   };
   for (const auto& o : numeric_options(tree.app)) {
      for (const auto& c : cases) {
         const std::vector<std::vector<std::string>> spellings{
            {o.name, c.value}, {o.name + "=" + c.value}, {o.name + "=" + c.value, "--help"}};
         for (const auto& spelt : spellings) {
            std::vector<std::string> words = o.command;
            words.insert(words.end(), spelt.begin(), spelt.end());
            program_tree fresh;
            const auto [code, err] = fresh.refused(words);
            EXPECT_EQ(code, c.code) << joined(words) << "\n" << err;
            std::string says = "ERROR: " + c.says;
            says.replace(says.find("NAME"), 4, o.name);
            EXPECT_EQ(err.rfind(says, 0), 0u) << joined(words) << "\n" << err;
         }
      }
      // The option last, with no value at all.
      std::vector<std::string> words = o.command;
      words.push_back(o.name);
      program_tree fresh;
      const auto [code, err] = fresh.refused(words);
      EXPECT_EQ(code, 114) << joined(words) << "\n" << err;
      EXPECT_EQ(err.rfind("ERROR: ArgumentMismatch: " + o.name + ": ", 0), 0u) << joined(words) << "\n" << err;
   }
}

struct value_option {
   std::vector<std::string> command;  ///< the words that choose the command
   std::string name;                  ///< the name the parser tells it by (its long name, or the positional's)
   std::vector<std::string> spellings;  ///< its names as given on the command line; none for a positional
};

/// Every option of every command that takes a value, whatever its type, found in the tree itself.
std::vector<value_option> value_options(CLI::App& app, std::vector<std::string> path = {}) {
   std::vector<value_option> found;
   const CLI::Option* completion = CLI::autocomplete_option(app);
   for (CLI::Option* o : app.get_options()) {
      if (o == completion || o->get_items_expected_min() == 0 || o->get_type_size_max() == 0) continue;
      value_option v{path, o->get_name(), {}};
      if (o->nonpositional()) {
         for (const auto& l : o->get_lnames()) v.spellings.push_back("--" + l);
         for (const auto& s : o->get_snames()) v.spellings.push_back("-" + s);
      }
      found.push_back(std::move(v));
   }
   for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name().empty()) continue;
      std::vector<std::string> deeper = path;
      deeper.push_back(sub->get_name());
      for (auto& f : value_options(*sub, deeper)) found.push_back(std::move(f));
   }
   return found;
}

// An empty value (`--blocks-dir "$BLOCKS"`, `-o "$OUT"` with the variable unset) is refused by
// every option of every command that takes one, in every spelling: never taken as the current
// folder, as no output named, or as no value given.
TEST(operator_words, every_option_refuses_an_empty_value_in_every_spelling) {
   program_tree tree;
   const std::vector<value_option> options = value_options(tree.app);
   std::set<std::string> names;
   for (const auto& o : options) names.insert(joined(o.command) + " " + o.name);
   // The sweep found the program's options: one added later is swept too.
   const std::set<std::string> expected{
      "'block-log' --blocks-dir",
      "'block-log' 'print-log' --output-file",
      "'block-log' 'print-log' --first",
      "'block-log' 'print-log' --last",
      "'block-log' 'make-index' --output-file",
      "'block-log' 'trim-blocklog' --first",
      "'block-log' 'trim-blocklog' --last",
      "'block-log' 'extract-blocks' --first",
      "'block-log' 'extract-blocks' --last",
      "'block-log' 'extract-blocks' --output-dir",
      "'block-log' 'split-blocks' --blocks-dir",
      "'block-log' 'split-blocks' --output-dir",
      "'block-log' 'split-blocks' --stride",
      "'block-log' 'merge-blocks' --blocks-dir",
      "'block-log' 'merge-blocks' --output-dir",
      "'block-log' 'genesis' --output-file",
      "'bls' 'create' 'key' --file",
      "'bls' 'create' 'pop' --file",
      "'bls' 'create' 'pop' --private-key",
      "'snapshot' 'info' snapshot",
      "'snapshot' 'to-json' --input-file",
      "'snapshot' 'to-json' --output-file",
      "'snapshot' 'to-json' --chain-id",
      "'snapshot' 'to-json' --db-size",
      "'chain-state' --state-dir",
      "'chain-state' 'build-info' --output-file",
   };
   EXPECT_EQ(names, expected);

   for (const auto& o : options) {
      std::vector<std::vector<std::string>> spellings;
      if (o.spellings.empty()) spellings.push_back({""});
      for (const auto& name : o.spellings) {
         spellings.push_back({name, ""});
         if (name.rfind("--", 0) == 0) {
            spellings.push_back({name + "="});
            // More options after it: the parser would take the next one for the value.
            spellings.push_back({name + "=", "--help"});
         }
      }
      for (const auto& spelt : spellings) {
         std::vector<std::string> words = o.command;
         words.insert(words.end(), spelt.begin(), spelt.end());
         program_tree fresh;
         const auto [code, err] = fresh.refused(words);
         EXPECT_EQ(code, 105) << joined(words) << "\n" << err;
         EXPECT_EQ(err.rfind("ERROR: ValidationError: " + o.name + ": ", 0), 0u) << joined(words) << "\n" << err;
         EXPECT_NE(err.find("empty value"), std::string::npos) << joined(words) << "\n" << err;
      }
   }
   // A value given after "=" is that value.
   program_tree given;
   EXPECT_EQ(given.refused({"block-log", "--blocks-dir=b", "trim-blocklog", "--first=0", "--last=9", "--help"}).first, 0);
}

// Values that no command can use are refused at once, as values the option refuses.
TEST(operator_words, values_below_what_the_option_needs_are_refused_by_the_parser) {
   const struct {
      std::vector<std::string> words;
      std::string says;
   } cases[] = {
      {{"block-log", "split-blocks", "--output-dir", "out", "--stride", "0"},
       "ERROR: ValidationError: --stride: 0 is below 1: each part holds at least one block"},
      {{"block-log", "split-blocks", "--output-dir", "out", "--stride", "000"},
       "ERROR: ValidationError: --stride: 0 is below 1: each part holds at least one block"},
      {{"snapshot", "to-json", "-i", "in.bin", "--db-size", "0"},
       "ERROR: ValidationError: --db-size: 0 is below 1: the state database needs room for the snapshot's state"},
   };
   for (const auto& c : cases) {
      program_tree tree;
      const auto [code, err] = tree.refused(c.words);
      EXPECT_EQ(code, 105) << joined(c.words) << "\n" << err;
      EXPECT_EQ(err.rfind(c.says + "\n", 0), 0u) << joined(c.words) << "\n" << err;
      // The help of the command follows, as for every refused command line.
      EXPECT_NE(err.find("Usage: brivon-util " + c.words[0] + " " + c.words[1] + " [OPTIONS]"), std::string::npos)
         << err;
   }
}

// A word that names no command where one is needed is named, with the command it is likely
// a slip for; an option of a command given before that command's name is told as misplaced,
// never as a missing command or a missing option.
TEST(operator_words, a_mistyped_command_and_a_misplaced_option_are_named) {
   const struct {
      std::vector<std::string> words;
      std::string says;   ///< the first line of standard error
      std::string usage;  ///< the help that follows is that of this command
   } cases[] = {
      {{"block-log", "prnt-log"},
       "ERROR: UnknownCommand: 'prnt-log' is not a command of brivon-util block-log; did you mean print-log? Its "
       "commands: print-log, make-index, trim-blocklog, extract-blocks, split-blocks, merge-blocks, smoke-test, "
       "vacuum, genesis",
       "Usage: brivon-util block-log [OPTIONS] SUBCOMMAND"},
      {{"blok-log", "print-log"},
       "ERROR: UnknownCommand: 'blok-log' is not a command of brivon-util; did you mean block-log? Its commands: "
       "version, block-log, bls, snapshot, chain-state",
       "Usage: brivon-util [OPTIONS] SUBCOMMAND"},
      {{"bls", "create", "kee"},
       "ERROR: UnknownCommand: 'kee' is not a command of brivon-util bls create; did you mean key? Its commands: key, "
       "pop",
       "Usage: brivon-util bls create [OPTIONS] SUBCOMMAND"},
      {{"block-log", "frobnicate"},
       "ERROR: UnknownCommand: 'frobnicate' is not a command of brivon-util block-log. Its commands: print-log, "
       "make-index, trim-blocklog, extract-blocks, split-blocks, merge-blocks, smoke-test, vacuum, genesis",
       "Usage: brivon-util block-log [OPTIONS] SUBCOMMAND"},
      {{"block-log", "--first", "5", "trim-blocklog", "--last", "9"},
       "ERROR: MisplacedOption: --first is an option of brivon-util block-log trim-blocklog but stands before the "
       "name trim-blocklog: give it after that name (brivon-util block-log trim-blocklog --first ...)",
       "Usage: brivon-util block-log trim-blocklog [OPTIONS]"},
      {{"block-log", "-f", "5", "extract-blocks", "--last", "9", "--output-dir", "x"},
       "ERROR: MisplacedOption: -f is an option of brivon-util block-log extract-blocks but stands before the name "
       "extract-blocks: give it after that name (brivon-util block-log extract-blocks -f ...)",
       "Usage: brivon-util block-log extract-blocks [OPTIONS]"},
      {{"--blocks-dir", "b", "block-log", "smoke-test"},
       "ERROR: MisplacedOption: --blocks-dir is an option of brivon-util block-log but stands before the name "
       "block-log: give it after that name (brivon-util block-log --blocks-dir ...)",
       "Usage: brivon-util block-log smoke-test [OPTIONS]"},
      {{"snapshot", "--db-size=64", "to-json", "-i", "in.bin"},
       "ERROR: MisplacedOption: --db-size is an option of brivon-util snapshot to-json but stands before the name "
       "to-json: give it after that name (brivon-util snapshot to-json --db-size ...)",
       "Usage: brivon-util snapshot to-json [OPTIONS]"},
      {{"bls", "create", "-f", "k", "key"},
       "ERROR: MisplacedOption: -f is an option of brivon-util bls create key but stands before the name key: give "
       "it after that name (brivon-util bls create key -f ...)",
       "Usage: brivon-util bls create key [OPTIONS]"},
   };
   for (const auto& c : cases) {
      program_tree tree;
      const auto [code, err] = tree.refused(c.words);
      EXPECT_EQ(code, 109) << joined(c.words) << "\n" << err;
      EXPECT_EQ(err.rfind(c.says + "\n", 0), 0u) << joined(c.words) << "\n" << err;
      EXPECT_NE(err.find("\n" + c.usage + "\n"), std::string::npos) << joined(c.words) << "\n" << err;
   }
   // Options in their places, and a command given in full, parse as before.
   program_tree tree;
   EXPECT_EQ(tree.refused({"block-log", "--blocks-dir", "b", "trim-blocklog", "--first", "0", "--last", "4294967295",
                           "--help"})
                .first,
             0);
}

// ---------------------------------------------------------------- the program on disk

class operator_words_program : public ::testing::Test {
 protected:
   /// A blocks folder of `log` and `index` alone in place of whatever stood at dir/blocks.
   void lay_blocks(const std::string& log, const std::string& index) {
      fs::remove_all(dir / "blocks");
      fs::create_directories(dir / "blocks");
      program_run::write_file(dir / "blocks" / "blocks.log", log);
      program_run::write_file(dir / "blocks" / "blocks.index", index);
   }
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-words-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }
   program_run::run_result run(const std::vector<std::string>& args) {
      return program_run::run_brivon_util(args, dir, {.cwd = dir});
   }
   static std::string bytes_of(const fs::path& p) { return program_run::read_file(p); }

   fs::path dir;
};

/// For program_run::run_options::before_start: an account with no rights beyond its own.
bool as_an_ordinary_account(const void*) { return jx_test::become_holding(65533, {}); }

// A log the running account may not read is told in words, once, as the command's error: its
// cause and the file, without the library's own records (a type's encoded name, "rethrow", the
// arguments as JSON) in a warning before it.
TEST_F(operator_words_program, an_unreadable_log_is_told_in_words_without_the_library_s_records) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the log is made unreadable for another account";
   if (const std::string& why = program_run::program().unreachable; !why.empty()) GTEST_SKIP() << why;
   // The other account must reach the log's folder, so that what it is refused is the log alone.
   const auto tree = jx_test::make_tree_for_others("brivon-words");
   if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
   fs::remove_all(dir);
   dir = tree.path;
   generated_logs::write_log(dir / "blocks", 1, 8, {}, 0);
   const fs::path log = dir / "blocks" / "blocks.log";
   ASSERT_EQ(::chmod((dir / "blocks").c_str(), 0755), 0);
   ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
   for (const std::string command : {"smoke-test", "print-log", "make-index", "genesis"}) {
      SCOPED_TRACE(command);
      const auto r = program_run::run_brivon_util({"block-log", "--blocks-dir", "blocks", command}, dir,
                                                  {.cwd = dir, .before_start = as_an_ordinary_account});
      ASSERT_NE(r.status, 205) << "the run could not be narrowed";
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find("] cannot tell whether " + log.generic_string() + " is a pruned block log: " +
                           std::strerror(EACCES) + "\n"),
                std::string::npos)
          << r.err;
      for (const char* internal : {"St12", "system_error", "rethrow", "{\"what\"", "warn "})
         EXPECT_EQ(r.err.find(internal), std::string::npos) << internal << " in " << r.err;
   }
}

TEST_F(operator_words_program, make_index_help_names_where_the_index_goes_without_o) {
   const auto r = run({"block-log", "make-index", "--help"});
   ASSERT_EQ(r.status, 0) << r.err;
   const size_t at = r.out.find("  -o,--output-file");
   ASSERT_NE(at, std::string::npos) << r.out;
   const std::string option = r.out.substr(at, r.out.find("\n\n", at) - at);
   EXPECT_NE(option.find("<blocks-dir>/blocks.index"), std::string::npos) << option;
   EXPECT_EQ(option.find("stdout"), std::string::npos) << option;
}

TEST_F(operator_words_program, print_log_without_a_block_log_says_the_file_does_not_exist) {
   fs::create_directories(dir / "blocks");
   const auto r = run({"block-log", "--blocks-dir", "blocks", "print-log"});
   EXPECT_EQ(r.status, 255) << r.err;
   EXPECT_NE(r.err.find("The block log " + (dir / "blocks" / "blocks.log").generic_string() + " does not exist"),
             std::string::npos)
      << r.err;
   EXPECT_EQ(r.err.find("No blocks found"), std::string::npos) << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_TRUE(fs::is_empty(dir / "blocks"));
}

// An extraction whose --last lies beyond the log writes the blocks the log holds into the part
// named after the range asked for, and says so: a catalog that trusts the name would look there
// for blocks it does not hold.
TEST_F(operator_words_program, an_extraction_past_the_log_s_end_says_what_its_part_holds) {
   generated_logs::write_log(dir / "blocks", 1, 8, {}, 0);
   for (const std::string last : {"20", "4294967295"}) {
      const fs::path out = dir / ("out-" + last);
      const auto r = run({"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "3", "--last", last,
                          "--output-dir", out.string()});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string part = (out / ("blocks-3-" + last + ".log")).generic_string();
      EXPECT_TRUE(fs::exists(part)) << part;
      const std::string says = "ends at block 8, before the last block asked for, " + last + ": the part " + part +
                               " holds blocks 3 to 8 only, though its name says 3 to " + last;
      EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
   }
   // A range inside the log draws no such word.
   const auto whole = run({"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "3", "--last", "8",
                           "--output-dir", (dir / "inside").string()});
   ASSERT_EQ(whole.status, 0) << whole.err;
   EXPECT_EQ(whole.err.find("before the last block asked for"), std::string::npos) << whole.err;
}

// A --db-size too small for the snapshot's state is told by the option and the size the state
// needs, never as the state database's bare bad_alloc or as the snapshot's fault.
TEST_F(operator_words_program, a_db_size_too_small_names_the_option_and_what_the_state_needs) {
   if (!program_run::golden_writer_output("full_snapshots.py", dir)) GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
   const fs::path tmp = dir / "tmp";
   fs::create_directories(tmp);
   const uint64_t size = fs::file_size(dir / "hostile-big.bin");
   for (const std::string mib : {"1", "2"}) {
      const auto r = program_run::run_brivon_util({"snapshot", "to-json", "-i", "hostile-big.bin", "--db-size", mib}, dir,
                                                  {.cwd = dir, .tmpdir = tmp});
      EXPECT_EQ(r.status, 255) << r.err;
      const std::string says = "the state database is too small for the state of snapshot hostile-big.bin: --db-size " +
                               mib + " MiB (" + std::to_string(std::stoull(mib) << 20) +
                               " bytes) cannot hold it; it needs more than " + mib +
                               " MiB (the loaded state takes about as much room as the snapshot file or more: " +
                               std::to_string(size) + " bytes, so about " + std::to_string((size + (1 << 20) - 1) >> 20) +
                               " MiB or more); give a larger --db-size; nothing was converted";
      EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir / "hostile-big.bin.json"));
      EXPECT_TRUE(fs::is_empty(tmp));
   }
}

/// Every file under `root` but the captured output, with its inode and its bytes: a file
/// written anew has another inode, though its bytes may be the same.
std::map<std::string, std::string> files_with_inodes(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().lexically_relative(root).generic_string();
      if (name == ".stdout" || name == ".stderr" || !fs::is_regular_file(e.symlink_status())) continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      m[name] = std::to_string(st.st_ino) + ":" + program_run::read_file(e.path());
   }
   return m;
}

// A quoted unset variable given as a folder or an output is refused before anything is read or
// written: the log in the current folder is not trimmed, the index not rewritten, and nothing is
// printed as if no output had been named.
TEST_F(operator_words_program, an_empty_path_changes_nothing_and_prints_nothing) {
   generated_logs::write_log(dir / "blocks", 1, 20, {}, 200);
   // The current folder holds a log too: an empty folder would name it.
   fs::copy_file(dir / "blocks" / "blocks.log", dir / "blocks.log");
   fs::copy_file(dir / "blocks" / "blocks.index", dir / "blocks.index");
   const std::vector<std::vector<std::string>> commands{
      {"block-log", "--blocks-dir", "", "trim-blocklog", "--first", "0", "--last", "10"},
      {"block-log", "--blocks-dir=", "trim-blocklog", "--first", "0", "--last", "10"},
      {"block-log", "--blocks-dir", "", "make-index"},
      {"block-log", "--blocks-dir", "blocks", "make-index", "-o", ""},
      {"block-log", "--blocks-dir", "blocks", "make-index", "--output-file="},
      {"block-log", "--blocks-dir", "blocks", "print-log", "-o", ""},
      {"block-log", "--blocks-dir", "blocks", "genesis", "-o", ""},
      {"chain-state", "build-info", "-o", ""},
      {"snapshot", "to-json", "-i", "x.bin", "-o", ""},
   };
   const auto before = files_with_inodes(dir);
   for (const auto& c : commands) {
      const auto r = run(c);
      EXPECT_EQ(r.status, 105) << joined(c) << "\n" << r.err;
      EXPECT_NE(r.err.find("an empty value is refused"), std::string::npos) << joined(c) << "\n" << r.err;
      EXPECT_EQ(r.out, "") << joined(c);
      EXPECT_EQ(files_with_inodes(dir), before) << joined(c);
   }
}

/// The start of every entry of the log in `blocks`, read from its index (slot k: block k + 1).
std::vector<uint64_t> entry_starts(const fs::path& blocks, const fs::path& index_name = "blocks.index") {
   const std::string index = program_run::read_file(blocks / index_name);
   std::vector<uint64_t> starts(index.size() / 8);
   for (size_t k = 0; k < starts.size(); ++k)
      for (int i = 7; i >= 0; --i) starts[k] = (starts[k] << 8) | static_cast<unsigned char>(index[k * 8 + i]);
   return starts;
}

uint64_t last_8_bytes(const fs::path& log) {
   const std::string bytes = program_run::read_file(log);
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[bytes.size() - 8 + i]);
   return v;
}

// A crash while the node appended leaves the log cut inside its last entry. Every command that
// reads the log's end tells it in words: the cut, the byte where the whole entries end, the last
// whole block and the commands that cut the log back to it, never a number past the file's end
// as if it were a position; print-log prints the whole blocks first. Nothing is changed, and
// the commands given, run as they are, leave a log that every command takes. Where the cut bytes
// hold the last block whole (the append stopped in the 8 bytes that end its entry), the commands
// first keep them in the file beside the log they name.
TEST_F(operator_words_program, a_log_cut_inside_its_last_entry_is_told_in_words_by_every_command) {
   constexpr uint32_t blocks = 8;
   const struct {
      const char* what;
      uint64_t keep_of_last;  ///< bytes of the last entry left, or (when 0) ...
      uint64_t short_by;      ///< ... bytes cut off its end
      bool index_slot_kept;   ///< the index keeps the cut block's slot (the node wrote it first)
      bool block_whole;       ///< the bytes left hold the last block whole
   } cuts[] = {
      {"inside the block, its slot kept", 700, 0, true, false},
      {"the whole block without the entry's start position", 0, 8, false, true},
      {"inside the block's first bytes", 10, 0, true, false},
      {"a few bytes short of whole", 0, 3, false, true},
   };
   for (const auto& cut : cuts) {
      SCOPED_TRACE(cut.what);
      const fs::path b = dir / "blocks";
      fs::remove_all(b);
      generated_logs::write_log(b, 1, blocks);
      const std::vector<uint64_t> starts = entry_starts(b);
      ASSERT_EQ(starts.size(), blocks);
      const fs::path log = b / "blocks.log";
      const uint64_t whole_end = starts.back();
      const uint64_t full = fs::file_size(log);
      const uint64_t cut_size = cut.keep_of_last != 0 ? whole_end + cut.keep_of_last : full - cut.short_by;
      ASSERT_LT(cut_size, full);
      fs::resize_file(log, cut_size);
      if (!cut.index_slot_kept) fs::resize_file(b / "blocks.index", (blocks - 1) * 8);
      const uint64_t stored = last_8_bytes(log);
      const std::string log_text = log.generic_string();
      const std::string cut_words = "truncate -s " + std::to_string(whole_end) + " '" + log_text +
                                    "' && brivon-util block-log --blocks-dir '" + b.generic_string() + "' make-index";
      const std::string kept_name = log_text + ".cut-from-" + std::to_string(whole_end);
      std::string remedy = cut_words;
      const std::string before_log = bytes_of(log);
      const std::string before_index = bytes_of(b / "blocks.index");

      const std::vector<std::vector<std::string>> commands{
         {"block-log", "--blocks-dir", "blocks", "print-log", "--as-json-array"},
         {"block-log", "--blocks-dir", "blocks", "make-index"},
         {"block-log", "--blocks-dir", "blocks", "smoke-test"},
         {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "3"},
      };
      for (const auto& command : commands) {
         SCOPED_TRACE(command[3]);
         const auto r = run(command);
         EXPECT_EQ(r.status, 255) << r.err;
         std::vector<std::string> said{
             std::string("the last 8 bytes of ") + log_text + ", which give where its last entry starts, hold " +
                 std::to_string(stored),
             std::string("The log's end is cut inside an entry, as a crash while the node wrote leaves it"),
             "Its whole entries end at byte " + std::to_string(whole_end) + "; the last whole block is block " +
                 std::to_string(blocks - 1) + ". "};
         if (cut.block_whole) {
            said.push_back("hold the whole block " + std::to_string(blocks) +
                           ", but not all of the 8 bytes that end its entry: they are kept beside the log");
            said.push_back(" && " + cut_words);
            // The words run as printed: they keep the cut bytes in `kept_name` first.
            const size_t run_at = r.err.find(", run: ");
            ASSERT_NE(run_at, std::string::npos) << r.err;
            const std::string words = r.err.substr(run_at + 7, r.err.find('\n', run_at) - (run_at + 7));
            EXPECT_NE(words.find("'" + kept_name + "'"), std::string::npos) << words;
            if (command[3] == "print-log") remedy = words;
         } else {
            said.push_back("To cut the log back to block " + std::to_string(blocks - 1) + ", run: " + remedy);
         }
         for (const std::string& says : said)
            EXPECT_NE(r.err.find(says), std::string::npos) << "no '" << says << "' in\n" << r.err;
         // The value is told as what the bytes hold, never as a place in the file.
         EXPECT_EQ(r.err.find("position " + std::to_string(stored)), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("position value: " + std::to_string(stored)) != std::string::npos, stored <= cut_size)
            << r.err;
         EXPECT_EQ(bytes_of(log), before_log);
         EXPECT_EQ(bytes_of(b / "blocks.index"), before_index);
         if (command[3] == "print-log") {
            // The whole blocks, then the failure: the array as far as it goes.
            size_t printed = 0;
            for (size_t at = r.out.find("\"block_num\": "); at != std::string::npos;
                 at = r.out.find("\"block_num\": ", at + 1))
               ++printed;
            EXPECT_EQ(printed, blocks - 1) << r.out;
            EXPECT_NE(r.out.find("\"block_num\": " + std::to_string(blocks - 1) + ","), std::string::npos) << r.out;
         }
      }

      // The commands given, as an operator copies them into a shell.
      const std::string path = fs::path(BRIVON_UTIL_BINARY).parent_path().string() + ":" + std::getenv("PATH");
      const std::string shell = "cd '" + dir.string() + "' && export PATH='" + path + "' && " + remedy + " >/dev/null 2>&1";
      const int status = std::system(shell.c_str());
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shell;
      EXPECT_EQ(fs::file_size(log), whole_end);
      if (cut.block_whole) {
         EXPECT_TRUE(fs::exists(kept_name) && bytes_of(kept_name) == before_log.substr(whole_end))
             << kept_name << " does not hold the cut bytes after " << remedy;
      }
      const auto smoke = run({"block-log", "--blocks-dir", "blocks", "smoke-test"});
      EXPECT_EQ(smoke.status, 0) << smoke.err;
      const auto print = run({"block-log", "--blocks-dir", "blocks", "print-log", "--print-from=block_log"});
      EXPECT_EQ(print.status, 0) << print.err;
      EXPECT_NE(print.out.find("\"block_num\": " + std::to_string(blocks - 1) + ","), std::string::npos);
   }
}

// A whole last block whose 8 trailing bytes alone were damaged is not called cut: it is told as
// whole, with where the whole entries before it end.
TEST_F(operator_words_program, a_whole_last_block_with_a_damaged_start_is_not_called_cut) {
   const fs::path b = dir / "blocks";
   generated_logs::write_log(b, 1, 6);
   const std::vector<uint64_t> starts = entry_starts(b);
   const fs::path log = b / "blocks.log";
   {
      std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(-8, std::ios::end);
      const uint64_t wrong = uint64_t(1) << 62;
      f.write(reinterpret_cast<const char*>(&wrong), sizeof wrong);
      ASSERT_TRUE(f.good());
   }
   for (const char* command : {"smoke-test", "make-index"}) {
      const auto r = run({"block-log", "--blocks-dir", "blocks", command});
      EXPECT_EQ(r.status, 255) << r.err;
      const std::string says = "Its last entry, block 6 from byte " + std::to_string(starts.back()) +
                               ", holds a whole block, but the 8 bytes that end it do not give its start";
      EXPECT_NE(r.err.find(says), std::string::npos) << command << ": " << r.err;
      EXPECT_EQ(r.err.find("cut inside an entry"), std::string::npos) << command << ": " << r.err;
   }
}

// A header over the few hundred bytes most headers take (a new producer schedule, a finality
// extension that changes the proposers) in every block, the one before the last too, whose
// header proves the last block's chain: every command reads the log whole, pruned or not.
TEST_F(operator_words_program, a_log_whose_headers_carry_large_schedules_is_read_whole_by_every_command) {
   namespace kc = korvo::chain;
   constexpr uint32_t blocks = 8;
   const auto key = [](uint32_t i) {
      return jx::crypto::private_key::regenerate(jx::sha256::hash("schedule key " + std::to_string(i))).get_public_key();
   };
   kc::test_support::block_generator::options schedule;
   schedule.new_producers.emplace();
   schedule.new_producers->version = 2;
   for (uint32_t i = 0; i < 16; ++i)
      schedule.new_producers->producers.push_back({kc::name(0x5530EA0000000000ull + (uint64_t(i) << 32)), key(i)});
   kc::test_support::block_generator::options finality;
   finality.schedule_version = kc::block_header::proper_tolvane_schedule_version;
   {
      kc::finality_extension e;
      e.qc_claim = {7, true};
      e.new_proposer_policy_diff.emplace();
      e.new_proposer_policy_diff->version = 3;
      for (uint16_t i = 0; i < 16; ++i)
         e.new_proposer_policy_diff->producer_auth_diff.insert_indexes.emplace_back(
            i, kc::producer_authority{kc::name(0x5530EA0000000000ull + (uint64_t(i) << 32)),
                                      kc::block_signing_authority_v0{1, {{key(i), 1}}}});
      finality.header_extensions.emplace_back(kc::finality_extension::extension_id(), jx::raw::pack(e));
   }
   const struct {
      const char* what;
      const kc::test_support::block_generator::options* shape;
   } kinds[] = {{"a new producer schedule", &schedule}, {"a finality extension", &finality}};
   for (const auto& kind : kinds) {
      for (const bool pruned : {false, true}) {
         const std::string what = std::string(kind.what) + (pruned ? ", pruned" : "");
         SCOPED_TRACE(what);
         const fs::path b = dir / "blocks";
         fs::remove_all(b);
         fs::remove_all(dir / "out");
         generated_logs::write_log(
            b, 1, blocks, pruned ? std::optional(kc::prune_blocklog_config{4, 4096, std::nullopt}) : std::nullopt, 300,
            *kind.shape);
         const std::vector<uint64_t> starts = entry_starts(b);
         ASSERT_EQ(starts.size(), blocks);
         {
            const std::string log = bytes_of(b / "blocks.log");
            jx::datastream<const char*> ds(log.data() + starts[blocks - 2], starts[blocks - 1] - starts[blocks - 2]);
            kc::block_header h;
            jx::raw::unpack(ds, h);
            ASSERT_GT(ds.tellp(), 512u) << "the header before the last is no larger than most";
         }
         const std::string before_log = bytes_of(b / "blocks.log");
         const std::string before_index = bytes_of(b / "blocks.index");
         const auto print = run({"block-log", "--blocks-dir", "blocks", "print-log"});
         EXPECT_EQ(print.status, 0) << print.err;
         EXPECT_NE(print.out.find("\"block_num\": " + std::to_string(blocks) + ","), std::string::npos) << print.err;
         std::vector<std::vector<std::string>> commands{{"block-log", "--blocks-dir", "blocks", "make-index"}};
         // A pruned log is vacuumed before it is checked or a part is taken of it.
         if (!pruned) {
            commands.push_back({"block-log", "--blocks-dir", "blocks", "smoke-test"});
            commands.push_back({"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first",
                                std::to_string(blocks - 1), "--last", std::to_string(blocks), "--output-dir", "out"});
         }
         for (const auto& command : commands) {
            const auto r = run(command);
            EXPECT_EQ(r.status, 0) << command[3] << "\n" << r.err;
            EXPECT_EQ(r.err.find("truncate"), std::string::npos) << command[3] << "\n" << r.err;
         }
         EXPECT_EQ(bytes_of(b / "blocks.log"), before_log);
         // A pruned log's index made again holds no slot of the released blocks.
         if (!pruned) { EXPECT_EQ(bytes_of(b / "blocks.index"), before_index); }
      }
   }
}

// ---------------------------------------------------------------- every cut of a log's end

/// A log of blocks `first`..`last` in `dir`: `receipts` receipts per block, and a transaction
/// whose payload cycles through `payloads` (0: none), so that entries differ in size and parts.
void write_shaped_log(const fs::path& dir, uint32_t first, uint32_t last, uint32_t receipts,
                      const std::vector<uint32_t>& payloads, std::optional<korvo::chain::prune_blocklog_config> prune) {
   namespace kc = korvo::chain;
   kc::test_support::block_generator::options o;
   o.first_block_num = first;
   o.sign = false;
   o.receipts_per_block = receipts;
   kc::test_support::block_generator gen(o);
   fs::create_directories(dir);
   kc::block_log log(dir, prune ? kc::block_log_config(*prune) : kc::block_log_config(kc::basic_blocklog_config{}));
   for (uint32_t n = first; n <= last; ++n) {
      gen.set_payload_bytes(payloads[(n - first) % payloads.size()]);
      const auto b = gen.next();
      if (n == first) log.reset(kc::genesis_state(), b);
      else log.append(b, b->calculate_id());
   }
   log.flush();
}

/// Each command's address space is limited in its child: a size taken from a number in the
/// file (gigabytes) fails there, where it would take the machine's memory.
[[maybe_unused]] bool limit_address_space(const void*) {
   const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
   return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

/// How a command of the sweep is run in `cwd` with its memory bounded. The address sanitizer
/// reserves terabytes of shadow memory at start, which no address-space limit admits: there its
/// own allocator refuses, as std::bad_alloc, any one allocation over the same 1 GiB.
program_run::run_options memory_bounded_in(const fs::path& cwd) {
#if defined(__SANITIZE_ADDRESS__)
   const char* set = std::getenv("ASAN_OPTIONS");
   std::string options = set != nullptr ? set : "";
   options += std::string(options.empty() ? "" : ":") + "allocator_may_return_null=1:max_allocation_size_mb=1024";
   return {.cwd = cwd, .environment = {{"ASAN_OPTIONS", options}}};
#else
   return {.cwd = cwd, .before_start = limit_address_space};
#endif
}

size_t printed_blocks(const std::string& out) {
   size_t printed = 0;
   for (size_t at = out.find("\"block_num\": "); at != std::string::npos; at = out.find("\"block_num\": ", at + 1))
      ++printed;
   return printed;
}

/// The commands given after "run: " in a failure: a cut, a cut that first keeps what it cuts, or
/// either after the log is given a file of its own.
std::string mend_of(const std::string& err) {
   // A cut: alone, its cut bytes kept first, or the log given a file of its own first.
   size_t at = std::string::npos;
   for (const char* begins : {"run: truncate -s ", "run: { test -e ", "run: rm -f "}) at = std::min(at, err.find(begins));
   // Else a rotted previous id written back (the words of a rotted trailer, printed too, come first).
   if (at == std::string::npos) at = err.find("run: dd if=");
   if (at == std::string::npos) at = err.find("run: printf '");
   if (at == std::string::npos) return {};
   return err.substr(at + 5, err.find('\n', at) - (at + 5));
}

/// Where `mend` keeps the bytes it cuts from the log `log`, and from which byte: none where it keeps none.
std::optional<std::pair<fs::path, uint64_t>> kept_cut_of(const std::string& mend, const fs::path& log) {
   const std::string mark = ".cut-from-";
   const size_t at = mend.find(mark);
   if (at == std::string::npos) return std::nullopt;
   const size_t digits = at + mark.size();
   const uint64_t from = std::stoull(mend.substr(digits, mend.find_first_not_of("0123456789", digits) - digits));
   return std::make_pair(fs::path(log.string() + mark + std::to_string(from)), from);
}

bool run_in_bash(const fs::path& cwd, const std::string& commands);

/// Runs `mend` through bash in `cwd` over the log `log`, which holds `before`; where the mend cuts
/// whole blocks, the file it names beside the log must then hold exactly the bytes it cut, and a
/// run of it where that file stands (with other bytes, or kept by a first run) must leave the log
/// and that file as they were. What went wrong, or "".
std::string mend_keeping_its_cut(const fs::path& cwd, const fs::path& log, const std::string& before,
                                 const std::string& mend) {
   const auto kept = kept_cut_of(mend, log);
   if (kept) {
      // A file of other bytes standing at the kept name: the copy fails, and the log is not cut.
      program_run::write_file(kept->first, "other");
      run_in_bash(cwd, mend);
      const bool cut = program_run::read_file(log) != before, replaced = program_run::read_file(kept->first) != "other";
      fs::remove(kept->first);
      if (cut || replaced)
         return std::string(cut ? "the log was cut" : "") + (cut && replaced ? " and " : "") +
                (replaced ? kept->first.string() + " was replaced" : "") + " by " + mend + ", " +
                kept->first.string() + " standing with other bytes";
   }
   if (!run_in_bash(cwd, mend)) return "the mend failed: " + mend;
   if (!kept) return "";
   if (!fs::exists(kept->first)) return "no " + kept->first.string() + " after " + mend;
   if (kept->second > before.size() || program_run::read_file(kept->first) != before.substr(kept->second))
      return kept->first.string() + " does not hold the bytes from " + std::to_string(kept->second) + " on";
   // Run again, the kept file standing: it is not replaced, and the log is not cut again.
   const std::string cut = program_run::read_file(log);
   program_run::write_file(kept->first, "kept");
   if (run_in_bash(cwd, mend)) return "the mend ran again over " + kept->first.string();
   const bool untouched = program_run::read_file(kept->first) == "kept" && program_run::read_file(log) == cut;
   program_run::write_file(kept->first, before.substr(kept->second));
   if (!untouched) return "a second run of the mend changed the log or " + kept->first.string();
   fs::remove(kept->first);
   return "";
}

/// The mend a command printed in `err`, which must print one, the same as the first one of its
/// case (`mend`, set by the first).
void expect_the_same_mend(std::string& mend, const std::string& err, const std::string& what) {
   const std::string m = mend_of(err);
   EXPECT_FALSE(m.empty()) << what << "\n" << err;
   if (mend.empty()) mend = m;
   EXPECT_EQ(m, mend) << what;
}

/// Runs `words` through `bash -c` in `cwd` as an operator pastes them, with no `set -e` (a
/// command that fails does not stop the ones after it; the words themselves must), the built
/// program first on the PATH. What they print is sent away, what they say on standard error goes
/// to `said` where it is named. Whether bash exits 0.
bool paste_in(const fs::path& cwd, const std::string& words, const fs::path& said = {}) {
   std::string line = words;
   const std::string dir = cwd.string(), err = said.empty() ? std::string("/dev/null") : said.string();
   std::vector<std::string> env;
   for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
   const char* path = std::getenv("PATH");
   env.push_back("PATH=" + fs::path(BRIVON_UTIL_BINARY).parent_path().string() + ":" + (path != nullptr ? path : ""));
   std::vector<char*> envp;
   for (auto& e : env) envp.push_back(e.data());
   envp.push_back(nullptr);
   char bash[] = "bash", dash_c[] = "-c";
   char* const argv[] = {bash, dash_c, line.data(), nullptr};
   const pid_t pid = ::fork();
   if (pid == 0) {
      const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      const int to = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (none < 0 || to < 0 || ::dup2(none, 0) < 0 || ::dup2(none, 1) < 0 || ::dup2(to, 2) < 0) ::_exit(120);
      if (::chdir(dir.c_str()) != 0) ::_exit(121);
      ::execve("/bin/bash", argv, envp.data());
      ::_exit(122);
   }
   int status = 0;
   while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Runs `commands` through bash in `cwd` as pasted (paste_in), what they say sent away.
bool run_in_bash(const fs::path& cwd, const std::string& commands) { return paste_in(cwd, commands); }

struct log_shape {
   const char* what;
   uint32_t last;                      ///< blocks 1..last are written
   uint32_t receipts;
   std::vector<uint32_t> payloads;
   bool pruned = false;
   uint32_t front_trimmed_to = 0;      ///< when not 0, trimmed at the front to start there
   bool part = false;                  ///< cut as the second of two retained parts
};
void PrintTo(const log_shape& s, std::ostream* os) { *os << s.what; }

/// Every cut of a log's last entries, of several shapes, by every command that reads its end,
/// each under an address-space limit: none exits 0 with fewer blocks than the whole ones, none
/// fails for memory, each tells the cut with the last whole block, and the commands it gives,
/// run as printed through bash, keep every whole block.
class every_cut : public operator_words_program, public ::testing::WithParamInterface<log_shape> {};

TEST_P(every_cut, of_the_last_entries_is_told_and_its_mend_keeps_every_whole_block) {
   const log_shape shape = GetParam();
   const fs::path src = dir / "src";
   namespace kc = korvo::chain;
   std::optional<kc::prune_blocklog_config> prune;
   if (shape.pruned) prune = kc::prune_blocklog_config{4, 4096, std::nullopt};
   write_shaped_log(src / "blocks", 1, shape.last, shape.receipts, shape.payloads, prune);
   uint32_t first = 1;
   if (shape.front_trimmed_to != 0) {
      const auto t = run({"block-log", "--blocks-dir", (src / "blocks").string(), "trim-blocklog", "--first",
                          std::to_string(shape.front_trimmed_to), "--last", "4294967295"});
      ASSERT_EQ(t.status, 0) << t.err;
      fs::remove_all(src / "blocks" / "old");
      first = shape.front_trimmed_to;
   }
   // The file that is cut, and the folder the commands are given.
   fs::path cut_file = "blocks/blocks.log";
   if (shape.part) {
      const auto s = run({"block-log", "--blocks-dir", (src / "blocks").string(), "split-blocks", "--output-dir",
                          (src / "parts").string(), "--stride", std::to_string(shape.last / 2)});
      ASSERT_EQ(s.status, 0) << s.err;
      fs::remove_all(src / "blocks");
      first = shape.last / 2 + 1;
      cut_file = "parts/blocks-" + std::to_string(first) + "-" + std::to_string(shape.last) + ".log";
   }
   const fs::path index_file = fs::path(cut_file).replace_extension(".index");
   const std::vector<uint64_t> slots = entry_starts(src, index_file);
   ASSERT_EQ(slots.size(), shape.last - first + 1);
   const uint64_t full = fs::file_size(src / cut_file);
   // Entry k (of block first + k) ends where the next begins; the last at the file's end (before
   // a pruned log's count).
   std::vector<uint64_t> ends(slots.begin() + 1, slots.end());
   ends.push_back(shape.pruned ? full - 4 : full);
   const uint32_t pruned_count = shape.pruned ? [&] {
      const std::string bytes = program_run::read_file(src / cut_file);
      uint32_t c = 0;
      for (int i = 3; i >= 0; --i) c = (c << 8) | static_cast<unsigned char>(bytes[bytes.size() - 4 + i]);
      return c;
   }() : 0;

   // Every cut of a small last entry (and of a pruned log's count), and the cuts of a larger one
   // and of the entry before it near their ends and at a stride between.
   std::vector<uint64_t> cuts;
   const uint64_t before_last = slots[slots.size() - 2];
   const uint64_t last_size = full - slots.back();
   const uint64_t last_step = last_size > 400 ? 13 : last_size > 200 ? 3 : 1;
   const uint64_t before_step = slots.back() - before_last > 400 ? 37 : 17;
   for (uint64_t c = before_last + 1; c < full; ++c) {
      const bool whole_log = !shape.pruned && std::find(ends.begin(), ends.end(), c) != ends.end();
      if (whole_log) continue;
      const uint64_t entry = c >= slots.back() ? slots.back() : before_last;
      const uint64_t entry_end = c >= slots.back() ? full : slots.back();
      const bool near_an_end = c - entry < 16 || entry_end - c < 16;
      if (near_an_end || (c - entry) % (c >= slots.back() ? last_step : before_step) == 0) cuts.push_back(c);
   }
   ASSERT_GT(cuts.size(), 40u);
   // A pruned log's count of the blocks it holds may grow with the cut: blocks between the last
   // released file system block and the first one the node kept are held still. None is lost.
   auto holds_whole_blocks = [&](size_t printed, uint32_t whole) {
      if (!shape.pruned) return printed == whole;
      return printed >= pruned_count - (shape.last - (first + whole - 1)) && printed <= whole;
   };

   const std::string last_s = std::to_string(first + 2);
   std::vector<std::vector<std::string>> commands;
   if (shape.part) {
      commands = {{"block-log", "--blocks-dir", "parts", "merge-blocks", "--output-dir", "out"}};
   } else {
      commands = {
         {"block-log", "--blocks-dir", "blocks", "print-log", "--as-json-array", "--print-from=block_log"},
         {"block-log", "--blocks-dir", "blocks", "make-index"},
         {"block-log", "--blocks-dir", "blocks", "smoke-test"},
         {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", std::to_string(first + 1)},
         {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", last_s, "--last", "4294967295"},
         {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", std::to_string(first), "--last", last_s,
          "--output-dir", "out"},
         {"block-log", "--blocks-dir", "blocks", "split-blocks", "--output-dir", "out", "--stride", "2"},
      };
   }

   std::atomic<size_t> next{0};
   auto work = [&](unsigned worker) {
      const fs::path w = dir / ("w" + std::to_string(worker));
      for (size_t i; (i = next.fetch_add(1)) < cuts.size();) {
         const uint64_t c = cuts[i];
         const uint32_t whole = static_cast<uint32_t>(std::count_if(ends.begin(), ends.end(), [&](uint64_t e) {
            return e <= c;
         }));
         const uint32_t last_whole = first + whole - 1;
         const std::string where = std::string(shape.what) + ", cut at " + std::to_string(c) + " of " +
                                   std::to_string(full) + ", last whole block " + std::to_string(last_whole);
         std::string mend;
         // One copy serves every command: each must leave the cut log as it found it.
         fs::remove_all(w);
         fs::copy(src, w, fs::copy_options::recursive);
         fs::resize_file(w / cut_file, c);
         const std::string before = program_run::read_file(w / cut_file);
         for (const auto& command : commands) {
            const auto r = program_run::run_with_piped_output(command, memory_bounded_in(w));
            const std::string what = where + ", " + command[3];
            EXPECT_EQ(r.term_signal, 0) << what << "\n" << r.err;
            EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << what << "\n" << r.err;
            EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(w / cut_file), before)) << what;
            const bool refused_pruned = shape.pruned && r.err.find("in pruned format") != std::string::npos;
            if (refused_pruned) continue;
            EXPECT_NE(r.err.find("the last whole block is block " + std::to_string(last_whole) + "."),
                      std::string::npos)
               << what << "\n" << r.err;
            if (command[3] == "print-log") {
               EXPECT_TRUE(holds_whole_blocks(printed_blocks(r.out), whole)) << what << "\n" << r.err << r.out;
            }
            expect_the_same_mend(mend, r.err, what);
         }
         if (mend.empty()) continue;
         // The commands given, run as printed, leave a log of every whole block that every
         // command takes.
         EXPECT_TRUE(run_in_bash(w, mend)) << where << ": " << mend;
         if (shape.part) {
            const auto r = program_run::run_with_piped_output(commands[0], {.cwd = w});
            EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
            EXPECT_TRUE(fs::exists(w / "out" / ("blocks-1-" + std::to_string(last_whole) + ".log"))) << where;
            continue;
         }
         const auto print = program_run::run_with_piped_output(
            {"block-log", "--blocks-dir", "blocks", "print-log", "--print-from=block_log"}, {.cwd = w});
         EXPECT_EQ(print.status, 0) << where << "\n" << print.err;
         EXPECT_TRUE(holds_whole_blocks(printed_blocks(print.out), whole)) << where << "\n" << print.out;
         EXPECT_NE(print.out.find("\"block_num\": " + std::to_string(last_whole) + ","), std::string::npos) << where;
         if (!shape.pruned) {
            const auto smoke = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "smoke-test"},
                                                                  {.cwd = w});
            EXPECT_EQ(smoke.status, 0) << where << "\n" << smoke.err;
         }
      }
      fs::remove_all(w);
   };
   std::vector<std::thread> workers;
   for (unsigned k = 0; k < 4; ++k) workers.emplace_back(work, k);
   for (auto& t : workers) t.join();
}

void write_le64_at(const fs::path& file, uint64_t at, uint64_t v) {
   std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
   f.seekp(static_cast<std::streamoff>(at));
   for (int i = 0; i < 8; ++i) f.put(static_cast<char>(v >> (8 * i)));
}

// Ends whose last 8 bytes name a place inside the file where no such entry ends: an earlier
// entry's start (block 1's, which a cut leaves there often), a whole last block whose start
// alone was damaged to an earlier one, a place whose bytes give a block number far beyond what
// the file can hold. None is read as a shorter whole log or sized from that number: each
// command tells where the whole entries end, under an address-space limit, and the commands it
// gives keep every whole block. An index cut inside a slot, or one slot short, names make-index.
TEST_F(operator_words_program, an_end_that_names_a_place_no_entry_ends_is_told_by_every_command) {
   constexpr uint32_t blocks = 9;
   const struct {
      const char* what;
      /// Makes the fault in the whole log `log` whose entries start at `starts`; the last
      /// block that its mend keeps.
      uint32_t (*fault)(const fs::path& log, const std::vector<uint64_t>& starts);
      const char* says;
      const char* kept_as;  ///< how the block kept is told
   } faults[] = {
      {"a cut whose last 8 bytes hold block 1's start",
       [](const fs::path& log, const std::vector<uint64_t>& starts) {
          fs::resize_file(log, starts.back() + 300);
          write_le64_at(log, starts.back() + 292, starts.front());
          return blocks - 1;
       },
       "The log's end is cut inside an entry", "the last whole block is block "},
      {"a whole log whose last start was damaged to an earlier entry's",
       [](const fs::path& log, const std::vector<uint64_t>& starts) {
          write_le64_at(log, fs::file_size(log) - 8, starts[2]);
          return blocks;
       },
       "holds a whole block, but the 8 bytes that end it do not give its start",
       "To write its start back, which keeps every block up to block "},
      {"a cut whose last 8 bytes name a place that reads as block 4294967281",
       [](const fs::path& log, const std::vector<uint64_t>& starts) {
          const uint64_t size = starts.back() + 400;
          fs::resize_file(log, size);
          const uint64_t at = starts.back() + 100;
          write_le64_at(log, size - 8, at);
          // The big-endian number before the entry's own: 0xfffffff0, so block 0xfffffff1.
          write_le64_at(log, at + 14, 0x00000000f0ffffffULL);
          return blocks - 1;
       },
       "The log's end is cut inside an entry", "the last whole block is block "},
   };
   const std::vector<std::vector<std::string>> commands{
      {"block-log", "--blocks-dir", "blocks", "print-log", "--first", "1", "--last", "2"},
      {"block-log", "--blocks-dir", "blocks", "print-log", "--print-from=block_log"},
      {"block-log", "--blocks-dir", "blocks", "make-index"},
      {"block-log", "--blocks-dir", "blocks", "smoke-test"},
      {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "5"},
      {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "3", "--last", "4294967295"},
      {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "2", "--last", "4", "--output-dir", "out"},
      {"block-log", "--blocks-dir", "blocks", "split-blocks", "--output-dir", "out", "--stride", "3"},
   };
   for (const auto& f : faults) {
      SCOPED_TRACE(f.what);
      const fs::path b = dir / "blocks";
      fs::remove_all(b);
      fs::remove_all(dir / "out");
      write_shaped_log(b, 1, blocks, 1, {600, 0}, std::nullopt);
      const std::vector<uint64_t> starts = entry_starts(b);
      const uint32_t last_whole = f.fault(b / "blocks.log", starts);
      const std::string before = bytes_of(b / "blocks.log");
      std::string mend;
      for (const auto& command : commands) {
         const auto r = program_run::run_with_piped_output(command, memory_bounded_in(dir));
         SCOPED_TRACE(command[3]);
         // A print of whole blocks before the damaged end succeeds, and tells the end beside them.
         const bool whole_range = command[3] == "print-log" && command.size() > 4 && command[4] == "--first";
         EXPECT_EQ(r.status, whole_range ? 0 : 255) << r.err;
         EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
         EXPECT_NE(r.err.find(f.kept_as + std::to_string(last_whole)), std::string::npos) << r.err;
         EXPECT_EQ(bytes_of(b / "blocks.log"), before);
         if (mend.empty()) mend = mend_of(r.err);
      }
      ASSERT_FALSE(mend.empty());
      ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
      const auto smoke = run({"block-log", "--blocks-dir", "blocks", "smoke-test"});
      EXPECT_EQ(smoke.status, 0) << smoke.err;
      const auto print = run({"block-log", "--blocks-dir", "blocks", "print-log", "--print-from=block_log"});
      EXPECT_EQ(print.status, 0) << print.err;
      EXPECT_EQ(printed_blocks(print.out), last_whole);
      EXPECT_NE(print.out.find("\"block_num\": " + std::to_string(last_whole) + ","), std::string::npos);
   }

   // The index, cut inside a slot or one slot short, as a crash while the node wrote it leaves it.
   for (const uint64_t short_by : {3, 8}) {
      SCOPED_TRACE(short_by);
      const fs::path b = dir / "blocks";
      fs::remove_all(b);
      write_shaped_log(b, 1, blocks, 1, {0}, std::nullopt);
      fs::resize_file(b / "blocks.index", blocks * 8 - short_by);
      const std::string mend = "brivon-util block-log --blocks-dir '" + b.generic_string() + "' make-index";
      for (const char* command : {"smoke-test", "trim-blocklog"}) {
         std::vector<std::string> words{"block-log", "--blocks-dir", "blocks", command};
         if (std::string(command) == "trim-blocklog") words.insert(words.end(), {"--first", "0", "--last", "4"});
         const auto r = run(words);
         EXPECT_EQ(r.status, 255) << r.err;
         EXPECT_NE(r.err.find("run: " + mend), std::string::npos) << command << ": " << r.err;
      }
      ASSERT_TRUE(run_in_bash(dir, mend));
      EXPECT_EQ(run({"block-log", "--blocks-dir", "blocks", "smoke-test"}).status, 0);
   }
}

// ---------------------------------------------------------------- a pruned log's torn tail

/// Blocks 1..`count` of `payload` bytes each, block 1 of `first_payload` (which moves every later
/// entry), in a new plain log in `dir`.
void write_log_shifted(const fs::path& dir, uint32_t count, uint32_t first_payload, uint32_t payload) {
   namespace kc = korvo::chain;
   kc::test_support::block_generator::options o;
   o.sign = false;
   o.payload_bytes = first_payload;
   kc::test_support::block_generator gen(o);
   fs::create_directories(dir);
   kc::block_log log(dir, kc::block_log_config(kc::basic_blocklog_config{}));
   for (uint32_t n = 1; n <= count; ++n) {
      const auto b = gen.next();
      if (n == 1) log.reset(kc::genesis_state(), b);
      else log.append(b, b->calculate_id());
      gen.set_payload_bytes(payload);
   }
   log.flush();
}

/// `from` copied to `to` with its holes (none when `keep_holes` is false: the released bytes are
/// written as zeros, as `cp --sparse=never` or `rsync -a` without -S leaves them).
void copy_log(const fs::path& from, const fs::path& to, bool keep_holes) {
   const std::string bytes = program_run::read_file(from);
   program_run::write_file(to, bytes);
   if (!keep_holes) return;
   const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
   const int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
   ASSERT_TRUE(in >= 0 && out >= 0);
   for (off_t at = 0; at < static_cast<off_t>(bytes.size());) {
      const off_t hole = ::lseek(in, at, SEEK_HOLE);
      if (hole < 0 || hole >= static_cast<off_t>(bytes.size())) break;
      off_t data = ::lseek(in, hole, SEEK_DATA);
      if (data < 0) data = static_cast<off_t>(bytes.size());
      ASSERT_EQ(::fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole, data - hole), 0);
      at = data;
   }
   ::close(in);
   ::close(out);
}

uint64_t le_at(const std::string& bytes, uint64_t at, int n) {
   uint64_t v = 0;
   for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<uint64_t>(i)]);
   return v;
}

/// A pruned log as it was made: where each entry of block 1 + k begins and ends, and the bytes it
/// held before any were released (of a plain log, the bytes it holds before anything is done to it).
struct pruned_original {
   std::string plain;            ///< the log before it was pruned
   std::vector<uint64_t> starts;
   std::vector<uint64_t> ends;   ///< entry k ends (its start position included) where k + 1 begins
   uint32_t last() const { return static_cast<uint32_t>(starts.size()); }
   /// Whether `bytes` holds block `n`'s entry exactly as it was made.
   bool holds(const std::string& bytes, uint32_t n) const {
      const uint64_t s = starts[n - 1], e = ends[n - 1];
      return bytes.size() >= e && bytes.compare(s, e - s, plain, s, e - s) == 0;
   }
   /// Block `n` as it was made.
   korvo::chain::signed_block block(uint32_t n) const {
      korvo::chain::signed_block b;
      jx::datastream<const char*> ds(plain.data() + starts[n - 1], ends[n - 1] - 8 - starts[n - 1]);
      jx::raw::unpack(ds, b);
      return b;
   }
   /// Whether `bytes` holds block `n` itself as it was made, whatever the 8 bytes that end its entry hold.
   bool holds_block(const std::string& bytes, uint32_t n) const {
      const uint64_t s = starts[n - 1], e = ends[n - 1] - 8;
      return bytes.size() >= e && bytes.compare(s, e - s, plain, s, e - s) == 0;
   }
   /// The entries held whole in `bytes`, counted back from block `last_whole`: read here from
   /// the bytes the log was made of, not from what the code under test makes of them.
   uint32_t whole_back_from(const std::string& bytes, uint32_t last_whole) const {
      uint32_t n = 0;
      while (n < last_whole && holds(bytes, last_whole - n)) ++n;
      return n;
   }
};

/// Checks a pruned log from its bytes alone: its count, the entries it claims each as they were
/// made and each block's previous id the id of the block before it. What is wrong, or "".
std::string pruned_log_problem(const std::string& bytes, const pruned_original& made, uint32_t last,
                               uint32_t expected_count) {
   namespace kc = korvo::chain;
   if (bytes.size() != made.ends[last - 1] + 4)
      return "the log is " + std::to_string(bytes.size()) + " bytes, not its entries up to block " +
             std::to_string(last) + " and a count";
   const uint32_t count = static_cast<uint32_t>(le_at(bytes, bytes.size() - 4, 4));
   if (count != expected_count)
      return "its count is " + std::to_string(count) + ", its whole entries " + std::to_string(expected_count);
   std::optional<kc::block_id_type> previous_of_later;
   for (uint32_t n = last; n > last - count; --n) {
      if (!made.holds(bytes, n)) return "block " + std::to_string(n) + " is not held as it was made";
      const uint64_t s = made.starts[n - 1];
      if (le_at(bytes, made.ends[n - 1] - 8, 8) != s) return "block " + std::to_string(n) + " does not end with its start";
      kc::signed_block b;
      jx::datastream<const char*> ds(bytes.data() + s, made.ends[n - 1] - 8 - s);
      jx::raw::unpack(ds, b);
      if (b.block_num() != n) return "the entry of block " + std::to_string(n) + " holds block " + std::to_string(b.block_num());
      if (previous_of_later && *previous_of_later != b.calculate_id())
         return "block " + std::to_string(n + 1) + ": previous id " + previous_of_later->str() +
                " differs from the id of block " + std::to_string(n);
      previous_of_later = b.previous;
   }
   return "";
}

/// The blocks a plain log holds, each checked against how it was made, or what is wrong.
std::string plain_log_problem(const fs::path& blocks, const pruned_original& made, uint32_t first, uint32_t last) {
   // Read an entry at a time: the logs compared are as large as a gigabyte, most of it holes.
   std::ifstream log(blocks / "blocks.log", std::ios::binary);
   const uint64_t size = fs::file_size(blocks / "blocks.log");
   const std::vector<uint64_t> slots = entry_starts(blocks);
   if (slots.size() != last - first + 1) return "the index holds " + std::to_string(slots.size()) + " slots";
   std::string entry;
   for (uint32_t n = first; n <= last; ++n) {
      const uint64_t s = slots[n - first];
      const uint64_t e = n < last ? slots[n - first + 1] : size;
      const uint64_t ms = made.starts[n - 1], me = made.ends[n - 1] - 8;
      if (e < s || e - s != me - ms + 8) return "block " + std::to_string(n) + " is not held as it was made";
      entry.resize(me - ms);
      log.seekg(static_cast<std::streamoff>(s));
      if (!log.read(entry.data(), static_cast<std::streamsize>(entry.size())) ||
          made.plain.compare(ms, me - ms, entry) != 0)
         return "block " + std::to_string(n) + " is not held as it was made";
   }
   return "";
}

/// The plain log in `blocks` as it is, before anything is done to it: its bytes and its entries.
pruned_original original_of(const fs::path& blocks) {
   pruned_original made;
   made.plain = program_run::read_file(blocks / "blocks.log");
   made.starts = entry_starts(blocks);
   made.ends.assign(made.starts.begin() + 1, made.starts.end());
   made.ends.push_back(made.plain.size());
   return made;
}

/// Blocks 1..`last` of `payload` bytes each written to `dir`/plain and, pruned to keep `keep`, to
/// `dir`/pruned (made afresh: what a row before left there goes), neither with its lock file; the
/// plain log as made.
pruned_original plain_and_pruned_logs(const fs::path& dir, uint32_t last, uint32_t keep, uint32_t payload) {
   fs::remove_all(dir / "plain");
   fs::remove_all(dir / "pruned");
   generated_logs::write_log(dir / "plain", 1, last, std::nullopt, payload);
   generated_logs::write_log(dir / "pruned", 1, last, korvo::chain::prune_blocklog_config{keep, 4096, std::nullopt},
                             payload);
   fs::remove(dir / "plain" / "blocks.lock");
   fs::remove(dir / "pruned" / "blocks.lock");
   return original_of(dir / "plain");
}

/// A pruned log of blocks 1-400 keeping 231-400, blocks after the first of `payload` bytes, the
/// entry of block `edge_block` (230 unless named) beginning `below_page` bytes below a page edge
/// (0: at it); what the vacuumed log and every mend must hold is read from the bytes made.
struct pruned_layout {
   uint32_t below_page;
   pruned_original made;
   fs::path pruned;  ///< the pruned blocks folder, its released bytes holes
};

pruned_layout make_pruned_layout(const fs::path& at, uint32_t below_page, uint32_t edge_block = 230,
                                 uint32_t payload = 450) {
   namespace kc = korvo::chain;
   constexpr uint32_t blocks = 400, keep = 170;
   pruned_layout l{below_page, {}, at / "blocks"};
   // The entry of that block is moved by the size of block 1's.
   const uint64_t want = (4096 - below_page) % 4096;
   uint32_t first_payload = 2000;
   for (int trial = 0; trial < 4; ++trial) {
      fs::remove_all(l.pruned);
      write_log_shifted(l.pruned, blocks, first_payload, payload);
      const uint64_t start = entry_starts(l.pruned)[edge_block - 1];
      if (start % 4096 == want) break;
      // Near, not always exact: the packing of a payload's size may take a byte more or less.
      const int64_t off = static_cast<int64_t>((want + 4096 - start % 4096) % 4096);
      first_payload = static_cast<uint32_t>(static_cast<int64_t>(first_payload) + (off > 2048 ? off - 4096 : off));
   }
   l.made = original_of(l.pruned);
   EXPECT_EQ(l.made.starts[edge_block - 1] % 4096, want) << "block 1 moves the later entries by its own size";
   { kc::block_log log(l.pruned, kc::block_log_config(kc::prune_blocklog_config{keep, 4096, std::nullopt})); }
   return l;
}

/// The mend a command printed for the log in `blocks` of `w`, run as printed, and the log it leaves
/// checked from its bytes: its count exactly the whole entries back from `last`, `expected`; and
/// vacuum then makes a plain log of exactly those blocks. What went wrong, or "".
std::string mend_and_check(const fs::path& w, const std::string& err, const pruned_original& made, uint32_t last,
                           uint32_t expected) {
   const std::string mend = mend_of(err);
   if (mend.empty()) return "no mend in\n" + err;
   const fs::path log = w / "blocks" / "blocks.log";
   if (const std::string kept = mend_keeping_its_cut(w, log, program_run::read_file(log), mend); !kept.empty())
      return kept;
   const std::string problem = pruned_log_problem(program_run::read_file(w / "blocks" / "blocks.log"), made, last, expected);
   if (!problem.empty()) return "after " + mend + ": " + problem;
   const auto v = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
   if (v.status != 0) return "vacuum after " + mend + " exits " + std::to_string(v.status) + ": " + v.err;
   const std::string plain = plain_log_problem(w / "blocks", made, last - expected + 1, last);
   return plain.empty() ? "" : "the vacuumed log after " + mend + ": " + plain;
}

// A pruned log whose end was cut (a crash while the node appended) or whose last entry's start
// alone was damaged is given a mend whose count names exactly the entries still whole, whether
// its released bytes are holes or the zeros a copy that fills holes leaves, wherever the entry
// before the first kept one lies against a page edge (up to 14 bytes below one, its number is
// held though its first bytes were released). After the mend, run as printed, the log's bytes
// hold that count, each block as it was made and chained to the one before; vacuum then makes a
// plain log of exactly those blocks.
TEST_F(operator_words_program, a_pruned_log_s_torn_end_is_mended_to_exactly_its_whole_entries) {
   for (const uint32_t below_page : {1u, 14u, 0u, 15u, 30u}) {
      const fs::path layout_dir = dir / ("layout-" + std::to_string(below_page));
      const pruned_layout l = make_pruned_layout(layout_dir, below_page);
      const uint64_t full = fs::file_size(l.pruned / "blocks.log");
      const uint32_t last = l.made.last();
      const uint64_t start_last = l.made.starts[last - 1], start_before = l.made.starts[last - 2];
      // Every cut of the count and near the last entry's ends, a stride between, and cuts of the
      // entry before near its ends.
      std::vector<uint64_t> cuts;
      for (uint64_t c = start_before + 1; c < full; ++c) {
         const uint64_t entry = c >= start_last ? start_last : start_before;
         const uint64_t entry_end = c >= start_last ? full : start_last;
         if (c - entry < 12 || entry_end - c < 16 || (c >= start_last && (c - entry) % 23 == 0) || full - c == 100)
            cuts.push_back(c);
      }
      for (const bool holes : {true, false}) {
         const std::string kind = holes ? "holes" : "zeros";
         std::atomic<size_t> next{0};
         auto work = [&](unsigned worker) {
            const fs::path w = layout_dir / ("w" + std::to_string(worker));
            for (size_t i; (i = next.fetch_add(1)) < cuts.size();) {
               const uint64_t c = cuts[i];
               fs::remove_all(w);
               fs::create_directories(w / "blocks");
               copy_log(l.pruned / "blocks.log", w / "blocks" / "blocks.log", holes);
               fs::copy_file(l.pruned / "blocks.index", w / "blocks" / "blocks.index");
               fs::resize_file(w / "blocks" / "blocks.log", c);
               const std::string cut = program_run::read_file(w / "blocks" / "blocks.log");
               const uint32_t last_whole = c >= l.made.ends[last - 1] ? last : c >= start_last ? last - 1 : last - 2;
               const uint32_t expected = l.made.whole_back_from(cut, last_whole);
               const std::string where = std::to_string(below_page) + " bytes below a page edge, " + kind +
                                         ", cut at " + std::to_string(c) + " of " + std::to_string(full) +
                                         ", whole entries " + std::to_string(expected) + " up to block " +
                                         std::to_string(last_whole);
               const auto r = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "make-index"},
                                                                 memory_bounded_in(w));
               EXPECT_EQ(r.status, 255) << where << "\n" << r.err;
               EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(w / "blocks" / "blocks.log"), cut)) << where;
               EXPECT_EQ(mend_and_check(w, r.err, l.made, last_whole, expected), "") << where;
            }
            fs::remove_all(w);
         };
         std::vector<std::thread> workers;
         for (unsigned k = 0; k < 4; ++k) workers.emplace_back(work, k);
         for (auto& t : workers) t.join();
      }
      fs::remove_all(layout_dir);
   }
}

// A whole pruned log whose last entry's 8-byte start alone was damaged (bit rot, a bad restore)
// keeps its whole last block, as a plain log does: make-index and vacuum tell it and give the
// mend that writes the start back and the count of the entries whole up to it. print-log gives
// the same mend, after the blocks asked for, every one of them held whole up to the last; a range
// that ends before the last block prints and exits 0, telling the mend beside it.
TEST_F(operator_words_program, a_pruned_log_whose_last_start_alone_was_damaged_keeps_every_block) {
   for (const uint32_t below_page : {1u, 0u}) {
      const fs::path layout_dir = dir / ("layout-" + std::to_string(below_page));
      const pruned_layout l = make_pruned_layout(layout_dir, below_page);
      const std::string whole = program_run::read_file(l.pruned / "blocks.log");
      const uint64_t full = whole.size();
      const uint32_t last = l.made.last();
      const uint32_t expected = l.made.whole_back_from(whole, last);
      const uint64_t start_last = l.made.starts[last - 1];
      const std::vector<uint64_t> damaged{0,
                                          1,
                                          l.made.starts[0],
                                          l.made.starts[229],
                                          l.made.starts[last - 2],
                                          start_last - 1,
                                          start_last + 1,
                                          full - 12,
                                          full,
                                          uint64_t(1) << 62,
                                          ~uint64_t(0)};
      for (const bool holes : {true, false}) {
         for (const uint64_t value : damaged) {
            const std::string where = std::to_string(below_page) + " bytes below a page edge, " +
                                      (holes ? "holes" : "zeros") + ", its start damaged to " + std::to_string(value);
            const fs::path w = layout_dir / "w";
            fs::remove_all(w);
            fs::create_directories(w / "blocks");
            copy_log(l.pruned / "blocks.log", w / "blocks" / "blocks.log", holes);
            fs::copy_file(l.pruned / "blocks.index", w / "blocks" / "blocks.index");
            write_le64_at(w / "blocks" / "blocks.log", full - 12, value);
            const std::string before = program_run::read_file(w / "blocks" / "blocks.log");
            std::string said;
            for (const char* command : {"make-index", "vacuum"}) {
               const auto r = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", command},
                                                                 memory_bounded_in(w));
               EXPECT_EQ(r.status, 255) << where << ", " << command << "\n" << r.err;
               EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(w / "blocks" / "blocks.log"),
                   before)) << where << ", " << command;
               EXPECT_NE(r.err.find("holds a whole block, but the 8 bytes that end it do not give its start"),
                         std::string::npos)
                  << where << ", " << command << "\n" << r.err;
               EXPECT_NE(r.err.find("To write its start back, which keeps every block up to block " +
                                    std::to_string(last)),
                         std::string::npos)
                  << where << ", " << command << "\n" << r.err;
               if (said.empty()) said = r.err;
               EXPECT_EQ(mend_of(r.err), mend_of(said)) << where << ", " << command;
            }
            const uint32_t first = last - expected + 1;
            const struct {
               std::vector<std::string> range;
               uint32_t from, to;
               int status;
            } prints[] = {
               {{}, first, last, 255},
               {{"--first", std::to_string(last - 20)}, last - 20, last, 255},
               {{"--first", std::to_string(last - 20), "--last", std::to_string(last - 1)}, last - 20, last - 1, 0},
               {{"--first", std::to_string(first - 3), "--last", std::to_string(first + 2)}, first, first + 2, 0},
            };
            for (const auto& print : prints) {
               std::vector<std::string> args{"block-log", "--blocks-dir", "blocks", "print-log"};
               args.insert(args.end(), print.range.begin(), print.range.end());
               const auto r = program_run::run_with_piped_output(args, memory_bounded_in(w));
               const std::string run = where + ", print-log " + (print.range.empty() ? "" : print.range[1]);
               EXPECT_EQ(r.status, print.status) << run << "\n" << r.err;
               EXPECT_NE(r.err.find("existing block log contains block num " + std::to_string(first) +
                                    " through block num " + std::to_string(last)),
                         std::string::npos)
                  << run << "\n" << r.err;
               EXPECT_EQ(printed_blocks(r.out), print.to - print.from + 1) << run;
               for (const uint32_t n : {print.from, print.to})
                  EXPECT_NE(r.out.find("\"block_num\": " + std::to_string(n) + ","), std::string::npos) << run << ": " << n;
               EXPECT_EQ(r.err.find("Wrong block"), std::string::npos) << run << "\n" << r.err;
               EXPECT_EQ(mend_of(r.err), mend_of(said)) << run << "\n" << r.err;
               EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(w / "blocks" / "blocks.log"), before)) << run;
            }
            EXPECT_EQ(mend_and_check(w, said, l.made, last, expected), "") << where;
         }
      }
      fs::remove_all(layout_dir);
   }
}

// A pruned log whose count claims an entry whose bytes were released (as a mend that trusted
// where the holes end wrote it), or whose kept chain breaks, is refused by make-index, vacuum,
// smoke-test and print-log (of the whole log and of a range of blocks that are there), naming the
// first such block; nothing is written, and no block is printed.
TEST_F(operator_words_program, a_pruned_log_whose_count_claims_a_released_entry_or_whose_chain_breaks_is_refused) {
   const fs::path layout_dir = dir / "layout";
   const pruned_layout l = make_pruned_layout(layout_dir, 1);
   const uint64_t full = fs::file_size(l.pruned / "blocks.log");
   const struct {
      const char* what;
      void (*fault)(const fs::path& log, const pruned_original& made, uint64_t full);
      const char* says;
   } faults[] = {
      {"a count one too many, over the entry whose first byte was released",
       [](const fs::path& log, const pruned_original&, uint64_t full) {
          std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
          f.seekp(static_cast<std::streamoff>(full - 4));
          const char c[4] = {char(171), 0, 0, 0};
          f.write(c, 4);
       },
       "says it holds its last 171 blocks, 230 to 400, but their chain breaks at block 231: its previous id "},
      {"a count far beyond the blocks held",
       [](const fs::path& log, const pruned_original&, uint64_t full) {
          std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
          f.seekp(static_cast<std::streamoff>(full - 4));
          const char c[4] = {char(250), 0, 0, 0};
          f.write(c, 4);
       },
       "says it holds its last 250 blocks, 151 to 400, but their chain breaks at block 231: its previous id "},
      {"a block whose previous id was damaged",
       [](const fs::path& log, const pruned_original& made, uint64_t) {
          // A byte of block 300's previous id past its number: the block still reads whole.
          std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
          f.seekp(static_cast<std::streamoff>(made.starts[299] + 14 + 10));
          const int was = f.peek();
          f.put(static_cast<char>(was ^ 0x5a));
       },
       // Its id with those bits back is the one block 301 names: the mend writes them back.
       "The previous id of block 300 in "},
      {"a block whose previous id was damaged past a rot",
       [](const fs::path& log, const pruned_original& made, uint64_t) {
          // Three bytes of block 300's previous id past its number: too many bits to name block 299.
          std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
          for (int i = 0; i < 3; ++i) {
             f.seekg(static_cast<std::streamoff>(made.starts[299] + 14 + 10 + i));
             const int was = f.peek();
             f.seekp(static_cast<std::streamoff>(made.starts[299] + 14 + 10 + i));
             f.put(static_cast<char>(was ^ 0xff));
          }
       },
       "says it holds its last 170 blocks, 231 to 400, but their chain breaks at block 300: its previous id "},
   };
   for (const bool holes : {true, false}) {
      for (const auto& f : faults) {
         const std::string where = std::string(f.what) + ", " + (holes ? "holes" : "zeros");
         const fs::path w = layout_dir / "w";
         fs::remove_all(w);
         fs::create_directories(w / "blocks");
         copy_log(l.pruned / "blocks.log", w / "blocks" / "blocks.log", holes);
         fs::copy_file(l.pruned / "blocks.index", w / "blocks" / "blocks.index");
         f.fault(w / "blocks" / "blocks.log", l.made, full);
         const std::string before_log = program_run::read_file(w / "blocks" / "blocks.log");
         const std::string before_index = program_run::read_file(w / "blocks" / "blocks.index");
         const std::vector<std::vector<std::string>> commands{
            {"make-index"}, {"vacuum"}, {"smoke-test"}, {"print-log"}, {"print-log", "--first", "300", "--last", "310"}};
         for (const auto& words : commands) {
            std::vector<std::string> args{"block-log", "--blocks-dir", "blocks"};
            args.insert(args.end(), words.begin(), words.end());
            const std::string command = words[0] + (words.size() > 1 ? " " + words[2] : "");
            const auto r = program_run::run_with_piped_output(args, {.cwd = w});
            EXPECT_EQ(r.status, 255) << where << ", " << command << "\n" << r.err;
            if (command != "smoke-test") {
               EXPECT_NE(r.err.find(f.says), std::string::npos) << where << ", " << command << "\n" << r.err;
            }
            EXPECT_EQ(printed_blocks(r.out), 0u) << where << ", " << command << "\n" << r.out;
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(w / "blocks" / "blocks.log"),
                before_log)) << where << ", " << command;
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(w / "blocks" / "blocks.index"),
                before_index)) << where << ", " << command;
         }
      }
   }
}

// A pruned log whose index a crash tore (cut inside a slot, a slot short, emptied) is refused by
// vacuum with the words of old, and with the make-index that mends it; run as printed, it does,
// and vacuum then takes the log.
TEST_F(operator_words_program, a_pruned_log_s_torn_index_is_refused_with_the_make_index_that_mends_it) {
   namespace kc = korvo::chain;
   const fs::path b = dir / "blocks";
   const std::string index_text = (b / "blocks.index").generic_string();
   const std::string mend = "brivon-util block-log --blocks-dir '" + b.generic_string() + "' make-index";
   const struct {
      const char* what;
      uint64_t slots_short_by_bytes;  ///< bytes cut from the index's end; all of it when ~0
      std::string says;
   } faults[] = {
      {"cut inside a slot", 3, index_text + " file is invalid, please use brivon-util to reconstruct the index."},
      {"a slot short", 8, "please use brivon-util to fix the inconsistency."},
      {"emptied", ~uint64_t(0), index_text + " file is empty, please use brivon-util to fix the problem."},
   };
   for (const auto& f : faults) {
      SCOPED_TRACE(f.what);
      fs::remove_all(b);
      generated_logs::write_log(b, 1, 40, kc::prune_blocklog_config{10, 4096, std::nullopt}, 300);
      const uint64_t size = fs::file_size(b / "blocks.index");
      fs::resize_file(b / "blocks.index", f.slots_short_by_bytes > size ? 0 : size - f.slots_short_by_bytes);
      const std::string before_log = bytes_of(b / "blocks.log");
      const std::string before_index = bytes_of(b / "blocks.index");
      for (const char* command : {"vacuum"}) {
         const auto r = run({"block-log", "--blocks-dir", "blocks", command});
         EXPECT_EQ(r.status, 255) << command << "\n" << r.err;
         EXPECT_NE(r.err.find(f.says), std::string::npos) << command << "\n" << r.err;
         EXPECT_NE(r.err.find("run: " + mend), std::string::npos) << command << "\n" << r.err;
         EXPECT_EQ(bytes_of(b / "blocks.log"), before_log) << command;
         EXPECT_EQ(bytes_of(b / "blocks.index"), before_index) << command;
      }
      ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
      const auto v = run({"block-log", "--blocks-dir", "blocks", "vacuum"});
      EXPECT_EQ(v.status, 0) << v.err;
      EXPECT_FALSE(kc::block_log::is_pruned_log(b));
   }
}

// ---------------------------------------------------------------- zeros in place of the last bytes

/// How zeros stand in place of a log's last bytes, its size kept: from a byte of the last entry to
/// the end, as a crash that keeps the new size but loses the last page leaves it (a power cut
/// with data=writeback, a disk's or a virtual machine's cache); or up to the bytes that give the
/// entry's start (and a pruned log's count), which keep their value, so that the block's own
/// bytes alone can tell.
struct zeroed_tail {
   const char* what;
   uint64_t kept_at_end;  ///< the bytes at the end that keep their value
};

/// Zeros written over `file` from `from` up to `kept_at_end` bytes before its end, in place.
void zero_from(const fs::path& file, uint64_t from, uint64_t kept_at_end) {
   const uint64_t to = fs::file_size(file) - kept_at_end;
   std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
   f.seekp(static_cast<std::streamoff>(from));
   const std::string zeros(static_cast<size_t>(to - from), '\0');
   f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
   ASSERT_TRUE(f.good()) << file;
}

/// Runs `check(worker's folder, i)` for every i below `cases`, on four workers, each in a folder of
/// its own in `dir`.
void on_four_workers(const fs::path& dir, size_t cases, const std::function<void(const fs::path&, size_t)>& check) {
   std::atomic<size_t> next{0};
   auto work = [&](unsigned worker) {
      const fs::path w = dir / ("w" + std::to_string(worker));
      for (size_t i; (i = next.fetch_add(1)) < cases;) check(w, i);
      fs::remove_all(w);
   };
   std::vector<std::thread> workers;
   for (unsigned k = 0; k < 4; ++k) workers.emplace_back(work, k);
   for (auto& t : workers) t.join();
}

/// Both zeroings: to the end, and up to the bytes that give the entry's start (and a pruned log's
/// count, `count_bytes`).
std::vector<zeroed_tail> zeroings(uint64_t count_bytes) {
   return {{"zeros to the end", 0}, {"zeros up to its start", 8 + count_bytes}};
}

/// Runs `check(worker's folder, first zeroed byte, zeroing)` for zeros from every byte of the
/// last entry of `made` (a pruned log ends `count_bytes` after it), by each zeroing, on four
/// workers.
void for_every_zeroed_tail(const fs::path& dir, const pruned_original& made, uint64_t count_bytes,
                           const std::function<void(const fs::path&, uint64_t, const zeroed_tail&)>& check) {
   const std::vector<zeroed_tail> tails = zeroings(count_bytes);
   std::vector<std::pair<uint64_t, const zeroed_tail*>> cases;
   const uint64_t full = made.ends.back() + count_bytes;
   for (const auto& t : tails)
      for (uint64_t z = made.starts.back(); z < full - t.kept_at_end; ++z) cases.emplace_back(z, &t);
   on_four_workers(dir, cases.size(),
                   [&](const fs::path& w, size_t i) { check(w, cases[i].first, *cases[i].second); });
}

// Zeros in place of a log's last bytes, wherever they begin in its last entry: zeros decode, so a
// block that still reads whole may hold them. Every command that reads the end tells it as
// damaged unless the zeros fell on zeros, smoke-test never says "no problems found" while the
// last block holds them, and the mend every command prints, run as printed, leaves each block
// it keeps as it was made: the last one only where the zeros left its bytes as they were.
TEST_F(operator_words_program, zeros_in_place_of_the_last_bytes_are_cut_by_the_mend_every_command_prints) {
   const fs::path src = dir / "src";
   // Each block carries a receipt of a transaction id and a packed transaction.
   generated_logs::write_log(src / "blocks", 1, 40, {}, 120);
   const pruned_original made = original_of(src / "blocks");
   const uint32_t last = made.last();
   ASSERT_EQ(last, 40u);
   // A block without receipts has the empty root, which zeros in place of its last bytes keep.
   ASSERT_EQ(made.block(last).transactions.size(), 2u);
   const std::vector<std::vector<std::string>> commands{
      {"block-log", "--blocks-dir", "blocks", "make-index"},
      {"block-log", "--blocks-dir", "blocks", "smoke-test"},
      {"block-log", "--blocks-dir", "blocks", "print-log", "--print-from=block_log"},
   };
   for_every_zeroed_tail(dir, made, 0, [&](const fs::path& w, uint64_t z, const zeroed_tail& tail) {
      fs::remove_all(w);
      fs::copy(src, w, fs::copy_options::recursive);
      const fs::path log = w / "blocks" / "blocks.log";
      zero_from(log, z, tail.kept_at_end);
      const std::string zeroed = program_run::read_file(log);
      const std::string where = std::string(tail.what) + " from byte " + std::to_string(z) + " of " +
                                std::to_string(made.plain.size());
      if (zeroed == made.plain) {
         // The zeros fell on zeros: the log is as it was made.
         const auto smoke = program_run::run_with_piped_output(commands[1], {.cwd = w});
         EXPECT_EQ(smoke.status, 0) << where << "\n" << smoke.err;
         return;
      }
      const uint32_t kept = made.holds_block(zeroed, last) ? last : last - 1;
      std::string mend;
      for (const auto& command : commands) {
         const auto r = program_run::run_with_piped_output(command, {.cwd = w});
         const std::string what = where + ", " + command[3];
         EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
         EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << what << "\n" << r.out;
         EXPECT_TRUE(program_run::read_file(log) == zeroed) << what << ": the log was changed";
         expect_the_same_mend(mend, r.err, what);
      }
      if (mend.empty()) return;
      ASSERT_TRUE(run_in_bash(w, mend)) << where << ": " << mend;
      EXPECT_EQ(fs::file_size(log), made.ends[kept - 1]) << where << ": " << mend;
      EXPECT_EQ(plain_log_problem(w / "blocks", made, 1, kept), "") << where << ": " << mend;
      const auto smoke = program_run::run_with_piped_output(commands[1], {.cwd = w});
      EXPECT_EQ(smoke.status, 0) << where << "\n" << smoke.err;
      const auto print = program_run::run_with_piped_output(commands[2], {.cwd = w});
      EXPECT_EQ(print.status, 0) << where << "\n" << print.err;
      EXPECT_EQ(printed_blocks(print.out), kept) << where;
   });
}

// A power cut that lost the appends of blocks 2..19 of a plain log of 20 as zeros (the file's size
// kept, block 20's append written): block 1 is the only whole entry, found below a long run of
// zeros whichever byte its trailer's highest one that is not zero is. Every command that reads
// the end prints the one cut that keeps it, and that cut, run through bash as printed, leaves
// block 1 byte for byte.
TEST_F(operator_words_program, appends_a_power_cut_lost_as_zeros_above_the_first_block_are_cut_keeping_it) {
   const fs::path src = dir / "src";
   generated_logs::write_log(src / "blocks", 1, 20, {}, 120);
   const pruned_original made = original_of(src / "blocks");
   ASSERT_EQ(made.last(), 20u);
   // The commands that read a log without its index.
   const std::vector<std::vector<std::string>> commands{
      {"block-log", "--blocks-dir", "blocks", "make-index"},
      {"block-log", "--blocks-dir", "blocks", "print-log", "--print-from=block_log"},
   };
   const fs::path w = dir / "w", log = w / "blocks" / "blocks.log";
   fs::copy(src, w, fs::copy_options::recursive);
   // The index's appends were lost with the log's.
   fs::remove(w / "blocks" / "blocks.index");
   zero_from(log, made.starts[1], made.plain.size() - made.ends[18]);
   const std::string zeroed = program_run::read_file(log);
   ASSERT_EQ(zeroed.size(), made.plain.size());
   std::string mend;
   for (const auto& command : commands) {
      const auto r = program_run::run_with_piped_output(command, {.cwd = w});
      EXPECT_EQ(r.status, 255) << command[3] << "\n" << r.err;
      EXPECT_TRUE(program_run::read_file(log) == zeroed) << command[3] << ": the log was changed";
      expect_the_same_mend(mend, r.err, command[3]);
   }
   ASSERT_FALSE(mend.empty());
   ASSERT_TRUE(run_in_bash(w, mend)) << mend;
   EXPECT_TRUE(program_run::read_file(log) == made.plain.substr(0, made.ends[0]))
       << mend << ": the log is not its preamble and block 1 as they were made";
   const auto smoke = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "smoke-test"}, {.cwd = w});
   EXPECT_EQ(smoke.status, 0) << smoke.err;
}

// The same zeros in place of a pruned log's last bytes (its count among them when they run to
// the end), its released bytes holes: make-index and vacuum tell the end as damaged, and the mend
// they print, run as printed, leaves each kept block as it was made, the count exactly the
// entries whole back from the last one kept; vacuum then makes a plain log of those blocks.
TEST_F(operator_words_program, zeros_in_place_of_a_pruned_log_s_last_bytes_are_cut_by_the_mend_it_prints) {
   namespace kc = korvo::chain;
   const fs::path src = dir / "src";
   write_log_shifted(src / "blocks", 60, 120, 120);
   const pruned_original made = original_of(src / "blocks");
   const uint32_t last = made.last();
   ASSERT_EQ(last, 60u);
   ASSERT_EQ(made.block(last).transactions.size(), 2u);
   { kc::block_log pruning(src / "blocks", kc::block_log_config(kc::prune_blocklog_config{20, 4096, std::nullopt})); }
   const std::string pruned = program_run::read_file(src / "blocks" / "blocks.log");
   ASSERT_EQ(pruned.size(), made.ends.back() + 4);
   ASSERT_LT(made.whole_back_from(pruned, last), last) << "the blocks before the last 20 are released";
   for_every_zeroed_tail(dir, made, 4, [&](const fs::path& w, uint64_t z, const zeroed_tail& tail) {
      fs::remove_all(w);
      fs::create_directories(w / "blocks");
      const fs::path log = w / "blocks" / "blocks.log";
      copy_log(src / "blocks" / "blocks.log", log, true);
      fs::copy_file(src / "blocks" / "blocks.index", w / "blocks" / "blocks.index");
      zero_from(log, z, tail.kept_at_end);
      const std::string zeroed = program_run::read_file(log);
      const std::string where = std::string(tail.what) + " from byte " + std::to_string(z) + " of " +
                                std::to_string(pruned.size());
      if (zeroed == pruned) {
         const auto r = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "make-index"},
                                                           {.cwd = w});
         EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
         return;
      }
      const uint32_t kept = made.holds_block(zeroed, last) ? last : last - 1;
      // Counted from the bytes made: a mend that writes the start back gives the last block its
      // whole entry again.
      const uint32_t expected = made.whole_back_from(kept == last ? pruned : zeroed, kept);
      std::string said, mend;
      for (const char* command : {"make-index", "vacuum"}) {
         const auto r = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", command}, {.cwd = w});
         const std::string what = where + ", " + command;
         EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
         EXPECT_TRUE(program_run::read_file(log) == zeroed) << what << ": the log was changed";
         expect_the_same_mend(mend, r.err, what);
         if (said.empty()) said = r.err;
      }
      EXPECT_EQ(mend_and_check(w, said, made, kept, expected), "") << where;
   });
}

// ---------------------------------------------------------------- an idle chain's last block

/// Blocks as an idle chain writes them, whose transaction root is the empty one: zeros in place
/// of one's bytes keep it.
struct idle_block_shape {
   const char* what;
   korvo::chain::test_support::block_generator::options blocks;
};

std::vector<idle_block_shape> idle_block_shapes() {
   namespace kc = korvo::chain;
   namespace ts = kc::test_support;
   ts::block_generator::options empty;
   empty.receipts_per_block = 0;
   // The key whose signature ends in no zero byte (see idle_chain_damage_table).
   empty.seed = "an idle chain";
   auto signed_twice = empty;
   kc::additional_block_signatures_extension more;
   more.signatures = {ts::seeded_key("extra key").sign(jx::sha256::hash(std::string("a block")))};
   signed_twice.block_extensions.emplace_back(kc::additional_block_signatures_extension::extension_id(),
                                              jx::raw::pack(more));
   auto tolvane = empty;
   tolvane.schedule_version = kc::block_header::proper_tolvane_schedule_version;
   kc::finality_extension fin;
   fin.qc_claim = kc::qc_claim_t{7, true};
   tolvane.header_extensions.emplace_back(kc::finality_extension::extension_id(), jx::raw::pack(fin));
   kc::quorum_certificate_extension qce;
   qce.qc.block_num = 7;
   qce.qc.active_policy_sig.strong_votes = kc::vote_bitset_t(std::string("101"));
   qce.qc.active_policy_sig.sig = ts::seeded_bls_signature();
   kc::qc_sig_t pending;
   pending.weak_votes = kc::vote_bitset_t(std::string("01"));
   pending.sig = ts::seeded_bls_signature();
   qce.qc.pending_policy_sig = pending;
   tolvane.block_extensions.emplace_back(kc::quorum_certificate_extension::extension_id(), jx::raw::pack(qce));
   return {{"empty blocks", empty},
           {"empty blocks ending in an additional signature", signed_twice},
           {"empty tolvane blocks ending in a quorum certificate", tolvane}};
}

/// What is done to the bytes of a log's last entry: zeros from a byte on (see zeroed_tail), or one
/// bit of a byte flipped (bit rot).
struct last_entry_damage {
   uint64_t at;
   const zeroed_tail* zeros = nullptr;  ///< none: the lowest bit of the byte at `at` is flipped
   std::string what(uint64_t size) const {
      return (zeros ? std::string(zeros->what) + " from byte " : std::string("a bit flipped at byte ")) +
             std::to_string(at) + " of " + std::to_string(size);
   }
};

/// Zeros from every byte of the last entry of `made` by each zeroing, and a bit flipped in every
/// byte of it (a pruned log ends `count_bytes` after it).
std::vector<last_entry_damage> every_last_entry_damage(const pruned_original& made, uint64_t count_bytes,
                                                       const std::vector<zeroed_tail>& tails) {
   std::vector<last_entry_damage> cases;
   const uint64_t full = made.ends.back() + count_bytes;
   for (const auto& t : tails)
      for (uint64_t z = made.starts.back(); z < full - t.kept_at_end; ++z) cases.push_back({z, &t});
   for (uint64_t at = made.starts.back(); at < made.ends.back(); ++at) cases.push_back({at, nullptr});
   return cases;
}

void damage_last_entry(const fs::path& log, const last_entry_damage& d) {
   if (d.zeros) return zero_from(log, d.at, d.zeros->kept_at_end);
   std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
   f.seekg(static_cast<std::streamoff>(d.at));
   const int was = f.get();
   f.seekp(static_cast<std::streamoff>(d.at));
   f.put(static_cast<char>(was ^ 1));
   ASSERT_TRUE(f.good()) << log;
}

/// Where the last block's signature of `made` ends: where the bytes that only its producer's
/// signing proves begin to be followed by bytes the log proves (its receipts' count on).
uint64_t signature_end_of_last(const pruned_original& made) {
   korvo::chain::signed_block_header h;
   jx::datastream<const char*> ds(made.plain.data() + made.starts.back(), made.ends.back() - 8 - made.starts.back());
   jx::raw::unpack(ds, h);
   return made.starts.back() + ds.tellp();
}

/// The verdict of the library's reader on the log at `log`, which the node's open and every
/// command share: its message, or "" where it takes the log for whole (a pruned log's count
/// proved too).
std::string reader_says(const fs::path& log) {
   try {
      korvo::chain::block_log_data data(log);
      data.index_span();
   } catch (const jx::exception& e) {
      return e.top_message();
   }
   return "";
}

/// The most blocks up to `kept` a mend of the pruned log `bytes` (made as `intact`, its last entry at
/// `last_entry`) may count: where the count that ends it is the log's own (it, the start before it
/// and the last entry's block number as written), none below the first block it keeps.
uint32_t kept_from_own_count(const std::string& bytes, const std::string& intact, uint64_t last_entry, uint32_t kept) {
   const size_t n = intact.size();
   const bool own = bytes.size() == n && bytes.compare(n - 12, 12, intact, n - 12, 12) == 0 &&
                    bytes.compare(last_entry + korvo::chain::blknum_offset, 4, intact,
                                  last_entry + korvo::chain::blknum_offset, 4) == 0;
   if (!own) return kept;
   const uint32_t count = static_cast<uint32_t>(le_at(intact, n - 4, 4));
   korvo::chain::signed_block_header h;
   jx::datastream<const char*> ds(intact.data() + last_entry, n - 12 - last_entry);
   jx::raw::unpack(ds, h);
   const uint32_t first_kept = h.block_num() - count + 1;
   return kept >= first_kept ? kept - first_kept + 1 : 0;
}

/// The logs of an idle chain, plain and pruned, whose last entry is damaged at every byte: zeros
/// from it to the end (a lost last page), zeros up to its start, and one bit flipped. A block whose
/// bytes were changed is never kept by a printed mend: where the zeros leave its bytes and chain
/// whole, only they prove it. The reader takes a damaged log for whole only where the changed bytes
/// are ones nothing but the producer's signing proves (the signature, an extension, the header's
/// fields besides its number, previous id and transaction root) and the bytes that give the
/// entry's start are whole.
/// Every printed mend, run as printed, leaves each kept block as it was made, the chain whole, a
/// pruned log's count its whole entries, and vacuum then keeps every one of them. Cases whose mend
/// and the bytes it keeps are the same are run once.
void idle_chain_damage_table(const fs::path& dir, bool pruned) {
   namespace kc = korvo::chain;
   const uint64_t count_bytes = pruned ? 4 : 0;
   // A pruned log keeps its last 20, from past the first page the pruning may release.
   const uint32_t blocks = pruned ? 80 : 40;
   for (const auto& shape : idle_block_shapes()) {
      SCOPED_TRACE(shape.what);
      const fs::path src = dir / "src";
      fs::remove_all(src);
      generated_logs::write_log(src / "blocks", 1, blocks, {}, 0, shape.blocks);
      const pruned_original made = original_of(src / "blocks");
      const uint32_t last = made.last();
      ASSERT_EQ(last, blocks);
      const kc::signed_block last_block = made.block(last);
      ASSERT_TRUE(last_block.transactions.empty());
      ASSERT_EQ(last_block.block_extensions.size(), shape.blocks.block_extensions.size());
      // Where a byte the producer alone proves ends with a zero, zeros from it on leave the block
      // as it was, yet no longer proved: each such byte here is no zero, so a block whose bytes are
      // as made is the one whose proof the zeros left whole.
      ASSERT_NE(made.plain[signature_end_of_last(made) - 1], 0);
      if (!last_block.block_extensions.empty()) { ASSERT_NE(made.plain[made.ends.back() - 9], 0); }
      if (pruned) {
         kc::block_log pruning(src / "blocks", kc::block_log_config(kc::prune_blocklog_config{20, 4096, std::nullopt}));
      }
      const std::string intact = program_run::read_file(src / "blocks" / "blocks.log");
      ASSERT_EQ(intact.size(), made.ends.back() + count_bytes);
      ASSERT_EQ(reader_says(src / "blocks" / "blocks.log"), "");
      const uint32_t intact_count = pruned ? made.whole_back_from(intact, last) : last;
      if (pruned) { ASSERT_LT(intact_count, last) << "the blocks before the kept ones are released"; }
      const std::vector<zeroed_tail> tails = zeroings(count_bytes);
      const std::vector<last_entry_damage> cases = every_last_entry_damage(made, count_bytes, tails);
      std::mutex seen_lock;
      std::set<std::string> seen;
      std::atomic<size_t> mends_run{0}, taken_whole{0};
      on_four_workers(dir, cases.size(), [&](const fs::path& w, size_t i) {
         const last_entry_damage& d = cases[i];
         fs::remove_all(w);
         fs::create_directories(w / "blocks");
         const fs::path log = w / "blocks" / "blocks.log";
         copy_log(src / "blocks" / "blocks.log", log, true);
         fs::copy_file(src / "blocks" / "blocks.index", w / "blocks" / "blocks.index");
         damage_last_entry(log, d);
         const std::string damaged = program_run::read_file(log);
         const std::string where = d.what(damaged.size());
         if (damaged == intact) return;  // zeros on zeros
         const std::string said = reader_says(log);
         const uint64_t entry = made.starts.back(), start_bytes = made.ends.back() - 8;
         const bool block_as_made = made.holds_block(damaged, last);
         if (said.empty()) {
            // Taken for whole: only bytes nothing but the signing proves may differ.
            EXPECT_FALSE(d.zeros && d.zeros->kept_at_end == 0) << where << ": zeros that end the file";
            for (uint64_t at = entry; at < damaged.size(); ++at) {
               if (damaged[at] == intact[at]) continue;
               // The number, previous id and transaction root lie from blknum_offset on.
               const uint64_t k = at - entry;
               EXPECT_TRUE((k < kc::blknum_offset || k >= kc::blknum_offset + 64) && at < start_bytes)
                   << where << ": byte " << at - entry << " of the entry differs and the log is taken for whole";
               break;
            }
            ++taken_whole;
            return;
         }
         const std::string mend = mend_of(said);
         ASSERT_FALSE(mend.empty()) << where << "\n" << said;
         // A mend cuts the log or writes its start back: what it keeps is the bytes below where it
         // cuts them, so the same mend over the same kept bytes leaves the same log.
         const size_t size_at = mend.find("truncate -s ") + 12;
         const uint64_t cut = std::stoull(mend.substr(size_at, mend.find(' ', size_at) - size_at));
         {
            const std::lock_guard<std::mutex> hold(seen_lock);
            if (!seen.insert(mend + '\n' + damaged.substr(0, static_cast<size_t>(cut))).second) return;
         }
         // A bit of the last block's previous id past its number, or zeros from inside it up to its
         // start (the block still whole): the chain breaks between it and the block before it, and
         // nothing after the last block tells which of the two is whole, unless the id is the
         // block before's with a few bits changed: the last block is then the damaged one.
         const uint64_t previous_at = entry + kc::blknum_offset;
         int bits_changed = 0;
         for (uint64_t k = 0; k < 32; ++k)
            bits_changed += std::popcount(static_cast<unsigned>(
                static_cast<unsigned char>(damaged[previous_at + k] ^ intact[previous_at + k])));
         const auto still_a_block = [&] {
            try {
               kc::signed_block b;
               jx::datastream<const char*> ds(damaged.data() + entry, start_bytes - entry);
               jx::raw::unpack(ds, b);
               return ds.remaining() == 0;
            } catch (...) {
               return false;
            }
         };
         const bool previous_changed = d.at >= previous_at + 4 && d.at < previous_at + 32 &&
                                       (!d.zeros || (d.zeros->kept_at_end != 0 && still_a_block()));
         const uint32_t kept = block_as_made ? last : previous_changed && bits_changed > 8 ? last - 2 : last - 1;
         ++mends_run;
         // The program prints the reader's mend.
         const auto r = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "make-index"},
                                                           {.cwd = w});
         EXPECT_EQ(r.status, 255) << where << "\n" << r.err;
         EXPECT_EQ(mend_of(r.err), mend) << where << "\n" << r.err;
         EXPECT_TRUE(program_run::read_file(log) == damaged) << where << ": the log was changed";
         if (pruned) {
            const uint32_t expected = std::min(made.whole_back_from(kept == last ? intact : damaged, kept),
                                               kept_from_own_count(damaged, intact, entry, kept));
            EXPECT_EQ(mend_and_check(w, said, made, kept, expected), "") << where;
            return;
         }
         ASSERT_TRUE(run_in_bash(w, mend)) << where << ": " << mend;
         EXPECT_EQ(fs::file_size(log), made.ends[kept - 1]) << where << ": " << mend;
         EXPECT_EQ(plain_log_problem(w / "blocks", made, 1, kept), "") << where << ": " << mend;
         EXPECT_EQ(reader_says(log), "") << where << ": " << mend;
      });
      // Both mends (the cut, and the start written back) were run, and the bytes nothing proves
      // were reached.
      EXPECT_GE(mends_run.load(), 2u);
      EXPECT_GT(taken_whole.load(), 0u);
   }
}

TEST_F(operator_words_program, an_idle_chain_s_damaged_last_block_is_kept_only_where_its_chain_and_bytes_prove_it) {
   idle_chain_damage_table(dir, false);
}

TEST_F(operator_words_program, an_idle_chain_s_damaged_last_block_in_a_pruned_log_keeps_every_whole_block_before_it) {
   idle_chain_damage_table(dir, true);
}

// One damaged slot of an index (bit rot, a bad restore of blocks.index) gives a block a span of
// other entries' bytes, here more than a gibibyte of a pruned log whose released bytes are a hole.
// print-log trusts a span only once the 8 bytes that end it give back its start, read first: the
// index is told as damaged with the make-index that mends it, under an address-space limit that
// the span would not fit, and nothing of the span is read. A slot that names a later entry's end
// is told the same. Run as printed, make-index mends it.
TEST_F(operator_words_program, a_damaged_index_slot_is_told_as_the_index_s_and_never_sizes_a_read) {
   namespace kc = korvo::chain;
   const kc::prune_blocklog_config keep_everything{UINT32_MAX, 0x400000, std::nullopt};
   generated_logs::write_log(dir / "made", 1, 6, keep_everything, 300);
   const std::string made = bytes_of(dir / "made" / "blocks.log");
   const std::vector<uint64_t> at = entry_starts(dir / "made");
   ASSERT_EQ(at.size(), 6u);
   // Blocks 3 to 6 kept 1.25 GiB on, each ending with its new start; blocks 1 and 2 released.
   const uint64_t moved = uint64_t(5) << 28;
   const fs::path b = dir / "blocks";
   fs::create_directories(b);
   std::string index(6 * 8, '\0');
   {
      std::fstream f(b / "blocks.log", std::ios::out | std::ios::binary);
      f.write(made.data(), static_cast<std::streamsize>(at[0]));
      for (size_t k = 2; k < 6; ++k) {
         const uint64_t end = k + 1 < 6 ? at[k + 1] : made.size() - 4;
         f.seekp(static_cast<std::streamoff>(at[k] + moved));
         f.write(made.data() + at[k], static_cast<std::streamsize>(end - 8 - at[k]));
         for (int i = 0; i < 8; ++i) f.put(static_cast<char>((at[k] + moved) >> (8 * i)));
         for (int i = 0; i < 8; ++i) index[k * 8 + static_cast<size_t>(i)] = static_cast<char>((at[k] + moved) >> (8 * i));
      }
      const char count[4] = {4, 0, 0, 0};
      f.write(count, 4);
      ASSERT_TRUE(f.good());
   }
   ASSERT_GT(fs::file_size(b / "blocks.log"), uint64_t(1) << 30);
   program_run::write_file(b / "blocks.index", index);
   // Block n alone printed, its memory bounded below the span a damaged slot gives.
   const auto print_one = [&](uint32_t n) {
      return program_run::run_with_piped_output(
         {"block-log", "--blocks-dir", "blocks", "print-log", "--first", std::to_string(n), "--last", std::to_string(n)},
         memory_bounded_in(dir));
   };
   const auto whole = print_one(3);
   ASSERT_EQ(whole.status, 0) << whole.err;
   ASSERT_EQ(printed_blocks(whole.out), 1u) << whole.out;

   const std::string index_text = (b / "blocks.index").generic_string();
   const std::string mend = "brivon-util block-log --blocks-dir '" + b.generic_string() + "' make-index";
   const struct {
      const char* what;
      size_t slot;      ///< the slot damaged, block slot + 1's
      uint64_t value;
      uint32_t block;   ///< the block printed
      uint64_t from, to;  ///< the span its slots then give
   } damages[] = {
      {"a slot that names the log's first entry", 2, at[0], 3, at[0], at[3] + moved},
      {"a slot that names a later entry's end", 3, at[5] + moved, 3, at[2] + moved, at[5] + moved},
   };
   for (const auto& d : damages) {
      SCOPED_TRACE(d.what);
      std::string damaged = index;
      for (int i = 0; i < 8; ++i) damaged[d.slot * 8 + static_cast<size_t>(i)] = static_cast<char>(d.value >> (8 * i));
      program_run::write_file(b / "blocks.index", damaged);
      const auto r = print_one(d.block);
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_EQ(printed_blocks(r.out), 0u) << r.out;
      for (const std::string& says :
           {index_text + " file is invalid, please use brivon-util to reconstruct the index. Its slots give block " +
               std::to_string(d.block) + " the entry from byte " + std::to_string(d.from) + " to byte " +
               std::to_string(d.to),
            "run: " + mend})
         EXPECT_NE(r.err.find(says), std::string::npos) << "no '" << says << "' in\n" << r.err;
      EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
      EXPECT_EQ(bytes_of(b / "blocks.index"), damaged);
      ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
      EXPECT_EQ(bytes_of(b / "blocks.index").substr(16), index.substr(16));
      const auto mended = print_one(d.block);
      EXPECT_EQ(mended.status, 0) << mended.err;
      EXPECT_EQ(printed_blocks(mended.out), 1u) << mended.out;
   }
}

/// The command given after "run: " that writes a damaged trailer's start back, or "".
std::string trailer_mend_of(const std::string& err, size_t from = 0) {
   const size_t at = err.find("run: printf '", from);
   if (at == std::string::npos) return {};
   const size_t end = err.find("status=none", at);
   if (end == std::string::npos) return {};
   return err.substr(at + 5, end + 11 - (at + 5));
}

/// Every trailer mend in `err`, each once, in the order they are told.
std::vector<std::string> trailer_mends_of(const std::string& err) {
   std::vector<std::string> mends;
   for (size_t at = err.find("run: printf '"); at != std::string::npos; at = err.find("run: printf '", at + 1)) {
      const std::string m = trailer_mend_of(err, at);
      if (!m.empty() && std::find(mends.begin(), mends.end(), m) == mends.end()) mends.push_back(m);
   }
   return mends;
}

/// A log whose trailers the tests below rot: blocks 1..last, pruned to keep its last `keep`.
struct trailer_test_log {
   const char* what;
   uint32_t last;
   uint32_t keep;  ///< 0: not pruned
};

/// What such a log holds once written.
struct written_log {
   std::string original;         ///< the log's bytes
   std::vector<uint64_t> starts;  ///< where each block's entry starts, from its index
   uint32_t kept = 0;             ///< the blocks it holds
   uint32_t first = 0;            ///< the first of them
};

written_log write_trailer_test_log(const fs::path& made, const trailer_test_log& m) {
   namespace kc = korvo::chain;
   generated_logs::write_log(made, 1, m.last,
                             m.keep != 0 ? std::optional(kc::prune_blocklog_config{m.keep, 4096, std::nullopt})
                                         : std::nullopt,
                             300);
   fs::remove(made / "blocks.lock");
   written_log w;
   w.original = program_run::read_file(made / "blocks.log");
   w.starts = entry_starts(made);
   EXPECT_EQ(w.starts.size(), m.last);
   // A pruned log keeps at least its count's blocks: what it holds is what its count says.
   w.kept = m.keep != 0 ? static_cast<uint32_t>(le_at(w.original, w.original.size() - 4, 4)) : m.last;
   EXPECT_GE(w.kept, m.keep);
   w.first = m.last - w.kept + 1;
   return w;
}

// One bit-rotted trailer inside a log (the 8 bytes that end an entry) whose index is right: the
// index and the entries around agree, so the block is read, and the damage is told as the
// log's with the byte it lies at, never as the index's. At the first, a middle and the
// last-but-one entry, pruned and not: every block is printed, a range of that block alone too,
// smoke-test finds it where it samples that entry, and the mend it prints, run as printed,
// gives back the log byte for byte.
TEST_F(operator_words_program, a_damaged_trailer_inside_the_log_is_told_as_the_log_s_and_its_block_read) {
   for (const trailer_test_log& m : {trailer_test_log{"plain", 100, 0}, trailer_test_log{"pruned", 60, 20}}) {
      const fs::path made = dir / (std::string("made-") + m.what);
      const auto [original, starts, kept, first] = write_trailer_test_log(made, m);
      // smoke-test looks at every interval-th entry of the index.
      const uint32_t interval = (m.last + 7) / 8;
      // The first, a middle one, one smoke-test samples, the last but one.
      const uint32_t sampled = first + ((m.last - first) / 2 + interval - 1) / interval * interval;
      for (const uint32_t block : {first, (first + m.last) / 2, sampled, m.last - 1}) {
         const std::string where = std::string(m.what) + ", the trailer of block " + std::to_string(block);
         const fs::path b = dir / "blocks";
         fs::remove_all(b);
         fs::create_directories(b);
         copy_log(made / "blocks.log", b / "blocks.log", true);
         fs::copy_file(made / "blocks.index", b / "blocks.index");
         // Block n's entry ends where block n + 1's begins; one bit of its start's third byte flips.
         const uint64_t at = starts[block] - 8;
         {
            std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(at + 3));
            f.put(static_cast<char>(original[at + 3] ^ 0x20));
            ASSERT_TRUE(f.good());
         }
         const std::string says = "The 8 bytes that end the entry of block " + std::to_string(block) + " in " +
                                  (b / "blocks.log").generic_string() + ", at byte " + std::to_string(at) + ", hold ";
         std::string mend;
         const auto whole = run({"block-log", "--blocks-dir", "blocks", "print-log"});
         EXPECT_EQ(whole.status, 0) << where << "\n" << whole.err;
         EXPECT_EQ(printed_blocks(whole.out), kept) << where << "\n" << whole.err;
         EXPECT_NE(whole.err.find(says), std::string::npos) << where << "\n" << whole.err;
         EXPECT_EQ(whole.err.find("blocks.index file is invalid"), std::string::npos) << where << "\n" << whole.err;
         mend = trailer_mend_of(whole.err);
         const auto alone = run({"block-log", "--blocks-dir", "blocks", "print-log", "--first", std::to_string(block),
                                 "--last", std::to_string(block)});
         EXPECT_EQ(alone.status, 0) << where << "\n" << alone.err;
         EXPECT_EQ(printed_blocks(alone.out), 1u) << where << "\n" << alone.err;
         EXPECT_NE(alone.err.find(says), std::string::npos) << where << "\n" << alone.err;
         if (m.keep == 0 && (block - first) % interval == 0) {
            const auto smoke = run({"block-log", "--blocks-dir", "blocks", "smoke-test"});
            EXPECT_EQ(smoke.status, 255) << where << "\n" << smoke.err;
            EXPECT_NE(smoke.err.find(says), std::string::npos) << where << "\n" << smoke.err;
            EXPECT_EQ(trailer_mend_of(smoke.err), mend) << where << "\n" << smoke.err;
         }
         EXPECT_EQ(trailer_mend_of(alone.err), mend) << where;
         ASSERT_FALSE(mend.empty()) << where << "\n" << whole.err;
         ASSERT_TRUE(run_in_bash(dir, mend)) << where << ": " << mend;
         EXPECT_TRUE(bytes_of(b / "blocks.log") == original) << where << ": after " << mend;
         const auto mended = run({"block-log", "--blocks-dir", "blocks", "print-log"});
         EXPECT_EQ(mended.status, 0) << where << "\n" << mended.err;
         EXPECT_EQ(printed_blocks(mended.out), kept) << where;
         EXPECT_EQ(mended.err.find("were damaged"), std::string::npos) << where << "\n" << mended.err;
         if (m.keep == 0) {
            const auto smoke = run({"block-log", "--blocks-dir", "blocks", "smoke-test"});
            EXPECT_EQ(smoke.status, 0) << where << "\n" << smoke.err;
         }
      }
   }
}

// Without an index print-log walks the trailers down from the end. A trailer that names another
// entry's start (block n's holding where block n - 1 begins, as a misplaced write leaves it) is a
// damaged trailer, never a start: every block is printed, the trailer is named with its mend, and
// the mend, run as printed, gives back the log byte for byte.
TEST_F(operator_words_program, a_trailer_naming_another_entry_s_start_is_read_past_without_an_index) {
   constexpr uint32_t last = 20;
   const fs::path made = dir / "made";
   const auto [original, starts, kept, first] = write_trailer_test_log(made, trailer_test_log{"plain", last, 0});
   for (const uint32_t block : {2u, 10u, 19u}) {
      const std::string where = "the trailer of block " + std::to_string(block);
      const fs::path b = dir / "blocks";
      fs::remove_all(b);
      fs::create_directories(b);
      fs::copy_file(made / "blocks.log", b / "blocks.log");
      const uint64_t at = starts[block] - 8;
      const uint64_t other = starts[block - 2];
      write_le64_at(b / "blocks.log", at, other);
      const auto print = run({"block-log", "--blocks-dir", "blocks", "print-log"});
      EXPECT_EQ(print.status, 0) << where << "\n" << print.err;
      EXPECT_EQ(printed_blocks(print.out), last) << where << "\n" << print.err;
      EXPECT_NE(print.err.find("The 8 bytes that end the entry of block " + std::to_string(block) + " in " +
                               (b / "blocks.log").generic_string() + ", at byte " + std::to_string(at) + ", hold " +
                               std::to_string(other)),
                std::string::npos)
         << where << "\n" << print.err;
      const std::string mend = trailer_mend_of(print.err);
      ASSERT_FALSE(mend.empty()) << where << "\n" << print.err;
      ASSERT_TRUE(run_in_bash(dir, mend)) << where << ": " << mend;
      EXPECT_TRUE(bytes_of(b / "blocks.log") == original) << where << ": after " << mend;
   }
}

// A plain log whose first entry is damaged (one bit rotted in its block, or a sector of it lost
// as a power cut loses a new log's first appends) with whole entries after it: no whole entry lies
// below the damage, yet it is damage, never "no damage": no block is printed as the log's, and
// every reader names block 1.
TEST_F(operator_words_program, damage_in_a_plain_log_s_first_entry_with_whole_ones_after_it_is_named) {
   constexpr uint32_t last = 10;
   const fs::path made = dir / "made";
   const auto [original, starts, kept, first] = write_trailer_test_log(made, trailer_test_log{"plain", last, 0});
   const struct {
      const char* what;
      bool sector;  ///< a 512-byte sector of it zeroed; else one bit of it flipped
   } damages[] = {{"a bit rotted", false}, {"a sector lost", true}};
   for (const auto& d : damages) {
      SCOPED_TRACE(d.what);
      const fs::path b = dir / "blocks";
      fs::remove_all(b);
      fs::create_directories(b);
      fs::copy_file(made / "blocks.log", b / "blocks.log");
      fs::copy_file(made / "blocks.index", b / "blocks.index");
      const uint64_t at = starts[0] + (starts[1] - starts[0]) / 2;
      {
         std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
         if (d.sector) {
            const std::string zeros(512, '\0');
            f.seekp(static_cast<std::streamoff>(std::max<uint64_t>(at / 512 * 512, starts[0])));
            f.write(zeros.data(), static_cast<std::streamsize>(std::min<uint64_t>(512, starts[1] - 8 - at / 512 * 512)));
         } else {
            f.seekp(static_cast<std::streamoff>(at));
            f.put(static_cast<char>(original[at] ^ 0x08));
         }
         ASSERT_TRUE(f.good());
      }
      ASSERT_FALSE(bytes_of(b / "blocks.log") == original);
      const std::string names = "Block 1 of " + (b / "blocks.log").generic_string() + " ";
      const auto print = run({"block-log", "--blocks-dir", "blocks", "print-log"});
      EXPECT_EQ(print.status, 255) << print.err;
      EXPECT_EQ(printed_blocks(print.out), 0u) << print.err;
      EXPECT_NE(print.err.find(names), std::string::npos) << print.err;
      const auto index = run({"block-log", "--blocks-dir", "blocks", "make-index"});
      EXPECT_EQ(index.status, 255) << index.err;
      EXPECT_NE(index.err.find(names), std::string::npos) << index.err;
   }
}

// Bit rot in the trailers of two or three neighbouring entries, the index right: each block's
// span is proved by the index and the blocks chained around it, so every block is read, each
// damaged trailer is named with its own mend, and those mends, run as printed, give back the log
// byte for byte. The index is never blamed, and no make-index (which walks the trailers) is given.
TEST_F(operator_words_program, neighbouring_damaged_trailers_are_each_told_and_every_block_read) {
   for (const trailer_test_log& m : {trailer_test_log{"plain", 60, 0}, trailer_test_log{"pruned", 60, 20}}) {
      const fs::path made = dir / (std::string("made-") + m.what);
      const auto [original, starts, kept, first] = write_trailer_test_log(made, m);
      struct run_of {
         uint32_t from;
         uint32_t count;
      };
      const uint32_t middle = (first + m.last) / 2;
      for (const run_of r : {run_of{middle, 2}, run_of{middle, 3}, run_of{first, 2}, run_of{m.last - 3, 2}}) {
         const std::string where = std::string(m.what) + ", the trailers of blocks " + std::to_string(r.from) +
                                   " to " + std::to_string(r.from + r.count - 1);
         SCOPED_TRACE(where);
         const fs::path b = dir / "blocks";
         fs::remove_all(b);
         fs::create_directories(b);
         copy_log(made / "blocks.log", b / "blocks.log", true);
         fs::copy_file(made / "blocks.index", b / "blocks.index");
         std::vector<std::string> says;
         for (uint32_t block = r.from; block < r.from + r.count; ++block) {
            const uint64_t at = starts[block] - 8;
            std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(at + 3));
            f.put(static_cast<char>(original[at + 3] ^ 0x20));
            ASSERT_TRUE(f.good());
            says.push_back("The 8 bytes that end the entry of block " + std::to_string(block) + " in " +
                           (b / "blocks.log").generic_string() + ", at byte " + std::to_string(at) + ", hold ");
         }
         const auto whole = run({"block-log", "--blocks-dir", "blocks", "print-log"});
         EXPECT_EQ(whole.status, 0) << whole.err;
         EXPECT_EQ(printed_blocks(whole.out), kept) << whole.err;
         for (const auto& s : says) EXPECT_NE(whole.err.find(s), std::string::npos) << s << "\n" << whole.err;
         EXPECT_EQ(whole.err.find("blocks.index file is invalid"), std::string::npos) << whole.err;
         EXPECT_EQ(whole.err.find("make-index"), std::string::npos) << whole.err;
         for (uint32_t block = r.from; block < r.from + r.count; ++block) {
            const auto alone = run({"block-log", "--blocks-dir", "blocks", "print-log", "--first", std::to_string(block),
                                    "--last", std::to_string(block)});
            EXPECT_EQ(alone.status, 0) << block << "\n" << alone.err;
            EXPECT_EQ(printed_blocks(alone.out), 1u) << block << "\n" << alone.err;
         }
         const std::vector<std::string> mends = trailer_mends_of(whole.err);
         ASSERT_EQ(mends.size(), r.count) << whole.err;
         for (const auto& mend : mends) ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
         EXPECT_TRUE(bytes_of(b / "blocks.log") == original) << "after the printed mends";
         const auto mended = run({"block-log", "--blocks-dir", "blocks", "print-log"});
         EXPECT_EQ(mended.status, 0) << mended.err;
         EXPECT_EQ(printed_blocks(mended.out), kept);
         EXPECT_EQ(mended.err.find("were damaged"), std::string::npos) << mended.err;
      }
   }
}

/// Every mend a command printed in `err`, in the order printed: after "run: ", to the end of
/// its line.
std::vector<std::string> printed_mends_of(const std::string& err) {
   std::vector<std::string> mends;
   for (size_t at = err.find("run: "); at != std::string::npos; at = err.find("run: ", at + 1)) {
      const size_t end = err.find('\n', at);
      std::string m = err.substr(at + 5, end == std::string::npos ? std::string::npos : end - (at + 5));
      if (std::find(mends.begin(), mends.end(), m) == mends.end()) mends.push_back(std::move(m));
   }
   return mends;
}

// A rotted trailer inside a log whose index is out of step with it (an older, shorter log's
// index; one slot pointing at the next entry), or whose end a crash cut: print-log reads every
// block past the damaged trailer, and the mends print-log and smoke-test print, run as printed in
// the order printed, work and give back the log and its index as they were (up to the last whole
// block where the end was cut).
TEST_F(operator_words_program, a_damaged_trailer_beside_a_stale_index_or_a_cut_end_is_mended_as_printed) {
   constexpr uint32_t last = 60;
   constexpr uint32_t rotted = 30;
   const fs::path made = dir / "made";
   generated_logs::write_log(made, 1, last, std::nullopt, 300);
   generated_logs::write_log(dir / "older", 1, 40, std::nullopt, 300);
   fs::remove(made / "blocks.lock");
   const std::string original = bytes_of(made / "blocks.log");
   const std::string original_index = bytes_of(made / "blocks.index");
   const std::vector<uint64_t> starts = entry_starts(made);
   const struct {
      const char* what;
      void (*fault)(const fs::path& b, const fs::path& older, const std::vector<uint64_t>& starts);
      bool cut;  ///< the last entry is cut
   } cases[] = {
      {"an older, shorter log's index",
       [](const fs::path& b, const fs::path& older, const std::vector<uint64_t>&) {
          fs::copy_file(older / "blocks.index", b / "blocks.index", fs::copy_options::overwrite_existing);
       },
       false},
      {"one slot pointing at the next entry",
       [](const fs::path& b, const fs::path&, const std::vector<uint64_t>& starts) {
          std::fstream f(b / "blocks.index", std::ios::in | std::ios::out | std::ios::binary);
          f.seekp(8 * 45);
          for (int i = 0; i < 8; ++i) f.put(static_cast<char>(starts[46] >> (8 * i)));
       },
       false},
      {"the last entry cut by a crash",
       [](const fs::path& b, const fs::path&, const std::vector<uint64_t>& starts) {
          fs::resize_file(b / "blocks.log", starts[last - 1] + 100);
          fs::resize_file(b / "blocks.index", 8 * (last - 1));
       },
       true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path b = dir / "blocks";
      fs::remove_all(b);
      fs::create_directories(b);
      fs::copy_file(made / "blocks.log", b / "blocks.log");
      fs::copy_file(made / "blocks.index", b / "blocks.index");
      {
         std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(starts[rotted] - 8 + 1));
         f.put(static_cast<char>(original[starts[rotted] - 8 + 1] ^ 0x04));
      }
      c.fault(b, dir / "older", starts);
      const uint32_t whole = c.cut ? last - 1 : last;
      // Each mend print-log and smoke-test print, in turn, until they print none: none may fail.
      std::vector<std::string> run_mends;
      for (int round = 0; round < 4; ++round) {
         const auto print = run({"block-log", "--blocks-dir", "blocks", "print-log"});
         const auto smoke = run({"block-log", "--blocks-dir", "blocks", "smoke-test"});
         std::vector<std::string> fresh;
         for (const auto* err : {&print.err, &smoke.err})
            for (const auto& m : printed_mends_of(*err))
               if (std::find(run_mends.begin(), run_mends.end(), m) == run_mends.end() &&
                   std::find(fresh.begin(), fresh.end(), m) == fresh.end())
                  fresh.push_back(m);
         if (fresh.empty()) {
            EXPECT_EQ(print.status, 0) << print.err;
            EXPECT_EQ(printed_blocks(print.out), whole) << print.err;
            EXPECT_EQ(smoke.status, 0) << smoke.err;
            break;
         }
         for (const auto& m : fresh) {
            EXPECT_TRUE(run_in_bash(dir, m)) << "a printed mend fails: " << m << "\n" << print.err << smoke.err;
            run_mends.push_back(m);
         }
      }
      EXPECT_TRUE(bytes_of(b / "blocks.log") == original.substr(0, c.cut ? starts[last - 1] : original.size()))
         << "after the printed mends";
      EXPECT_TRUE(bytes_of(b / "blocks.index") == original_index.substr(0, 8 * whole)) << "after the printed mends";
   }
}

INSTANTIATE_TEST_SUITE_P(
   shapes, every_cut,
   ::testing::Values(log_shape{"small entries", 8, 0, {0}},
                     log_shape{"varied entries with receipts and transactions", 8, 3, {0, 300, 5, 64}},
                     log_shape{"pruned", 12, 0, {1500}, true},
                     log_shape{"trimmed at the front", 9, 1, {0}, false, 4},
                     log_shape{"a retained part", 10, 0, {0}, false, 0, true}),
   [](const ::testing::TestParamInfo<log_shape>& i) {
      std::string n = i.param.what;
      for (char& ch : n)
         if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
   });

/// The writes a crash lost: the units (512-byte sectors or 4 KiB pages) of the bytes the last
/// `appends` entries wrote since the last sync, each given by its start, zeroed in place with the
/// file's size kept. Bytes of a unit below the first unsynced one were written before: kept.
struct lost_writes {
   uint32_t appends;
   uint64_t unit;
   std::vector<uint64_t> lost;
};

/// Sets of the dirty units of the last 1 to 12 appends of a log whose entries are `made` and whose
/// file is `file_size` bytes: each unit alone, each two a few units apart, all but one, and subsets
/// drawn with a fixed seed.
std::vector<lost_writes> lost_write_table(const pruned_original& made, uint64_t file_size) {
   std::vector<lost_writes> table;
   for (const uint64_t unit : {uint64_t(512), uint64_t(4096)}) {
      for (const uint32_t appends : {1u, 2u, 3u, 5u, 8u, 12u}) {
         const uint64_t dirty = made.starts[made.last() - appends];
         std::vector<uint64_t> units;
         for (uint64_t u = dirty / unit * unit; u < file_size; u += unit) units.push_back(u);
         const auto add = [&](std::vector<uint64_t> lost) { table.push_back({appends, unit, std::move(lost)}); };
         for (size_t i = 0; i < units.size(); ++i) {
            add({units[i]});
            for (size_t gap = 1; gap <= 3 && i + gap < units.size(); ++gap) add({units[i], units[i + gap]});
            if (units.size() > 2) {
               std::vector<uint64_t> but_one = units;
               but_one.erase(but_one.begin() + static_cast<long>(i));
               add(but_one);
            }
         }
         std::mt19937 pick(appends * 7919u + static_cast<uint32_t>(unit));
         for (int draw = 0; draw < 4; ++draw) {
            std::vector<uint64_t> lost;
            for (const uint64_t u : units)
               if (pick() & 1) lost.push_back(u);
            if (!lost.empty()) add(lost);
         }
      }
   }
   // A lost page whose edge falls in the last entry's first 17 bytes (its timestamp, producer,
   // confirmed count, and the first byte of its previous id), the rest written.
   for (uint64_t k = 1; k <= 17; ++k) table.push_back({1, k, {made.starts.back()}});
   return table;
}

/// Zeros the units `w` lost in `log`, from the first unsynced byte `dirty` on.
void lose_writes(const fs::path& log, const lost_writes& w, uint64_t dirty) {
   const uint64_t size = fs::file_size(log);
   std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
   for (const uint64_t u : w.lost) {
      const uint64_t from = std::max(u, dirty), to = std::min(u + w.unit, size);
      const std::string zeros(static_cast<size_t>(to - from), '\0');
      f.seekp(static_cast<std::streamoff>(from));
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
   }
   ASSERT_TRUE(f.good()) << log;
}

std::string lost_text(const lost_writes& w) {
   std::string t = std::to_string(w.appends) + " appends, " + std::to_string(w.unit) + "-byte units lost at";
   for (const uint64_t u : w.lost) t += " " + std::to_string(u);
   return t;
}

/// For a log of `made` (pruned when `pruned`: its released bytes holes) whose copy in `w` lost the
/// writes `lost`: print-log reads it whole only where no block's entry (nor a pruned log's count)
/// changed; otherwise the mend it prints, run as printed, keeps exactly the blocks before the
/// first changed one, each as it was made and chained, a pruned log's count every entry still
/// whole back from there; and vacuum keeps every one of them. What went wrong, or "".
std::string lost_writes_problem(const fs::path& w, const fs::path& src, const pruned_original& made, bool pruned,
                                const lost_writes& lost) {
   fs::remove_all(w);
   fs::create_directories(w / "blocks");
   copy_log(src / "blocks.log", w / "blocks" / "blocks.log", pruned);
   fs::copy_file(src / "blocks.index", w / "blocks" / "blocks.index");
   lose_writes(w / "blocks" / "blocks.log", lost, made.starts[made.last() - lost.appends]);
   const std::string bytes = program_run::read_file(w / "blocks" / "blocks.log");
   const std::string source = program_run::read_file(src / "blocks.log");
   uint32_t first_changed = made.last() + 1;
   for (uint32_t n = made.last() - lost.appends + 1; n <= made.last() && first_changed > made.last(); ++n)
      if (!made.holds(bytes, n)) first_changed = n;
   const bool count_changed = pruned && bytes.compare(bytes.size() - 4, 4, source, source.size() - 4, 4) != 0;
   const auto print = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"}, {.cwd = w});
   if (print.status == 0) {
      if (first_changed <= made.last() || count_changed)
         return "read as whole, though block " + std::to_string(first_changed) + " or the count changed";
      return "";
   }
   const uint32_t last = first_changed - 1;
   const std::string mend = mend_of(print.err);
   if (mend.empty()) return "no mend in\n" + print.err;
   if (!pruned) {
      if (!run_in_bash(w, mend)) return "the mend failed: " + mend + "\n" + print.err;
      const std::string cut = program_run::read_file(w / "blocks" / "blocks.log");
      if (cut.size() != made.ends[last - 1])
         return "after " + mend + " the log is " + std::to_string(cut.size()) + " bytes, not the entries up to block " +
                std::to_string(last) + "\n" + print.err;
      const std::string problem = plain_log_problem(w / "blocks", made, 1, last);
      return problem.empty() ? "" : "after " + mend + ": " + problem;
   }
   // The side of the damage with more whole blocks stays in the log: where two or more lie whole
   // above the highest damage, up to the last whole one (the highest of a run of two, as no later
   // one vouches for one alone), and they are more than those below the lowest, they are kept.
   uint32_t newest = made.last();
   while (newest > last && !(made.holds(bytes, newest) && made.holds(bytes, newest - 1))) --newest;
   uint32_t top_damaged = newest;
   while (top_damaged > last && made.holds(bytes, top_damaged)) --top_damaged;
   const uint32_t below =
       std::min(made.whole_back_from(bytes, last), kept_from_own_count(bytes, source, made.starts.back(), last));
   if (top_damaged + 2 <= newest && newest - top_damaged > below)
      return mend_and_check(w, print.err, made, newest, newest - top_damaged);
   return mend_and_check(w, print.err, made, last, below);
}

// A disk may write the sectors of the appends a node had not synced in any order, so a power cut
// can lose a sector or a page inside the last appends while later ones were written. Every set
// of a table of such lost writes, in a pruned log (blocks 1-400 keeping 231-400, its released
// bytes holes) and a plain one: no block of those from the first damaged one on is kept, and none
// before it is lost (in the pruned log, where two or more whole blocks lie above the highest
// damage, up to the last whole one, those newest ones are kept instead). And no whole log is cut: pruned at every count, its released bytes holes,
// zeros or still whole, begun at a later block, of every block kind.
TEST_F(operator_words_program, lost_writes_of_the_last_appends_are_cut_below_the_first_damage_and_no_whole_log_is_cut) {
   const pruned_layout pruned = make_pruned_layout(dir / "pruned", 0);
   const fs::path plain = dir / "plain" / "blocks";
   write_log_shifted(plain, 120, 2000, 450);
   const pruned_original plain_made = original_of(plain);
   for (const bool is_pruned : {true, false}) {
      const fs::path src = is_pruned ? pruned.pruned : plain;
      const pruned_original& made = is_pruned ? pruned.made : plain_made;
      const std::vector<lost_writes> table = lost_write_table(made, fs::file_size(src / "blocks.log"));
      std::vector<std::string> problems(table.size());
      on_four_workers(dir / "work", table.size(), [&](const fs::path& w, size_t i) {
         problems[i] = lost_writes_problem(w, src, made, is_pruned, table[i]);
      });
      size_t damaged = 0;
      for (size_t i = 0; i < table.size(); ++i) {
         EXPECT_EQ(problems[i], "") << (is_pruned ? "pruned, " : "plain, ") << lost_text(table[i]);
         damaged += problems[i].empty() ? 0 : 1;
      }
      std::printf("%s: %zu of %zu lost-write sets mended wrongly\n", is_pruned ? "pruned" : "plain", damaged, table.size());
   }

   // Whole logs: every command that reads the end takes them whole.
   namespace kc = korvo::chain;
   const auto read_whole = [&](const fs::path& blocks, const std::string& what, size_t held) {
      const auto print =
          program_run::run_with_piped_output({"block-log", "--blocks-dir", blocks.string(), "print-log"}, {.cwd = dir});
      EXPECT_EQ(print.status, 0) << what << "\n" << print.err;
      // A block of some kinds names more blocks in its extensions.
      EXPECT_GE(printed_blocks(print.out), held) << what;
      EXPECT_EQ(printed_blocks(print.out) % held, 0u) << what;
      EXPECT_EQ(print.err.find("truncate -s"), std::string::npos) << what << "\n" << print.err;
      // Smoke-test reads plain logs alone.
      if (program_run::read_file(blocks / "blocks.log")[3] & 0x80) return;
      const auto smoke =
          program_run::run_with_piped_output({"block-log", "--blocks-dir", blocks.string(), "smoke-test"}, {.cwd = dir});
      EXPECT_EQ(smoke.status, 0) << what << "\n" << smoke.err;
   };
   const fs::path whole = dir / "whole";
   for (uint32_t keep = 1; keep <= 40; ++keep) {
      fs::remove_all(whole);
      generated_logs::write_log(whole / "holes", 1, 40, kc::prune_blocklog_config{keep, 4096, std::nullopt}, 300);
      const std::string log = program_run::read_file(whole / "holes" / "blocks.log");
      const uint32_t count = static_cast<uint32_t>(le_at(log, log.size() - 4, 4));
      read_whole(whole / "holes", "keeping " + std::to_string(keep) + ", released bytes holes", count);
      // A copy that does not keep holes writes zeros there.
      fs::create_directories(whole / "zeros");
      copy_log(whole / "holes" / "blocks.log", whole / "zeros" / "blocks.log", false);
      fs::copy_file(whole / "holes" / "blocks.index", whole / "zeros" / "blocks.index");
      read_whole(whole / "zeros", "keeping " + std::to_string(keep) + ", released bytes zeros", count);
   }
   // Flagged pruned with every count, before any byte was released (as a crash before the
   // release leaves it): the released blocks still whole below the kept ones.
   fs::remove_all(whole);
   generated_logs::write_log(whole / "src", 1, 40, {}, 300);
   const std::string flat = program_run::read_file(whole / "src" / "blocks.log");
   for (const uint32_t keep : {1u, 2u, 5u, 16u, 17u, 20u, 39u, 40u}) {
      fs::remove_all(whole / "kept");
      fs::create_directories(whole / "kept");
      std::string log = flat;
      log[3] = static_cast<char>(static_cast<unsigned char>(log[3]) | 0x80);
      for (int i = 0; i < 4; ++i) log += static_cast<char>((keep >> (8 * i)) & 0xff);
      program_run::write_file(whole / "kept" / "blocks.log", log);
      fs::copy_file(whole / "src" / "blocks.index", whole / "kept" / "blocks.index");
      read_whole(whole / "kept", "keeping " + std::to_string(keep) + ", released bytes still whole", keep);
   }
   // Begun at a later block, and of every block kind.
   fs::remove_all(whole);
   generated_logs::write_log(whole / "later", 1, 90, {}, 300);
   const auto trim = program_run::run_with_piped_output({"block-log", "--blocks-dir", (whole / "later").string(),
                                                         "trim-blocklog", "--first", "50", "--last", "4294967295"});
   ASSERT_EQ(trim.status, 0) << trim.err;
   fs::remove_all(whole / "later" / "old");
   read_whole(whole / "later", "begun at block 50", 41);
   for (const auto& shape : idle_block_shapes()) {
      fs::remove_all(whole / "kind");
      generated_logs::write_log(whole / "kind", 1, 40, {}, 0, shape.blocks);
      read_whole(whole / "kind", shape.what, 40);
      fs::remove_all(whole / "kind");
      generated_logs::write_log(whole / "kind", 1, 60, kc::prune_blocklog_config{20, 4096, std::nullopt}, 0,
                                shape.blocks);
      const std::string log = program_run::read_file(whole / "kind" / "blocks.log");
      read_whole(whole / "kind", std::string(shape.what) + ", pruned",
                 static_cast<uint32_t>(le_at(log, log.size() - 4, 4)));
   }
}


// ---------------------------------------------------------------- released bytes and deep damage

/// A pruned log as a node writes it where its file system releases bytes in `granule`-byte
/// units: the plain log `made` flagged pruned up to block `last`, keeping `keep` at each prune
/// (every append that crosses a 4 KiB threshold), the whole granules between the preamble's and
/// that of the first kept entry released. With `torn`, the append of block `last` + 1 was cut
/// `torn` bytes in (written over the count, before its own prune). Written to `to` with its
/// holes; the first block its count kept.
uint32_t write_released_log(const pruned_original& made, uint64_t granule, uint32_t keep, uint32_t last,
                            std::optional<uint64_t> torn, const fs::path& to) {
   const uint64_t begin = made.starts[0];
   uint32_t first_kept = 1;
   for (uint32_t n = 2; n <= last; ++n) {
      const uint64_t pos = made.starts[n - 1], end = made.ends[n - 1];
      if (((pos ^ end) & ~uint64_t(4095)) != 0 && n - first_kept >= keep) first_kept = n - keep + 1;
   }
   std::string log = made.plain.substr(0, made.ends[last - 1]);
   log[3] = static_cast<char>(static_cast<unsigned char>(log[3]) | 0x80);
   if (torn) {
      log += made.plain.substr(made.starts[last], *torn);
   } else {
      const uint32_t count = last - first_kept + 1;
      for (int i = 0; i < 4; ++i) log += static_cast<char>((count >> (8 * i)) & 0xff);
   }
   fs::create_directories(to.parent_path());
   program_run::write_file(to, log);
   const uint64_t from = (begin + granule - 1) / granule * granule;
   const uint64_t upto = made.starts[first_kept - 1] / granule * granule;
   if (first_kept > 1 && from < upto) {
      const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << to;
      EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                            static_cast<off_t>(upto - from)),
                0)
         << to;
      ::close(fd);
   }
   return first_kept;
}

/// The index a node keeps beside a log of `made` up to block `last`: a slot for every block.
void write_index(const pruned_original& made, uint32_t last, const fs::path& to) {
   std::string index;
   for (uint32_t n = 1; n <= last; ++n)
      for (int i = 0; i < 8; ++i) index += static_cast<char>((made.starts[n - 1] >> (8 * i)) & 0xff);
   program_run::write_file(to, index);
}

/// The lowest block of the run of entries held whole, each as it was made, down from block `n`
/// in `bytes`: no mend can tell those below a kept block from kept ones.
uint32_t lowest_whole_from(const pruned_original& made, const std::string& bytes, uint32_t n) {
   while (n > 1 && made.holds(bytes, n - 1)) --n;
   return n;
}

/// The log in `w`/blocks read by make-index, and by print-log: where both take it whole, nothing
/// is to be mended; else the mend make-index printed, run as printed. Then vacuum, which must
/// make a plain log of blocks `low`..`last` each as made, `low` at least `lowest` and at most
/// `highest`. What went wrong, or "".
std::string mended_and_vacuumed(const fs::path& w, const pruned_original& made, bool whole, uint32_t lowest,
                                uint32_t highest, uint32_t last) {
   const auto index = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "make-index"},
                                                         memory_bounded_in(w));
   const auto print = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"},
                                                         memory_bounded_in(w));
   std::string mend;
   if (whole) {
      if (index.status != 0) return "make-index refuses the whole log: " + index.err;
      if (print.status != 0) return "print-log refuses the whole log: " + print.err;
   } else {
      if (index.status == 0) return "make-index takes the damaged log";
      mend = mend_of(index.err);
      if (mend.empty()) return "no mend in\n" + index.err;
      if (mend_of(print.err) != mend) return "print-log prints another mend:\n" + print.err + "\nthan\n" + index.err;
      if (!run_in_bash(w, mend)) return "the mend failed: " + mend + "\n" + index.err;
   }
   const auto v = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
   if (v.status != 0) return "vacuum after '" + mend + "' exits " + std::to_string(v.status) + ": " + v.err + "\n" + index.err;
   const size_t held = entry_starts(w / "blocks").size();
   if (held == 0 || held > last) return "the vacuumed log holds " + std::to_string(held) + " blocks";
   const uint32_t low = last - static_cast<uint32_t>(held) + 1;
   if (low < lowest || low > highest)
      return "after '" + mend + "' and vacuum the log holds blocks " + std::to_string(low) + "-" + std::to_string(last) +
             ", not from " + std::to_string(highest) + (lowest < highest ? " (or from " + std::to_string(lowest) + ")" : "") +
             "\n" + index.err;
   const std::string problem = plain_log_problem(w / "blocks", made, low, last);
   return problem.empty() ? "" : "the vacuumed log after '" + mend + "': " + problem;
}

// Which bytes of a pruned log were released is told by what they hold, its count and its chain,
// never by a file system's granule: logs released in granules of 64 KiB to 1 MiB (a ZFS record,
// an NFS write size, XFS with large I/O) and read on a 4 KiB file system, as a copy that keeps
// holes leaves them, whole and with the append after their last block cut: the printed mend,
// run as printed, and vacuum after it keep every kept whole block, and none that the release
// left whole below its zeros (those just below the first kept block, whole and chained to it,
// no mend of a cut log can tell from kept ones); no whole log is refused.
TEST_F(operator_words_program, released_bytes_are_judged_by_what_they_hold_whatever_the_granule) {
   struct row {
      uint32_t payload;
      uint64_t granule;
      uint32_t keep;
      uint32_t later;  ///< blocks after the first whose kept entries lie past the second granule
   };
   std::vector<row> rows;
   for (const uint32_t payload : {4000u, 16000u, 64000u})
      for (const uint64_t granule : {uint64_t(64) << 10, uint64_t(128) << 10, uint64_t(256) << 10, uint64_t(1) << 20})
         for (const uint32_t keep : {1u, 2u, 3u, 5u, 8u})
            for (const uint32_t later : {0u, 1u, 3u, 9u}) rows.push_back({payload, granule, keep, later});
   std::map<uint32_t, pruned_original> made;
   for (const uint32_t payload : {4000u, 16000u, 64000u}) {
      // Room for the released granules and the kept blocks past the largest granule's second.
      const uint32_t blocks = static_cast<uint32_t>((uint64_t(3) << 20) / payload) + 12;
      generated_logs::write_log(dir / ("made-" + std::to_string(payload)), 1, blocks, std::nullopt, payload);
      made[payload] = original_of(dir / ("made-" + std::to_string(payload)));
   }
   std::vector<std::string> problems(rows.size() * 2);
   on_four_workers(dir / "work", problems.size(), [&](const fs::path& w, size_t i) {
      const row& r = rows[i / 2];
      const bool whole = i % 2 == 0;
      const pruned_original& m = made.at(r.payload);
      // A young log: its first kept entries just past the second granule, so that one granule
      // of zeros lies between them and the first one's entries, which no release takes.
      uint32_t last = r.keep + 1;
      while (m.starts[last - r.keep] < 2 * r.granule) ++last;
      last += r.later;
      fs::remove_all(w);
      const uint32_t first_kept =
          write_released_log(m, r.granule, r.keep, last, whole ? std::nullopt : std::optional<uint64_t>(100),
                             w / "blocks" / "blocks.log");
      write_index(m, last, w / "blocks" / "blocks.index");
      const std::string bytes = program_run::read_file(w / "blocks" / "blocks.log");
      const uint32_t lowest = whole ? first_kept : lowest_whole_from(m, bytes, first_kept);
      const std::string p = mended_and_vacuumed(w, m, whole, lowest, first_kept, last);
      if (!p.empty())
         problems[i] = "entries of " + std::to_string(r.payload) + " bytes, granule " + std::to_string(r.granule) +
                       ", keeping " + std::to_string(r.keep) + " (blocks " + std::to_string(first_kept) + "-" +
                       std::to_string(last) + "), " + (whole ? "whole" : "its next append cut") + ": " + p;
   });
   size_t wrong = 0;
   for (const auto& p : problems) {
      EXPECT_EQ(p, "");
      wrong += p.empty() ? 0 : 1;
   }
   std::printf("%zu of %zu released logs mended or read wrongly\n", wrong, problems.size());
}

// A whole pruned log keeping its last block or its last two, released in 4 KiB granules whose
// edge falls in the first 46 bytes of the entry before the first kept one (its time, producer,
// number or previous id zeroed, the rest of it left), and the same log with the append after its
// last block cut: the entry below the first kept block is released whatever part of it the
// release zeroed. The whole log is read whole; the cut one's mend and vacuum after it keep every
// kept block and no released one.
TEST_F(operator_words_program, an_entry_below_the_first_kept_block_is_released_whatever_part_was_zeroed) {
   generated_logs::write_log(dir / "made", 1, 60, std::nullopt, 300);
   const pruned_original m = original_of(dir / "made");
   struct row {
      uint32_t keep;
      uint64_t edge;  ///< the bytes of the entry before the first kept one that were released
      bool whole;
   };
   std::vector<row> rows;
   for (const uint32_t keep : {1u, 2u})
      for (uint64_t edge = 1; edge <= 46; ++edge)
         for (const bool whole : {true, false}) rows.push_back({keep, edge, whole});
   std::vector<std::string> problems(rows.size());
   on_four_workers(dir / "work", rows.size(), [&](const fs::path& w, size_t i) {
      const row& r = rows[i];
      const uint32_t last = m.last() - 1;
      const uint32_t first_kept = last - r.keep + 1;
      fs::remove_all(w);
      std::string log = m.plain.substr(0, m.ends[last - 1]);
      log[3] = static_cast<char>(static_cast<unsigned char>(log[3]) | 0x80);
      if (r.whole)
         for (int k = 0; k < 4; ++k) log += static_cast<char>((r.keep >> (8 * k)) & 0xff);
      else
         log += m.plain.substr(m.starts[last], 100);
      // Released from the page after the preamble's up to the edge.
      const uint64_t from = (m.starts[0] + 4095) / 4096 * 4096;
      const uint64_t upto = m.starts[first_kept - 2] + r.edge;
      ASSERT_LT(from, upto);
      std::fill(log.begin() + static_cast<long>(from), log.begin() + static_cast<long>(upto), '\0');
      fs::create_directories(w / "blocks");
      program_run::write_file(w / "blocks" / "blocks.log", log);
      write_index(m, last, w / "blocks" / "blocks.index");
      const std::string p = mended_and_vacuumed(w, m, r.whole, first_kept, first_kept, last);
      if (!p.empty())
         problems[i] = "keeping " + std::to_string(r.keep) + ", " + std::to_string(r.edge) +
                       " bytes of the entry before released, " + (r.whole ? "whole" : "its next append cut") + ": " + p;
   });
   for (const auto& p : problems) EXPECT_EQ(p, "");
}

/// The block that `err` names damaged in `log` together with what is wrong with it ("Block N of
/// <log> is damaged: <reason>", or "cannot be decoded: <reason>"): its number, or nothing where
/// the words name none with a reason.
std::optional<uint32_t> block_named_damaged(const std::string& err, const std::string& log) {
   for (const char* says : {" is damaged: ", " cannot be decoded: "}) {
      const std::string tail = " of " + log + says;
      for (size_t at = err.find(tail); at != std::string::npos; at = err.find(tail, at + 1)) {
         const size_t reason = at + tail.size();
         if (reason >= err.size() || err[reason] == '.' || std::isspace(static_cast<unsigned char>(err[reason])))
            continue;
         size_t digits = at;
         while (digits > 0 && std::isdigit(static_cast<unsigned char>(err[digits - 1]))) --digits;
         if (digits == at || digits < 6 || err.compare(digits - 6, 6, "Block ") != 0) continue;
         return static_cast<uint32_t>(std::stoul(err.substr(digits, at - digits)));
      }
   }
   return std::nullopt;
}

/// The block-log `command` run on the log in `dir`/blocks: its words must name block `damaged` of
/// `log` damaged and print the same mend as the commands before it in its case (`mend`).
program_run::run_result run_naming_damage(const fs::path& dir, const std::vector<std::string>& command,
                                          const std::string& log, uint32_t damaged, std::string& mend,
                                          const std::string& where) {
   std::vector<std::string> args{"block-log", "--blocks-dir", "blocks"};
   args.insert(args.end(), command.begin(), command.end());
   auto r = program_run::run_brivon_util(args, dir, {.cwd = dir});
   EXPECT_EQ(block_named_damaged(r.err, log), damaged) << r.err;
   expect_the_same_mend(mend, r.err, where);
   return r;
}

// Damage (one bit rotted in a block's bytes, or the 4 KiB page of its entry lost in an earlier
// power cut) 17 to 100 entries below the end of a pruned log, beyond the reach of the proof of
// its end, with the append after its last block cut by a crash, and a lost page over a block's
// header below a whole end: the printed mend, run as printed, and vacuum after it keep the side
// of the damage with more whole blocks: every whole chained block above it up to the last whole
// one where those are more, and none from it down; else every whole kept block below it. Below a
// torn end the words name a damaged block from the first damaged one on, with what is wrong with it.
TEST_F(operator_words_program, damage_far_below_a_torn_end_keeps_the_newest_whole_blocks_above_it) {
   struct row {
      uint32_t payload;
      uint32_t below;  ///< entries below the last whole one
      bool page;       ///< its page lost; else one bit of it rotted
      bool whole;      ///< the end whole; else the append after the last block cut
   };
   std::vector<row> rows;
   for (const uint32_t payload : {450u, 2900u, 64000u})
      for (const uint32_t below : {17u, 20u, 40u, 100u})
         for (const bool page : {false, true})
            for (const bool whole : {false, true})
               // A whole log is read down the kept blocks' headers: a lost page there is seen.
               if (!whole || page) rows.push_back({payload, below, page, whole});
   std::map<uint32_t, pruned_original> made;
   constexpr uint32_t blocks = 150, keep = 130;
   for (const uint32_t payload : {450u, 2900u, 64000u}) {
      generated_logs::write_log(dir / ("made-" + std::to_string(payload)), 1, blocks, std::nullopt, payload);
      made[payload] = original_of(dir / ("made-" + std::to_string(payload)));
   }
   std::vector<std::string> problems(rows.size());
   on_four_workers(dir / "work", rows.size(), [&](const fs::path& w, size_t i) {
      const row& r = rows[i];
      const pruned_original& m = made.at(r.payload);
      const uint32_t last = blocks - 1;
      fs::remove_all(w);
      const uint32_t first_kept =
          write_released_log(m, 4096, keep, last, r.whole ? std::nullopt : std::optional<uint64_t>(100),
                             w / "blocks" / "blocks.log");
      write_index(m, last, w / "blocks" / "blocks.index");
      const uint32_t hit = last - r.below;
      const uint64_t at = m.starts[hit - 1] + (r.whole ? 20 : (m.ends[hit - 1] - m.starts[hit - 1]) / 2);
      {
         std::fstream f(w / "blocks" / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
         if (r.page) {
            const std::string zeros(4096, '\0');
            f.seekp(static_cast<std::streamoff>(at / 4096 * 4096));
            f.write(zeros.data(), 4096);
         } else {
            f.seekp(static_cast<std::streamoff>(at));
            f.put(static_cast<char>(m.plain[at] ^ 0x10));
         }
         ASSERT_TRUE(f.good());
      }
      const std::string bytes = program_run::read_file(w / "blocks" / "blocks.log");
      uint32_t damaged = first_kept;
      while (damaged <= last && m.holds(bytes, damaged)) ++damaged;
      std::string p;
      if (damaged > last || damaged <= first_kept) {
         p = "the damage is not inside the kept blocks";
      } else {
         if (!r.whole) {
            const auto told = program_run::run_with_piped_output(
                {"block-log", "--blocks-dir", "blocks", "make-index"}, memory_bounded_in(w));
            const auto named = block_named_damaged(told.err, (w / "blocks" / "blocks.log").generic_string());
            if (!named || *named < damaged || *named >= last)
               p = "the words name no damaged block from block " + std::to_string(damaged) + " with its reason:\n" +
                   told.err;
         }
         // Below a whole end its count and the chain down to the damage vouch for the blocks
         // above it, below a torn end the chain down from the last whole block: those above the
         // highest damaged one are kept where they are more than the whole ones below it (two or
         // more); else those below, from the first kept one.
         uint32_t top_damaged = last;
         while (m.holds(bytes, top_damaged)) --top_damaged;
         // (The whole entries below the first kept one that a release had not reached yet are
         // kept with them, chained to them.)
         const uint32_t lowest = lowest_whole_from(m, bytes, first_kept);
         const bool above = last - top_damaged >= 2 && last - top_damaged > damaged - lowest;
         if (p.empty())
            p = above ? mended_and_vacuumed(w, m, false, top_damaged + 1, top_damaged + 1, last)
                      : mended_and_vacuumed(w, m, false, lowest, first_kept, damaged - 1);
      }
      if (!p.empty())
         problems[i] = "entries of " + std::to_string(r.payload) + " bytes, " + (r.page ? "a page lost" : "a bit rotted") +
                       " in block " + std::to_string(hit) + ", " + std::to_string(r.below) + " below block " +
                       std::to_string(last) + (r.whole ? ", the end whole" : ", the next append cut") +
                       ", first damaged " + std::to_string(damaged) + ": " + p;
   });
   for (const auto& p : problems) EXPECT_EQ(p, "");
}

// A log of empty blocks: entries of about 192 bytes, twenty and more of which end in the page of
// the last entry's start. A sector lost there by a power cut, more than 16 entries below the last
// one (the end whole), is damage the end's proof reads, as every entry ending in that page is:
// no reader takes the log whole, and the mend print-log prints, run as printed, keeps exactly the
// blocks before the first damaged one.
TEST_F(operator_words_program, a_lost_sector_in_the_last_entry_s_page_of_small_entries_is_named) {
   const fs::path made = dir / "made";
   generated_logs::write_log(made, 1, 120, std::nullopt, 0, idle_block_shapes()[0].blocks);
   fs::remove(made / "blocks.lock");
   const pruned_original m = original_of(made);
   ASSERT_LT(m.ends[0] - m.starts[0] + (m.ends[60] - m.starts[60]), 512u) << "entries under 256 bytes";
   // Last blocks whose page holds the entry 20 below them: the damage lies that far down.
   std::vector<uint32_t> lasts;
   for (uint32_t last = 40; last <= m.last(); ++last)
      if (m.starts[last - 21] >= m.starts[last - 1] / 4096 * 4096) lasts.push_back(last);
   ASSERT_FALSE(lasts.empty());
   for (const uint32_t last : {lasts.front(), lasts.back()}) {
      const uint32_t hit = last - 20;
      const std::string where = "blocks 1-" + std::to_string(last) + ", a sector of block " + std::to_string(hit) + " lost";
      const fs::path b = dir / "blocks";
      fs::remove_all(b);
      fs::create_directories(b);
      std::string log = m.plain.substr(0, m.ends[last - 1]);
      const uint64_t sector = (m.starts[hit - 1] + (m.ends[hit - 1] - m.starts[hit - 1]) / 2) / 512 * 512;
      std::fill(log.begin() + static_cast<long>(sector), log.begin() + static_cast<long>(sector + 512), '\0');
      program_run::write_file(b / "blocks.log", log);
      write_index(m, last, b / "blocks.index");
      uint32_t damaged = 1;
      while (m.holds(log, damaged)) ++damaged;
      ASSERT_LE(damaged, hit) << where;
      ASSERT_GT(last - damaged, 16u) << where;
      const auto print = run({"block-log", "--blocks-dir", "blocks", "print-log"});
      EXPECT_EQ(print.status, 255) << where << "\n" << print.err;
      const std::string mend = mend_of(print.err);
      ASSERT_FALSE(mend.empty()) << where << "\n" << print.err;
      ASSERT_TRUE(run_in_bash(dir, mend)) << where << ": " << mend;
      EXPECT_EQ(fs::file_size(b / "blocks.log"), m.ends[damaged - 2]) << where << ": after " << mend;
      EXPECT_EQ(plain_log_problem(b, m, 1, damaged - 1), "") << where << ": after " << mend;
   }
}



/// Runs the program with `args` in `cwd`, traced: every fstat, newfstatat and statx it makes
/// answers `blksize` as the unit of the file system its files lie on, as one of that record size
/// (a ZFS record, an NFS write size, XFS with large I/O) does. Its exit status (-1 where it could
/// not be followed) and its standard error.
std::pair<int, std::string> run_where_the_unit_is(const std::vector<std::string>& args, const fs::path& cwd,
                                                  uint64_t blksize) {
   program_run::command_line line(args, {call_tracer::without_leak_checker()});
   const fs::path out = cwd / "traced.out", err = cwd / "traced.err";
   const pid_t pid = call_tracer::start_program(line, cwd, out, err, true, nullptr);
   int status = 0;
   if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return {-1, {}};
   call_tracer::go_on_traced(pid, true);
   std::map<pid_t, __ptrace_syscall_info> entered;
   int program_status = -1;
   for (;;) {
      const pid_t who = ::waitpid(-1, &status, __WALL);
      if (who == -1) {
         if (errno == EINTR) continue;
         break;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
         entered.erase(who);
         if (who != pid) continue;
         program_status = status;
         break;
      }
      if (!WIFSTOPPED(status)) continue;
      const long deliver = call_tracer::signal_to_deliver(status);
      __ptrace_syscall_info info{};
      if (WSTOPSIG(status) == (SIGTRAP | 0x80) && ::ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof info, &info) > 0) {
         if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entered[who] = info;
         } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && info.exit.rval == 0 && entered.contains(who)) {
            const auto& e = entered[who].entry;
            uint64_t at = 0;
            size_t n = 8;
            if (e.nr == SYS_fstat) at = e.args[1] + offsetof(struct stat, st_blksize);
            if (e.nr == SYS_newfstatat) at = e.args[2] + offsetof(struct stat, st_blksize);
            if (e.nr == SYS_statx) {
               at = e.args[4] + offsetof(struct statx, stx_blksize);
               n = 4;
            }
            if (at != 0) {
               uint64_t v = blksize;
               iovec local{&v, n};
               iovec remote{reinterpret_cast<void*>(at), n};
               ::process_vm_writev(who, &local, 1, &remote, 1, 0);
            }
         }
      }
      ::ptrace(PTRACE_SYSCALL, who, nullptr, reinterpret_cast<void*>(deliver));
   }
   const std::string said = program_run::read_file(err);
   fs::remove(out);
   fs::remove(err);
   return {WIFEXITED(program_status) ? WEXITSTATUS(program_status) : -1, said};
}

// The same judgement where the file system's unit is 128 KiB: a young pruned log released in
// 4 KiB units, its kept blocks in its first 128 KiB, a page of one of its last appends lost in a
// power cut (the end whole, or the append after it cut). The lost page is damage: whole kept
// blocks lie below it, whatever the unit. make-index, print-log and vacuum all read there; the
// mend, run as printed, and vacuum after it keep every kept block below the damage, or the whole
// blocks above it where two or more lie there and they are more.
TEST_F(operator_words_program, damage_in_the_first_unit_of_a_large_unit_file_system_is_damage) {
   if (!call_tracer::tracing_allowed()) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   constexpr uint64_t unit = uint64_t(128) << 10;
   generated_logs::write_log(dir / "made", 1, 200, std::nullopt, 300);
   const pruned_original m = original_of(dir / "made");
   const uint32_t last = m.last() - 1;
   ASSERT_LT(m.ends[last], unit) << "the log lies in its first unit";
   const auto traced = [&](const std::vector<std::string>& args) {
      return run_where_the_unit_is({"block-log", "--blocks-dir", "blocks", args[0]}, dir, unit);
   };
   for (const uint32_t below : {3u, 6u, 10u}) {
      for (const bool whole : {true, false}) {
         const std::string where = "a page of block " + std::to_string(last - below) + " lost, " +
                                   (whole ? "the end whole" : "the next append cut");
         const fs::path b = dir / "blocks";
         fs::remove_all(b);
         const uint32_t first_kept = write_released_log(m, 4096, 60, last, whole ? std::nullopt : std::optional<uint64_t>(100),
                                                        b / "blocks.log");
         write_index(m, last, b / "blocks.index");
         const uint32_t hit = last - below;
         {
            std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
            const std::string zeros(4096, '\0');
            f.seekp(static_cast<std::streamoff>((m.starts[hit - 1] + 100) / 4096 * 4096));
            f.write(zeros.data(), 4096);
            ASSERT_TRUE(f.good()) << where;
         }
         const std::string bytes = program_run::read_file(b / "blocks.log");
         uint32_t damaged = first_kept;
         while (m.holds(bytes, damaged)) ++damaged;
         ASSERT_GT(damaged, first_kept) << where;
         const auto index = traced({"make-index"});
         ASSERT_NE(index.first, -1) << where << ": the traced run could not be followed";
         EXPECT_EQ(index.first, 255) << where << "\n" << index.second;
         const std::string mend = mend_of(index.second);
         ASSERT_FALSE(mend.empty()) << where << "\n" << index.second;
         const auto print = traced({"print-log"});
         EXPECT_EQ(mend_of(print.second), mend) << where << "\n" << print.second;
         // The mend's own make-index reads there too.
         const size_t own = mend.find(" && brivon-util ");
         ASSERT_TRUE(run_in_bash(dir, mend.substr(0, own))) << where << ": " << mend;
         if (own != std::string::npos) {
            const auto made_index = traced({"make-index"});
            EXPECT_EQ(made_index.first, 0) << where << ": after " << mend << "\n" << made_index.second;
         }
         const auto vacuum = traced({"vacuum"});
         EXPECT_EQ(vacuum.first, 0) << where << ": after " << mend << "\n" << vacuum.second;
         // The whole blocks above the highest damaged one up to the last are kept where two or
         // more lie there and they are more than the whole kept ones below the damage; else those.
         uint32_t top_damaged = last;
         while (m.holds(bytes, top_damaged)) --top_damaged;
         const bool newest = top_damaged + 2 <= last && last - top_damaged > damaged - first_kept;
         const uint32_t high = newest ? last : damaged - 1;
         const size_t held = entry_starts(b).size();
         const uint32_t low = high + 1 - static_cast<uint32_t>(held);
         EXPECT_TRUE(newest ? low == top_damaged + 1 : low >= lowest_whole_from(m, bytes, first_kept) && low <= first_kept)
            << where << ": after " << mend << " and vacuum the log holds blocks " << low << "-" << high;
         EXPECT_EQ(plain_log_problem(b, m, low, high), "") << where << ": after " << mend;
      }
   }
}

// ---------------------------------------------------------------- damage below a whole end

/// A plain log of blocks 1..`last` in `dir`, each of `payload` bytes, whose blocks from
/// `same_time_from` on are made one slot earlier, so that block `same_time_from` bears the time of
/// the block before it; the chain of ids stays whole (each block names the id of the one before).
void write_log_with_a_repeated_time(const fs::path& dir, uint32_t last, uint32_t payload, uint32_t same_time_from,
                                    std::optional<korvo::chain::prune_blocklog_config> prune = {}) {
   namespace kc = korvo::chain;
   kc::test_support::block_generator::options o;
   o.sign = false;
   o.payload_bytes = payload;
   kc::test_support::block_generator gen(o);
   fs::create_directories(dir);
   kc::block_log log(dir, prune ? kc::block_log_config(*prune) : kc::block_log_config(kc::basic_blocklog_config{}));
   kc::block_id_type previous;
   for (uint32_t n = 1; n <= last; ++n) {
      auto b = std::make_shared<kc::signed_block>(*gen.next());
      if (n >= same_time_from) b->timestamp = kc::block_timestamp_type(b->timestamp.slot - 1);
      if (n > 1) b->previous = previous;
      b->packed_bytes = kc::pack_signed_block(*b);
      previous = b->calculate_id();
      if (n == 1) log.reset(kc::genesis_state(), b);
      else log.append(b, previous);
   }
   log.flush();
}

/// Where, in the entry [start, end) of a block whose last receipt holds a packed transaction with
/// no signatures and no context-free data, that transaction's compression byte lies: the block's
/// packing ends with its transaction bytes (their size before them) and its empty extensions.
uint64_t compression_byte_of(const std::string& log, uint64_t start, uint64_t end) {
   korvo::chain::signed_block b;
   jx::datastream<const char*> ds(log.data() + start, end - 8 - start);
   jx::raw::unpack(ds, b);
   const auto& pt = std::get<korvo::chain::packed_transaction>(b.transactions.back().trx);
   const uint64_t size = pt.get_packed_transaction().size();
   uint64_t size_bytes = 1;
   for (uint64_t v = size; v >= 0x80; v >>= 7) ++size_bytes;
   // extensions (1), the transaction bytes and their size, the context-free data's size (1)
   return end - 8 - 1 - size - size_bytes - 1 - 1;
}

// Damage in an entry below a whole end (the entry before the last, and deeper), plain and
// pruned: a transaction of an unknown compression, a damaged previous id, a block bearing the
// time of the block before it. Every command that reads the end names that block and what is
// wrong with it, in the decoder's own words where it fails, never a cut end or a position out of
// range; the mend it prints, run as printed, keeps every whole block before it (in a pruned log
// with two or more whole blocks after it, more than those before it, those). print-log prints those blocks as it prints
// them from the whole log, and fails with the decoder's reason.
TEST_F(operator_words_program, damage_below_a_whole_end_is_named_with_its_reason_and_every_block_before_it_kept) {
   enum class fault { compression, previous, same_time };
   const struct {
      fault kind;
      uint32_t last;
      uint32_t block;  ///< the block named damaged: every block before it is kept
      bool pruned;
   } rows[] = {
      {fault::compression, 4, 3, false},   {fault::compression, 20, 19, false}, {fault::compression, 20, 18, false},
      {fault::compression, 20, 10, false}, {fault::compression, 20, 19, true},  {fault::compression, 20, 10, true},
      {fault::previous, 20, 19, false},    {fault::previous, 20, 18, false},    {fault::previous, 20, 10, false},
      {fault::previous, 20, 19, true},     {fault::previous, 20, 10, true},     {fault::same_time, 20, 20, false},
      {fault::same_time, 20, 19, false},   {fault::same_time, 20, 10, false},   {fault::same_time, 20, 20, true},
      {fault::same_time, 20, 11, true},
   };
   constexpr uint32_t keep = 12;
   for (const auto& row : rows) {
      const char* kind = row.kind == fault::compression ? "an unknown compression"
                         : row.kind == fault::previous  ? "a damaged previous id"
                                                        : "the time of the block before";
      const std::string where = std::string(kind) + " in block " + std::to_string(row.block) + " of " +
                                std::to_string(row.last) + (row.pruned ? ", pruned" : ", plain");
      SCOPED_TRACE(where);
      namespace kc = korvo::chain;
      const auto write = [&](const fs::path& to, std::optional<kc::prune_blocklog_config> prune) {
         fs::remove_all(to);
         if (row.kind == fault::same_time) write_log_with_a_repeated_time(to, row.last, 1500, row.block, prune);
         else generated_logs::write_log(to, 1, row.last, prune, 1500);
         fs::remove(to / "blocks.lock");
      };
      write(dir / "plain", std::nullopt);
      const pruned_original made = original_of(dir / "plain");
      // The same blocks written by a node that prunes its log, their entries where they were.
      const fs::path src = row.pruned ? dir / "pruned" : dir / "plain";
      if (row.pruned) write(src, kc::prune_blocklog_config{keep, 4096, std::nullopt});
      // What print-log prints of the blocks before the damage, read from a log of them alone.
      fs::remove_all(dir / "before");
      fs::create_directories(dir / "before");
      program_run::write_file(dir / "before" / "blocks.log", made.plain.substr(0, made.starts[row.block - 1]));
      program_run::write_file(dir / "before" / "blocks.index",
                              bytes_of(dir / "plain" / "blocks.index").substr(0, 8 * size_t(row.block - 1)));
      const auto before = run({"block-log", "--blocks-dir", "before", "print-log"});
      ASSERT_EQ(before.status, 0) << before.err;
      ASSERT_EQ(printed_blocks(before.out), row.block - 1);
      std::string bytes = bytes_of(src / "blocks.log");
      const uint64_t s = made.starts[row.block - 1], e = made.ends[row.block - 1];
      if (row.kind == fault::compression) bytes[compression_byte_of(bytes, s, e)] = 2;
      // Three bytes of it: too many bits to be the id of the block before with a few rotted, which
      // a mend writes back (told of in its own table).
      if (row.kind == fault::previous)
         for (uint64_t i = 0; i < 3; ++i) bytes[s + 14 + 10 + i] = static_cast<char>(bytes[s + 14 + 10 + i] ^ 0xff);
      // The blocks the log holds below the damage, read from the bytes made: a pruned log's node
      // releases the entries below the last it keeps a few appends late.
      const uint32_t held = made.whole_back_from(bytes, row.block - 1);
      const uint32_t first_kept = row.block - held;
      if (row.pruned) {
         ASSERT_GT(first_kept, 1u) << "no block was released";
      } else {
         ASSERT_EQ(first_kept, 1u);
      }
      const std::string log_text = (dir / "blocks" / "blocks.log").generic_string();
      const std::string says =
          "Block " + std::to_string(row.block) + " of " + log_text +
          (row.kind == fault::compression ? " cannot be decoded: Unknown transaction compression algorithm"
           : row.kind == fault::previous  ? " is damaged: its previous id "
                                          : " is damaged: its time, slot ");
      // A pruned log with two or more whole blocks above the damage keeps those where they are
      // more than the whole kept ones below it.
      const bool newest = row.pruned && row.block + 2 <= row.last && row.last - row.block > row.block - first_kept;
      const uint32_t kept_low = newest ? row.block + 1 : first_kept, kept_high = newest ? row.last : row.block - 1;
      std::vector<std::vector<std::string>> commands{{"print-log"}, {"make-index"}};
      commands.push_back(row.pruned ? std::vector<std::string>{"vacuum"} : std::vector<std::string>{"smoke-test"});
      for (const auto& command : commands) {
         SCOPED_TRACE(command[0]);
         fs::remove_all(dir / "blocks");
         fs::create_directories(dir / "blocks");
         program_run::write_file(dir / "blocks" / "blocks.log", bytes);
         fs::copy_file(src / "blocks.index", dir / "blocks" / "blocks.index");
         std::vector<std::string> args{"block-log", "--blocks-dir", "blocks"};
         args.insert(args.end(), command.begin(), command.end());
         const auto r = run(args);
         EXPECT_NE(r.status, 0) << r.err;
         EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
         EXPECT_EQ(r.err.find("cut inside an entry"), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("not in the range of"), std::string::npos) << r.err;
         if (command[0] == "print-log") {
            if (row.pruned) {
               EXPECT_EQ(printed_blocks(r.out), kept_high - kept_low + 1) << r.err;
            } else {
               EXPECT_EQ(r.out, before.out) << r.err;
            }
         }
         const std::string mend = mend_of(r.err);
         ASSERT_FALSE(mend.empty()) << r.err;
         ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
         if (row.pruned) {
            EXPECT_EQ(pruned_log_problem(bytes_of(dir / "blocks" / "blocks.log"), made, kept_high,
                                         kept_high - kept_low + 1),
                      "")
                << mend;
            const auto v = run({"block-log", "--blocks-dir", "blocks", "vacuum"});
            EXPECT_EQ(v.status, 0) << mend << "\n" << v.err;
            EXPECT_EQ(plain_log_problem(dir / "blocks", made, kept_low, kept_high), "") << mend;
         } else {
            EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, s)) << mend;
            EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, row.block - 1), "") << mend;
         }
      }
   }
}

/// Runs `commands` through bash in `cwd`, with the built program first on the PATH, as an operator
/// would: where they fail, the mends their failure prints are run, in order, and then they are run
/// again. Whether they ran through at last.
bool run_as_an_operator(const fs::path& cwd, const std::string& commands) {
   const fs::path said = cwd / "mend.err";
   for (int round = 0; round < 4; ++round) {
      const bool ran = paste_in(cwd, commands, said);
      const std::string err = program_run::read_file(said);
      fs::remove(said);
      if (ran) return true;
      // The failure's words, without the records of its values a debug level adds below them.
      std::string words;
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);)
         if (line.rfind("    {", 0) != 0) words += line + "\n";
      const std::vector<std::string> mends = printed_mends_of(words);
      if (mends.empty()) return false;
      for (const auto& m : mends)
         if (!run_in_bash(cwd, m)) return false;
   }
   return false;
}

// A whole log whose trailer (the 8 bytes that end an entry) rotted, or was zeroed, at one of the
// last 20 entries, then a node killed mid-append (the log cut inside its next entry), plain and
// pruned: the block of the rotted trailer is whole and chained, so no command cuts it off. Every
// mend each command prints, run in the order printed (and, where one fails, the mends its failure
// prints first), gives back every whole block: the log as it was up to the cut entry, its trailer
// written back, and its index (a pruned log's count of its whole entries, and vacuum after it
// keeping every one of them).
TEST_F(operator_words_program, a_rotted_trailer_below_a_torn_end_is_read_past_and_its_block_kept) {
   namespace kc = korvo::chain;
   constexpr uint32_t last = 60;
   const pruned_original made = plain_and_pruned_logs(dir, last, 30, 300);
   // The log `bytes` and the index `index` in a fresh blocks folder, `command` run on them and every
   // mend it prints run as printed, in order: the log they leave, and what the command said.
   const auto mended_as_printed = [&](const std::string& command, const std::string& bytes,
                                      const std::string& index) {
      lay_blocks(bytes, index);
      const auto r = run({"block-log", "--blocks-dir", "blocks", command});
      EXPECT_NE(r.status, 0) << r.err;
      const std::vector<std::string> mends = printed_mends_of(r.err);
      EXPECT_FALSE(mends.empty()) << r.err;
      for (const auto& m : mends)
         if (!run_as_an_operator(dir, m)) {
            ADD_FAILURE() << "a printed mend fails: " << m << "\n" << r.err;
            break;
         }
      return std::make_pair(bytes_of(dir / "blocks" / "blocks.log"), r.err);
   };
   for (const bool pruned : {false, true}) {
      const fs::path src = pruned ? dir / "pruned" : dir / "plain";
      const std::string whole = bytes_of(src / "blocks.log");
      const std::string index = bytes_of(src / "blocks.index");
      // The entries a pruned log holds whole up to the last block a mend keeps.
      const uint32_t held = made.whole_back_from(whole, last - 1);
      if (pruned) {
         ASSERT_LT(held, last - 1) << "no block was released";
      }
      for (uint32_t rotted = last - 20; rotted < last; ++rotted) {
         for (const bool zeroed : {false, true}) {
            const std::string where = std::string(pruned ? "pruned" : "plain") + ", the trailer of block " +
                                      std::to_string(rotted) + (zeroed ? " zeroed" : " rotted");
            SCOPED_TRACE(where);
            std::string bytes = whole.substr(0, made.starts[last - 1] + 100);
            const uint64_t at = made.ends[rotted - 1] - 8;
            if (zeroed) bytes.replace(at, 8, 8, '\0');
            else bytes[at + 1] = static_cast<char>(bytes[at + 1] ^ 0x04);
            std::vector<std::string> commands{"print-log", "make-index", pruned ? "vacuum" : "smoke-test"};
            for (const auto& command : commands) {
               SCOPED_TRACE(command);
               const auto [mended, said] = mended_as_printed(command, bytes, index);
               if (pruned) {
                  EXPECT_EQ(pruned_log_problem(mended, made, last - 1, held), "") << said;
                  const auto v = run({"block-log", "--blocks-dir", "blocks", "vacuum"});
                  EXPECT_EQ(v.status, 0) << v.err;
                  EXPECT_EQ(plain_log_problem(dir / "blocks", made, last - held, last - 1), "") << said;
               } else {
                  EXPECT_TRUE(mended == whole.substr(0, made.starts[last - 1])) << "after the printed mends\n" << said;
                  EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.index") == index.substr(0, 8 * (last - 1)))
                      << "after the printed mends\n" << said;
               }
            }
         }
      }
   }
   // Entries of megabytes, a few of them, the end whole: the rotted trailer of one of the last is
   // written back as a small entry's is, and no whole block is cut.
   for (const uint32_t payload : {2'000'000u, 6'000'000u}) {
      constexpr uint32_t few = 6;
      const fs::path big = dir / "big";
      fs::remove_all(big);
      generated_logs::write_log(big, 1, few, std::nullopt, payload);
      fs::remove(big / "blocks.lock");
      const pruned_original m = original_of(big);
      const std::string index = bytes_of(big / "blocks.index");
      for (const uint32_t rotted : {few - 2, few - 1}) {
         SCOPED_TRACE(std::to_string(payload) + "-byte entries, the trailer of block " + std::to_string(rotted) +
                      " rotted");
         std::string bytes = m.plain;
         bytes[m.ends[rotted - 1] - 8 + 1] = static_cast<char>(bytes[m.ends[rotted - 1] - 8 + 1] ^ 0x04);
         for (const char* command : {"print-log", "make-index", "smoke-test"}) {
            SCOPED_TRACE(command);
            lay_blocks(bytes, index);
            // print-log reads on past it; the others refuse. Each prints the start to write back.
            const auto r = run({"block-log", "--blocks-dir", "blocks", command});
            const size_t at = r.err.find("run: printf '");
            ASSERT_NE(at, std::string::npos) << r.err;
            const std::string mend = r.err.substr(at + 5, r.err.find('\n', at) - (at + 5));
            ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
            EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == m.plain) << "after " << mend << "\n" << r.err;
         }
      }
   }
   fs::remove_all(dir / "big");
   fs::remove_all(dir / "blocks");
}


// ---------------------------------------------------------------- which of two neighbours rotted

/// The numbers of the blocks print-log printed to `out`, in order.
std::vector<uint32_t> printed_numbers(const std::string& out) {
   std::vector<uint32_t> numbers;
   const std::string key = "\"block_num\": ";
   for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
      numbers.push_back(static_cast<uint32_t>(std::stoul(out.substr(at + key.size()))));
   return numbers;
}

/// Header bytes that no root covers, each of which changes a block's id where one bit of it rots.
const struct uncovered_header_byte {
   const char* what;
   uint64_t at;  ///< the byte of the entry whose lowest bit rots
} uncovered_header_bytes[] = {
   {"its action root", korvo::chain::blknum_offset + 32 + 32 + 5},
   {"its producer", 6},
   {"its schedule version", korvo::chain::blknum_offset + 32 + 32 + 32},
   {"the low byte of its time", 0},
};

// One bit of block D's header that no root covers (its action root, its producer, its schedule
// version, the low byte of its time) rotted, D three or one below the last block of a 20-block log, plain and pruned, its
// end whole or its last append cut by a crash: block D's id changes, so the block after it no
// longer names it. Where the block after that names that block's id, it is whole and D is the
// damaged one; where it is the last, nothing proves either, and both are cut. Every command that
// prints the mend names block D and prints the same one, which, run as printed, keeps blocks
// 1..D-1, each the original (a pruned log with two or more whole blocks above D, more than those
// below it, keeps those instead; its count its whole kept entries, vacuum after it keeping every
// one of them).
TEST_F(operator_words_program, a_rotted_header_byte_no_root_covers_is_cut_with_every_block_the_chain_does_not_vouch_for) {
   constexpr uint32_t last = 20;
   const pruned_original made = plain_and_pruned_logs(dir, last, 12, 1500);
   const std::string log_text = (dir / "blocks" / "blocks.log").generic_string();
   for (const bool pruned : {false, true}) {
      const fs::path src = pruned ? dir / "pruned" : dir / "plain";
      const std::string whole = bytes_of(src / "blocks.log");
      // D's previous id past its number too: D is the damaged one, as its id changes, and the
      // block before it is kept. (A few bits rotted there are written back: see the table of mends
      // that keep every whole block.)
      std::vector<uncovered_header_byte> fields(std::begin(uncovered_header_bytes), std::end(uncovered_header_bytes));
      fields.push_back({"its previous id past its number", korvo::chain::blknum_offset + 10});
      const size_t previous_field = fields.size() - 1;
      for (const auto& field : fields) {
         for (const uint32_t damaged : {last - 3, last - 1}) {
            for (const bool cut : {false, true}) {
               const std::string where = std::string(pruned ? "pruned" : "plain") + ", a bit of " + field.what +
                                         " of block " + std::to_string(damaged) +
                                         (cut ? ", the last append cut" : ", the end whole");
               SCOPED_TRACE(where);
               std::string bytes = whole;
               const uint64_t at = made.starts[damaged - 1] + field.at;
               // A few bits of a previous id rotted are written back where a whole block after it
               // names the block's id, below a whole end or a torn one: there three bytes of it are
               // damaged. The last whole block below a torn end is named by the cut entry alone: there
               // it is a bit, as in every other field.
               const bool id_bytes = &field == &fields[previous_field] && (!cut || damaged + 1 < last);
               for (uint64_t i = 0; i < (id_bytes ? 3u : 1u); ++i)
                  bytes[at + i] = static_cast<char>(bytes[at + i] ^ (id_bytes ? 0xff : 1));
               if (cut) bytes.resize(made.starts[last - 1] + 100);
               // A pruned log keeps the blocks above D up to the last whole one where two or more lie
               // there and they are more than its whole kept ones below D.
               const uint32_t last_whole = cut ? last - 1 : last;
               const uint32_t below = std::min(made.whole_back_from(bytes, damaged - 1),
                                               kept_from_own_count(bytes, whole, made.starts[last - 1], damaged - 1));
               const bool newest = pruned && damaged + 2 <= last_whole && last_whole - damaged > below;
               const uint32_t kept_last = newest ? last_whole : damaged - 1;
               std::vector<std::vector<std::string>> commands{{"print-log"}, {"make-index"},
                                                              {"print-log", "--first", "2", "--last", "4"}};
               if (pruned) {
                  commands.push_back({"vacuum"});
               } else {
                  commands.push_back({"smoke-test"});
                  commands.push_back({"trim-blocklog", "--first", "0", "--last", "10"});
               }
               std::string mend;
               for (const auto& command : commands) {
                  SCOPED_TRACE(joined(command));
                  fs::remove_all(dir / "blocks");
                  fs::create_directories(dir / "blocks");
                  program_run::write_file(dir / "blocks" / "blocks.log", bytes);
                  fs::copy_file(src / "blocks.index", dir / "blocks" / "blocks.index");
                  const auto r = run_naming_damage(dir, command, log_text, damaged, mend, where);
                  if (command.size() > 1 && command[0] == "print-log") {
                     // The blocks asked for are whole: printed, the damage after them told beside them.
                     // A pruned log's first block lies above them: a range that prints none of what
                     // was asked fails.
                     if (!pruned) {
                        EXPECT_EQ(r.status, 0) << r.err;
                        EXPECT_EQ(printed_numbers(r.out), (std::vector<uint32_t>{2, 3, 4})) << r.err;
                     } else {
                        EXPECT_EQ(r.status, 255) << r.err;
                        EXPECT_EQ(printed_numbers(r.out), std::vector<uint32_t>{}) << r.err;
                     }
                  } else {
                     EXPECT_NE(r.status, 0) << r.err;
                  }
                  if (command[0] == "print-log" && command.size() == 1) {
                     const std::vector<uint32_t> printed = printed_numbers(r.out);
                     ASSERT_FALSE(printed.empty()) << r.err;
                     EXPECT_EQ(printed.back(), kept_last) << r.err;
                  }
               }
               ASSERT_FALSE(mend.empty());
               fs::remove_all(dir / "blocks");
               fs::create_directories(dir / "blocks");
               program_run::write_file(dir / "blocks" / "blocks.log", bytes);
               fs::copy_file(src / "blocks.index", dir / "blocks" / "blocks.index");
               ASSERT_EQ(mend_keeping_its_cut(dir, dir / "blocks" / "blocks.log", bytes, mend), "");
               if (pruned) {
                  const uint32_t held = newest ? last_whole - damaged : below;
                  EXPECT_EQ(pruned_log_problem(bytes_of(dir / "blocks" / "blocks.log"), made, kept_last, held), "")
                      << mend;
                  const auto v = run({"block-log", "--blocks-dir", "blocks", "vacuum"});
                  EXPECT_EQ(v.status, 0) << mend << "\n" << v.err;
                  EXPECT_EQ(plain_log_problem(dir / "blocks", made, kept_last - held + 1, kept_last), "") << mend;
               } else {
                  EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, made.starts[damaged - 1]))
                      << mend;
                  EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, damaged - 1), "") << mend;
               }
            }
         }
      }
   }
}

// ---------------------------------------------------------------- a pruned log's first kept block

// A pruned log keeping its last 20 of 60 blocks, its index as make-index writes it (a released
// block's slot 0), that lost one 512-byte sector of its last 12 entries in a power cut, each
// sector alone: print-log prints every whole kept block below the damage, none below the first
// kept block the log's own count names (where the sector left that count, the start before it and
// the last block's number), never blames the index, and its mend, run as printed, keeps exactly
// those blocks, each the original (the whole blocks above the damage instead, where two or more
// lie there and they are more); vacuum after it keeps every one of them.
TEST_F(operator_words_program, a_lost_sector_of_a_pruned_log_indexed_by_make_index_keeps_its_kept_blocks_below_it) {
   namespace kc = korvo::chain;
   constexpr uint32_t last = 60, keep = 20;
   const pruned_original made = plain_and_pruned_logs(dir, last, keep, 1500);
   const auto indexed = run({"block-log", "--blocks-dir", "pruned", "make-index"});
   ASSERT_EQ(indexed.status, 0) << indexed.err;
   const std::string whole = bytes_of(dir / "pruned" / "blocks.log");
   const std::string index = bytes_of(dir / "pruned" / "blocks.index");
   const uint32_t first_kept = last - static_cast<uint32_t>(le_at(whole, whole.size() - 4, 4)) + 1;
   ASSERT_EQ(le_at(index, 8 * (first_kept - 2), 8), 0u) << "make-index gives a released block no position";
   ASSERT_GT(made.whole_back_from(whole, last), last - first_kept + 1) << "a released entry is left whole below them";
   const std::vector<uint64_t> sectors = [&] {
      std::vector<uint64_t> v;
      for (uint64_t at = made.starts[last - 12] / 512 * 512; at < whole.size(); at += 512) v.push_back(at);
      return v;
   }();
   std::vector<std::string> problems(sectors.size());
   on_four_workers(dir / "work", sectors.size(), [&](const fs::path& w, size_t i) {
      fs::remove_all(w);
      fs::create_directories(w / "blocks");
      std::string bytes = whole;
      std::fill(bytes.begin() + static_cast<long>(sectors[i]),
                bytes.begin() + static_cast<long>(std::min<uint64_t>(sectors[i] + 512, bytes.size())), '\0');
      program_run::write_file(w / "blocks" / "blocks.log", bytes);
      program_run::write_file(w / "blocks" / "blocks.index", index);
      uint32_t damaged = first_kept;
      while (damaged <= last && made.holds(bytes, damaged)) ++damaged;
      const uint32_t below = damaged - 1;
      const uint32_t lowest = std::max(lowest_whole_from(made, bytes, first_kept), below - std::min(below,
                                       kept_from_own_count(bytes, whole, made.starts[last - 1], below)) + 1);
      // The whole blocks above the highest damaged one up to the last are kept where two or more
      // lie there and they are more than the whole chain below the damage; else those below it.
      uint32_t top_damaged = last;
      while (top_damaged > below && made.holds(bytes, top_damaged)) --top_damaged;
      const bool newest = top_damaged + 2 <= last && last - top_damaged > below - lowest + 1;
      const uint32_t kept_last = newest ? last : below;
      const auto print = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"},
                                                            {.cwd = w});
      std::string& p = problems[i];
      const std::vector<uint32_t> printed = printed_numbers(print.out);
      if (print.status != 255) p = "print-log exits " + std::to_string(print.status);
      else if (print.err.find("blocks.index file is invalid") != std::string::npos) p = "the index is blamed";
      else if (printed.empty() || printed.back() != kept_last ||
               (newest ? printed.front() != top_damaged + 1 : printed.front() < lowest || printed.front() > first_kept))
         p = "printed blocks " + (printed.empty() ? std::string("none") : std::to_string(printed.front()) + "-" +
                                  std::to_string(printed.back()));
      else p = mend_and_check(w, print.err, made, kept_last, kept_last - printed.front() + 1);
      if (!p.empty()) p = "sector at " + std::to_string(sectors[i]) + ", block " + std::to_string(damaged) + " the first damaged: " + p + "\n" + print.err;
   });
   for (const auto& p : problems) EXPECT_EQ(p, "");
}

/// `blocks` made afresh, holding the log `bytes` and, where one is named, a copy of the index `index`.
void fresh_blocks(const fs::path& blocks, const std::string& bytes, const std::optional<fs::path>& index = {}) {
   fs::remove_all(blocks);
   fs::create_directories(blocks);
   program_run::write_file(blocks / "blocks.log", bytes);
   if (index) fs::copy_file(*index, blocks / "blocks.index");
}

// A pruned log keeping 231..400 whose release edge fell 0 to 10 bytes into the entry of block 230
// below its first kept one (those bytes zeros, the rest of it left), or into a lower one's, leaving
// 1, 3 or 6 whole released entries below block 231 in the page where it begins (a prune releases
// whole pages only), with one bit of block 231's receipts rotted, or of its header (its action
// root, producer, schedule version, time, previous id, block number or transaction root), and its
// last append cut by a crash. Block 232 no longer names block 231 (its header rotted), or block
// 231 is no whole block (its receipts, its root), and the released blocks below it are named by
// no block the chain vouches for. The rotted first kept block is cut, nothing below it kept, and
// every whole block after it kept: the mend every command prints, run as printed, and vacuum
// after it keep 232..399, each the original.
TEST_F(operator_words_program, a_rotted_first_kept_block_is_cut_and_the_whole_blocks_after_it_kept) {
   namespace kc = korvo::chain;
   struct rot {
      std::string what;
      std::vector<uint32_t> edges;  ///< how far into the cut entry the release's zeros reach
      std::function<uint64_t(const pruned_original&)> at;  ///< the byte whose bit rots
      uint32_t spared = 0;  ///< the whole released entries below block 231 in its page
   };
   std::vector<uint32_t> every_edge;
   for (uint32_t edge = 0; edge <= 10; ++edge) every_edge.push_back(edge);
   // A byte of its packed transaction, near its entry's end.
   std::vector<rot> rots{{"its receipts", every_edge, [](const pruned_original& m) { return m.ends[230] - 8 - 20; }}};
   std::vector<std::pair<std::string, uint64_t>> header{
       {"its previous id", kc::blknum_offset + 10},
       {"its block number", kc::blknum_offset + 3},
       {"its transaction root", kc::blknum_offset + 32 + 5}};
   for (const auto& b : uncovered_header_bytes) header.emplace_back(b.what, b.at);
   for (const auto& [what, at] : header)
      rots.push_back({what, {0, 2, 6, 10}, [at = at](const pruned_original& m) { return m.starts[230] + at; }});
   for (const uint32_t spared : {1u, 3u, 6u}) {
      for (const size_t field : {size_t(0), size_t(3), size_t(4), size_t(6)})
         rots.push_back({header[field].first, {6},
                         [at = header[field].second](const pruned_original& m) { return m.starts[230] + at; }, spared});
      rots.push_back({rots[0].what, {6}, rots[0].at, spared});  // no whole block 231 at all
   }
   std::set<std::pair<uint32_t, uint32_t>> layouts;
   for (const auto& r : rots)
      for (const uint32_t edge : r.edges) layouts.emplace(r.spared, edge);
   for (const auto& [spared, edge] : layouts) {
      const fs::path at = dir / ("layout-" + std::to_string(spared) + "-" + std::to_string(edge));
      // The release edge cuts the entry below the spared ones (block 230's where none is spared;
      // at edge 0 it begins at the edge, whole, below block 231 as the receipts' rows have it).
      // Entries of about 536 bytes leave up to 6 whole ones below block 231 in its page.
      const uint32_t edge_block = 230 - spared;
      const pruned_layout l = make_pruned_layout(at, edge, edge_block, spared > 0 ? 240 : 450);
      const std::string whole = bytes_of(l.pruned / "blocks.log");
      ASSERT_EQ(le_at(whole, whole.size() - 4, 4), 170u);
      if (spared > 0) {
         const uint64_t page = l.made.starts[230] / 4096 * 4096;
         ASSERT_TRUE(l.made.starts[edge_block - 1] < page && l.made.starts[edge_block] >= page)
             << "the release edge cuts the entry of block " << edge_block << ": entries of "
             << l.made.ends[229] - l.made.starts[229] << " bytes, block 231 from byte " << l.made.starts[230];
         for (uint32_t n = edge_block + 1; n <= 230; ++n) ASSERT_TRUE(l.made.holds(whole, n)) << n;
      }
      for (const auto& r : rots) {
         if (r.spared != spared || std::find(r.edges.begin(), r.edges.end(), edge) == r.edges.end()) continue;
         SCOPED_TRACE("a bit of block 231's " + r.what.substr(4) + ", the release edge " + std::to_string(edge) +
                      " bytes into block " + std::to_string(edge_block) + "'s entry");
         std::string bytes = whole;
         const uint64_t rotted = r.at(l.made);
         bytes[rotted] = static_cast<char>(bytes[rotted] ^ 0x04);
         bytes.resize(l.made.starts[399] + 100);
         std::string mend;
         for (const char* command : {"print-log", "make-index", "vacuum"}) {
            SCOPED_TRACE(command);
            fresh_blocks(at / "blocks", bytes);
            const auto run = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", command},
                                                                {.cwd = at});
            EXPECT_EQ(run.status, 255) << run.err;
            expect_the_same_mend(mend, run.err, command);
            if (std::string(command) == "print-log") {
               const std::vector<uint32_t> printed = printed_numbers(run.out);
               EXPECT_TRUE(!printed.empty() && printed.front() == 232 && printed.back() == 399) << run.err;
            }
         }
         fresh_blocks(at / "blocks", bytes);
         const auto print = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"},
                                                               {.cwd = at});
         EXPECT_EQ(mend_and_check(at, print.err, l.made, 399, 168), "");
      }
      fs::remove_all(at);
   }
}

// ---------------------------------------------------------------- a pruned log's mend after a power cut

/// Blocks 1..`last` of `payload` bytes (block 1 of `first_payload`, which moves every later entry)
/// in `dir`/plain and the same log pruned to keep `keep` in `dir`/pruned (pruned in place, as the
/// node releases them), neither with its lock file; the plain log as made.
pruned_original plain_log_pruned_in_place(const fs::path& dir, uint32_t last, uint32_t keep, uint32_t payload,
                                          uint32_t first_payload) {
   namespace kc = korvo::chain;
   write_log_shifted(dir / "plain", last, first_payload, payload);
   fs::remove(dir / "plain" / "blocks.lock");
   const pruned_original made = original_of(dir / "plain");
   fs::create_directories(dir / "pruned");
   copy_log(dir / "plain" / "blocks.log", dir / "pruned" / "blocks.log", false);
   fs::copy_file(dir / "plain" / "blocks.index", dir / "pruned" / "blocks.index");
   { kc::block_log log(dir / "pruned", kc::block_log_config(kc::prune_blocklog_config{keep, 4096, std::nullopt})); }
   fs::remove(dir / "pruned" / "blocks.lock");
   return made;
}

/// The first block a whole pruned log's own count keeps.
uint32_t first_kept_of(const std::string& whole, uint32_t last) {
   return last - static_cast<uint32_t>(le_at(whole, whole.size() - 4, 4)) + 1;
}

// One power cut in a pruned log keeping its last 30 of 40 large entries (68 KB to 1 MB): its last
// append cut 1,000 bytes short, the count with it, and the 4 KiB page in which the entry of the
// block 3 or 10 below the end begins lost. The side of the damage with more whole blocks, here the
// kept ones below it, stays: the mend print-log, make-index and vacuum print is the same, and, run
// as printed, it and vacuum after it keep those, each the original. A range
// of the first kept blocks read before the mend is printed, or refused: never a success that
// printed none of it.
TEST_F(operator_words_program, a_lost_page_of_a_pruned_log_s_large_entries_keeps_the_whole_blocks_below_it) {
   constexpr uint32_t last = 40, keep = 30;
   for (const uint32_t payload : {68000u, 262000u, 1000000u}) {
      const fs::path src = dir / ("made-" + std::to_string(payload));
      const pruned_original made = plain_log_pruned_in_place(src, last, keep, payload, payload);
      const std::string whole = bytes_of(src / "pruned" / "blocks.log");
      const uint32_t first_kept = first_kept_of(whole, last);
      ASSERT_GT(first_kept, 1u) << "no block was released";
      for (const uint32_t below : {3u, 10u}) {
         const uint32_t paged = last - below;
         const std::string where = std::to_string(payload) + "-byte entries, the page where block " +
                                   std::to_string(paged) + " begins lost, the last append cut";
         SCOPED_TRACE(where);
         std::string bytes = whole.substr(0, made.ends[last - 1] - 1000);
         const uint64_t page = made.starts[paged - 1] / 4096 * 4096;
         std::fill(bytes.begin() + static_cast<long>(page), bytes.begin() + static_cast<long>(page + 4096), '\0');
         uint32_t damaged = first_kept;
         while (made.holds(bytes, damaged)) ++damaged;
         ASSERT_LE(damaged, paged);
         // The whole blocks above the highest damaged one up to the last whole one are kept where
         // two or more lie there and they are more than the whole ones below the damage; else those.
         uint32_t top_damaged = last - 1;
         while (made.holds(bytes, top_damaged)) --top_damaged;
         const bool newest = top_damaged + 2 <= last - 1 && last - 1 - top_damaged > made.whole_back_from(bytes, damaged - 1);
         const uint32_t kept = newest ? last - 1 : damaged - 1;
         const uint32_t held = newest ? last - 1 - top_damaged : made.whole_back_from(bytes, kept);
         ASSERT_GE(held, newest ? 2u : kept - first_kept + 1);
         const auto fresh = [&] { fresh_blocks(dir / "blocks", bytes, src / "pruned" / "blocks.index"); };
         std::string mend, said;
         for (const char* command : {"print-log", "make-index", "vacuum"}) {
            SCOPED_TRACE(command);
            fresh();
            const auto r = run({"block-log", "--blocks-dir", "blocks", command});
            EXPECT_EQ(r.status, 255) << r.err;
            expect_the_same_mend(mend, r.err, command);
            if (said.empty()) said = r.err;
         }
         fresh();
         const auto range = run({"block-log", "--blocks-dir", "blocks", "print-log", "--first",
                                 std::to_string(first_kept), "--last", std::to_string(first_kept + 9)});
         if (range.status == 0) {
            std::vector<uint32_t> asked;
            for (uint32_t n = first_kept; n <= first_kept + 9; ++n) asked.push_back(n);
            EXPECT_EQ(printed_numbers(range.out), asked) << range.err;
         } else {
            EXPECT_EQ(range.err.find("The blocks asked for were printed whole"), std::string::npos) << range.err;
         }
         // Below the blocks held whole, none of the range is there to print.
         const uint32_t released_last = first_kept - 1 - made.whole_back_from(whole, first_kept - 1);
         ASSERT_GE(released_last, 1u);
         fresh();
         const auto released = run({"block-log", "--blocks-dir", "blocks", "print-log", "--first", "1", "--last",
                                    std::to_string(released_last)});
         EXPECT_NE(released.status, 0) << released.err;
         EXPECT_EQ(printed_numbers(released.out), std::vector<uint32_t>{}) << released.err;
         fresh();
         EXPECT_EQ(mend_and_check(dir, said, made, kept, held), "");
      }
      fs::remove_all(src);
   }
}

// A pruned log of 300 KB to 1 MB entries whose file system refused to punch holes, so that the
// entries its prune released are left whole: blocks 1..7 keeping 4..7, a power cut having lost the
// page where the first kept block's entry begins (block 3's end with it) and cut the append of
// block 8 over the count. The whole chain below the damage, 1..2, reaches the log's first entry, as
// the released entries' chain does where no hole was punched: it proves no block kept, and no mend
// keeps it in place of the vouched kept blocks 5..7. Nor where that chain holds more blocks than
// the vouched ones above (blocks 1..12, the page of block 10 lost; 1..20, the page of block 15
// lost): released blocks never outweigh the kept ones, and 11..12 and 16..20 stay, the chain below
// kept beside the log. The mend print-log, make-index and vacuum print is the same, and, run as printed, it and
// vacuum after it keep those blocks, each the original.
TEST_F(operator_words_program, an_unpunched_prune_s_lost_page_keeps_the_kept_blocks_beside_it) {
   const struct {
      uint32_t last;    ///< the last whole block; the append after it is cut
      uint32_t paged;   ///< the block whose entry's first page is lost
      uint32_t low;     ///< the lowest block the mend keeps
      uint32_t high;    ///< the highest
   } rows[] = {{7, 4, 5, 7}, {12, 10, 11, 12}, {20, 15, 16, 20}};
   for (const auto& row : rows) {
      for (const uint32_t payload : {300000u, 520000u, 1000000u}) {
         SCOPED_TRACE(std::to_string(payload) + "-byte entries, blocks 1.." + std::to_string(row.last) +
                      ", the first page of block " + std::to_string(row.paged) + " lost");
         const fs::path src = dir / "made";
         fs::remove_all(src);
         generated_logs::write_log(src, 1, row.last + 1, std::nullopt, payload);
         fs::remove(src / "blocks.lock");
         const pruned_original made = original_of(src);
         // Flagged pruned as the node writes it, nothing punched; the count after block `last` went
         // with the cut append.
         std::string bytes = made.plain.substr(0, made.starts[row.last] + 100);
         bytes[3] = static_cast<char>(static_cast<unsigned char>(bytes[3]) | 0x80);
         const uint64_t page = made.starts[row.paged - 1] / 4096 * 4096;
         ASSERT_LT(page, made.ends[row.paged - 2] - 8) << "the start of the block before lies in the lost page";
         std::fill(bytes.begin() + static_cast<long>(page), bytes.begin() + static_cast<long>(page + 4096), '\0');
         ASSERT_TRUE(made.holds(bytes, row.paged - 2) && !made.holds(bytes, row.paged - 1) &&
                     !made.holds(bytes, row.paged) && made.holds(bytes, row.paged + 1));
         std::string mend;
         for (const char* command : {"print-log", "make-index", "vacuum"}) {
            SCOPED_TRACE(command);
            fresh_blocks(dir / "blocks", bytes);
            write_index(made, row.last, dir / "blocks" / "blocks.index");
            const auto r = run({"block-log", "--blocks-dir", "blocks", command});
            EXPECT_EQ(r.status, 255) << r.err;
            expect_the_same_mend(mend, r.err, command);
         }
         fresh_blocks(dir / "blocks", bytes);
         write_index(made, row.last, dir / "blocks" / "blocks.index");
         const auto print = run({"block-log", "--blocks-dir", "blocks", "print-log"});
         EXPECT_EQ(mend_and_check(dir, print.err, made, row.high, row.high - row.low + 1), "");
      }
   }
}

// A pruned log of 400 blocks keeping its last 5, its kept entries and the chain under them in one
// or two pages (block 1's size moves them against the page edges), one bit of a header byte no root
// covers rotted in block 398, the block before its newest whole one, and its last append cut: block
// 399 no longer names it, and the cut entry of block 400 names block 399. No block the chain does
// not vouch for is kept: the mend make-index, print-log and vacuum print is the same, and, run as
// printed, it and vacuum after it keep the whole blocks below block 398, each the original, and
// none from it on.
TEST_F(operator_words_program, a_small_keep_s_rotted_header_keeps_no_block_the_chain_does_not_vouch_for) {
   constexpr uint32_t last = 400, keep = 5;
   for (const uint32_t first_payload : {450u, 1300u, 2100u, 2900u, 3700u}) {
      const fs::path src = dir / "made";
      fs::remove_all(src);
      const pruned_original made = plain_log_pruned_in_place(src, last, keep, 450, first_payload);
      const std::string whole = bytes_of(src / "pruned" / "blocks.log");
      const uint32_t first_kept = first_kept_of(whole, last);
      ASSERT_LT(first_kept, last - 2);
      const fs::path w = dir / "w";
      for (const auto& field : uncovered_header_bytes) {
         SCOPED_TRACE(std::string("a bit of block 398's ") + (field.what + 4) + ", block 398 from byte " +
                      std::to_string(made.starts[397] % 4096) + " of its page");
         std::string bytes = whole;
         bytes[made.starts[397] + field.at] ^= 1;
         bytes.resize(made.starts[399] + 100);
         fs::remove_all(w);
         fresh_blocks(w / "blocks", bytes, src / "pruned" / "blocks.index");
         const auto vacuum = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"},
                                                                {.cwd = w});
         EXPECT_EQ(vacuum.status, 255) << vacuum.err;
         const auto index = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "make-index"},
                                                               {.cwd = w});
         EXPECT_EQ(mend_of(vacuum.err), mend_of(index.err)) << vacuum.err << "\n" << index.err;
         EXPECT_EQ(mended_and_vacuumed(w, made, false, lowest_whole_from(made, bytes, first_kept), first_kept, 397),
                   "");
      }
   }
}

/// The blocks of an idle chain (no transactions: each transaction root the empty one, whose first
/// byte is a zero), the id of its block `n` ending in a zero byte where `zero_ending`, so that the
/// previous id block `n + 1` names ends in one too: the first such chain, by the slot it begins at.
std::optional<korvo::chain::test_support::block_generator::options> idle_chain_whose_id_ends(uint32_t n,
                                                                                            bool zero_ending) {
   namespace ts = korvo::chain::test_support;
   for (uint32_t slot = 1000; slot < 1000 + 100000; ++slot) {
      ts::block_generator::options o;
      o.receipts_per_block = 0;
      o.sign = false;
      o.first_slot = slot;
      ts::block_generator gen(o);
      const auto blocks = gen.next(n);
      const auto id = blocks.back()->calculate_id();
      if ((reinterpret_cast<const unsigned char*>(id.data())[sizeof id - 1] == 0) == zero_ending) return o;
   }
   return std::nullopt;
}

// An idle chain's plain log of 20 blocks, block 19's producer rotted, the end whole or the next
// append cut by a crash: block 20 no longer names block 19, and nothing after block 20 vouches for
// it, or the cut entry names it. Whether the previous id block 20 names ends in a zero byte, as
// its transaction root begins with one, decides nothing (nor does either zero alone, which an
// idle chain's every root begins with): every command names block 19 damaged, and the mend each
// prints, run as printed, keeps blocks 1..18, each the original.
TEST_F(operator_words_program, an_idle_chain_s_rotted_block_before_the_last_is_cut_whatever_its_id_ends_in) {
   constexpr uint32_t last = 20, rotted = 19;
   const std::string log_text = (dir / "blocks" / "blocks.log").generic_string();
   for (const bool zero_ending : {true, false}) {
      const auto shape = idle_chain_whose_id_ends(rotted, zero_ending);
      ASSERT_TRUE(shape.has_value());
      for (const bool cut : {false, true}) {
         const std::string where = std::string("block 19's id ends in ") + (zero_ending ? "a zero" : "no zero") +
                                   (cut ? ", the next append cut" : ", the end whole");
         SCOPED_TRACE(where);
         const fs::path src = dir / "made";
         fs::remove_all(src);
         generated_logs::write_log(src, 1, cut ? last + 1 : last, std::nullopt, 0, *shape);
         fs::remove(src / "blocks.lock");
         const pruned_original made = original_of(src);
         ASSERT_TRUE(made.block(last).transactions.empty());
         ASSERT_EQ(made.block(last).transaction_mroot.data()[0], 0);
         std::string bytes = made.plain;
         if (cut) bytes.resize(made.starts[last] + 100);
         bytes[made.starts[rotted - 1] + 6] ^= 1;
         std::string mend;
         for (const char* command : {"print-log", "make-index", "smoke-test"}) {
            SCOPED_TRACE(command);
            fresh_blocks(dir / "blocks", bytes, src / "blocks.index");
            const auto r = run({"block-log", "--blocks-dir", "blocks", command});
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_EQ(block_named_damaged(r.err, log_text), rotted) << r.err;
            expect_the_same_mend(mend, r.err, command);
         }
         ASSERT_FALSE(mend.empty());
         fresh_blocks(dir / "blocks", bytes, src / "blocks.index");
         ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
         EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, made.starts[rotted - 1])) << mend;
         EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, rotted - 1), "") << mend;
      }
   }
}

// ---------------------------------------------------------------- faults of one line

/// Runs each of `mends` alone in `cwd`, on `log` written afresh into `blocks` each time (its index
/// `index`): the name of the first that fails, or "".
std::string mend_failing_alone(const fs::path& cwd, const fs::path& blocks, const std::string& log,
                               const std::string& index, const std::vector<std::string>& mends) {
   for (const auto& m : mends) {
      fs::remove_all(blocks);
      fs::create_directories(blocks);
      program_run::write_file(blocks / "blocks.log", log);
      program_run::write_file(blocks / "blocks.index", index);
      if (!run_in_bash(cwd, m)) return m;
   }
   return "";
}

// A trailer rotted at one of the last entries of a whole plain log, then its next append cut by a
// crash: each mend print-log, make-index and smoke-test print, run alone on the damaged log, works,
// and the one that cuts the end, alone, writes the rotted start back too and leaves the log as it
// was up to the cut entry, its index made; and all of them in the order printed leave the same.
TEST_F(operator_words_program, each_mend_printed_below_a_rotted_trailer_works_alone_and_in_order) {
   constexpr uint32_t last = 30;
   generated_logs::write_log(dir / "plain", 1, last, std::nullopt, 300);
   fs::remove(dir / "plain" / "blocks.lock");
   const pruned_original made = original_of(dir / "plain");
   const std::string index = bytes_of(dir / "plain" / "blocks.index");
   const std::string mended = made.plain.substr(0, made.starts[last - 1]);
   for (const uint32_t rotted : {last - 1, last - 2, last - 6}) {
      SCOPED_TRACE("the trailer of block " + std::to_string(rotted) + " rotted");
      std::string bytes = made.plain.substr(0, made.starts[last - 1] + 100);
      const uint64_t at = made.ends[rotted - 1] - 8;
      bytes[at + 1] = static_cast<char>(bytes[at + 1] ^ 0x04);
      for (const char* command : {"print-log", "make-index", "smoke-test"}) {
         SCOPED_TRACE(command);
         lay_blocks(bytes, index);
         const auto r = run({"block-log", "--blocks-dir", "blocks", command});
         EXPECT_NE(r.status, 0) << r.err;
         const std::vector<std::string> mends = printed_mends_of(r.err);
         const std::string cut = mend_of(r.err);
         ASSERT_FALSE(cut.empty()) << r.err;
         EXPECT_EQ(mend_failing_alone(dir, dir / "blocks", bytes, index, mends), "") << r.err;
         // The cut alone.
         EXPECT_EQ(mend_failing_alone(dir, dir / "blocks", bytes, index, {cut}), "") << r.err;
         EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == mended) << cut;
         EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.index") == index.substr(0, 8 * (last - 1))) << cut;
         // All of them, in order.
         lay_blocks(bytes, index);
         for (const auto& m : mends) EXPECT_TRUE(run_in_bash(dir, m)) << m;
         EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == mended) << r.err;
         EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.index") == index.substr(0, 8 * (last - 1))) << r.err;
      }
   }
}

// Behind a torn end, the last whole block's trailer rotted: with no index, a range of the first
// blocks reads them by the starts walked down from the last whole block's, the one the end's
// proof found, and prints them.
TEST_F(operator_words_program, a_range_behind_a_torn_end_walks_down_from_the_last_whole_start_the_proof_found) {
   constexpr uint32_t last = 20;
   generated_logs::write_log(dir / "plain", 1, last, std::nullopt, 300);
   const pruned_original made = original_of(dir / "plain");
   std::string bytes = made.plain.substr(0, made.starts[last - 1] + 100);
   const uint64_t at = made.ends[last - 2] - 8;
   bytes[at + 1] = static_cast<char>(bytes[at + 1] ^ 0x04);
   fs::create_directories(dir / "blocks");
   program_run::write_file(dir / "blocks" / "blocks.log", bytes);
   const auto r = run({"block-log", "--blocks-dir", "blocks", "print-log", "--first", "1", "--last", "5"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(printed_numbers(r.out), (std::vector<uint32_t>{1, 2, 3, 4, 5})) << r.err;
}

// A torn log beside another log's index with more slots than the torn log's span (one more, as the
// node's own index holds one for the cut entry, and more than that): the index is used only where
// its slot of the last whole block gives that block's start; another log's is not, and print-log
// prints every whole block, never blaming the index.
TEST_F(operator_words_program, another_log_s_longer_index_beside_a_torn_log_is_not_used) {
   constexpr uint32_t last = 20;
   generated_logs::write_log(dir / "plain", 1, last, std::nullopt, 300);
   generated_logs::write_log(dir / "other", 1, last + 10, std::nullopt, 700);
   const pruned_original made = original_of(dir / "plain");
   const std::string other = bytes_of(dir / "other" / "blocks.index");
   const std::string bytes = made.plain.substr(0, made.starts[last - 1] + 100);
   for (const uint32_t slots : {last, last + 5}) {
      SCOPED_TRACE(std::to_string(slots) + " slots of another log's index");
      lay_blocks(bytes, other.substr(0, 8 * size_t(slots)));
      const auto r = run({"block-log", "--blocks-dir", "blocks", "print-log"});
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_EQ(r.err.find("blocks.index file is invalid"), std::string::npos) << r.err;
      EXPECT_EQ(printed_blocks(r.out), last - 1) << r.err;
      EXPECT_FALSE(mend_of(r.err).empty()) << r.err;
   }
}

// A power cut that lost one page of the appends the node had not synced, inside the packed
// transaction of one of the last entries, whatever their size: ~64 KiB entries (the 4th-last of
// 40) and 1 MB ones (the 3rd-last of 10). The end's proof reaches as many entries whatever their
// size, so print-log and make-index refuse naming that block, smoke-test finds a problem, and the
// cut each prints, run as printed, keeps every block before it, each as it was made.
TEST_F(operator_words_program, a_lost_page_in_one_of_the_last_large_appends_is_named_whatever_their_size) {
   const struct {
      uint32_t last;
      uint32_t payload;
      uint32_t block;  ///< whose page is lost
   } rows[] = {{40, 64 * 1024, 37}, {10, 1024 * 1024, 8}};
   for (const auto& row : rows) {
      const std::string where = std::to_string(row.last) + " blocks of " + std::to_string(row.payload) +
                                " bytes, a page of block " + std::to_string(row.block) + " lost";
      SCOPED_TRACE(where);
      const fs::path src = dir / "made";
      fs::remove_all(src);
      generated_logs::write_log(src, 1, row.last, std::nullopt, row.payload);
      fs::remove(src / "blocks.lock");
      const pruned_original made = original_of(src);
      std::string bytes = made.plain;
      const uint64_t s = made.starts[row.block - 1], e = made.ends[row.block - 1];
      // A page in the middle of the entry: the transaction's bytes fill all but its first few hundred.
      const uint64_t page = (s + (e - s) / 2) / 4096 * 4096;
      ASSERT_GT(page, s + 1024);
      ASSERT_LT(page + 4096, e - 1024);
      std::fill(bytes.begin() + static_cast<long>(page), bytes.begin() + static_cast<long>(page + 4096), '\0');
      const std::string says =
          "Block " + std::to_string(row.block) + " of " + (dir / "blocks" / "blocks.log").generic_string() + " ";
      for (const std::string command : {"print-log", "make-index", "smoke-test"}) {
         SCOPED_TRACE(command);
         fs::remove_all(dir / "blocks");
         fs::create_directories(dir / "blocks");
         program_run::write_file(dir / "blocks" / "blocks.log", bytes);
         fs::copy_file(src / "blocks.index", dir / "blocks" / "blocks.index");
         const auto r = run({"block-log", "--blocks-dir", "blocks", command});
         EXPECT_EQ(r.status, 255) << r.err;
         EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << r.out;
         EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
         const std::string mend = mend_of(r.err);
         ASSERT_FALSE(mend.empty()) << r.err;
         ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
         EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, s)) << mend;
         EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, row.block - 1), "") << mend;
      }
   }
}

// Entries of over 6 MiB, the last 16 of which reach far further than 64 MiB below the end: a
// plain log of 24 blocks, 11..24 of them that large (1..10 small, so that printing them is
// cheap), block 14's entry (10 below the end, its start more than 64 MiB below it) damaged by a
// lost page of its transaction or by one rotted bit of its action root. The end's proof reaches
// its entries whatever their size: every command that reads the end names block 14 and prints
// the cut that keeps blocks 1..13, which, run as printed, keeps each of them as it was made; the
// whole blocks 1..10 are printed. The commands that fail leave the log as it is, so each fault's
// log is written once.
TEST_F(operator_words_program, damage_among_the_last_entries_of_over_6_mib_is_named_with_the_cut_below_it) {
   constexpr uint32_t last = 24, damaged = 14;
   const fs::path src = dir / "made";
   generated_logs::write_log_of_sizes(src, last, [](uint32_t n) { return n <= 10 ? 1500u : (25u << 20) / 4; });
   fs::remove(src / "blocks.lock");
   const pruned_original made = original_of(src);
   const uint64_t s = made.starts[damaged - 1], e = made.ends[damaged - 1];
   ASSERT_GT(made.plain.size() - s, uint64_t(64) << 20) << "the damaged entry lies within 64 MiB of the end";
   const std::string log_text = (dir / "blocks" / "blocks.log").generic_string();
   std::vector<uint32_t> first_ten;
   for (uint32_t n = 1; n <= 10; ++n) first_ten.push_back(n);
   for (const bool lost_page : {true, false}) {
      const std::string where = lost_page ? "a page of its transaction lost" : "a bit of its action root rotted";
      SCOPED_TRACE(where);
      std::string bytes = made.plain;
      if (lost_page) {
         const uint64_t page = (s + (e - s) / 2) / 4096 * 4096;
         std::fill(bytes.begin() + static_cast<long>(page), bytes.begin() + static_cast<long>(page + 4096), '\0');
      } else {
         bytes[s + uncovered_header_bytes[0].at] ^= 1;
      }
      fs::remove_all(dir / "blocks");
      fs::create_directories(dir / "blocks");
      program_run::write_file(dir / "blocks" / "blocks.log", bytes);
      const std::vector<std::vector<std::string>> commands{{"print-log"},
                                                           {"print-log", "--first", "1", "--last", "10"},
                                                           {"make-index"},
                                                           {"smoke-test"},
                                                           {"trim-blocklog", "--first", "0", "--last", "20"}};
      std::string mend;
      for (const auto& command : commands) {
         SCOPED_TRACE(joined(command));
         fs::copy_file(src / "blocks.index", dir / "blocks" / "blocks.index", fs::copy_options::overwrite_existing);
         const auto r = run_naming_damage(dir, command, log_text, damaged, mend, where);
         if (command.size() > 1 && command[0] == "print-log") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(printed_numbers(r.out), first_ten) << r.err;
         } else {
            EXPECT_EQ(r.status, 255) << r.err;
         }
         ASSERT_EQ(fs::file_size(dir / "blocks" / "blocks.log"), bytes.size());
      }
      ASSERT_FALSE(mend.empty());
      ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
      EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, s)) << mend;
      EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, damaged - 1), "") << mend;
   }
}

/// `bytes` written to `file`, each 4 KiB page of zeros left a hole: a log of large blocks that are
/// mostly zeros takes little disk.
void write_sparse(const fs::path& file, const std::string& bytes) {
   const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   ASSERT_GE(fd, 0) << file;
   ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0) << file;
   // Compared whole against a page of zeros: a check per byte of a log this large would cost more
   // than the commands it is written for.
   static const char zeros[4096] = {};
   for (size_t at = 0; at < bytes.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, bytes.size() - at);
      if (std::memcmp(bytes.data() + at, zeros, n) == 0) continue;
      ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n)) << file;
   }
   ASSERT_EQ(::close(fd), 0) << file;
}

/// A plain log in `src` of blocks 1 to `first_large` - 1 of 1,500 bytes, by the log itself, and
/// blocks `first_large` to `last` after them of `payload` bytes (zeros but their last 8 KiB, so
/// that a file's holes hold them; the last of 1,500 bytes where `small_last`), entry by entry as
/// the log appends them: the log as made, the large entries only in memory.
pruned_original log_of_large_entries(const fs::path& src, uint32_t payload, uint32_t last, bool small_last,
                                     uint32_t first_large = 3) {
   namespace kc = korvo::chain;
   fs::remove_all(src);
   kc::test_support::block_generator::options o;
   o.sign = false;
   o.payload_pattern_tail = 8192;
   kc::test_support::block_generator gen(o);
   {
      kc::block_log log(src, kc::block_log_config(kc::basic_blocklog_config{}));
      for (uint32_t n = 1; n < first_large; ++n) {
         gen.set_payload_bytes(1500);
         const auto b = gen.next();
         if (n == 1) log.reset(kc::genesis_state(), b);
         else log.append(b, b->calculate_id());
      }
      log.flush();
   }
   pruned_original made = original_of(src);
   for (uint32_t n = first_large; n <= last; ++n) {
      gen.set_payload_bytes(n < last || !small_last ? payload : 1500);
      const auto b = gen.next();
      const uint64_t start = made.plain.size();
      made.plain.append(b->packed_bytes.data(), b->packed_bytes.size());
      for (int i = 0; i < 8; ++i) made.plain += static_cast<char>((start >> (8 * i)) & 0xff);
      made.starts.push_back(start);
      made.ends.push_back(made.plain.size());
   }
   return made;
}

/// The index of blocks 1..`last` of `made`.
std::string index_of(const pruned_original& made, uint32_t last) {
   std::string index;
   for (uint32_t n = 1; n <= last; ++n)
      for (int i = 0; i < 8; ++i) index += static_cast<char>((made.starts[n - 1] >> (8 * i)) & 0xff);
   return index;
}

// A plain log of six blocks, 1 and 2 small, 3 to 5 of 24 MB, 32 MB, 40 MiB or 72 MiB (zeros but
// their last 8 KiB, so that the file's holes hold them): a power cut lost the 4 KiB page where block
// 4's entry begins, block 3's end and the start its last 8 bytes give with it, and cut the append of
// block 6 100 bytes in. Block 5's entry is whole and ends 100 bytes before the end, and block 2's,
// the last whole block with whole blocks down to the first below it, ends more than 64 MiB below
// the end; with 40 MiB entries the damaged blocks 3 and 4 alone span more than 64 MiB below block
// 5, and with 72 MiB entries each entry is larger than that.
// Every command that reads the end names damage from block 3 on and prints the cut that keeps
// blocks 1..2, which, run as printed, keeps each as it was made.
TEST_F(operator_words_program, a_cut_end_above_damage_is_mended_below_it_whatever_the_entries_size) {
   const std::string log_text = (dir / "blocks" / "blocks.log").generic_string();
   for (const uint32_t payload : {24000000u, 32000000u, 40u << 20, 72u << 20}) {
      const std::string where = std::to_string(payload) + "-byte blocks 3 to 5";
      SCOPED_TRACE(where);
      // Block 6's first 100 bytes alone are written: its size changes nothing.
      const pruned_original made = log_of_large_entries(dir / "made", payload, 6, true);
      const uint64_t page = made.starts[3] / 4096 * 4096;
      ASSERT_LT(page, made.ends[2] - 8) << "block 3's start lies in the lost page";
      std::string bytes = made.plain.substr(0, made.starts[5] + 100);
      std::fill(bytes.begin() + static_cast<long>(page), bytes.begin() + static_cast<long>(page + 4096), '\0');
      ASSERT_GT(bytes.size() - made.ends[1], uint64_t(64) << 20) << "block 2 ends within 64 MiB of the end";
      ASSERT_TRUE(made.holds(bytes, 5) && made.holds(bytes, 2) && !made.holds(bytes, 3) && !made.holds(bytes, 4));
      const std::string index = index_of(made, 5);
      const std::vector<std::vector<std::string>> commands{
          {"print-log"}, {"smoke-test"}, {"make-index"}, {"trim-blocklog", "--first", "0", "--last", "4"}};
      // The commands that refuse leave the log as it is (each is held to that below), so the
      // log is written once.
      fs::remove_all(dir / "blocks");
      fs::create_directories(dir / "blocks");
      write_sparse(dir / "blocks" / "blocks.log", bytes);
      std::string mend;
      for (const auto& command : commands) {
         SCOPED_TRACE(joined(command));
         program_run::write_file(dir / "blocks" / "blocks.index", index);
         std::vector<std::string> args{"block-log", "--blocks-dir", "blocks"};
         args.insert(args.end(), command.begin(), command.end());
         const auto r = program_run::run_brivon_util(args, dir, {.cwd = dir});
         EXPECT_EQ(r.status, 255) << r.err;
         const auto named = block_named_damaged(r.err, log_text);
         EXPECT_TRUE(named && *named >= 3 && *named <= 5) << r.err;
         EXPECT_NE(r.err.find("the last whole block is block 2."), std::string::npos) << r.err;
         expect_the_same_mend(mend, r.err, joined(command));
         if (command[0] == "print-log") {
            EXPECT_EQ(printed_numbers(r.out), (std::vector<uint32_t>{1, 2})) << r.err;
         }
         ASSERT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == bytes) << "a refusing command changed the log";
      }
      ASSERT_FALSE(mend.empty());
      ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
      EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, made.starts[2])) << mend;
      EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, 2), "") << mend;
   }
   fs::remove_all(dir / "made");
   fs::remove_all(dir / "blocks");
}

// A plain log of five blocks, 1 to 3 small, 4 and 5 of 40 MiB or 72 MiB (zeros but their last 8 KiB,
// so that the file's holes hold them), whose last append, block 5's, did not all reach the disk:
// its first page (from its start to the page's end) or its first sector lost, its 8-byte start
// written; or the append torn with 70 MiB of it written. No whole entry ends within 64 MiB of the
// end. Every command that reads the end tells block 4 as the last whole block and prints the same
// cut, which, run as printed through bash, keeps blocks 1..4 each as it was made. The same log
// whole reads whole.
TEST_F(operator_words_program, a_large_last_append_lost_in_part_is_cut_keeping_every_whole_block) {
   enum class loss { first_page, first_sector, torn, none };
   const struct {
      const char* what;
      uint32_t payload;
      loss lost;
   } rows[] = {
       {"40 MiB entries, the last one's first page lost", 40u << 20, loss::first_page},
       {"72 MiB entries, the last one's first sector lost", 72u << 20, loss::first_sector},
       {"72 MiB entries, the last append torn with 70 MiB of it written", 72u << 20, loss::torn},
       {"72 MiB entries, whole", 72u << 20, loss::none},
   };
   // The log of each size is made once, for the rows that follow one another with it.
   std::optional<pruned_original> made_of_size;
   uint32_t made_payload = 0;
   for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      if (!made_of_size || made_payload != row.payload) {
         made_of_size = log_of_large_entries(dir / "made", row.payload, 5, false, 4);
         made_payload = row.payload;
      }
      const pruned_original& made = *made_of_size;
      const uint64_t start = made.starts[4];
      std::string bytes = made.plain;
      if (row.lost == loss::torn) {
         bytes.resize(start + (uint64_t(70) << 20));
      } else if (row.lost != loss::none) {
         const uint64_t unit = row.lost == loss::first_page ? 4096 : 512;
         std::fill(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>((start / unit + 1) * unit),
                   '\0');
      }
      ASSERT_TRUE(made.holds(bytes, 4));
      if (row.lost != loss::none) {
         ASSERT_FALSE(made.holds(bytes, 5));
      }
      if (row.payload > (64u << 20)) {
         ASSERT_GT(bytes.size() - made.ends[3], uint64_t(64) << 20) << "block 4 ends within 64 MiB of the end";
      }
      fs::remove_all(dir / "blocks");
      fs::create_directories(dir / "blocks");
      write_sparse(dir / "blocks" / "blocks.log", bytes);
      // The small blocks alone are printed: 72 MiB blocks take seconds to print, and the end is
      // proved whichever are asked for.
      const std::vector<std::vector<std::string>> commands{
          {"print-log", "--first", "1", "--last", "2"}, {"make-index"}, {"smoke-test"}};
      std::string mend;
      for (const auto& command : commands) {
         SCOPED_TRACE(joined(command));
         program_run::write_file(dir / "blocks" / "blocks.index", index_of(made, 5));
         std::vector<std::string> args{"block-log", "--blocks-dir", "blocks"};
         args.insert(args.end(), command.begin(), command.end());
         const auto r = program_run::run_brivon_util(args, dir, {.cwd = dir});
         // print-log prints the blocks asked for, and tells the end after them.
         const bool prints = command[0] == "print-log";
         if (prints) {
            EXPECT_EQ(printed_numbers(r.out), (std::vector<uint32_t>{1, 2})) << r.err;
         }
         EXPECT_EQ(r.status, prints || row.lost == loss::none ? 0 : 255) << r.err;
         if (row.lost == loss::none) {
            EXPECT_EQ(mend_of(r.err), "") << r.err;
            continue;
         }
         EXPECT_NE(r.err.find("the last whole block is block 4."), std::string::npos) << r.err;
         expect_the_same_mend(mend, r.err, joined(command));
         ASSERT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == bytes) << "a refusing command changed the log";
      }
      if (row.lost == loss::none) continue;
      ASSERT_FALSE(mend.empty());
      ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
      EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, start)) << mend;
      EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, 4), "") << mend;
   }
   fs::remove_all(dir / "made");
   fs::remove_all(dir / "blocks");
}

/// For program_run::run_options::before_start: an address space of 1 GiB, less than the logs
/// the rows that take it are given.
bool address_space_of_1_gib(const void*) {
   const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
   return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

/// Whether `row` can run its commands under an address-space limit here; it is told not run where not.
bool runs_under_an_address_space_limit(const std::string& row) {
#if defined(__SANITIZE_ADDRESS__)
   // The sanitizer reserves terabytes of shadow memory at start, which no address-space limit admits.
   jx_test::row_not_run(row, "the address sanitizer's shadow memory leaves no address-space limit to run under");
   return false;
#else
   (void)row;
   return true;
#endif
}

/// A plain log, most of it the holes of blocks of 1 MiB of zeros, whose last block starts exactly
/// 1 GiB above block 3's start (byte 8192, a page's start, so that block 2's entry ends the page
/// before it with its own start): a start 1 GiB lower, or the 8 bytes that end that early page,
/// give an early entry's start, where the block-number checks pass. The blocks up to the last
/// filler are made once; each tail asked for replaces the one before. A block whose size is asked
/// for is made of the payload that gives it, tried on a copy of the generator.
class log_far_above_an_early_entry {
 public:
   static constexpr uint64_t early = 8192, gib = uint64_t(1) << 30, filler = uint64_t(1) << 20;
   static constexpr uint64_t last_start = early + gib, tail_room = uint64_t(32) << 20;

   explicit log_far_above_an_early_entry(const fs::path& src) : _gen(generator_options()) {
      namespace kc = korvo::chain;
      fs::remove_all(src);
      {
         kc::block_log log(src, kc::block_log_config(kc::basic_blocklog_config{}));
         _gen.set_payload_bytes(1500);
         log.reset(kc::genesis_state(), _gen.next());
         log.flush();
      }
      _made = original_of(src);
      fs::remove_all(src);
      _made.plain.reserve(last_start + (uint64_t(32) << 20));
      if (!ending_at(early)) return;
      _gen.set_payload_bytes(1500);
      append(_gen.next());
      // What the fillers leave below the last start takes the largest tail and a block before it.
      _gen.set_payload_bytes(static_cast<uint32_t>(filler));
      while (_made.plain.size() + filler + tail_room < last_start) append(_gen.next());
      _base_blocks = _made.starts.size();
      _base_gen = _gen;
   }

   /// The log ending in `tail` blocks of `entry` bytes each, the last at last_start; nothing
   /// where no payload gives them.
   const pruned_original* with_tail(uint64_t entry, uint32_t tail) {
      if (_base_blocks == 0) return nullptr;
      _made.plain.resize(_made.ends[_base_blocks - 1]);
      _made.starts.resize(_base_blocks);
      _made.ends.resize(_base_blocks);
      _gen = _base_gen;
      if (!ending_at(last_start - (tail - 1) * entry)) return nullptr;
      for (uint32_t n = 1; n <= tail; ++n)
         if (!ending_at(_made.plain.size() + entry)) return nullptr;
      return _made.starts.back() == last_start ? &_made : nullptr;
   }

 private:
   static korvo::chain::test_support::block_generator::options generator_options() {
      korvo::chain::test_support::block_generator::options o;
      o.sign = false;
      o.payload_pattern_tail = 8192;
      return o;
   }
   void append(const korvo::chain::signed_block_ptr& b) {
      const uint64_t start = _made.plain.size();
      _made.plain.append(b->packed_bytes.data(), b->packed_bytes.size());
      for (int i = 0; i < 8; ++i) _made.plain += static_cast<char>((start >> (8 * i)) & 0xff);
      _made.starts.push_back(start);
      _made.ends.push_back(_made.plain.size());
   }
   /// Appends the next block, its entry ending at `end`; false where no payload gives that.
   bool ending_at(uint64_t end) {
      uint64_t payload = end - _made.plain.size() - 8;
      for (int tries = 0; tries < 6; ++tries) {
         korvo::chain::test_support::block_generator trial = _gen;
         trial.set_payload_bytes(static_cast<uint32_t>(payload));
         const auto b = trial.next();
         const uint64_t at = _made.plain.size() + b->packed_bytes.size() + 8;
         if (at == end) {
            _gen = trial;
            append(b);
            return true;
         }
         if (at > end && payload < at - end) return false;
         payload = payload + end - at;
      }
      return false;
   }

   korvo::chain::test_support::block_generator _gen;
   korvo::chain::test_support::block_generator _base_gen;
   pruned_original _made;
   size_t _base_blocks = 0;
};

// A plain log of about 1 GiB, all but a few MB of it holes, its last blocks of 536 bytes, 64 KiB
// or 8 MiB: bit 30 of the last entry's start cleared, so that it gives block 3's start 1 GiB below
// it; or a misdirected write that left a copy of the log's second page as its last page, whose
// last 8 bytes give block 2's start. Each command that reads the end, run with an address space of
// 1 GiB, less than the log, prints the mend a run without that limit prints; run as printed
// through bash, and the index made again (a plain log has nothing to vacuum), the log holds every
// block the mend keeps as it was made.
TEST_F(operator_words_program, a_damaged_end_is_mended_in_an_address_space_smaller_than_the_log) {
   enum class damage { start_bit_30, early_page_copied_last };
   const struct {
      const char* what;
      uint64_t entry;
      damage done;
      std::vector<std::vector<std::string>> commands;
      /// The last block the mend keeps, counted back from the log's last.
      uint32_t kept_below_last;
   } rows[] = {
       {"a plain log of 536-byte entries, bit 30 of the last start cleared", 536, damage::start_bit_30,
        {{"print-log", "--first", "1", "--last", "2"}, {"smoke-test"}, {"make-index"}, {"trim-blocklog", "--first", "0", "--last", "3"}},
        0},
       {"a plain log of 64 KiB entries, bit 30 of the last start cleared", 64 << 10, damage::start_bit_30,
        {{"print-log", "--first", "1", "--last", "2"}, {"smoke-test"}, {"make-index"}, {"trim-blocklog", "--first", "0", "--last", "3"}},
        0},
       {"a plain log of 64 KiB entries, its second page written again as its last", 64 << 10,
        damage::early_page_copied_last, {{"make-index"}, {"smoke-test"}}, 1},
       {"a plain log of 8 MiB entries, bit 30 of the last start cleared", 8 << 20, damage::start_bit_30,
        {{"print-log", "--first", "1", "--last", "2"}, {"smoke-test"}, {"make-index"}, {"trim-blocklog", "--first", "0", "--last", "3"}},
        0},
   };
   log_far_above_an_early_entry logs(dir / "made");
   // The log of each size is made once, for the rows that follow one another with it.
   const pruned_original* made_of_size = nullptr;
   uint64_t made_entry = 0;
   for (const auto& row : rows) {
      if (!runs_under_an_address_space_limit(row.what)) continue;
      SCOPED_TRACE(row.what);
      if (made_entry != row.entry) {
         made_of_size = logs.with_tail(row.entry, 4);
         made_entry = row.entry;
      }
      // A row that fails ends itself, not the rows after it.
      [&] {
      ASSERT_NE(made_of_size, nullptr) << "no payload makes the entries of the sizes asked for";
      const pruned_original& made = *made_of_size;
      const uint32_t last = made.last();
      const uint64_t size = made.plain.size();
      ASSERT_GT(size, uint64_t(1) << 30) << "the log is no larger than the address space its commands are given";
      // The last page as the damage leaves it.
      if (row.done == damage::early_page_copied_last) {
         ASSERT_EQ(size % 4096, 0u) << "the log ends inside a page";
      }
      std::string last_page = made.plain.substr(size - 4096);
      if (row.done == damage::start_bit_30)
         last_page[4096 - 8 + 3] = static_cast<char>(static_cast<unsigned char>(last_page[4096 - 8 + 3]) & ~0x40u);
      else
         last_page = made.plain.substr(4096, 4096);
      fs::remove_all(dir / "blocks");
      fs::create_directories(dir / "blocks");
      const fs::path log = dir / "blocks" / "blocks.log";
      write_sparse(log, made.plain);
      {
         const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, last_page.data(), 4096, static_cast<off_t>(size - 4096)), 4096);
         ASSERT_EQ(::close(fd), 0);
      }
      const auto log_as_damaged = [&] {
         std::ifstream in(log, std::ios::binary);
         std::string tail(4096, '\0');
         in.seekg(static_cast<std::streamoff>(size - 4096));
         in.read(tail.data(), 4096);
         return fs::file_size(log) == size && in && tail == last_page;
      };
      const auto run_limited_to = [&](const std::vector<std::string>& command, bool limited) {
         std::vector<std::string> args{"block-log", "--blocks-dir", "blocks"};
         args.insert(args.end(), command.begin(), command.end());
         program_run::write_file(dir / "blocks" / "blocks.index", index_of(made, last));
         return program_run::run_brivon_util(
             args, dir, {.cwd = dir, .before_start = limited ? address_space_of_1_gib : nullptr});
      };
      // Every command prints the same mend (held to that below): one run without the limit tells it.
      std::string mend = mend_of(run_limited_to(row.commands[0], false).err);
      ASSERT_FALSE(mend.empty());
      for (const auto& command : row.commands) {
         SCOPED_TRACE(joined(command));
         const auto r = run_limited_to(command, true);
         EXPECT_EQ(r.err.find("could not be made"), std::string::npos) << r.err;
         // print-log prints the blocks asked for, and tells the end after them.
         EXPECT_EQ(r.status, command[0] == "print-log" ? 0 : 255) << r.err;
         expect_the_same_mend(mend, r.err, joined(command));
         if (command[0] == "print-log") {
            EXPECT_EQ(printed_numbers(r.out), (std::vector<uint32_t>{1, 2})) << r.err;
         }
         ASSERT_TRUE(log_as_damaged()) << "a refusing command changed the log";
      }
      ASSERT_FALSE(mend.empty());
      ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
      // A plain log has nothing to vacuum: its index is made again instead.
      const auto v = run({"block-log", "--blocks-dir", "blocks", "make-index"});
      ASSERT_EQ(v.status, 0) << v.err;
      EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, last - row.kept_below_last), "") << mend;
      }();
   }
   fs::remove_all(dir / "blocks");
}

// A pruned log of small entries keeping its last 51 blocks more than 1.2 GB above one entry a
// release left in place, the bytes between released (holes), its count written; then its last
// page zeroed by a torn last append, or one 512-byte sector of its last appends lost, beginning
// inside block `last` - 3. The 8 bytes in the damaged block that its transaction's expiration and
// reference block number make read as a start far below (1.3 GB for block 20100, 870 MB for block
// 13275), where that leftover entry lies, so that its block-number checks pass. Or bit 30 of the
// last entry's start cleared, which then gives the leftover entry's start 1 GiB below. Each
// command that reads the end, run with an address space of 1 GiB, less than the log and than that
// span, prints the mend a run without that limit prints; run as printed through bash and then
// vacuumed, the log holds every whole block it kept below the damaged one, each as it was made.
TEST_F(operator_words_program, a_pruned_log_s_damaged_end_is_mended_in_an_address_space_smaller_than_the_log) {
   enum class damage { torn_last_page, lost_sector, start_bit_30 };
   const struct {
      const char* what;
      uint32_t last;
      uint32_t payload;
      uint64_t entry;  ///< the damaged block's entry, as the row tells it
      damage done;
   } rows[] = {
       {"536-byte entries, the last page torn", 20100, 242, 536, damage::torn_last_page},
       {"536-byte entries, a sector of the last appends lost", 13275 + 3, 242, 536, damage::lost_sector},
       {"2,000-byte entries, a sector of the last appends lost", 13275 + 3, 1705, 2000, damage::lost_sector},
       {"800-byte entries, bit 30 of the last start cleared", 1040, 506, 800, damage::start_bit_30},
   };
   for (const auto& row : rows) {
      if (!runs_under_an_address_space_limit(row.what)) continue;
      SCOPED_TRACE(row.what);
      // A row that fails ends itself, not the rows after it.
      [&] {
      const uint32_t first = 1, last = row.last, first_kept = last - 50, leftover = last - 90;
      // The block the damage lies in.
      const uint32_t damaged = row.done == damage::lost_sector ? last - 3 : last;
      const fs::path src = dir / "made";
      generated_logs::write_log(src, first, last, std::nullopt, row.payload);
      fs::remove(src / "blocks.lock");
      const pruned_original plain = original_of(src);
      fs::remove_all(src);
      const auto entry_of = [&](uint32_t n) {
         return plain.plain.substr(plain.starts[n - first], plain.ends[n - first] - 8 - plain.starts[n - first]);
      };
      const auto u64_bytes = [](uint64_t v) {
         std::string out;
         for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
         return out;
      };
      // The damaged block's transaction: its expiration's high half and its reference block number.
      const std::string damaged_block = entry_of(damaged);
      ASSERT_EQ(damaged_block.size() + 8, row.entry);
      std::string expiration;
      for (int i = 0; i < 4; ++i) expiration += static_cast<char>(((1700000000u + damaged) >> (8 * i)) & 0xff);
      const size_t at = damaged_block.find(expiration);
      ASSERT_NE(at, std::string::npos);
      const uint64_t last_in_kept = plain.starts[last - first] - plain.starts[first_kept - first];
      uint64_t named = 0, kept_at = 0;
      if (row.done == damage::start_bit_30) {
         // The last entry's start with bit 30 cleared.
         kept_at = plain.starts[first_kept - first] + (uint64_t(1400) << 20);
         ASSERT_NE((kept_at + last_in_kept) & (uint64_t(1) << 30), 0u);
         named = kept_at + last_in_kept - (uint64_t(1) << 30);
      } else {
         for (int i = 7; i >= 0; --i) named = (named << 8) | static_cast<unsigned char>(damaged_block[at + 2 + i]);
         ASSERT_GT(named, uint64_t(800) << 20) << "the 8 bytes give no start far below";
         // The kept entries begin past that start by more than the address space, and the damage
         // begins inside the damaged block past its expiration, at the start of a page or a sector.
         const uint64_t unit = row.done == damage::torn_last_page ? 4096 : 512;
         const uint64_t kept_at0 = named + (uint64_t(1200) << 20);
         const uint64_t damaged_at0 = kept_at0 + plain.starts[damaged - first] - plain.starts[first_kept - first];
         kept_at = kept_at0 + (unit - (damaged_at0 + at + 64) % unit) % unit;
      }
      const uint64_t shift = kept_at - plain.starts[first_kept - first];
      std::string head = plain.plain.substr(0, plain.starts[0]);
      head[3] = static_cast<char>(static_cast<unsigned char>(head[3]) | 0x80);  // the pruned flag, bit 31
      const std::string left = entry_of(leftover) + u64_bytes(named);
      std::string kept;
      for (uint32_t n = first_kept; n <= last; ++n) kept += entry_of(n) + u64_bytes(plain.starts[n - first] + shift);
      for (int i = 0; i < 4; ++i) kept += static_cast<char>(((last - first_kept + 1) >> (8 * i)) & 0xff);
      const uint64_t size = kept_at + kept.size();
      const uint64_t damage_from = kept_at + plain.starts[damaged - first] - plain.starts[first_kept - first] + at + 64;
      if (row.done == damage::torn_last_page) {
         ASSERT_EQ(damage_from, (size - 1) / 4096 * 4096) << "the torn page is not the last";
         std::fill(kept.begin() + static_cast<long>(damage_from - kept_at), kept.end(), '\0');
      } else if (row.done == damage::lost_sector) {
         ASSERT_LT(damage_from + 512, size) << "the lost sector reaches the end";
         std::fill_n(kept.begin() + static_cast<long>(damage_from - kept_at), 512, '\0');
      } else {
         kept[kept.size() - 12 + 3] = static_cast<char>((named >> 24) & 0xff);
      }
      fs::remove_all(dir / "blocks");
      fs::create_directories(dir / "blocks");
      const fs::path log = dir / "blocks" / "blocks.log";
      {
         const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
         ASSERT_EQ(::pwrite(fd, left.data(), left.size(), static_cast<off_t>(named)), static_cast<ssize_t>(left.size()));
         ASSERT_EQ(::pwrite(fd, kept.data(), kept.size(), static_cast<off_t>(kept_at)), static_cast<ssize_t>(kept.size()));
         ASSERT_EQ(::close(fd), 0);
      }
      ASSERT_EQ(fs::file_size(log), size);
      const std::vector<std::vector<std::string>> commands{
          {"print-log", "--first", std::to_string(first_kept), "--last", std::to_string(first_kept + 9)},
          {"make-index"},
          {"vacuum"}};
      const auto run_of = [&](const std::vector<std::string>& command, bool limited) {
         std::vector<std::string> args{"block-log", "--blocks-dir", "blocks"};
         args.insert(args.end(), command.begin(), command.end());
         return program_run::run_brivon_util(args, dir,
                                             {.cwd = dir, .before_start = limited ? address_space_of_1_gib : nullptr});
      };
      // Every command prints the same mend (held to that below): one run without the limit tells it.
      std::string mend = mend_of(run_of(commands[0], false).err);
      ASSERT_FALSE(mend.empty());
      if (row.done == damage::start_bit_30) {
         // The 8 bytes are written back, not cut.
         ASSERT_NE(mend.find("printf '"), std::string::npos) << mend;
      }
      fs::remove(dir / "blocks" / "blocks.index");
      for (const auto& command : commands) {
         SCOPED_TRACE(command[0]);
         const auto r = run_of(command, true);
         EXPECT_EQ(r.err.find("could not be made"), std::string::npos) << r.err;
         // print-log prints the blocks asked for, and tells the end after them: the whole blocks
         // below a lost sector are more than the newer ones above it, and are what the log keeps.
         const bool prints = command[0] == "print-log";
         EXPECT_EQ(r.status, prints ? 0 : 255) << r.err;
         if (prints) {
            EXPECT_EQ(printed_blocks(r.out), 10u) << r.err;
         }
         expect_the_same_mend(mend, r.err, command[0]);
         ASSERT_EQ(fs::file_size(log), size) << "a refusing command changed the log";
         fs::remove(dir / "blocks" / "blocks.index");
      }
      ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
      const auto v = run({"block-log", "--blocks-dir", "blocks", "vacuum"});
      ASSERT_EQ(v.status, 0) << v.err;
      const auto kept_count = static_cast<uint32_t>(entry_starts(dir / "blocks").size());
      const uint32_t kept_last = first_kept - 1 + kept_count;
      EXPECT_GE(kept_last, row.done == damage::start_bit_30 ? last : damaged - 1)
          << mend << ": a whole block is not kept";
      EXPECT_EQ(plain_log_problem(dir / "blocks", plain, first_kept, kept_last), "") << mend;
      }();
   }
   fs::remove_all(dir / "blocks");
}

// Damage inside a log, deeper than the end's proof reaches: a lost page 6 pages below the whole
// end of 6,000 small entries, a block's first 74 bytes zeroed 20 entries down, and a power cut
// that lost 2.1 MB of appends below the last whole ones and cut the append after them. The
// log is what is damaged, not its index: no command blames the index or gives up with a position
// out of range, each names a damaged block and prints a cut; run as printed, it keeps every block
// below the damage, each as it was made, and make-index then runs through.
TEST_F(operator_words_program, damage_inside_a_whole_log_is_the_log_s_and_its_mend_keeps_every_block_below_it) {
   const fs::path src = dir / "made";
   generated_logs::write_log(src, 1, 6000, std::nullopt, 242);
   fs::remove(src / "blocks.lock");
   const pruned_original made = original_of(src);
   ASSERT_GT(made.ends[2999] - made.starts[2999], 520u);
   ASSERT_LT(made.ends[2999] - made.starts[2999], 550u);
   const uint64_t size = made.plain.size();
   const uint64_t page = (size / 4096 - 6) * 4096;
   // The lowest block whose entry the bytes from `at` on take bytes of.
   const auto first_hit = [&](uint64_t at) {
      uint32_t n = 1;
      while (made.ends[n - 1] <= at) ++n;
      return n;
   };
   // Pages of appends lost up to the one where block 5995 begins (whole blocks above them), the
   // append of block 6000 cut.
   const uint64_t lost_to = made.starts[5995 - 1] / 4096 * 4096;
   const uint64_t lost_from = lost_to - 513 * 4096;
   const struct {
      const char* what;
      uint64_t from;
      uint64_t bytes;
      uint32_t block;       ///< the lowest damaged block: every block below it is kept
      uint32_t named_to;    ///< the highest block the words may name damaged
      bool cut = false;     ///< the append of block 6000 cut 100 bytes in
   } rows[] = {
      {"a page lost 6 pages below the end", page, 4096, first_hit(page), first_hit(page) + 15},
      {"a block's first 74 bytes zeroed 20 entries down", made.starts[6000 - 21], 74, 6000 - 20, 6000 - 5},
      {"2.1 MB of appends lost below the last whole ones, the next append cut", lost_from, lost_to - lost_from,
       first_hit(lost_from), 5994, true},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      std::string bytes = row.cut ? made.plain.substr(0, made.starts[6000 - 1] + 100) : made.plain;
      std::fill(bytes.begin() + static_cast<long>(row.from), bytes.begin() + static_cast<long>(row.from + row.bytes),
                '\0');
      ASSERT_GT(row.block, 1u);
      ASSERT_TRUE(made.holds(bytes, row.block - 1) && !made.holds(bytes, row.block));
      const std::string keeps = "the last whole block is block " + std::to_string(row.block - 1) + ".";
      // smoke-test samples the index alone: where it refuses, it tells the same.
      for (const std::string command : {"make-index", "print-log", "smoke-test"}) {
         SCOPED_TRACE(command);
         fs::remove_all(dir / "blocks");
         fs::create_directories(dir / "blocks");
         program_run::write_file(dir / "blocks" / "blocks.log", bytes);
         fs::copy_file(src / "blocks.index", dir / "blocks" / "blocks.index");
         const auto r = run({"block-log", "--blocks-dir", "blocks", command});
         if (command == "smoke-test" && r.status == 0) continue;
         EXPECT_EQ(r.status, 255) << r.err;
         EXPECT_EQ(r.err.find("index file is invalid"), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("not in the range of"), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("Wrong block"), std::string::npos) << r.err;
         // A damaged block from the first damaged one on is named, with what is wrong with it.
         const auto named = block_named_damaged(r.err, (dir / "blocks" / "blocks.log").generic_string());
         ASSERT_TRUE(named.has_value()) << r.err;
         EXPECT_GE(*named, row.block) << r.err;
         EXPECT_LE(*named, row.named_to) << r.err;
         EXPECT_NE(r.err.find(keeps), std::string::npos) << keeps << "\n" << r.err;
         const std::string mend = mend_of(r.err);
         ASSERT_FALSE(mend.empty()) << r.err;
         ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
         EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, made.starts[row.block - 1]))
             << mend;
         EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, row.block - 1), "") << mend;
         const auto again = run({"block-log", "--blocks-dir", "blocks", "make-index"});
         EXPECT_EQ(again.status, 0) << again.err;
      }
   }
}

// A pruned log damaged deeper than the end's proof reaches: a rotted previous id 20 entries below
// its whole end, the page of its first kept entry lost, and one bit of its first kept block's
// transaction rotted (its header whole and named by the block after it). No command blames the
// index or refuses without a mend: each prints one that, run as printed, keeps the kept blocks
// that are whole and chained from the last down (above the break, the lost page or the rotted block), and
// vacuum after it makes a plain log of exactly those blocks, each as it was made. make-index and
// vacuum read no block's transactions: only print-log, which reads the first kept block whole,
// refuses that rot.
TEST_F(operator_words_program, damage_inside_a_whole_pruned_log_gets_a_mend_that_keeps_its_whole_kept_blocks) {
   namespace kc = korvo::chain;
   constexpr uint32_t last = 60, keep = 40;
   const pruned_original made = plain_and_pruned_logs(dir, last, keep, 300);
   const std::string whole = bytes_of(dir / "pruned" / "blocks.log");
   // The first block its count keeps: the node releases the entries below it a few appends late.
   const uint32_t first_kept = last - static_cast<uint32_t>(le_at(whole, whole.size() - 4, 4)) + 1;
   ASSERT_GT(first_kept, 1u) << "no block was released";
   ASSERT_GE(made.whole_back_from(whole, last), last - first_kept + 1);
   enum class fault { previous, first_page, first_rotted };
   for (const fault f : {fault::previous, fault::first_page, fault::first_rotted}) {
      SCOPED_TRACE(f == fault::previous     ? "a rotted previous id 20 below the end"
                   : f == fault::first_page ? "the first kept entry's page lost"
                                            : "a bit of the first kept block's transaction rotted");
      std::string bytes = whole;
      const uint32_t kept_last = last;  ///< the highest block the mend keeps: the newest are kept
      std::vector<std::string> commands{"print-log", "make-index", "vacuum"};
      if (f == fault::previous) {
         bytes[made.starts[last - 21] + 14 + 10] ^= 0x20;
      } else if (f == fault::first_page) {
         const uint64_t page = made.starts[first_kept - 1] / 4096 * 4096;
         std::fill(bytes.begin() + static_cast<long>(page), bytes.begin() + static_cast<long>(page + 4096), '\0');
      } else {
         bytes[made.ends[first_kept - 1] - 8 - 20] ^= 0x04;
         commands = {"print-log"};
      }
      // A few bits of a previous id rotted are written back: every kept block stays, as made.
      const uint32_t held =
          std::min(made.whole_back_from(f == fault::previous ? whole : bytes, kept_last), kept_last - first_kept + 1);
      ASSERT_GT(held, 0u);
      if (f == fault::first_rotted) {
         ASSERT_EQ(held, kept_last - first_kept) << "the rot left the block whole";
      }
      for (const std::string& command : commands) {
         SCOPED_TRACE(command);
         fs::remove_all(dir / "blocks");
         fs::create_directories(dir / "blocks");
         program_run::write_file(dir / "blocks" / "blocks.log", bytes);
         fs::copy_file(dir / "pruned" / "blocks.index", dir / "blocks" / "blocks.index");
         const auto r = run({"block-log", "--blocks-dir", "blocks", command});
         EXPECT_EQ(r.status, 255) << r.err;
         EXPECT_EQ(r.err.find("index file is invalid"), std::string::npos) << r.err;
         const std::string mend = mend_of(r.err);
         ASSERT_FALSE(mend.empty()) << r.err;
         ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
         EXPECT_EQ(pruned_log_problem(bytes_of(dir / "blocks" / "blocks.log"), made, kept_last, held), "") << mend;
         const auto v = run({"block-log", "--blocks-dir", "blocks", "vacuum"});
         EXPECT_EQ(v.status, 0) << mend << "\n" << v.err;
         EXPECT_EQ(plain_log_problem(dir / "blocks", made, kept_last - held + 1, kept_last), "") << mend;
      }
   }
}

// A pruned log with one bit rotted in a header byte no root covers (its action root, producer,
// schedule version or the low byte of its time) of block D, deeper below its whole end than the
// end's proof reaches, or in its first kept block or the one after it: D's id changes, so block
// D+1's previous id no longer names it, while block D+2 names D+1's and vouches for it. The words
// name D as the damaged block, and the mend print-log and make-index print, run as printed, keeps
// every block after D, the newest, each the original; vacuum after it makes a plain log of
// exactly those.
TEST_F(operator_words_program, a_rotted_header_deep_in_a_pruned_log_is_cut_with_the_block_the_chain_does_not_vouch_for) {
   constexpr uint32_t last = 60, keep = 40;
   const pruned_original made = plain_and_pruned_logs(dir, last, keep, 300);
   const std::string whole = bytes_of(dir / "pruned" / "blocks.log");
   const uint32_t first_kept = last - static_cast<uint32_t>(le_at(whole, whole.size() - 4, 4)) + 1;
   ASSERT_GT(first_kept, 1u) << "no block was released";
   for (const auto& field : uncovered_header_bytes) {
      for (const uint32_t damaged : {first_kept, first_kept + 1, last - 25}) {
         SCOPED_TRACE(std::string("a bit of ") + field.what + " of block " + std::to_string(damaged));
         std::string bytes = whole;
         bytes[made.starts[damaged - 1] + field.at] ^= 1;
         // The blocks the mend keeps: the newest, above the damaged one.
         const uint32_t lowest = damaged + 1;
         const uint32_t highest = last;
         for (const std::string command : {"print-log", "make-index"}) {
            SCOPED_TRACE(command);
            fs::remove_all(dir / "blocks");
            fs::create_directories(dir / "blocks");
            program_run::write_file(dir / "blocks" / "blocks.log", bytes);
            fs::copy_file(dir / "pruned" / "blocks.index", dir / "blocks" / "blocks.index");
            const auto r = run({"block-log", "--blocks-dir", "blocks", command});
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_NE(r.err.find("block " + std::to_string(damaged) + " is the damaged one"), std::string::npos)
                << r.err;
            const std::string mend = mend_of(r.err);
            ASSERT_FALSE(mend.empty()) << r.err;
            ASSERT_TRUE(run_in_bash(dir, mend)) << mend;
            EXPECT_EQ(pruned_log_problem(bytes_of(dir / "blocks" / "blocks.log"), made, highest, highest - lowest + 1),
                      "")
                << mend;
            const auto v = run({"block-log", "--blocks-dir", "blocks", "vacuum"});
            EXPECT_EQ(v.status, 0) << mend << "\n" << v.err;
            EXPECT_EQ(plain_log_problem(dir / "blocks", made, lowest, highest), "") << mend;
         }
      }
   }
}

// A plain log of 6 blocks whose block 2 rotted (one bit of its action root, which changes its id:
// block 3 no longer names it, block 4 names block 3) or lost the 4 KiB page inside its entry, its
// end whole, in entries of 9 KB or 1 MB: print-log names block 2 as make-index and smoke-test do,
// never "Only one block found in block log", and prints their cut; run as printed, it keeps block
// 1, the original.
TEST_F(operator_words_program, damage_in_block_2_is_named_with_the_cut_that_keeps_block_1_by_every_command) {
   for (const uint32_t payload : {9000u, 1000000u}) {
      const fs::path src = dir / "made";
      fs::remove_all(src);
      write_log_shifted(src, 6, payload, payload);
      fs::remove(src / "blocks.lock");
      const pruned_original made = original_of(src);
      for (const bool rot : {true, false}) {
         SCOPED_TRACE(std::to_string(payload) + "-byte entries, " +
                      (rot ? "a bit of block 2's action root rotted" : "the page inside block 2's entry lost"));
         std::string bytes = made.plain;
         if (rot) {
            bytes[made.starts[1] + uncovered_header_bytes[0].at] ^= 1;
         } else {
            const uint64_t page = (made.starts[1] + 4095) / 4096 * 4096;
            ASSERT_LE(page + 4096, made.ends[1] - 8);
            std::fill(bytes.begin() + static_cast<long>(page), bytes.begin() + static_cast<long>(page + 4096), '\0');
         }
         std::string mend;
         for (const char* command : {"make-index", "smoke-test", "print-log"}) {
            SCOPED_TRACE(command);
            fresh_blocks(dir / "blocks", bytes, src / "blocks.index");
            const auto r = run({"block-log", "--blocks-dir", "blocks", command});
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_EQ(r.err.find("Only one block"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Block 2 of "), std::string::npos) << r.err;
            expect_the_same_mend(mend, r.err, command);
         }
         ASSERT_FALSE(mend.empty());
         fresh_blocks(dir / "blocks", bytes, src / "blocks.index");
         // The cut blocks 3 to 6 are whole: what it cuts is kept beside the log first.
         ASSERT_NE(kept_cut_of(mend, dir / "blocks" / "blocks.log"), std::nullopt) << mend;
         ASSERT_EQ(mend_keeping_its_cut(dir, dir / "blocks" / "blocks.log", bytes, mend), "");
         EXPECT_TRUE(bytes_of(dir / "blocks" / "blocks.log") == made.plain.substr(0, made.ends[0])) << mend;
         EXPECT_EQ(plain_log_problem(dir / "blocks", made, 1, 1), "") << mend;
      }
   }
}

// A pruned log whose count is whole, after a power cut that lost one page or sector of its kept
// entries while the later ones reached the disk, where the zeros end in the first bytes of a
// block's header (its time and producer: its previous id is whole, its own id changed), so that
// the chain breaks above it and the entries below it in the zeros hold no block; or where they
// take the whole previous id of its last entry. Entries of 536 bytes losing a 4 KiB page, an idle
// chain's 192-byte entries and 3 KB ones losing a 512-byte sector, keeping 15 to 500 blocks; or, in
// an idle chain's log keeping 170, the sector that holds any kept block's start: print-log,
// make-index and vacuum print one mend, which, run as printed, keeps the side of the zeros with more
// whole blocks: those from the last down to the zeros, their count lowered to them alone, where two
// or more lie there and they are more; else every whole kept block below them; each the original,
// and vacuum after it keeps every one of them.
TEST_F(operator_words_program, a_lost_page_ending_in_a_header_of_a_counted_pruned_log_keeps_the_newest_whole_blocks) {
   namespace kc = korvo::chain;
   struct shape {
      std::string what;
      uint32_t last, keep, payload;
      bool idle;
      uint64_t unit;  ///< the bytes lost together
      bool any_start = false;  ///< every unit that holds a kept block's start is lost in a row of its own
   };
   const std::vector<shape> shapes{
       {"536-byte entries keeping 500, a 4 KiB page lost", 1000, 500, 242, false, 4096},
       {"an idle chain's 192-byte entries keeping 15, a sector lost", 400, 15, 0, true, 512},
       {"an idle chain's 192-byte entries keeping 40, a sector lost", 400, 40, 0, true, 512},
       {"an idle chain's 192-byte entries keeping 170, a sector lost", 400, 170, 0, true, 512},
       {"3 KB entries keeping 150, a sector lost", 200, 150, 3000, false, 512},
       {"an idle chain's 192-byte entries keeping 170, the sector of a kept block's start lost", 400, 170, 0, true,
        512, true},
   };
   for (const shape& sh : shapes) {
      SCOPED_TRACE(sh.what);
      const fs::path src = dir / "made";
      fs::remove_all(src);
      kc::test_support::block_generator::options o;
      if (sh.idle) o.receipts_per_block = 0;
      generated_logs::write_log(src / "plain", 1, sh.last, std::nullopt, sh.payload, o);
      generated_logs::write_log(src / "pruned", 1, sh.last, kc::prune_blocklog_config{sh.keep, 4096, std::nullopt},
                                sh.payload, o);
      fs::remove(src / "plain" / "blocks.lock");
      fs::remove(src / "pruned" / "blocks.lock");
      const pruned_original made = original_of(src / "plain");
      const std::string whole = bytes_of(src / "pruned" / "blocks.log");
      const uint32_t first_kept = first_kept_of(whole, sh.last);
      ASSERT_GT(first_kept, 1u) << "no block was released";
      const uint64_t last_start = made.starts[sh.last - 1];
      size_t rows = 0;
      for (uint64_t at = made.starts[first_kept - 1] / sh.unit * sh.unit; at + sh.unit < whole.size() - 4;
           at += sh.unit) {
         const uint64_t zeros_end = at + sh.unit;
         // The block in whose entry the zeros end, and how far into it.
         const uint32_t in = static_cast<uint32_t>(
             std::upper_bound(made.starts.begin(), made.starts.end(), zeros_end - 1) - made.starts.begin());
         const uint64_t into = zeros_end - made.starts[in - 1];
         const bool header_edge = into > 0 && into < kc::blknum_offset && in < sh.last;
         const bool last_id = in == sh.last && at <= last_start + kc::blknum_offset && into >= kc::blknum_offset + 32;
         // A kept block's entry begins in the unit, whose zeros end before the last entry.
         const auto first_start_in = std::lower_bound(made.starts.begin(), made.starts.end(), at);
         const bool holds_start = sh.any_start && zeros_end <= last_start && first_start_in != made.starts.end() &&
                                  *first_start_in < zeros_end &&
                                  static_cast<uint32_t>(first_start_in - made.starts.begin()) + 1 >= first_kept;
         if (sh.any_start ? !holds_start : !header_edge && !last_id) continue;
         ++rows;
         std::string bytes = whole;
         std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(zeros_end), '\0');
         uint32_t damaged = first_kept;
         while (made.holds(bytes, damaged)) ++damaged;
         SCOPED_TRACE("the " + std::to_string(sh.unit) + " bytes from byte " + std::to_string(at) + " lost, ending " +
                      std::to_string(into) + " bytes into block " + std::to_string(in) + ", block " +
                      std::to_string(damaged) + " the first damaged");
         // The blocks the mend keeps: those from the last down to the zeros, where two or more lie
         // above them (the count and the chain up to the end vouch for them) and they are more than
         // the kept ones below the zeros, whether the end proves itself or is told as damaged (the
         // zeros in reach of its proof); else those below the zeros.
         uint32_t top_damaged = sh.last;
         while (top_damaged > first_kept && made.holds(bytes, top_damaged)) --top_damaged;
         const bool newest_above = top_damaged + 2 <= sh.last && sh.last - top_damaged > damaged - first_kept;
         const uint32_t kept_last = !newest_above && damaged > first_kept ? damaged - 1 : sh.last;
         const uint32_t held = kept_last != sh.last ? std::min(made.whole_back_from(bytes, kept_last),
                                                               kept_from_own_count(bytes, whole, last_start, kept_last))
                                                    : made.whole_back_from(bytes, sh.last);
         ASSERT_GT(held, 0u);
         std::string mend, said;
         for (const char* command : {"print-log", "make-index", "vacuum"}) {
            SCOPED_TRACE(command);
            fresh_blocks(dir / "blocks", bytes, src / "pruned" / "blocks.index");
            const auto r = run({"block-log", "--blocks-dir", "blocks", command});
            EXPECT_EQ(r.status, 255) << r.err;
            expect_the_same_mend(mend, r.err, command);
            if (said.empty()) said = r.err;
            for (const uint32_t n : printed_numbers(r.out))
               EXPECT_TRUE(n <= kept_last && n + held > kept_last) << "block " << n << " printed\n" << r.err;
         }
         fresh_blocks(dir / "blocks", bytes, src / "pruned" / "blocks.index");
         EXPECT_EQ(mend_and_check(dir, said, made, kept_last, held), "");
      }
      EXPECT_GT(rows, 0u) << "no lost " << sh.unit << " bytes end in a header's first bytes";
   }
}

// print-log refused after it printed (a plain log cut inside its last entry: every whole block;
// a pruned log whose kept chain breaks deep below its end: the opening "[" alone) leaves on
// standard output what it printed, whether it prints there by default or is told to by name
// (`-o -`, `-o /dev/stdout`).
TEST_F(operator_words_program, what_print_log_printed_before_a_refusal_stays_on_standard_output_by_any_name) {
   constexpr uint32_t last = 300, keep = 150;
   const pruned_original made = plain_and_pruned_logs(dir, last, keep, 242);
   std::string rotted = bytes_of(dir / "pruned" / "blocks.log");
   rotted[made.starts[last - 60] + 14 + 10] ^= 0x20;  // a byte of a previous id: the chain breaks there
   const struct {
      std::string what;
      std::string bytes;
      fs::path index;
      std::vector<uint32_t> printed;
   } cases[] = {
       {"a plain log cut inside its last entry", made.plain.substr(0, made.ends[last - 1] - 100),
        dir / "plain" / "blocks.index",
        [] {
           std::vector<uint32_t> v;
           for (uint32_t n = 1; n < last; ++n) v.push_back(n);
           return v;
        }()},
       {"a pruned log whose kept chain breaks deep below its end", rotted, dir / "pruned" / "blocks.index", {}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      fresh_blocks(dir / "blocks", c.bytes, c.index);
      const auto plain = run({"block-log", "--blocks-dir", "blocks", "print-log", "--as-json-array"});
      EXPECT_EQ(plain.status, 255) << plain.err;
      EXPECT_EQ(plain.out.substr(0, 1), "[");
      EXPECT_EQ(printed_numbers(plain.out), c.printed) << plain.err;
      for (const char* name : {"-", "/dev/stdout"}) {
         SCOPED_TRACE(name);
         fresh_blocks(dir / "blocks", c.bytes, c.index);
         const auto named = run({"block-log", "--blocks-dir", "blocks", "print-log", "--as-json-array", "-o", name});
         EXPECT_EQ(named.status, 255) << named.err;
         EXPECT_TRUE(named.out == plain.out) << named.out.size() << " bytes, not " << plain.out.size() << "\n"
                                             << named.err;
      }
   }
}

}  // namespace

/// Runs the printed `commands` through `bash -c` in `cwd` as an operator pastes them (no `set -e`:
/// their own `&&` decide what runs), the built program first on the PATH.
void paste_into_bash(const fs::path& cwd, const std::string& commands) {
   std::string quoted = "'";
   for (const char c : commands) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
   quoted += "'";
   const std::string line = "cd '" + cwd.string() + "' && PATH='" + fs::path(BRIVON_UTIL_BINARY).parent_path().string() +
                            "':\"$PATH\" bash -c " + quoted + " >/dev/null 2>&1";
   (void)std::system(line.c_str());
}

/// The whole blocks of `damaged`, the bytes of a log made as `made` (its blocks `from` to `last`)
/// after damage: each that it holds exactly as made and whose receipts give its transaction root.
std::vector<uint32_t> whole_blocks_of(const std::string& damaged, const pruned_original& made, uint32_t from,
                                      uint32_t last) {
   std::vector<uint32_t> whole;
   for (uint32_t n = from; n <= last; ++n)
      if (made.holds(damaged, n) && korvo::chain::receipts_give_transaction_root(made.block(n))) whole.push_back(n);
   return whole;
}

/// Checks a folder `blocks` after a mend of a log once `damaged`, made as `made` (pruned: its last
/// 4 bytes its count): every block the log keeps is the one made, chained and proved by its
/// transaction root; every block of `whole` is in the log or in a file beside it that holds the
/// bytes of the damaged log it names (`.cut-from-N`, from byte N on; `.released-A-to-B`, bytes A
/// to B), each such file exactly those bytes. What is wrong, or "".
std::string every_whole_block_kept(const fs::path& blocks, const std::string& damaged, const pruned_original& made,
                                   bool pruned, const std::vector<uint32_t>& whole) {
   namespace kc = korvo::chain;
   const std::string log = program_run::read_file(blocks / "blocks.log");
   if (log.size() < 8 + (pruned ? 4u : 0u)) return "the log is " + std::to_string(log.size()) + " bytes";
   // The blocks the log keeps: down from its last entry, as its count (or its first block) says.
   const uint64_t last_end = log.size() - (pruned ? 4 : 0);
   const uint64_t last_start = le_at(log, last_end - 8, 8);
   uint32_t last = 0;
   for (uint32_t n = 1; n <= made.last(); ++n)
      if (made.starts[n - 1] == last_start && made.ends[n - 1] == last_end) last = n;
   if (last == 0) return "the log ends at byte " + std::to_string(last_end) + ", where no entry made ends";
   const uint32_t count = pruned ? static_cast<uint32_t>(le_at(log, log.size() - 4, 4)) : last;
   if (count == 0 || count > last) return "its count is " + std::to_string(count);
   std::set<uint32_t> in_log;
   for (uint32_t n = last - count + 1; n <= last; ++n) {
      if (!made.holds(log, n)) return "block " + std::to_string(n) + ", which the log keeps, is not the one made";
      if (!kc::receipts_give_transaction_root(made.block(n)))
         return "block " + std::to_string(n) + "'s receipts do not give its root";
      in_log.insert(n);
   }
   // The files beside the log and the bytes of the damaged log each holds.
   std::vector<std::pair<uint64_t, std::string>> kept;
   for (const auto& e : fs::directory_iterator(blocks)) {
      const std::string name = e.path().filename().string();
      const std::string cut = "blocks.log.cut-from-", released = "blocks.log.released-";
      uint64_t from = 0, to = 0;
      if (name.rfind(cut, 0) == 0) {
         from = std::stoull(name.substr(cut.size()));
         to = damaged.size();
      } else if (name.rfind(released, 0) == 0) {
         from = std::stoull(name.substr(released.size()));
         to = std::stoull(name.substr(name.find("-to-") + 4));
      } else {
         continue;
      }
      const std::string bytes = program_run::read_file(e.path());
      if (from > to || to > damaged.size() || bytes != damaged.substr(from, to - from))
         return name + " does not hold the bytes " + std::to_string(from) + " to " + std::to_string(to) +
                " of the damaged log";
      kept.emplace_back(from, bytes);
   }
   for (const uint32_t n : whole) {
      if (in_log.count(n)) continue;
      const uint64_t s = made.starts[n - 1], e = made.ends[n - 1];
      const bool beside = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
         return k.first <= s && e - k.first <= k.second.size() &&
                k.second.compare(s - k.first, e - s, made.plain, s, e - s) == 0;
      });
      if (!beside) return "whole block " + std::to_string(n) + " is neither in the log nor in a file beside it";
   }
   return "";
}

/// A byte at `at` of `bytes` with its bits `mask` flipped.
void flip(std::string& bytes, uint64_t at, unsigned char mask) {
   bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ mask);
}

/// The unit of `unit` bytes around byte `at` of `bytes` lost: zeros in its place.
void lose_unit(std::string& bytes, uint64_t at, uint64_t unit) {
   const uint64_t from = at / unit * unit;
   std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
             bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(from + unit, bytes.size())), '\0');
}

// Damage in a log's kept blocks, each row a shape an operator meets: the mend print-log prints, run
// through bash as printed, keeps in the log the side of the damage with more whole blocks, each the
// block made and proved by its transaction root, and every other whole block in a file beside the
// log that holds exactly the damaged log's bytes it names; a rotted previous id it names is written
// back, keeping every block. Pruned logs keeping 231..400 of 450-byte entries with a bit of a block
// flipped near the end (the side below kept) or the sector at a block's start lost low in the kept
// range (the side above kept, the blocks below kept beside it first); one keeping 21..100 of 65 KB
// entries with the sector at block 30's start and a page inside block 83's transactions lost (the
// side above down to block 84 alone is proved); plain logs of 3 KB and 64 KiB entries with a page
// lost two blocks below a torn end, one whole block between (kept beside the log, and said). A bit
// of a previous id flipped a few blocks below a torn end (the last append cut halfway, or lost as
// a page of zeros), in plain logs of 3 KB and 64 KiB entries and in both pruned ones: the id is
// written back and the torn end alone cut, every whole block staying in the log, nothing beside it;
// smoke-test and the node's open then take the log. A rotted previous id above a lost sector of a
// pruned log is written back first, and the words of the next run keep the side above the sector.
// A pruned node keeping its last 10 or so blocks, two sectors lost among its last appends (its end
// whole, or its last append torn): the chain between them, larger than the side above, stays with
// its count, the whole block under the lower damage kept beside the log. The sector at a pruned
// log's first kept block lost with a page or a transaction bit further up: the side above stays,
// the whole blocks between the two kept beside it. A whole kept block between two lost sectors, or
// above a damaged first kept block, which no chain proves: kept beside the log with the side below,
// a rotted previous id above it written back by the same words too.
TEST_F(operator_words_program, a_mend_keeps_the_side_with_more_whole_blocks_and_every_other_whole_block_beside_the_log) {
   const pruned_layout layout = make_pruned_layout(dir / "layout", 0);
   const pruned_original large = plain_and_pruned_logs(dir / "large", 100, 80, 65000);
   const pruned_original two = plain_and_pruned_logs(dir / "two", 60, 2, 1500);
   const pruned_original few_large = plain_and_pruned_logs(dir / "few-3000", 40, 10, 3000);
   const pruned_original few_small = plain_and_pruned_logs(dir / "few-450", 40, 10, 450);
   const pruned_original few_mid = plain_and_pruned_logs(dir / "few-1500", 40, 10, 1500);
   const pruned_original four_mid = plain_and_pruned_logs(dir / "four-1500", 40, 4, 1500);
   const pruned_original four_large = plain_and_pruned_logs(dir / "four-3000", 40, 4, 3000);
   const pruned_original five_small = plain_and_pruned_logs(dir / "five-450", 40, 5, 450);
   const pruned_original eighteen_small = plain_and_pruned_logs(dir / "eighteen-450", 40, 18, 450);
   const pruned_original fourteen_small = plain_and_pruned_logs(dir / "fourteen-450", 40, 14, 450);
   // The first block a pruned log keeps, by its own count.
   const auto first_kept_of = [](const fs::path& source) {
      const std::string log = program_run::read_file(source / "blocks.log");
      return 40 - static_cast<uint32_t>(le_at(log, log.size() - 4, 4)) + 1;
   };
   // The lowest block from which every block up to the last is held as made, once `damage` is done.
   const auto whole_top_from = [](const fs::path& source, const pruned_original& m,
                                  const std::function<void(std::string&, const pruned_original&)>& damage) {
      std::string b = program_run::read_file(source / "blocks.log");
      damage(b, m);
      uint32_t n = m.last();
      while (n > 1 && m.holds(b, n - 1)) --n;
      return n;
   };
   // The run of blocks held as made around block `n`, once `damage` is done.
   const auto held_run = [](const fs::path& source, const pruned_original& m,
                            const std::function<void(std::string&, const pruned_original&)>& damage, uint32_t n) {
      std::string b = program_run::read_file(source / "blocks.log");
      damage(b, m);
      uint32_t low = n, high = n;
      while (low > 1 && m.holds(b, low - 1)) --low;
      while (high < m.last() && m.holds(b, high + 1)) ++high;
      return std::make_pair(low, high);
   };
   struct row {
      std::string what;
      const pruned_original* made;
      fs::path source;  ///< the blocks folder damaged
      bool pruned;
      uint32_t from;    ///< the first block the log keeps before the damage
      std::function<void(std::string&, const pruned_original&)> damage;
      uint32_t kept_low, kept_high;  ///< the blocks the mended log keeps
      std::string says;              ///< what the words say of it
      bool all_stay = false;         ///< every whole block stays in the log: no file beside it keeps any
      int rounds = 1;                ///< the runs of print-log whose words the mend takes, each after the last
      bool indexed = true;           ///< the log's index lies beside it
   };
   // The append of a log's last block torn: cut halfway, or lost as a page of zeros.
   const auto tear = [](std::string& b, const pruned_original& m, bool zero_page) {
      const uint32_t last = m.last();
      if (!zero_page) {
         b.resize((m.starts[last - 1] + m.ends[last - 1]) / 2);
         return;
      }
      b.resize(m.starts[last - 1]);
      b.append(4096, '\0');
   };
   const auto flip_previous = [](std::string& b, const pruned_original& m, uint32_t n) {
      flip(b, m.starts[n - 1] + 14 + 12, 0x04);
   };
   // The lowest block a torn pruned log's mend counts: its whole chain down from `top`, as made.
   const auto chain_low = [](const fs::path& source, const pruned_original& m, uint32_t top) {
      return top - m.whole_back_from(program_run::read_file(source / "blocks.log"), top) + 1;
   };
   std::vector<row> rows{
       {"pruned 231..400, a bit flipped inside block 395", &layout.made, layout.pruned, true, 231,
        [](std::string& b, const pruned_original& m) { flip(b, (m.starts[394] + m.ends[394]) / 2, 0x10); }, 231, 394,
        ""},
       {"pruned 231..400, the sector at block 240's start lost", &layout.made, layout.pruned, true, 231,
        [](std::string& b, const pruned_original& m) { lose_unit(b, m.starts[239] + 20, 512); }, 241, 400,
        "are first kept in "},
       {"pruned 231..400, a bit of block 397's previous id flipped", &layout.made, layout.pruned, true, 231,
        [](std::string& b, const pruned_original& m) { flip(b, m.starts[396] + 14 + 12, 0x04); }, 231, 400,
        "those bytes alone rotted"},
       // The rotted id written back, the side above the lost sector is whole through it, and kept.
       {"pruned 231..400, the sector at block 240's start lost and a bit of block 397's previous id flipped",
        &layout.made, layout.pruned, true, 231,
        [](std::string& b, const pruned_original& m) {
           lose_unit(b, m.starts[239] + 20, 512);
           flip(b, m.starts[396] + 14 + 12, 0x04);
        },
        241, 400, "those bytes alone rotted", false, 2},
       {"pruned 231..400 without its index, the sector at block 240's start lost and a bit of block 397's previous "
        "id flipped",
        &layout.made, layout.pruned, true, 231,
        [](std::string& b, const pruned_original& m) {
           lose_unit(b, m.starts[239] + 20, 512);
           flip(b, m.starts[396] + 14 + 12, 0x04);
        },
        241, 400, "those bytes alone rotted", false, 2, false},
       {"pruned 231..400, the sector at block 240's start lost, a bit of block 397's previous id flipped and block "
        "400's append cut halfway",
        &layout.made, layout.pruned, true, 231,
        [](std::string& b, const pruned_original& m) {
           lose_unit(b, m.starts[239] + 20, 512);
           flip(b, m.starts[396] + 14 + 12, 0x04);
           b.resize((m.starts[399] + m.ends[399]) / 2);
        },
        241, 399, "those bytes alone rotted", false, 2},
       {"pruned 21..100 of 65 KB, block 30's first sector and a page of block 83's transactions lost", &large,
        dir / "large" / "pruned", true, 21,
        [](std::string& b, const pruned_original& m) {
           lose_unit(b, m.starts[29] + 20, 512);
           lose_unit(b, m.starts[82] + 20000, 4096);
        },
        84, 100, "are first kept in "},
       // Two damages, the lower in the first block above the higher one's break: that block is
       // proved before the count keeps it, and the side above begins after it.
       {"pruned 231..400, the sector at block 240's start lost and a bit of block 241's transactions flipped",
        &layout.made, layout.pruned, true, 231,
        [](std::string& b, const pruned_original& m) {
           lose_unit(b, m.starts[239] + 20, 512);
           flip(b, (m.starts[240] + m.ends[240]) / 2, 0x10);
        },
        242, 400, "are first kept in "},
       // The block's id changed, so the one after it names another: the chain breaks there, the
       // larger side below stays, and the whole blocks above are kept beside the log.
       {"pruned 231..400, a bit of block 350's producer flipped", &layout.made, layout.pruned, true, 231,
        [](std::string& b, const pruned_original& m) { flip(b, m.starts[349] + 6, 0x01); }, 231, 349,
        "The blocks below it, 231 to 349, are whole and chained"},
       // Nothing after the last block vouches for it: the id it names, a few bits from that of the
       // whole block below it, is what rotted.
       {"pruned 59..60 of 1500-byte payloads, a bit of block 60's previous id flipped", &two, dir / "two" / "pruned",
        true, 59, [](std::string& b, const pruned_original& m) { flip(b, m.starts[59] + 14 + 12, 0x04); }, 59, 60,
        "those bytes alone rotted"},
   };
   // A pruned node's few kept blocks, damaged in two places among its last appends: the chain
   // between the damages has more whole blocks than the side above and stays, with its count; the
   // whole block below the lower damage and those above the higher are kept beside the log.
   for (const uint32_t payload : {3000u, 450u}) {
      const pruned_original& m = payload == 3000 ? few_large : few_small;
      const fs::path source = dir / ("few-" + std::to_string(payload)) / "pruned";
      const uint32_t first = first_kept_of(source);
      const bool torn = payload == 3000;
      const auto damage = [first, torn](std::string& b, const pruned_original& made) {
         lose_unit(b, (made.starts[first] + made.ends[first]) / 2, 512);
         lose_unit(b, (made.starts[36] + made.ends[36]) / 2, 512);
         if (torn) b.resize((made.starts[39] + made.ends[39]) / 2);
      };
      const auto between = held_run(source, m, damage, first + 3);
      rows.push_back({"pruned " + std::to_string(first) + "..40 of " + std::to_string(payload) +
                          "-byte payloads, the sectors in the middle of blocks " + std::to_string(first + 1) + " and 37 lost" +
                          (torn ? ", block 40's append cut halfway" : ""),
                      &m, source, true, first, damage, between.first, between.second,
                      "may hold kept blocks that the count written leaves out"});
   }
   // Sectors lost in the middle of three of a pruned node's last 1500-byte appends, its end whole:
   // the newest chain of two or more stays with its count, and the blocks whole alone above it, cut
   // with the damage, are kept beside the log.
   {
      const fs::path source = dir / "few-1500" / "pruned";
      const auto damage = [](std::string& b, const pruned_original& made) {
         for (const uint32_t n : {32u, 37u, 39u}) lose_unit(b, (made.starts[n - 1] + made.ends[n - 1]) / 2, 512);
      };
      const auto kept = held_run(source, few_mid, damage, 35);
      rows.push_back({"pruned " + std::to_string(first_kept_of(source)) +
                          "..40 of 1500-byte payloads, the sectors in the middle of blocks 32, 37 and 39 lost",
                      &few_mid, source, true, first_kept_of(source), damage, kept.first, kept.second,
                      "are first kept in "});
   }
   // Sectors lost below a pruned node's newest kept blocks, a whole block left between two of them
   // (or under the lowest, the first kept block's entry damaged): nothing chains to that block, yet
   // it is a kept one, and the count that leaves it out keeps its entry beside the log. Three sectors
   // lost in a row, the start of the block above them with them: the side above stays. A bit of a
   // block's action root rotted (its id changed) under a whole block that damage lies above:
   // nothing vouches for either, so neither stays, the chain below them kept.
   using at_byte = std::pair<uint32_t, uint64_t>;  ///< byte `second` of block `first`'s entry
   const struct {
      const char* source;
      const pruned_original* made;
      std::vector<at_byte> lost;     ///< the sector at each lost
      std::vector<at_byte> flipped;  ///< a bit of each flipped
      bool torn;                     ///< block 40's append cut halfway
      uint32_t kept_low, kept_high;
      const char* says;
   } between[] = {
       {"few-1500", &few_mid, {{30, 408}, {30, 1285}, {32, 1727}}, {}, false, 34, 40,
        "may hold kept blocks that the count written"},
       {"few-450", &few_small, {{29, 533}, {31, 619}, {32, 505}}, {}, false, 34, 40, "are first kept in "},
       {"four-3000", &four_large, {{37, 299}, {39, 760}}, {}, false, 40, 40,
        "may hold kept blocks that the count written"},
       {"four-1500", &four_mid, {{36, 437}, {39, 151}}, {}, false, 40, 40,
        "below them damage lies under whole blocks too"},
       {"four-1500", &four_mid, {{36, 332}, {38, 40}}, {}, false, 39, 40, "are first kept in "},
       {"five-450", &five_small, {{35, 23}, {36, 292}, {37, 272}}, {}, false, 38, 40,
        "it is not there. The blocks above it, 38 to 40, are whole"},
       {"eighteen-450", &eighteen_small, {}, {{30, 88}, {32, 600}, {34, 197}}, false, 22, 29,
        "No block from it on is kept"},
       // A bit of a block's producer or action root rotted (its id changed) under a damaged block
       // that names the id it had, no whole kept block below: it is cut with the damage, and the one
       // whole kept block above it stays alone, whatever the log's end.
       {"four-1500", &four_mid, {{36, 900}, {39, 900}, {40, 900}}, {{37, 7}}, false, 38, 38, "they are the newest"},
       {"four-3000", &four_large, {}, {{38, 8}, {37, 2305}, {40, 2295}}, false, 39, 39, "they are the newest"},
       {"four-3000", &four_large, {}, {{37, 90}, {39, 3025}, {39, 3278}}, true, 38, 38,
        "The blocks after it, 38 to 38, are whole"},
       // Torn, its count with it, a whole kept block between two damages: no count tells it from a
       // block a release left, so it is kept beside the log.
       {"four-1500", &four_mid, {{36, 159}, {38, 1409}}, {}, true, 39, 39, "may hold kept blocks that the count"},
       // A rotted previous id written back where the count is lowered to the chain between two
       // damages: the whole first kept block under the lower damage is kept beside the log.
       {"fourteen-450", &fourteen_small, {}, {{27, 482}, {35, 33}, {38, 635}}, true, 28, 37, "those bytes alone rotted"},
   };
   for (const auto& b : between) {
      const fs::path source = dir / b.source / "pruned";
      std::string what = "pruned " + std::to_string(first_kept_of(source)) + "..40 in " + b.source + ",";
      for (const auto& [n, at] : b.lost) what += " the sector at byte " + std::to_string(at) + " of block " + std::to_string(n);
      for (const auto& [n, at] : b.flipped) what += " a bit of byte " + std::to_string(at) + " of block " + std::to_string(n);
      rows.push_back({what + (b.torn ? ", block 40's append cut halfway" : ""), b.made, source, true,
                      first_kept_of(source),
                      [lost = b.lost, flipped = b.flipped, torn = b.torn](std::string& bytes, const pruned_original& m) {
                         for (const auto& [n, at] : lost) lose_unit(bytes, m.starts[n - 1] + at, 512);
                         for (const auto& [n, at] : flipped) flip(bytes, m.starts[n - 1] + at, 0x10);
                         if (torn) bytes.resize((m.starts[39] + m.ends[39]) / 2);
                      },
                      b.kept_low, b.kept_high, b.says});
   }
   // The sector at the first kept block's start lost and, further up, a page or one bit of a block's
   // transactions: the side above stays, and the whole blocks between the damages are kept beside it.
   for (const bool page : {true, false}) {
      const auto damage = [page](std::string& b, const pruned_original& m) {
         lose_unit(b, m.starts[230] + 20, 512);
         if (page) lose_unit(b, (m.starts[299] + m.ends[299]) / 2, 4096);
         else flip(b, (m.starts[299] + m.ends[299]) / 2, 0x10);
      };
      rows.push_back({std::string("pruned 231..400, the sector at block 231's start and ") +
                          (page ? "a page inside block 300" : "a bit of block 300's transactions") + " lost",
                      &layout.made, layout.pruned, true, 231, damage,
                      whole_top_from(layout.pruned, layout.made, damage), 400, "are first kept in "});
   }
   for (const bool zero_page : {false, true}) {
      const std::string torn = zero_page ? "lost as a page of zeros" : "cut halfway";
      rows.push_back({"pruned 231..400, a bit of block 395's previous id flipped, block 400's append " + torn,
                      &layout.made, layout.pruned, true, 231,
                      [=](std::string& b, const pruned_original& m) {
                         flip_previous(b, m, 395);
                         tear(b, m, zero_page);
                      },
                      chain_low(layout.pruned, layout.made, 399), 399, "and write the rotted previous id back, run: ",
                      true});
      rows.push_back({"pruned 21..100 of 65 KB, a bit of block 96's previous id flipped, block 100's append " + torn,
                      &large, dir / "large" / "pruned", true, 21,
                      [=](std::string& b, const pruned_original& m) {
                         flip_previous(b, m, 96);
                         tear(b, m, zero_page);
                      },
                      chain_low(dir / "large" / "pruned", large, 99), 99,
                      "and write the rotted previous id back, run: ", true});
   }
   // Plain logs, each its own original, losing the sector or page that holds block 58's start.
   std::vector<pruned_original> plain_made;
   const struct {
      uint32_t payload;
      uint64_t unit;
   } plains[] = {{3000, 512}, {65000, 4096}};
   for (const auto& p : plains) {
      write_log_shifted(dir / ("plain-" + std::to_string(p.payload)), 60, 2000, p.payload);
      plain_made.push_back(original_of(dir / ("plain-" + std::to_string(p.payload))));
   }
   for (size_t i = 0; i < plain_made.size(); ++i) {
      const uint64_t unit = plains[i].unit;
      // The unit lost may begin in block 57's last bytes, its start among them.
      const uint32_t kept = (plain_made[i].starts[57] + 20) / unit * unit >= plain_made[i].ends[56] ? 57 : 56;
      rows.push_back({"plain 1..60 of " + std::to_string(plains[i].payload) + "-byte payloads, the " +
                          std::to_string(unit) + " bytes at block 58's start lost, block 59 whole, block 60 torn",
                      &plain_made[i], dir / ("plain-" + std::to_string(plains[i].payload)), false, 1,
                      [unit](std::string& b, const pruned_original& m) {
                         lose_unit(b, m.starts[57] + 20, unit);
                         b.resize((m.starts[59] + m.ends[59]) / 2);
                      },
                      1, kept, "hold the whole block 59 above entries that are not whole"});
      // A bit of block 56's header that no root covers rotted (its id changed), and under a torn end
      // block 57 damaged, a bit of the number in the previous id it names with it: that entry still
      // names another block than 56, which is cut with the damage, the blocks above kept beside.
      rows.push_back({"plain 1..60 of " + std::to_string(plains[i].payload) +
                          "-byte payloads, a bit of block 56's confirmed count flipped, bits of block 57's "
                          "transactions and of the number of its previous id flipped, block 60 torn",
                      &plain_made[i], dir / ("plain-" + std::to_string(plains[i].payload)), false, 1,
                      [](std::string& b, const pruned_original& m) {
                         flip(b, m.starts[55] + 13, 0x01);
                         flip(b, (m.starts[56] + m.ends[56]) / 2, 0x20);
                         flip(b, m.starts[56] + korvo::chain::blknum_offset + 3, 0x20);
                         b.resize((m.starts[59] + m.ends[59]) / 2);
                      },
                      1, 55, "Block 57 of "});
      for (const bool zero_page : {false, true})
         rows.push_back({"plain 1..60 of " + std::to_string(plains[i].payload) +
                             "-byte payloads, a bit of block 56's previous id flipped, block 60's append " +
                             (zero_page ? "lost as a page of zeros" : "cut halfway"),
                         &plain_made[i], dir / ("plain-" + std::to_string(plains[i].payload)), false, 1,
                         [=](std::string& b, const pruned_original& m) {
                            flip_previous(b, m, 56);
                            tear(b, m, zero_page);
                         },
                         1, 59, "and write the rotted previous id back, run: ", true});
   }

   for (const row& r : rows) {
      SCOPED_TRACE(r.what);
      const fs::path w = dir / "w";
      fs::remove_all(w);
      fs::create_directories(w / "blocks");
      copy_log(r.source / "blocks.log", w / "blocks" / "blocks.log", true);
      std::string bytes = program_run::read_file(w / "blocks" / "blocks.log");
      const uint32_t last = r.made->last();
      const std::vector<uint32_t> whole = whole_blocks_of(bytes, *r.made, r.from, last);
      r.damage(bytes, *r.made);
      const size_t at = bytes.size();
      {
         // Only the damaged bytes are written: the released ones stay holes.
         std::string original = program_run::read_file(w / "blocks" / "blocks.log");
         std::fstream f(w / "blocks" / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
         for (size_t k = 0; k < std::min(at, original.size()); ++k)
            if (bytes[k] != original[k]) {
               f.seekp(static_cast<std::streamoff>(k));
               f.put(bytes[k]);
            }
         if (at > original.size()) {
            f.seekp(static_cast<std::streamoff>(original.size()));
            f.write(bytes.data() + original.size(), static_cast<std::streamsize>(at - original.size()));
         }
         f.close();
         ASSERT_FALSE(f.fail()) << "the damage could not be written";
         if (at < original.size()) fs::resize_file(w / "blocks" / "blocks.log", at);
      }
      const std::vector<uint32_t> still_whole = whole_blocks_of(bytes, *r.made, r.from, last);
      if (r.indexed) fs::copy_file(r.source / "blocks.index", w / "blocks" / "blocks.index");
      const auto print = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"}, {.cwd = w});
      ASSERT_EQ(print.status, 255) << print.err;
      const size_t run_at = print.err.find(", run: ");
      ASSERT_NE(run_at, std::string::npos) << print.err;
      std::string mend = print.err.substr(run_at + 7, print.err.find('\n', run_at) - (run_at + 7));
      EXPECT_NE(print.err.find(r.says), std::string::npos) << print.err;
      paste_into_bash(w, mend);
      // A rotted id above other damage is written back first: the words of the next run mend the rest.
      for (int round = 1; round < r.rounds; ++round) {
         const auto next = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"}, {.cwd = w});
         ASSERT_EQ(next.status, 255) << "after " << mend << "\n" << next.err;
         const size_t next_at = next.err.find(", run: ");
         ASSERT_NE(next_at, std::string::npos) << next.err;
         const std::string then = next.err.substr(next_at + 7, next.err.find('\n', next_at) - (next_at + 7));
         paste_into_bash(w, then);
         mend += "\nthen " + then;
      }
      // The rotted id written back, the log is the one made, every block in it.
      std::vector<uint32_t> must_keep = still_whole;
      if (r.kept_low == r.from && r.kept_high == last) must_keep = whole;
      EXPECT_EQ(every_whole_block_kept(w / "blocks", bytes, *r.made, r.pruned, must_keep), "") << mend;
      const std::string log = program_run::read_file(w / "blocks" / "blocks.log");
      if (r.pruned) {
         EXPECT_EQ(pruned_log_problem(log, *r.made, r.kept_high, r.kept_high - r.kept_low + 1), "") << mend;
      } else {
         EXPECT_EQ(log.size(), r.made->ends[r.kept_high - 1]) << mend;
      }
      // The mended log is read whole.
      const auto again = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"}, {.cwd = w});
      EXPECT_EQ(again.status, 0) << mend << "\n" << again.err;
      EXPECT_EQ(printed_blocks(again.out), r.kept_high - r.kept_low + 1) << mend;
      if (!r.all_stay) continue;
      // The message tells both mends: the id written back, and the torn end cut.
      EXPECT_NE(print.err.find("those bytes alone rotted"), std::string::npos) << print.err;
      EXPECT_NE(print.err.find("The log's end is cut inside an entry"), std::string::npos) << print.err;
      for (const auto& e : fs::directory_iterator(w / "blocks")) {
         const std::string name = e.path().filename().string();
         EXPECT_TRUE(name.rfind("blocks.log.", 0) != 0) << name << " stands beside the log after " << mend;
      }
      if (!r.pruned) {
         EXPECT_TRUE(log == r.made->plain.substr(0, r.made->ends[r.kept_high - 1]))
             << "the log is not blocks 1.." << r.kept_high << " as made after " << mend;
      }
      // The node's own open takes the mended log and serves its last block as made.
      namespace kc = korvo::chain;
      try {
         const kc::block_log opened(
             w / "blocks", r.pruned ? kc::block_log_config(kc::prune_blocklog_config{r.kept_high - r.kept_low + 1,
                                                                                     4096, std::nullopt})
                                    : kc::block_log_config(kc::basic_blocklog_config{}));
         const auto b = opened.read_block_by_num(r.kept_high);
         EXPECT_TRUE(b && b->calculate_id() == r.made->block(r.kept_high).calculate_id())
             << "the open does not serve block " << r.kept_high << " as made";
         EXPECT_EQ(opened.first_block_num(), r.pruned ? r.kept_low : 1u);
      } catch (const std::exception& e) {
         ADD_FAILURE() << "the node's open refuses the mended log: " << e.what();
      }
      // smoke-test reads a plain log: a pruned one is vacuumed first, keeping every block it holds.
      if (r.pruned) {
         const auto v = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
         EXPECT_EQ(v.status, 0) << mend << "\n" << v.err;
         EXPECT_EQ(plain_log_problem(w / "blocks", *r.made, r.kept_low, r.kept_high), "") << mend;
      }
      const auto smoke = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "smoke-test"}, {.cwd = w});
      EXPECT_EQ(smoke.status, 0) << mend << "\n" << smoke.err;
   }
}

// A pruned node keeping its last few blocks, each of them damaged (a bit of each one's
// transactions), its end whole: no block it keeps is whole, and the whole blocks a release left
// below them, the first entries of the log and the one that shares the first kept one's page, are
// none of its own, as its count tells. Its last append torn instead, the count with it, the
// released block that shares the first kept one's page damaged too, and the block under the torn
// one whole but for the number in its previous id: that entry reads as a whole block of another
// number, which the entries on both sides of it disown, so it is no kept block either. The mend print-log prints, run through bash as printed,
// keeps every byte after the preamble beside the log and leaves a log that keeps no block, ending
// with the count 0, its index empty; vacuum then takes it, and smoke-test after it. Those words
// stopped between the cut and the count (none or 2 of its bytes written): the words the next run
// prints write the count, and vacuum then takes the log. A plain log whose first append a crash cut
// is cut to its preamble the same way, with no count, and the node's open takes it.
TEST_F(operator_words_program, a_pruned_log_with_no_whole_kept_block_is_cut_to_its_preamble_every_byte_kept_beside_it) {
   const pruned_original made = plain_and_pruned_logs(dir / "made", 40, 4, 3000);
   const fs::path source = dir / "made" / "pruned";
   const std::string intact = program_run::read_file(source / "blocks.log");
   const uint32_t first = 40 - static_cast<uint32_t>(le_at(intact, intact.size() - 4, 4)) + 1;
   const uint64_t begin = made.starts[0];
   for (const bool torn : {false, true}) {
      SCOPED_TRACE(torn ? "block 40's append torn, the number in block 39's previous id rotted" : "its end whole");
      std::string bytes = intact;
      // The bytes changed, a bit of each; the released ones stay holes.
      std::vector<std::pair<uint64_t, unsigned char>> changed;
      for (uint32_t n = torn ? first - 1 : first; n <= (torn ? 38u : 40u); ++n)
         changed.emplace_back((made.starts[n - 1] + made.ends[n - 1]) / 2, 0x10);
      // The number's last byte, 38, becomes 6: the entry reads as block 7.
      if (torn) changed.emplace_back(made.starts[38] + korvo::chain::blknum_offset + 3, 0x20);
      for (const auto& [at, mask] : changed) flip(bytes, at, mask);
      if (torn) bytes.resize((made.starts[39] + made.ends[39]) / 2);
      ASSERT_TRUE(whole_blocks_of(bytes, made, first, 40).empty());
      ASSERT_TRUE(made.holds(bytes, 1)) << "no whole released block is left";
      if (!torn) {
         ASSERT_TRUE(made.holds(bytes, first - 1)) << "the first kept block's page holds no whole released one";
      }
      const fs::path w = dir / "w";
      fs::remove_all(w);
      fs::create_directories(w / "blocks");
      copy_log(source / "blocks.log", w / "blocks" / "blocks.log", true);
      {
         std::fstream f(w / "blocks" / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
         for (const auto& [at, mask] : changed) {
            f.seekp(static_cast<std::streamoff>(at));
            f.put(bytes[at]);
         }
      }
      if (torn) fs::resize_file(w / "blocks" / "blocks.log", bytes.size());
      fs::copy_file(source / "blocks.index", w / "blocks" / "blocks.index");
      const auto print = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"}, {.cwd = w});
      ASSERT_EQ(print.status, 255) << print.err;
      EXPECT_NE(print.err.find("The cut log keeps no block and ends with the count 0"), std::string::npos) << print.err;
      // The entry is told by the place it holds, not by the number rotted in it.
      if (torn) {
         EXPECT_NE(print.err.find("Block 39 of "), std::string::npos) << print.err;
      }
      const std::string mend = mend_of(print.err);
      ASSERT_FALSE(mend.empty()) << print.err;
      paste_into_bash(w, mend);
      const std::string log = program_run::read_file(w / "blocks" / "blocks.log");
      EXPECT_TRUE(log == intact.substr(0, begin) + std::string(4, '\0')) << "the log is " << log.size() << " bytes after " << mend;
      const fs::path kept = w / "blocks" / ("blocks.log.cut-from-" + std::to_string(begin));
      ASSERT_TRUE(fs::exists(kept)) << mend;
      EXPECT_TRUE(program_run::read_file(kept) == bytes.substr(begin)) << mend;
      EXPECT_EQ(fs::file_size(w / "blocks" / "blocks.index"), 0u) << mend;
      for (const size_t written : {0u, 2u}) {
         SCOPED_TRACE("stopped with " + std::to_string(written) + " bytes of the count written");
         program_run::write_file(w / "blocks" / "blocks.log", intact.substr(0, begin) + std::string(written, '\0'));
         const auto stopped = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"}, {.cwd = w});
         ASSERT_EQ(stopped.status, 255) << stopped.err;
         const std::string then = mend_of(stopped.err);
         ASSERT_FALSE(then.empty()) << stopped.err;
         paste_into_bash(w, then);
         EXPECT_TRUE(program_run::read_file(w / "blocks" / "blocks.log") == log) << then;
         EXPECT_TRUE(program_run::read_file(kept) == bytes.substr(begin)) << then;
      }
      const auto v = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
      EXPECT_EQ(v.status, 0) << mend << "\n" << v.err;
      const auto smoke = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "smoke-test"}, {.cwd = w});
      EXPECT_EQ(smoke.status, 0) << mend << "\n" << smoke.err;
   }
   // A plain log whose first append a crash cut: no entry of it is whole, and the words cut it to
   // its preamble, its bytes kept beside it.
   {
      const std::string plain = program_run::read_file(dir / "made" / "plain" / "blocks.log");
      const std::string bytes = plain.substr(0, (made.starts[0] + made.ends[0]) / 2);
      const fs::path w = dir / "w-plain";
      fs::create_directories(w / "blocks");
      program_run::write_file(w / "blocks" / "blocks.log", bytes);
      const auto print = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"}, {.cwd = w});
      ASSERT_EQ(print.status, 255) << print.err;
      EXPECT_NE(print.err.find("No entry of it is whole"), std::string::npos) << print.err;
      EXPECT_EQ(print.err.find("ends with the count 0"), std::string::npos) << print.err;
      const std::string mend = mend_of(print.err);
      ASSERT_FALSE(mend.empty()) << print.err;
      paste_into_bash(w, mend);
      EXPECT_TRUE(program_run::read_file(w / "blocks" / "blocks.log") == plain.substr(0, begin)) << mend;
      const fs::path kept = w / "blocks" / ("blocks.log.cut-from-" + std::to_string(begin));
      ASSERT_TRUE(fs::exists(kept)) << mend;
      EXPECT_TRUE(program_run::read_file(kept) == bytes.substr(begin)) << mend;
      EXPECT_EQ(fs::file_size(w / "blocks" / "blocks.index"), 0u) << mend;
      // The node's own open takes the log as one that holds no block yet.
      namespace kc = korvo::chain;
      try {
         const kc::block_log opened(w / "blocks", kc::block_log_config(kc::basic_blocklog_config{}));
         EXPECT_FALSE(opened.head()) << "the open serves a block after " << mend;
      } catch (const std::exception& e) {
         ADD_FAILURE() << "the node's open refuses the mended log: " << e.what();
      }
      const auto smoke = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "smoke-test"}, {.cwd = w});
      EXPECT_EQ(smoke.status, 0) << mend << "\n" << smoke.err;
   }
}

// A log whose last append stopped inside the 8 bytes that end its entry (the block's own bytes
// whole; its start, and a pruned log's count after it, not all written), plain and pruned, none to
// 7 of those bytes written: the mend print-log prints, run through bash as printed, cuts the log
// back to the block before it, keeping the cut bytes, the whole last block among them, in the file
// beside the log that the words name; the log is then read whole.
TEST_F(operator_words_program, a_last_append_stopped_inside_the_bytes_that_end_its_entry_keeps_its_block_beside_the_log) {
   constexpr uint32_t last = 30, keep = 10;
   const pruned_original made = plain_and_pruned_logs(dir / "made", last, keep, 450);
   const uint64_t block_end = made.ends[last - 1] - 8;  // where the last block's own bytes end
   const uint64_t cut_at = made.ends[last - 2];         // where the entries before it end
   for (const bool pruned : {false, true}) {
      const std::string whole = program_run::read_file(dir / "made" / (pruned ? "pruned" : "plain") / "blocks.log");
      for (const uint64_t written : {0u, 1u, 4u, 7u}) {
         SCOPED_TRACE(std::string(pruned ? "pruned" : "plain") + ", " + std::to_string(written) +
                      " of the 8 bytes that end block 30's entry written");
         const std::string bytes = whole.substr(0, block_end + written);
         ASSERT_TRUE(made.holds_block(bytes, last) && made.holds(bytes, last - 1));
         const fs::path w = dir / "w";
         fs::remove_all(w);
         fresh_blocks(w / "blocks", bytes);
         const auto print = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"},
                                                               {.cwd = w});
         ASSERT_EQ(print.status, 255) << print.err;
         const std::string mend = mend_of(print.err);
         ASSERT_FALSE(mend.empty()) << print.err;
         const std::string kept_name = "blocks.log.cut-from-" + std::to_string(cut_at);
         EXPECT_NE(print.err.find(kept_name), std::string::npos) << print.err;
         paste_into_bash(w, mend);
         const std::string log = program_run::read_file(w / "blocks" / "blocks.log");
         if (pruned)
            EXPECT_EQ(pruned_log_problem(log, made, last - 1, made.whole_back_from(bytes, last - 1)), "") << mend;
         else
            EXPECT_TRUE(log == made.plain.substr(0, cut_at)) << "the log is not blocks 1..29 as made after " << mend;
         const fs::path kept = w / "blocks" / kept_name;
         EXPECT_TRUE(fs::exists(kept) && program_run::read_file(kept) == bytes.substr(cut_at))
             << kept << " does not hold the cut bytes, block 30 among them, after " << mend;
         const auto again = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "print-log"},
                                                               {.cwd = w});
         EXPECT_EQ(again.status, 0) << mend << "\n" << again.err;
      }
   }
}

// A pruned log one of whose kept blocks (its first kept one, which print-log reads whole and
// refuses, or one among them) has a bit of its transactions rotted: vacuum refuses it, naming the
// block and the log, before it writes anything, so that no block a reader of the plain log would
// refuse becomes it. Small entries are copied many at a time; large ones (from 32 KiB) are
// written from the bytes their proof reads, as it reads them, those larger than the piece it
// reads at a time (1 MiB) in several pieces: nothing of them stays either. The blocks rotted lie
// below the 17 entries the end's proof reads, which would find them first.
TEST_F(operator_words_program, vacuum_refuses_a_kept_block_whose_transactions_rotted_before_it_changes_anything) {
   struct row {
      const char* entries;
      uint32_t payload, last, keep;
      uint32_t rotted[2];  ///< the first kept block, and one among them
   };
   for (const row& r :
        {row{"small entries", 2000, 300, 150, {151, 220}}, row{"entries of 1.2 MB", 1200 * 1000, 30, 24, {7, 11}}}) {
      SCOPED_TRACE(r.entries);
      const pruned_original made = plain_and_pruned_logs(dir, r.last, r.keep, r.payload);
      const fs::path blocks = dir / "pruned";
      for (const uint32_t n : r.rotted) {
         SCOPED_TRACE("block " + std::to_string(n));
         const fs::path w = dir / "w";
         fs::remove_all(w);
         fs::create_directories(w / "blocks");
         copy_log(blocks / "blocks.log", w / "blocks" / "blocks.log", true);
         fs::copy_file(blocks / "blocks.index", w / "blocks" / "blocks.index");
         {
            std::fstream f(w / "blocks" / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
            const uint64_t at = (made.starts[n - 1] + made.ends[n - 1]) / 2;
            f.seekg(static_cast<std::streamoff>(at));
            const int was = f.peek();
            f.seekp(static_cast<std::streamoff>(at));
            f.put(static_cast<char>(was ^ 0x01));
         }
         const std::string log = program_run::read_file(w / "blocks" / "blocks.log");
         const std::string index = program_run::read_file(w / "blocks" / "blocks.index");
         {
            // The bit lies where the block's receipts no longer give its root.
            korvo::chain::signed_block b;
            jx::datastream<const char*> ds(log.data() + made.starts[n - 1],
                                           made.ends[n - 1] - 8 - made.starts[n - 1]);
            jx::raw::unpack(ds, b);
            ASSERT_FALSE(korvo::chain::receipts_give_transaction_root(b));
         }
         const auto v =
             program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
         EXPECT_EQ(v.status, 255) << v.err;
         EXPECT_NE(v.err.find("Cannot copy the blocks of "), std::string::npos) << v.err;
         EXPECT_NE(v.err.find("block " + std::to_string(n) + ", in its entry from byte " +
                              std::to_string(made.starts[n - 1]) + ", is not whole"),
                   std::string::npos)
             << v.err;
         EXPECT_NE(v.err.find((w / "blocks" / "blocks.log").generic_string()), std::string::npos) << v.err;
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(w / "blocks" / "blocks.log"), log));
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(w / "blocks" / "blocks.index"), index));
         EXPECT_FALSE(fs::exists(w / "blocks" / "blocks.journal"));
         // No part of the copy is left: the folder holds the pair, and the lock that stays.
         for (const auto& e : fs::directory_iterator(w / "blocks")) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "blocks.log" || name == "blocks.index" || name == "blocks.lock") << name;
         }
      }
   }
}

/// Flips one bit in the middle of block `n`'s entry in the log at `log`, made as `made`: a bit of
/// its transactions, its header whole, so that only its receipts, which no longer give its root,
/// tell it.
void rot_transactions(const fs::path& log, const pruned_original& made, uint32_t n) {
   {
      std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
      const uint64_t at = (made.starts[n - 1] + made.ends[n - 1]) / 2;
      f.seekg(static_cast<std::streamoff>(at));
      const int was = f.peek();
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>(was ^ 0x01));
   }
   const std::string bytes = program_run::read_file(log);
   korvo::chain::signed_block b;
   jx::datastream<const char*> ds(bytes.data() + made.starts[n - 1], made.ends[n - 1] - 8 - made.starts[n - 1]);
   jx::raw::unpack(ds, b);
   ASSERT_EQ(b.block_num(), n);
   ASSERT_FALSE(korvo::chain::receipts_give_transaction_root(b));
}

/// `w`/blocks made afresh: the log and index in `from`, the log's holes kept, with block `n`'s
/// transactions rotted (rot_transactions); the path of its log.
fs::path rotted_copy(const fs::path& from, const fs::path& w, const pruned_original& made, uint32_t n) {
   fs::remove_all(w);
   fs::create_directories(w / "blocks");
   copy_log(from / "blocks.log", w / "blocks" / "blocks.log", true);
   fs::copy_file(from / "blocks.index", w / "blocks" / "blocks.index");
   rot_transactions(w / "blocks" / "blocks.log", made, n);
   return w / "blocks" / "blocks.log";
}

/// The first block the pruned log in `blocks`, whose last block is `last`, keeps: by the count of
/// kept blocks its last four bytes hold.
uint32_t first_kept_of(const fs::path& blocks, uint32_t last) {
   const std::string pruned = program_run::read_file(blocks / "blocks.log");
   return last - static_cast<uint32_t>(le_at(pruned, pruned.size() - 4, 4)) + 1;
}

/// The plain log in `blocks` after `mend`, run for a log made as `made` whose block `rotted` was
/// not whole: each block it holds as made, the rotted one not among them, and every whole block
/// from `low` to `high` not in it held byte for byte in a file beside it, each such file named by
/// the mend. What is wrong, or "".
std::string whole_blocks_kept_problem(const fs::path& blocks, const pruned_original& made, uint32_t low,
                                      uint32_t high, uint32_t rotted, const std::string& mend) {
   const std::vector<uint64_t> slots = entry_starts(blocks);
   const std::string log = program_run::read_file(blocks / "blocks.log");
   if (slots.empty()) return "the log holds no block";
   std::set<uint32_t> in_log;
   for (size_t k = 0; k < slots.size(); ++k) {
      const uint64_t s = slots[k], e = k + 1 < slots.size() ? slots[k + 1] : log.size();
      if (e < s || e - s < 8 || e > log.size()) return "slot " + std::to_string(k) + " gives no entry";
      korvo::chain::signed_block b;
      jx::datastream<const char*> ds(log.data() + s, e - 8 - s);
      jx::raw::unpack(ds, b);
      const uint32_t num = b.block_num();
      if (num == rotted) return "the rotted block " + std::to_string(num) + " is in the log";
      if (num < 1 || num > made.last()) return "the log holds block " + std::to_string(num);
      const uint64_t ms = made.starts[num - 1], me = made.ends[num - 1] - 8;
      if (e - 8 - s != me - ms || log.compare(s, e - 8 - s, made.plain, ms, me - ms) != 0)
         return "block " + std::to_string(num) + " of the log is not as made";
      in_log.insert(num);
   }
   std::vector<std::string> beside;
   for (const auto& e : fs::directory_iterator(blocks)) {
      const std::string name = e.path().filename().string();
      if (name == "blocks.log" || name == "blocks.index" || name == "blocks.lock") continue;
      if (mend.find(name) == std::string::npos) return name + " stands beside the log, named by no word";
      beside.push_back(program_run::read_file(e.path()));
   }
   for (uint32_t k = low; k <= high; ++k) {
      if (k == rotted || in_log.count(k) != 0) continue;
      const std::string_view whole(made.plain.data() + made.starts[k - 1], made.ends[k - 1] - 8 - made.starts[k - 1]);
      if (std::none_of(beside.begin(), beside.end(),
                       [&](const std::string& f) { return jx_test::holds_bytes(f, whole); }))
         return "whole block " + std::to_string(k) + " is neither in the log nor beside it";
   }
   return "";
}

// A pruned log one of whose kept blocks has a bit of its transactions rotted (its header whole, so
// the chain of ids holds and only its bytes tell it): vacuum refuses it, changing nothing, with
// the mend that keeps every whole block. Pasted as printed, the mend leaves a log that vacuum then
// makes plain: every whole block of the original is in the vacuumed log or, byte for byte, in a
// file beside it that the words name, and the rotted block is in neither the log nor its index.
// Small entries are copied many at a time, those from 32 KiB one by one, those over 1 MiB in
// pieces; the rotted block is the first kept one, one deep below the end (where the side below
// or the side above holds more whole blocks), or the last, which the end's proof reads.
TEST_F(operator_words_program, vacuum_s_refusal_of_a_rotted_kept_block_gives_the_mend_after_which_it_goes_on) {
   struct row {
      const char* entries;
      uint32_t payload, last, keep;
      std::vector<uint32_t> rotted;  ///< 0: the first block the count keeps
   };
   for (const row& r : {row{"small entries", 2000, 300, 150, {0, 270, 300}},
                        row{"entries of 65 KB", 65000, 60, 40, {0, 35, 60}},
                        row{"entries of 1.2 MB", 1200 * 1000, 30, 24, {0, 11, 30}}}) {
      SCOPED_TRACE(r.entries);
      const pruned_original made = plain_and_pruned_logs(dir, r.last, r.keep, r.payload);
      const uint32_t first_kept = first_kept_of(dir / "pruned", r.last);
      ASSERT_GT(first_kept, 1u) << "no block was released";
      // One block rotted; a failed check ends its row alone.
      const auto rot_and_mend = [&](const uint32_t n) {
         const fs::path w = dir / "w";
         const fs::path log_path = rotted_copy(dir / "pruned", w, made, n);
         const std::string log = bytes_of(log_path);
         const std::string index = bytes_of(w / "blocks" / "blocks.index");
         const auto refused =
             program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
         ASSERT_EQ(refused.status, 255) << refused.err;
         EXPECT_NE(refused.err.find("block " + std::to_string(n)), std::string::npos) << refused.err;
         EXPECT_TRUE(bytes_of(log_path) == log) << "the refusal changed the log";
         EXPECT_TRUE(bytes_of(w / "blocks" / "blocks.index") == index) << "the refusal changed the index";
         const std::string mend = mend_of(refused.err);
         ASSERT_FALSE(mend.empty()) << "no mend in\n" << refused.err;
         ASSERT_TRUE(run_in_bash(w, mend)) << mend;
         const auto again =
             program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
         ASSERT_EQ(again.status, 0) << mend << "\n" << again.err;
         EXPECT_EQ(whole_blocks_kept_problem(w / "blocks", made, first_kept, r.last, n, mend), "") << mend;
      };
      for (const uint32_t row_rotted : r.rotted) {
         const uint32_t n = row_rotted == 0 ? first_kept : row_rotted;
         SCOPED_TRACE("block " + std::to_string(n) + " rotted, blocks " + std::to_string(first_kept) + " to " +
                      std::to_string(r.last) + " kept");
         rot_and_mend(n);
      }
   }
}

// print-log prints a block only where it is whole: one of a log's blocks with a bit of its
// transactions rotted, deep below the end (whose proof would find it first), is refused as vacuum
// refuses it, with the mend that keeps every whole block: in a pruned log the side of it with more
// whole blocks, below it or above it, stays. Pasted as printed, the mend leaves a log that
// print-log prints whole; every whole block of the original is in it (a pruned one vacuumed
// first) or byte for byte in a file beside it that the words name, and the rotted block in neither.
TEST_F(operator_words_program, print_log_refuses_a_block_whose_transactions_rotted_with_the_mend_that_keeps_every_whole_one) {
   struct row {
      const char* entries;
      uint32_t payload, last, keep;
      std::vector<uint32_t> rotted;  ///< deep inside the kept blocks: nearer the top, nearer the bottom
   };
   for (const row& r : {row{"small entries", 2000, 300, 150, {270, 180}},
                        row{"entries of 65 KB", 65000, 60, 40, {35}},
                        row{"entries of 1.2 MB", 1200 * 1000, 30, 24, {11}}}) {
      SCOPED_TRACE(r.entries);
      const pruned_original made = plain_and_pruned_logs(dir, r.last, r.keep, r.payload);
      const uint32_t first_kept = first_kept_of(dir / "pruned", r.last);
      const auto rot_and_mend = [&](const uint32_t n, const bool is_pruned) {
         const fs::path w = dir / "w";
         const fs::path log_path = rotted_copy(dir / (is_pruned ? "pruned" : "plain"), w, made, n);
         const std::string log = bytes_of(log_path);
         const auto refused = program_run::run_with_piped_output(
             {"block-log", "--blocks-dir", "blocks", "print-log", "--no-pretty-print"}, {.cwd = w});
         ASSERT_EQ(refused.status, 255) << refused.err;
         EXPECT_EQ(block_named_damaged(refused.err, log_path.generic_string()), n) << refused.err;
         EXPECT_NE(refused.err.find("its receipts do not give the transaction root its header holds"), std::string::npos)
             << refused.err;
         EXPECT_TRUE(bytes_of(log_path) == log) << "the refusal changed the log";
         const std::string mend = mend_of(refused.err);
         ASSERT_FALSE(mend.empty()) << "no mend in\n" << refused.err;
         ASSERT_TRUE(run_in_bash(w, mend)) << mend;
         const auto printed = program_run::run_with_piped_output(
             {"block-log", "--blocks-dir", "blocks", "print-log", "--no-pretty-print"}, {.cwd = w});
         ASSERT_EQ(printed.status, 0) << mend << "\n" << printed.err;
         if (is_pruned) {
            const auto v = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
            ASSERT_EQ(v.status, 0) << mend << "\n" << v.err;
         }
         EXPECT_EQ(whole_blocks_kept_problem(w / "blocks", made, is_pruned ? first_kept : 1, r.last, n, mend), "")
             << mend;
      };
      for (const uint32_t n : r.rotted) {
         for (const bool is_pruned : {true, false}) {
            SCOPED_TRACE(std::string(is_pruned ? "pruned" : "plain") + " log, block " + std::to_string(n) + " rotted");
            rot_and_mend(n, is_pruned);
         }
      }
   }
}

// smoke-test proves every block it reads, as print-log proves what it prints: one bit of a block's
// transactions rotted (its header whole, so that only its receipts tell it), in the first block,
// one in the middle or the last but one (the last one the end's proof reads), is refused by both
// with the same words naming the block and the file, and the same mend. A pruned log is refused by
// smoke-test before it reads its entries, as one to vacuum first. Pasted as printed, the mend leaves
// a pair both pass (a pruned one after vacuum), every whole block of the original in the log or,
// byte for byte, in a file beside it that the words name. Entries of over 1 MiB are proved from
// the log, the others from the window smoke-test reads them in.
TEST_F(operator_words_program, smoke_test_refuses_a_block_whose_transactions_rotted_with_print_log_s_words) {
   struct row {
      const char* entries;
      uint32_t payload, last, keep;
   };
   enum class where { first, middle, last_but_one };
   for (const row& r : {row{"small entries", 2000, 120, 60}, row{"entries of 1.2 MB", 1200 * 1000, 48, 36}}) {
      SCOPED_TRACE(r.entries);
      fs::remove_all(dir / "plain");
      fs::remove_all(dir / "pruned");
      const pruned_original made = plain_and_pruned_logs(dir, r.last, r.keep, r.payload);
      const std::string pruned = bytes_of(dir / "pruned" / "blocks.log");
      const uint32_t first_kept = r.last - static_cast<uint32_t>(le_at(pruned, pruned.size() - 4, 4)) + 1;
      ASSERT_GT(first_kept, 1u) << "no block was released";
      const auto block_at = [&](const where at, const bool is_pruned) {
         const uint32_t low = is_pruned ? first_kept : 1;
         return at == where::first ? low : at == where::middle ? (low + r.last) / 2 : r.last - 1;
      };
      const auto rot_and_mend = [&](const uint32_t n, const bool is_pruned) {
         const fs::path w = dir / "w";
         const fs::path from = dir / (is_pruned ? "pruned" : "plain");
         fs::remove_all(w);
         fs::create_directories(w / "blocks");
         copy_log(from / "blocks.log", w / "blocks" / "blocks.log", true);
         fs::copy_file(from / "blocks.index", w / "blocks" / "blocks.index");
         const fs::path log_path = w / "blocks" / "blocks.log";
         const std::string log_text = log_path.generic_string();
         rot_transactions(log_path, made, n);
         const std::string log = bytes_of(log_path);
         const std::vector<std::string> smoke{"block-log", "--blocks-dir", "blocks", "smoke-test"};
         const std::vector<std::string> print{"block-log", "--blocks-dir", "blocks", "print-log", "--no-pretty-print"};
         // A damaged block is named as such, or, the first one a pruned log keeps, as its count's fault.
         const auto names_block = [&](const std::string& err) {
            return block_named_damaged(err, log_text) == n ||
                   (err.find("Pruned block log " + log_text + " says") != std::string::npos &&
                    err.find("the entry of block " + std::to_string(n) + ", ") != std::string::npos);
         };
         // The words of the refusal, after the exception's name.
         const auto refusal = [](const std::string& err) {
            const std::string mark = "block_log_exception: Block log exception\n";
            const size_t at = err.find(mark);
            if (at == std::string::npos) return std::string();
            return err.substr(at + mark.size(), err.find('\n', at + mark.size()) - (at + mark.size()));
         };
         const auto smoked = program_run::run_with_piped_output(smoke, {.cwd = w});
         ASSERT_EQ(smoked.status, 255) << smoked.err;
         const auto printed = program_run::run_with_piped_output(print, {.cwd = w});
         ASSERT_EQ(printed.status, 255) << printed.err;
         EXPECT_TRUE(names_block(printed.err)) << printed.err;
         if (is_pruned) {
            EXPECT_NE(smoked.err.find("pruned format, it must be vacuumed"), std::string::npos) << smoked.err;
         } else {
            EXPECT_TRUE(names_block(smoked.err)) << smoked.err;
            EXPECT_EQ(refusal(smoked.err), refusal(printed.err));
            EXPECT_FALSE(refusal(smoked.err).empty()) << smoked.err;
         }
         EXPECT_TRUE(bytes_of(log_path) == log) << "a refusal changed the log";
         const std::string mend = mend_of(printed.err);
         // A plain log's first block has no block below it to keep, nor a log without it: both
         // commands tell it alike, with no mend.
         if (!is_pruned && n == 1) {
            EXPECT_EQ(mend, "") << printed.err;
            return;
         }
         ASSERT_FALSE(mend.empty()) << "no mend in\n" << printed.err;
         ASSERT_TRUE(run_in_bash(w, mend)) << mend;
         if (is_pruned) {
            const auto v = program_run::run_with_piped_output({"block-log", "--blocks-dir", "blocks", "vacuum"}, {.cwd = w});
            ASSERT_EQ(v.status, 0) << mend << "\n" << v.err;
         }
         const auto smoked_again = program_run::run_with_piped_output(smoke, {.cwd = w});
         EXPECT_EQ(smoked_again.status, 0) << mend << "\n" << smoked_again.err;
         const auto printed_again = program_run::run_with_piped_output(print, {.cwd = w});
         EXPECT_EQ(printed_again.status, 0) << mend << "\n" << printed_again.err;
         EXPECT_EQ(whole_blocks_kept_problem(w / "blocks", made, is_pruned ? first_kept : 1, r.last, n, mend), "")
             << mend;
      };
      for (const where at : {where::first, where::middle, where::last_but_one}) {
         for (const bool is_pruned : {false, true}) {
            const uint32_t n = block_at(at, is_pruned);
            SCOPED_TRACE(std::string(is_pruned ? "pruned" : "plain") + " log, block " + std::to_string(n) + " rotted");
            rot_and_mend(n, is_pruned);
         }
      }
   }
}
