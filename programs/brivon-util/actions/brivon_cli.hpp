#pragma once
// The layer this program puts over the command-line parser: the tree-drawing help
// formatter, the hidden "--_autocomplete" option of every command with the completion
// step of parsing, and the completion functions of option validators.
//
// The parser release we build against has neither completion nor a tree help, so both
// are added from outside: BrivonApp is the root command and replaces parse() and exit()
// to run the completion step at the right place and to print its answer.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace CLI {

/// The answer to a completion request: the candidates joined by "\n", exit code 0.
class AutocompleteMsg : public ParseError {
 public:
   explicit AutocompleteMsg(const std::vector<std::string>& candidates);
};

/// Renders every help text: the normal page, and for "--help-all" the command tree drawn
/// with box-drawing glyphs, one line per command.
class BrivonFormatter : public Formatter {
 public:
   /// The formatter's own mode for one entry of the tree with its descendants.
   static constexpr AppFormatMode TreeEntry = AppFormatMode::Sub;

   BrivonFormatter();

   std::string make_help(const App* app, std::string name, AppFormatMode mode) const override;
   std::string make_group(std::string group, bool is_positional, std::vector<const Option*> opts) const override;
   std::string make_groups(const App* app, AppFormatMode mode) const;
   std::vector<const Option*> make_groups_ex(std::vector<const Option*> list, const App* app, AppFormatMode mode,
                                             const std::string& group) const;
   std::string make_subcommands(const App* app, AppFormatMode mode) const override;
   /// One tree entry; the parser's own make_expanded has no mode, this one always draws TreeEntry.
   std::string make_expanded(const App* sub) const override;

 private:
   const char* tree_line_ = "\u2502";   // │
   const char* tree_last_ = "\u2514";   // └
   const char* tree_branch_ = "\u251C"; // ├
};

/// Makes an unsigned option decimal: leading zeros are dropped, so that "0100" is one hundred
/// and never read as octal, and an empty value and text that the conversion would read in
/// another base or with a sign or a space ("", "0x10", "+5", "-1", " 5") are refused with a
/// message naming the option (exit status 105). Text that is no number at all is left to the
/// conversion's own error (104). It has no description, so the help pages are unchanged.
Validator decimal_number();

/// Refuses a decimal value below `least`, saying `why` ("a part holds at least one block").
/// Put after decimal_number(); other text is left to it and to the conversion.
Validator at_least(uint64_t least, const std::string& why);

/// The completion function of a validator: a word to its candidates.
using completion_fn = std::function<std::vector<std::string>(const std::string&)>;

/// Removes the command's completion option, then (for a non-empty name) adds a new one:
/// exactly one value, no conversion, not configurable, in the empty (hidden) group.
Option* set_autocomplete_flag(App& app, const std::string& name = "--_autocomplete",
                              const std::string& description = "Autocomplete");
/// The command's completion option, or null.
const Option* autocomplete_option(const App& app);

/// Adds a command under `parent` and gives it its completion option.
App* add_command(App& parent, const std::string& name, const std::string& description);

/// Adds a transformer that maps names (compared without regard to case) to values, and
/// registers its completion: every name of the map, in the map's order, whatever the word.
template <typename T>
Option* add_name_transformer(Option* opt, const std::map<std::string, T>& names, const std::string& validator_name);

/// Registers the completion function of the validator named `validator_name` of `opt`.
void set_validator_completion(const Option* opt, const std::string& validator_name, completion_fn fn);

/// For each active validator of the option in order, its completions of `word`; the first
/// non-empty list wins; empty when none gives one.
std::vector<std::string> get_completions(const Option* opt, const std::string& word);

/// What may follow on the command line at command `app`: its visible option names, then its
/// visible subcommand names; or, at a positional without a value, that positional's completions.
std::vector<std::string> autocomplete_subcommand(const App& app, const std::string& word);

/// The completion step: throws AutocompleteMsg when completion was asked for at or below `app`.
void process_autocomplete_flag(const App& app, bool requested_above);

/// A word where a command was needed that names none ("block-log prnt-log"); exit code 109.
class UnknownCommand : public ParseError {
 public:
   explicit UnknownCommand(const std::string& message);
};

/// An option of a chosen command given before that command's name, where it is not seen
/// ("block-log --first 5 trim-blocklog"); exit code 109.
class MisplacedOption : public ParseError {
 public:
   explicit MisplacedOption(const std::string& message);
};

/// Called once the command line is read, before requirements are tested: refuses a word the
/// parser set aside that is an option of a chosen command (MisplacedOption), or that stands
/// where a command was needed (UnknownCommand), so that neither is told as a missing option or
/// command.
void refuse_misplaced_words(const App& root);

/// The root command of the program.
class BrivonApp : public App {
 public:
   explicit BrivonApp(std::string description = "", std::string name = "");

   /// Parses like App::parse, with the completion step after the command line has been read
   /// and before values are converted and validated, help is honoured and requirements tested.
   void parse(int argc, const char* const* argv);
   /// App::exit, which also prints a completion answer (without a final newline).
   int exit(const Error& e, std::ostream& out = std::cout, std::ostream& err = std::cerr) const;
};

template <typename T>
Option* add_name_transformer(Option* opt, const std::map<std::string, T>& names, const std::string& validator_name) {
   opt->transform(CheckedTransformer(names, ignore_case).name(validator_name));
   std::vector<std::string> keys;
   for (const auto& [k, v] : names) keys.push_back(k);
   set_validator_completion(opt, validator_name, [keys](const std::string&) { return keys; });
   return opt;
}

}  // namespace CLI
