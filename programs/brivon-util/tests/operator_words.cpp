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
#include "generated_logs.hpp"
#include "program_run.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
   for (const auto& w : words) out += (out.empty() ? "" : " ") + ("'" + w + "'");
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
std::vector<uint64_t> entry_starts(const fs::path& blocks) {
   const std::string index = program_run::read_file(blocks / "blocks.index");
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
// the commands given, run as they are, leave a log that every command takes.
TEST_F(operator_words_program, a_log_cut_inside_its_last_entry_is_told_in_words_by_every_command) {
   constexpr uint32_t blocks = 8;
   const struct {
      const char* what;
      uint64_t keep_of_last;  ///< bytes of the last entry left, or (when 0) ...
      uint64_t short_by;      ///< ... bytes cut off its end
      bool index_slot_kept;   ///< the index keeps the cut block's slot (the node wrote it first)
   } cuts[] = {
      {"inside the block, its slot kept", 700, 0, true},
      {"the whole block without the entry's start position", 0, 8, false},
      {"inside the block's first bytes", 10, 0, true},
      {"a few bytes short of whole", 0, 3, false},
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
      const std::string remedy = "truncate -s " + std::to_string(whole_end) + " '" + log_text +
                                 "' && brivon-util block-log --blocks-dir '" + b.generic_string() + "' make-index";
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
         for (const std::string& says :
              {std::string("the last 8 bytes of ") + log_text + ", which give where its last entry starts, hold " +
                  std::to_string(stored),
               std::string("The log's end is cut inside an entry, as a crash while the node wrote leaves it"),
               "Its whole entries end at byte " + std::to_string(whole_end) + "; the last whole block is block " +
                  std::to_string(blocks - 1) + ". To cut the log back to block " + std::to_string(blocks - 1) +
                  ", run: " + remedy})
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

}  // namespace
