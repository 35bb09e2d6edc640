// The parser layer in-process: the tree formatter on small command trees that show its
// edge cases, the completion step, and the composition of the version texts.

#include "actions/blocklog.hpp"
#include "actions/brivon_cli.hpp"
#include "actions/subcommand.hpp"
#include "actions/version.hpp"

#include <gtest/gtest.h>

#include <jx/exception/exception.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <variant>
#include <map>
#include <string>
#include <vector>

namespace {

/// A root with the program's formatter, help-all flag and completion option.
struct tree {
   CLI::BrivonApp root{"root description", "prog"};
   // The formatter and the help-all flag are set before a test adds a command, because a CLI11
   // subcommand copies its parent's formatter and help flags when it is created. Set later, they
   // would be missing from commands that already exist; the leaf help tested below lists
   // --help-all for this reason.
   tree() {
      root.formatter(std::make_shared<CLI::BrivonFormatter>());
      root.set_help_all_flag("--help-all", "Show all help");
   }
   std::string all_help() { return root.help("", CLI::AppFormatMode::All); }
   std::string normal_help() { return root.help(); }
};

/// The "Subcommands:" section and what follows.
std::string subcommand_section(const std::string& help) {
   // A missing heading gives an empty string, since substr(npos) would throw std::out_of_range.
   // The caller's comparison then fails with a readable difference instead of ending the test with
   // an exception.
   const auto pos = help.find("Subcommands:\n");
   return pos == std::string::npos ? std::string() : help.substr(pos);
}

TEST(tree_help, entries_are_drawn_with_continuations_per_level) {
   tree t;
   CLI::App* a = CLI::add_command(t.root, "alpha", "first");
   CLI::add_command(*a, "one", "a1");
   CLI::App* two = CLI::add_command(*a, "two", "a2");
   CLI::add_command(*two, "deep", "d");
   CLI::App* b = CLI::add_command(t.root, "beta", "last");
   CLI::add_command(*b, "leaf", "b1");

   // Name and indent fill 25 columns before the description: two spaces and the five letters of
   // "alpha" leave 18. The branch glyph is not counted in the 25, so descriptions move right with
   // depth.
   const std::string pad = std::string(25 - 2 - 5, ' ');  // "  alpha" filled to 25
   // A level's prefix is three cells wide: a bar and two spaces while a sibling is still to come,
   // three spaces once the last one is drawn. "deep" gets both, the bar for "alpha" (with "beta"
   // to come) and blanks for "two", the last child. The lone bar line separates root commands and
   // so does not follow "beta".
   const std::string expected = "Subcommands:\n"
                                "\u251C  alpha" + pad + "first\n"
                                "\u2502  \u251C  one" + std::string(25 - 5, ' ') + "a1\n"
                                "\u2502  \u2514  two" + std::string(25 - 5, ' ') + "a2\n"
                                "\u2502     \u2514  deep" + std::string(25 - 6, ' ') + "d\n"
                                "\u2502\n"
                                "\u2514  beta" + std::string(25 - 6, ' ') + "last\n"
                                "   \u2514  leaf" + std::string(25 - 6, ' ') + "b1\n"
                                "\n\n";
   EXPECT_EQ(subcommand_section(t.all_help()), expected);
}

TEST(tree_help, description_layout_cases) {
   struct layout_case {
      const char* what;
      std::string name;
      std::string description;
      std::string normal_line;  // in the normal subcommand list
      std::string tree_entry;   // drawn as the first of two entries (continuation "│")
   };
   const std::string col(25, ' ');
   // The rows sit around the 25-column limit. "nl" takes 2 + 2 columns and 21 spaces of padding,
   // so its description starts on the same line. A name of 23 characters takes 2 + 23 = 25,
   // leaving no gap, and its description moves to a line of its own. An empty description still
   // leaves the padding as trailing spaces.
   const std::vector<layout_case> cases = {
      {"newline in description", "nl", "one\ntwo", "  nl" + std::string(21, ' ') + "one\n" + col + "two\n",
       "\u251C  nl" + std::string(21, ' ') + "one\n\u2502  " + col + "two\n\u2502\n"},
      {"name of 23 characters", std::string(23, 'n'), "desc",
       "  " + std::string(23, 'n') + "\n" + col + "desc\n",
       "\u251C  " + std::string(23, 'n') + "\n\u2502  " + col + "desc\n\u2502\n"},
      {"blank line in description", "bl", "a\n\nb", "  bl" + std::string(21, ' ') + "a\n" + col + "\n" + col + "b\n",
       "\u251C  bl" + std::string(21, ' ') + "a\n\u2502  " + col + "\n\u2502  " + col + "b\n\u2502\n"},
      {"empty description", "ed", "", "  ed" + std::string(21, ' ') + "\n", "\u251C  ed" + std::string(21, ' ') + "\n\u2502\n"},
   };
   for (const auto& c : cases) {
      tree t;
      CLI::add_command(t.root, c.name, c.description);
      // A second entry keeps the first from being the last, which gives it the branch glyph and
      // the bar under it that tree_entry expects. Alone, it would be drawn with the closing corner
      // and blanks.
      CLI::add_command(t.root, "zz", "");
      const std::string normal = subcommand_section(t.normal_help());
      // The comparison stops at the expected length, because the lines of "zz" follow. If the help
      // is shorter than that, substr returns what there is and the comparison fails without
      // throwing.
      EXPECT_EQ(normal.substr(0, std::string("Subcommands:\n").size() + c.normal_line.size()),
                "Subcommands:\n" + c.normal_line)
         << c.what;
      const std::string all = subcommand_section(t.all_help());
      EXPECT_EQ(all.substr(0, std::string("Subcommands:\n").size() + c.tree_entry.size()), "Subcommands:\n" + c.tree_entry)
         << c.what;
   }
}

TEST(tree_help, blank_line_inside_tree_is_collapsed) {
   // "a\n\nb" as the description of an entry: inside the tree the doubled newline becomes one.
   tree t;
   CLI::App* p = CLI::add_command(t.root, "p", "parent");
   CLI::add_command(*p, "c", "a\n\nb");
   const std::string all = subcommand_section(t.all_help());
   const std::string col(25, ' ');
   // The six spaces before the padding are two levels of three: "p" is the last command of the
   // root and "c" the last of "p", so neither draws a bar. "c" itself needs 22 spaces to fill 25
   // columns (2 + 1 + 22).
   EXPECT_NE(all.find("   \u2514  c" + std::string(22, ' ') + "a\n      " + col + "\n"), std::string::npos) << all;
}

TEST(tree_help, group_names_differing_in_case_share_one_header) {
   tree t;
   CLI::add_command(t.root, "a", "x")->group("Tools");
   CLI::add_command(t.root, "b", "y")->group("tools");
   // Both commands have a group of their own choosing, so the default group is empty and its
   // heading must not be printed.
   EXPECT_EQ(t.normal_help().find("Subcommands:"), std::string::npos);
   const auto first = t.normal_help().find("Tools:\n");
   ASSERT_NE(first, std::string::npos);
   EXPECT_EQ(t.normal_help().find("tools:\n"), std::string::npos);
   // The heading takes the spelling of the group met first, "Tools", and both commands stand under
   // it in the order they were added.
   EXPECT_NE(t.normal_help().find("Tools:\n  a" + std::string(22, ' ') + "x\n  b" + std::string(22, ' ') + "y\n"),
             std::string::npos);
}

TEST(tree_help, leaf_help_is_the_same_in_both_modes_and_hides_completion) {
   tree t;
   CLI::App* leaf = CLI::add_command(t.root, "leaf", "a leaf");
   CLI::BrivonFormatter f;
   // The formatter is called directly, so the name passed in is what the usage line prints. A leaf
   // has no subcommands to expand, which is why the two modes have nothing to differ in.
   const std::string normal = f.make_help(leaf, "prog leaf", CLI::AppFormatMode::Normal);
   const std::string all = f.make_help(leaf, "prog leaf", CLI::AppFormatMode::All);
   EXPECT_EQ(normal, all);
   EXPECT_EQ(normal.find("_autocomplete"), std::string::npos);
   // The hidden group is last, so the visible group is followed by its separator newline.
   EXPECT_EQ(normal, "a leaf\nUsage: prog leaf [OPTIONS]\n\nOptions:\n"
                     "  -h,--help              Print this help message and exit\n"
                     "  --help-all             Show all help\n\n\n");
}

TEST(tree_help, unknown_mode_is_an_internal_error) {
   tree t;
   CLI::BrivonFormatter f;
   try {
      // The cast makes a value that matches no enumerator. This is well defined because a scoped
      // enumeration has a fixed underlying type, so the call reaches the formatter's own check of
      // the mode.
      f.make_subcommands(&t.root, static_cast<CLI::AppFormatMode>(7));
      FAIL() << "no error";
   } catch (const CLI::HorribleError& e) {
      EXPECT_STREQ(e.what(), "Internal error: unknown help type requested");
   }
}

/// Parses `words` on a fresh tree and returns the completion answer, or "<none>".
std::string complete(const std::vector<std::string>& words) {
   tree t;
   // Counts runs of the command's callback. It must still be 0 when a completion answer arrives,
   // because pressing a completion key must not execute anything.
   int seen = 0;
   CLI::App* a = CLI::add_command(t.root, "alpha", "");
   std::string value;
   CLI::Option* mode = a->add_option("--mode", value, "");
   // The names are listed out of order on purpose of the check: std::map sorts them, so the answer
   // is "eta" before "zeta". The numbers they map to play no part in it.
   CLI::add_name_transformer(mode, std::map<std::string, int>{{"zeta", 1}, {"eta", 2}}, "modes");
   a->add_option("--plain", value, "");
   a->callback([&] { ++seen; });
   // The array holds pointers into the strings of `words`, which outlive the parse. The first
   // element stands for the program name, which CLI11 does not parse as an argument.
   std::vector<const char*> argv{"prog"};
   for (const auto& w : words) argv.push_back(w.c_str());
   try {
      t.root.parse(static_cast<int>(argv.size()), argv.data());
   } catch (const CLI::AutocompleteMsg& m) {
      EXPECT_EQ(seen, 0) << "a completion request ran a command";
      return m.what();
   } catch (const CLI::ParseError&) {
      return "<error>";
   }
   return "<none>";
}

TEST(completion, answers_by_place_of_request) {
   // The word after the option is taken as its value and does not filter the list: "w" still
   // yields names that start otherwise. The answer belongs to the deepest command named on the
   // line, even one named after the request, as the third row shows. Directly after --mode the
   // request stands where a value is due; after "--mode bogus" that value is already given, so
   // option names are listed again.
   const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--_autocomplete", "w"}, "--help\n--help-all\nalpha"},
      {{"alpha", "--_autocomplete", ""}, "--help\n--help-all\n--mode\n--plain"},
      {{"--_autocomplete", "w", "alpha"}, "--help\n--help-all\n--mode\n--plain"},
      // A value position: the transformer's names in the map's (ascending) order, whatever was typed.
      {{"alpha", "--mode", "--_autocomplete"}, "eta\nzeta"},
      {{"alpha", "--plain", "--_autocomplete"}, ""},
      // Completion answers before conversion and validation would refuse the line.
      {{"alpha", "--mode", "bogus", "--_autocomplete", "x"}, "--help\n--help-all\n--mode\n--plain"},
      {{"alpha"}, "<none>"},
   };
   for (const auto& [words, expected] : cases) {
      std::string joined;
      for (const auto& w : words) joined += w + " ";
      EXPECT_EQ(complete(words), expected) << joined;
   }
}

TEST(completion, option_can_be_removed_and_renamed) {
   // A plain CLI::App is used here, and the calls below act on it in sequence: add, remove by an
   // empty name, then add under another name.
   CLI::App app{"d", "n"};
   ASSERT_NE(CLI::set_autocomplete_flag(app), nullptr);
   EXPECT_NE(CLI::autocomplete_option(app), nullptr);
   EXPECT_EQ(CLI::set_autocomplete_flag(app, ""), nullptr);
   EXPECT_EQ(CLI::autocomplete_option(app), nullptr);
   EXPECT_EQ(app.get_option_no_throw("--_autocomplete"), nullptr);
   const CLI::Option* renamed = CLI::set_autocomplete_flag(app, "--_complete");
   ASSERT_NE(renamed, nullptr);
   // CLI11 leaves options with an empty group name out of the help, which is how the completion
   // option stays hidden there.
   EXPECT_EQ(renamed->get_group(), "");
   EXPECT_FALSE(renamed->get_configurable());
}

/// Parses a block-log command line in-process (the action runs on whatever the directory holds)
/// and returns the options it left behind.
blocklog_options parse_block_log(const std::vector<std::string>& words, int* status = nullptr) {
   tree t;
   auto group = std::make_shared<blocklog_actions>();
   group->setup(t.root);
   std::vector<const char*> argv{"prog"};
   for (const auto& w : words) argv.push_back(w.c_str());
   int code = 0;
   try {
      // A failing action is seen here as well as a refused command line: both arrive as a
      // ParseError, and its exit code becomes the status. The options are read from the group
      // afterwards, so they are available in either case.
      t.root.parse(static_cast<int>(argv.size()), argv.data());
   } catch (const CLI::ParseError& e) {
      code = e.get_exit_code();
   }
   if (status != nullptr) *status = code;
   return group->options();
}

TEST(block_log_options, print_from_names_numbers_and_case) {
   const std::vector<std::pair<std::string, print_from_t>> cases = {
      {"--print-from=both", print_from_t::both},         {"--print-from=block_log", print_from_t::block_log},
      {"--print-from=fork_db", print_from_t::fork_db},   {"--print-from=FORK_DB", print_from_t::fork_db},
      {"--print-from=Block_Log", print_from_t::block_log}, {"--print-from=2", print_from_t::fork_db},
      {"--print-from=1", print_from_t::block_log},       {"--print-from=0", print_from_t::both},
   };
   for (const auto& [word, expected] : cases) {
      int status = 0;
      const blocklog_options o = parse_block_log({"block-log", "print-log", word}, &status);
      EXPECT_EQ(o.print_from, expected) << word;
      // The action ran, so the value was accepted: without a block log it fails, and with the
      // fork database alone (no fork_db.dat here) it prints nothing and succeeds.
      EXPECT_EQ(status, expected == print_from_t::fork_db ? 0 : -1) << word;
   }
   int status = 0;
   const blocklog_options o = parse_block_log({"block-log", "print-log", "--print-from=3"}, &status);
   EXPECT_EQ(status, static_cast<int>(CLI::ExitCodes::ValidationError));
   // The refused 3 leaves the field at its default. The accepted numbers are 0, 1 and 2, for both,
   // block_log and fork_db.
   EXPECT_EQ(o.print_from, print_from_t::both);
}

TEST(block_log_options, directories_are_made_absolute_before_the_action) {
   const std::string cwd = std::filesystem::current_path().string();
   struct dir_case {
      std::vector<std::string> words;
      std::string blocks_dir;
      std::string output_file;
   };
   // Relative paths are only prefixed with the working directory, not normalised: "./b" becomes
   // cwd + "/./b", and the absolute "/x/../y" stays as typed. An output file that was not given
   // stays empty instead of turning into a directory path. --blocks-dir is accepted both before
   // and after the subcommand's name.
   const std::vector<dir_case> cases = {
      {{"block-log", "make-index"}, cwd + "/blocks", ""},
      {{"block-log", "--blocks-dir", "./b", "make-index", "-o", "i.index"}, cwd + "/./b", cwd + "/i.index"},
      {{"block-log", "make-index", "--blocks-dir", "./b", "-o", "/abs/i.index"}, cwd + "/./b", "/abs/i.index"},
      {{"block-log", "genesis", "--blocks-dir", "/x/../y"}, "/x/../y", ""},
   };
   for (const auto& c : cases) {
      const blocklog_options o = parse_block_log(c.words);
      EXPECT_EQ(o.blocks_dir, c.blocks_dir);
      EXPECT_EQ(o.output_file, c.output_file);
   }
   // Defaults of the fields the parser did not fill.
   const blocklog_options o = parse_block_log({"block-log", "make-index"});
   EXPECT_EQ(o.first, 0u);
   EXPECT_EQ(o.last, UINT32_MAX);
   EXPECT_EQ(o.stride, 100000u);
   EXPECT_FALSE(o.no_pretty_print);
   EXPECT_FALSE(o.as_json_array);
}

TEST(block_log_options, a_pruned_log_is_opened_with_the_keep_everything_configuration) {
   // The process id keeps test runs going on at the same time out of each other's files.
   const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("brivon-util-log-config-" + std::to_string(::getpid()));
   struct config_case {
      std::string name;
      std::string first_bytes;  ///< of blocks.log; empty: no file
      bool pruned;
   };
   // The lengths are passed explicitly because the literals contain zero bytes, at which the
   // one-argument string constructor would stop. The first two rows differ only in the fourth
   // byte, which alone decides the configuration; a file too short to have one, or no file, gives
   // the basic configuration.
   const std::vector<config_case> cases = {
      {"pruned", std::string("\x03\x00\x00\x80", 4) + "rest", true},
      {"basic", std::string("\x03\x00\x00\x00", 4) + "rest", false},
      {"short", std::string("\x03\x00\x80", 3), false},
      {"missing", "", false},
   };
   for (const auto& c : cases) {
      const std::filesystem::path d = base / c.name;
      std::filesystem::create_directories(d);
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before the parse below reads it.
      if (!c.first_bytes.empty()) std::ofstream(d / "blocks.log", std::ios::binary) << c.first_bytes;
      // smoke-test fails on these files after initialize has chosen the configuration.
      const blocklog_options o = parse_block_log({"block-log", "smoke-test", "--blocks-dir", d.string()});
      const auto* cfg = std::get_if<korvo::chain::prune_blocklog_config>(&o.log_config);
      EXPECT_EQ(cfg != nullptr, c.pruned) << c.name;
      EXPECT_EQ(std::holds_alternative<korvo::chain::basic_blocklog_config>(o.log_config), !c.pruned) << c.name;
      if (cfg != nullptr) {
         EXPECT_EQ(cfg->keep_block_count, UINT32_MAX);
         EXPECT_EQ(cfg->prune_threshold, 0x400000u);
         EXPECT_FALSE(cfg->exit_vacuum_limit.has_value());
      }
   }
   std::error_code ec;
   // The overload with an error code does not throw, so a failed clean-up does not fail the test.
   std::filesystem::remove_all(base, ec);
}

TEST(version_texts, composition) {
   using korvo::version::settings;
   const std::string hash(40, 'a');
   struct version_case {
      settings s;
      std::string client;
      std::string full;
   };
   // An empty part takes its separator with it: without the third part "v1.3" has no trailing dot,
   // and without the hash the full text equals the client's. "unknown" in either of the first two
   // parts replaces the whole text, hash included.
   const std::vector<version_case> cases = {
      {{"1", "3", "1qel02", "", hash}, "v1.3.1qel02", "v1.3.1qel02-" + hash},
      {{"1", "3", "", "", hash}, "v1.3", "v1.3-" + hash},
      {{"1", "3", "1qel02", "rc1", hash}, "v1.3.1qel02-rc1", "v1.3.1qel02-rc1-" + hash},
      {{"1", "3", "1qel02", "", ""}, "v1.3.1qel02", "v1.3.1qel02"},
      {{"unknown", "3", "1", "", hash}, "unknown", "unknown"},
      {{"1", "unknown", "1", "rc1", hash}, "unknown", "unknown"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(korvo::version::compose_client(c.s), c.client);
      EXPECT_EQ(korvo::version::compose_full(c.s), c.full);
   }
   // Equal addresses show that each function returns a reference to one stored string, not a text
   // composed anew for each call.
   EXPECT_EQ(&korvo::version::version_client(), &korvo::version::version_client());
   EXPECT_EQ(&korvo::version::version_full(), &korvo::version::version_full());
}

}  // namespace

// The program bounds the texts of its exceptions by size, not by time: what the operator reads is
// the same whatever the machine's speed or load. Writing a log of 200,000 messages takes far more
// than 10 ms on any machine, which a time limit would cut; an argument of 256 MiB passes the size
// bound, and only its own arguments are left out.
TEST(failure_report, the_detail_text_does_not_depend_on_the_machines_speed) {
   bound_operator_texts();
   // 256u << 20 is 268,435,456 bytes. The message text refers to the offset alone, so it can be
   // printed in full even though this argument is too large to print.
   const std::string big(256u << 20, 'x');
   try {
      JX_THROW_EXCEPTION(jx::exception, "Binary snapshot section at offset ${offset} is cut",
                         ("offset", 1678)("bytes", big));
   } catch (jx::exception& e) {
      e.append_log(JX_LOG_MESSAGE(warn, "cannot load snapshot ${file}", ("file", "/data/snapshots/cut.bin")));
      const std::string text = operator_detail(e);
      EXPECT_EQ(text.find("timeout"), std::string::npos) << text.substr(0, 400);
      EXPECT_NE(text.find("\nBinary snapshot section at offset 1678 is cut\n    <- exception in to_detail_string.\n"),
                std::string::npos)
          << text.substr(0, 400);
      // The second message keeps its arguments: the oversized one costs only the message it
      // belongs to.
      EXPECT_NE(text.find("\ncannot load snapshot /data/snapshots/cut.bin\n    {\"file\":\"/data/snapshots/cut.bin\"}\n"),
                std::string::npos)
          << text.substr(0, 400);
      EXPECT_LT(text.size(), size_t(1) << 20);
      EXPECT_EQ(operator_detail(e), text);
   }

   jx::exception many(1, "exception", "many");
   // With the message appended after the loop, the exception carries 200,001 entries. The checks
   // look for the last two of them, which a text cut off early would lack.
   for (int i = 0; i < 200'000; ++i)
      many.append_log(JX_LOG_MESSAGE(warn, "step ${i}", ("i", i)));
   many.append_log(JX_LOG_MESSAGE(warn, "cannot load snapshot ${file}", ("file", "/data/snapshots/last.bin")));
   const std::string text = operator_detail(many);
   // On failure the last 400 characters are shown, as the end is where a cut would be seen. The
   // min keeps the subtraction from wrapping around when the text is shorter.
   EXPECT_EQ(text.find("timeout"), std::string::npos) << text.substr(text.size() - std::min<size_t>(text.size(), 400));
   EXPECT_NE(text.find("\nstep 199999\n    {\"i\":199999}\n"), std::string::npos);
   EXPECT_NE(text.find("\ncannot load snapshot /data/snapshots/last.bin\n    {\"file\":\"/data/snapshots/last.bin\"}\n"),
             std::string::npos)
       << text.substr(text.size() - std::min<size_t>(text.size(), 400));
}
