#include "brivon_cli.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

namespace CLI {

AutocompleteMsg::AutocompleteMsg(const std::vector<std::string>& candidates)
    : ParseError("AutocompleteMsg", detail::join(candidates, "\n"), ExitCodes::Success) {}

// ---------------------------------------------------------------------------------------------
// Help formatter
// ---------------------------------------------------------------------------------------------

namespace {

std::string entry_line(const std::string& name, const std::string& description, std::size_t width) {
   std::stringstream out;
   detail::format_help(out, name, description, width);
   return out.str();
}

bool same_group(const std::string& a, const std::string& b) { return detail::to_lower(a) == detail::to_lower(b); }

/// The named subcommands of `app` in group `group` (compared without case), in definition order.
std::vector<const App*> named_in_group(const App* app, const std::string& group) {
   return app->get_subcommands(
      [&group](const App* s) { return !s->get_name().empty() && same_group(s->get_group(), group); });
}

}  // namespace

BrivonFormatter::BrivonFormatter() { column_width(25); }

std::string BrivonFormatter::make_help(const App* app, std::string name, AppFormatMode mode) const {
   if (mode == TreeEntry) return make_expanded(app);
   std::string out;
   out += make_description(app);
   out += make_usage(app, name);
   out += make_positionals(app);
   out += make_groups(app, mode);
   out += make_subcommands(app, mode);
   out += '\n';
   out += make_footer(app);
   return out;
}

std::string BrivonFormatter::make_group(std::string group, bool is_positional, std::vector<const Option*> opts) const {
   std::string out = "\n" + group + ":\n";
   for (const Option* opt : opts) out += make_option(opt, is_positional);
   return out;
}

std::string BrivonFormatter::make_groups(const App* app, AppFormatMode mode) const {
   std::string out;
   const std::vector<std::string> groups = app->get_groups();
   for (const std::string& g : groups) {
      std::vector<const Option*> list = make_groups_ex({}, app, mode, g);
      if (app->get_parent() != nullptr && app->get_fallthrough())
         list = make_groups_ex(std::move(list), app->get_parent(), mode, g);
      if (!g.empty() && !list.empty()) {
         out += make_group(g, false, list);
         if (g != groups.back()) out += "\n";
      }
   }
   return out;
}

std::vector<const Option*> BrivonFormatter::make_groups_ex(std::vector<const Option*> list, const App* app,
                                                           AppFormatMode, const std::string& group) const {
   const std::vector<const Option*> own =
      app->get_options([&group](const Option* o) { return o->get_group() == group && o->nonpositional(); });
   if (own.empty()) return list;
   // get_name() hides options of the empty group; compare by the preferred name instead.
   auto preferred = [](const Option* o) {
      if (!o->get_lnames().empty()) return "--" + o->get_lnames().front();
      return "-" + o->get_snames().front();
   };
   std::vector<const Option*> merged;
   std::size_t i = 0, j = 0;
   while (i < list.size() && j < own.size()) {
      if (preferred(list[i]) != preferred(own[j])) {
         merged.push_back(list[i++]);
      } else {
         merged.push_back(list[i++]);
         ++j;
      }
   }
   for (; i < list.size(); ++i) merged.push_back(list[i]);
   for (; j < own.size(); ++j) merged.push_back(own[j]);
   return merged;
}

std::string BrivonFormatter::make_subcommands(const App* app, AppFormatMode mode) const {
   if (mode != AppFormatMode::Normal && mode != AppFormatMode::All && mode != TreeEntry)
      throw HorribleError("Internal error: unknown help type requested");

   std::vector<std::string> groups_seen;
   for (const App* s : app->get_subcommands({})) {
      if (s->get_name().empty() || s->get_group().empty()) continue;
      bool seen = false;
      for (const auto& g : groups_seen) seen = seen || same_group(g, s->get_group());
      if (!seen) groups_seen.push_back(s->get_group());
   }

   std::string out;
   for (const std::string& g : groups_seen) {
      const std::vector<const App*> subs = named_in_group(app, g);
      if (mode != TreeEntry) out += "\n" + g + ":\n";
      for (std::size_t k = 0; k < subs.size(); ++k) {
         const App* s = subs[k];
         const bool last = k + 1 == subs.size();
         const char* glyph = last ? tree_last_ : tree_branch_;
         if (mode == AppFormatMode::Normal) {
            out += entry_line(s->get_display_name(true), s->get_description(), column_width_);
         } else if (mode == AppFormatMode::All) {
            out += glyph;
            out += s->help(s->get_name(), TreeEntry);
            if (!last) out += tree_line_;
            out += "\n";
         } else {
            out += glyph;
            out += make_expanded(s);
         }
      }
   }
   return out;
}

std::string BrivonFormatter::make_expanded(const App* sub) const {
   std::string text = entry_line(sub->get_display_name(true), sub->get_description(), column_width_) +
                      make_subcommands(sub, TreeEntry);
   text = detail::find_and_replace(std::move(text), "\n\n", "\n");
   if (!text.empty()) text.pop_back();

   const char* continuation = " ";
   if (const App* parent = sub->get_parent()) {
      const std::vector<const App*> siblings = named_in_group(parent, sub->get_group());
      if (!siblings.empty() && siblings.back() != sub) continuation = tree_line_;
   }
   text = detail::find_and_replace(std::move(text), "\n", std::string("\n") + continuation + "  ");
   return text + "\n";
}

// ---------------------------------------------------------------------------------------------
// Completion
// ---------------------------------------------------------------------------------------------

namespace {

/// The parser has no room for our data, so it is kept beside it, keyed by address. An
/// address can be reused by a later command or option, so an entry is trusted only while
/// the command still owns an option of that address that looks like the completion option.
struct autocomplete_entry {
   Option* option;
   std::string names;
};

struct completion_registry {
   std::map<const App*, autocomplete_entry> autocomplete_options;
   std::map<const Option*, std::vector<std::pair<std::string, completion_fn>>> validator_completions;
};

completion_registry& registry() {
   static completion_registry r;
   return r;
}

bool has_name(const Option* o) { return !o->get_lnames().empty() || !o->get_snames().empty(); }

std::string preferred_name(const Option* o) {
   if (!o->get_lnames().empty()) return "--" + o->get_lnames().front();
   return "-" + o->get_snames().front();
}

std::string all_names(const Option* o) {
   std::vector<std::string> names;
   for (const auto& s : o->get_snames()) names.push_back("-" + s);
   for (const auto& l : o->get_lnames()) names.push_back("--" + l);
   return detail::join(names, ",");
}

/// Option groups: subcommands without a name.
std::vector<const App*> nameless_subcommands(const App& app) {
   return app.get_subcommands([](const App* s) { return s->get_name().empty(); });
}

/// Every command of the tree gets its completion option, also one added without add_command.
void ensure_autocomplete(App& app) {
   if (autocomplete_option(app) == nullptr) set_autocomplete_flag(app);
   for (App* s : app.get_subcommands([](App*) { return true; })) ensure_autocomplete(*s);
}

/// Whether the parser takes a value after the option's name (every option but a flag).
bool takes_value(const Option* o) { return o->get_items_expected_min() > 0 && o->get_type_size_max() > 0; }

/// The validators an option holds, read through a pointer to CLI11's protected member: asking
/// CLI11 for one by a name the option lacks throws, and the throws of every option of the tree
/// cost every command more than the rest of its parse.
struct option_validators : Option {
   static const std::vector<Validator>& of(const Option* o) { return o->*(&option_validators::validators_); }
};

/// Whether `o` holds a validator named `name`.
bool has_validator(const Option* o, const std::string& name) {
   for (const Validator& v : option_validators::of(o))
      if (v.get_name() == name) return true;
   return false;
}

/// Every option of the tree that takes a value refuses an empty one, also one added later: it is
/// what a quoted unset variable gives (`--blocks-dir "$BLOCKS"`), and a path made of it is the
/// current folder, a default in disguise. The completion option's word may be empty. A number
/// option's own check (decimal_number) runs first and says it in its words.
void refuse_empty_values(App& app) {
   const Option* completion = autocomplete_option(app);
   for (Option* o : app.get_options()) {
      if (o == completion || !takes_value(o) || has_validator(o, "given")) continue;
      o->check(Validator(
         [](std::string& value) -> std::string {
            if (!value.empty()) return {};
            return "an empty value is refused: it names no file, folder or value (a quoted variable that is not "
                   "set gives one; the current folder is '.')";
         },
         "", "given"));
      // The parser reads a 64-bit number beyond its largest value as that largest value: it is
      // no number of the option's type, as one beyond a 32-bit option's type is.
      if (has_validator(o, "decimal") && !has_validator(o, "in-range")) {
         const std::string name = o->get_name();
         o->transform(Validator(
            [name](std::string& value) -> std::string {
               if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return {};
               const std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
               const std::string largest = std::to_string(UINT64_MAX);
               if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest))
                  throw ConversionError(name, std::vector<std::string>{value});
               return {};
            },
            "", "in-range"));
      }
   }
   for (App* s : app.get_subcommands([](App*) { return true; })) refuse_empty_values(*s);
}

}  // namespace

namespace {

/// The registered completion option of `app` if the entry is still valid, else null (and the
/// stale entry is dropped).
Option* live_autocomplete_option(const App& app) {
   auto& opts = registry().autocomplete_options;
   const auto it = opts.find(&app);
   if (it == opts.end()) return nullptr;
   for (const Option* o : app.get_options()) {
      if (o == it->second.option && o->get_group().empty() && all_names(o) == it->second.names)
         return it->second.option;
   }
   opts.erase(it);
   return nullptr;
}

}  // namespace

Option* set_autocomplete_flag(App& app, const std::string& name, const std::string& description) {
   if (Option* current = live_autocomplete_option(app)) {
      registry().validator_completions.erase(current);
      app.remove_option(current);
   }
   registry().autocomplete_options.erase(&app);
   if (name.empty()) return nullptr;
   Option* opt = app.add_option(name, description);
   opt->expected(1)->configurable(false)->group("");
   registry().autocomplete_options[&app] = autocomplete_entry{opt, all_names(opt)};
   return opt;
}

const Option* autocomplete_option(const App& app) { return live_autocomplete_option(app); }

Validator decimal_number() {
   return Validator(
      [](std::string& value) -> std::string {
         // An empty value is what a quoted unset shell variable gives (`--last "$LAST"`): the
         // conversion would take it for 0, block 0 or a size of nothing. Refused as no number.
         if (value.empty()) return "an empty value is not a decimal number (give the digits 0-9)";
         const bool digits_only = value.find_first_not_of("0123456789") == std::string::npos;
         if (digits_only) {
            const auto first_significant = value.find_first_not_of('0');
            value.erase(0, first_significant == std::string::npos ? value.size() - 1 : first_significant);
            return {};
         }
         // Text that is no number at all is left to the conversion, which reports it; text that
         // the conversion would read as a number in another base, with a sign (either one) or
         // with a space is refused here, as a value the option refuses.
         char* end = nullptr;
         errno = 0;
         (void)std::strtoull(value.c_str(), &end, 0);
         // A space after the digits is refused as one before them is ("5 ", a quoted "$N ").
         const bool spaces_after = end != value.c_str() && end != value.c_str() + value.size() &&
                                   std::string_view(end).find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
         // Spaces alone are an empty value in disguise (a quoted "$N " with N unset).
         const bool spaces_only = value.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
         if (end != value.c_str() + value.size() && !spaces_after && !spaces_only) return {};
         return "'" + value + "' is not a decimal number (only the digits 0-9 are accepted)";
      },
      "", "decimal");
}

Validator at_least(uint64_t least, const std::string& why) {
   return Validator(
      [least, why](std::string& value) -> std::string {
         // Runs after decimal_number(): what is left is digits, or text the conversion refuses.
         if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return {};
         if (value.size() > 20) return {};
         errno = 0;
         const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
         if (errno == 0 && n < least) return value + " is below " + std::to_string(least) + ": " + why;
         return {};
      },
      "", "at-least");
}

App* add_command(App& parent, const std::string& name, const std::string& description) {
   App* app = parent.add_subcommand(name, description);
   set_autocomplete_flag(*app);
   return app;
}

void set_validator_completion(const Option* opt, const std::string& validator_name, completion_fn fn) {
   auto& list = registry().validator_completions[opt];
   for (auto& entry : list) {
      if (entry.first == validator_name) {
         entry.second = std::move(fn);
         return;
      }
   }
   list.emplace_back(validator_name, std::move(fn));
}

std::vector<std::string> get_completions(const Option* opt, const std::string& word) {
   const auto& all = registry().validator_completions;
   const auto it = all.find(opt);
   if (it == all.end()) return {};
   for (const auto& [validator_name, fn] : it->second) {
      // get_validator is not const in the parser; looking up does not change the option.
      const Validator* v = nullptr;
      try {
         v = const_cast<Option*>(opt)->get_validator(validator_name);
      } catch (const OptionNotFound&) {
         continue;
      }
      if (v == nullptr || !v->get_active()) continue;
      std::vector<std::string> result = fn(word);
      if (!result.empty()) return result;
   }
   return {};
}

std::vector<std::string> autocomplete_subcommand(const App& app, const std::string& word) {
   std::vector<const Option*> offered = app.get_options([](const Option* o) { return !o->get_group().empty(); });
   for (const App* group : nameless_subcommands(app)) {
      for (const Option* o : group->get_options([](const Option* o) { return !o->get_group().empty(); }))
         offered.push_back(o);
   }

   std::vector<std::string> candidates;
   for (const Option* o : offered) {
      if (has_name(o)) {
         candidates.push_back(preferred_name(o));
      } else if (o->count() == 0) {
         return get_completions(o, word);
      }
   }
   for (const App* s : app.get_subcommands({})) {
      if (!s->get_name().empty() && !s->get_group().empty()) candidates.push_back(s->get_name());
   }
   return candidates;
}

void process_autocomplete_flag(const App& app, bool requested_above) {
   const Option* ac = autocomplete_option(app);
   if (ac == nullptr) return;

   const std::vector<App*> selected = app.get_subcommands();
   if (!ac->results().empty()) {
      if (selected.empty()) throw AutocompleteMsg(autocomplete_subcommand(app, ac->results().front()));
      for (const App* s : selected) process_autocomplete_flag(*s, true);
   } else if (!selected.empty()) {
      for (const App* s : selected) process_autocomplete_flag(*s, requested_above);
   } else if (requested_above) {
      throw AutocompleteMsg(autocomplete_subcommand(app, ""));
   }

   // The request standing where an option expects its value asks for that value's completions.
   const std::string request = all_names(ac);
   std::vector<const Option*> candidates = app.get_options();
   for (const App* group : nameless_subcommands(app)) {
      for (const Option* o : group->get_options()) candidates.push_back(o);
   }
   for (const Option* o : candidates) {
      if (has_name(o) && o->results().size() == 1 && o->results().front() == request)
         throw AutocompleteMsg(get_completions(o, ""));
   }
}

// ---------------------------------------------------------------------------------------------
// Words the parser set aside
// ---------------------------------------------------------------------------------------------

namespace {

/// The commands chosen on the command line, the root first.
std::vector<const App*> chosen_commands(const App& root) {
   std::vector<const App*> chain{&root};
   for (const App* at = &root;;) {
      const std::vector<App*> chosen = at->get_subcommands();
      if (chosen.empty()) break;
      at = chosen.front();
      chain.push_back(at);
   }
   return chain;
}

/// The command line that reaches `chain[k]`, as the operator types it.
std::string command_words(const std::vector<const App*>& chain, std::size_t k) {
   std::string words;
   for (std::size_t i = 0; i <= k && i < chain.size(); ++i) {
      if (!words.empty()) words += ' ';
      words += chain[i]->get_name();
   }
   return words;
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
   std::vector<std::size_t> row(b.size() + 1);
   for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
   for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
         const std::size_t above = row[j];
         row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
         diagonal = above;
      }
   }
   return row[b.size()];
}

}  // namespace

UnknownCommand::UnknownCommand(const std::string& message)
    : ParseError("UnknownCommand", message, ExitCodes::ExtrasError) {}

MisplacedOption::MisplacedOption(const std::string& message)
    : ParseError("MisplacedOption", message, ExitCodes::ExtrasError) {}

void refuse_misplaced_words(const App& root) {
   const std::vector<std::string> left = root.remaining(true);
   if (left.empty()) return;
   const std::vector<const App*> chain = chosen_commands(root);
   // An option of a chosen command that the parser set aside was given before that command's
   // name, where the commands before it do not know it: its requirement would be told as
   // missing though the operator gave it.
   for (const std::string& word : left) {
      if (word.size() < 2 || word[0] != '-' || word == "--") continue;
      const std::string name = word.substr(0, word.find('='));
      for (std::size_t k = 1; k < chain.size(); ++k) {
         const Option* belongs = chain[k]->get_option_no_throw(name);
         if (belongs == nullptr || belongs->get_group().empty()) continue;
         throw MisplacedOption(name + " is an option of " + command_words(chain, k) + " but stands before the name " +
                               chain[k]->get_name() + ": give it after that name (" + command_words(chain, k) + " " +
                               name + " ...)");
      }
   }
   // A command that needs a command after it, given a word that is none: a mistyped name.
   const App* last = chain.back();
   if (last->get_require_subcommand_min() == 0 || !last->get_subcommands().empty()) return;
   for (const std::string& word : left) {
      if (word.empty() || word[0] == '-') continue;
      std::vector<std::string> names;
      std::string closest;
      std::size_t closest_distance = 3;  // further than two edits is no likely slip
      for (const App* sub : last->get_subcommands({})) {
         if (sub->get_name().empty() || sub->get_group().empty()) continue;
         names.push_back(sub->get_name());
         const std::size_t d = edit_distance(word, sub->get_name());
         if (d < closest_distance) {
            closest_distance = d;
            closest = sub->get_name();
         }
      }
      std::string message = "'" + word + "' is not a command of " + command_words(chain, chain.size() - 1);
      message += closest.empty() ? std::string(".") : "; did you mean " + closest + "?";
      message += " Its commands: " + detail::join(names, ", ");
      throw UnknownCommand(message);
   }
}

// ---------------------------------------------------------------------------------------------
// Empty values after "="
// ---------------------------------------------------------------------------------------------

namespace {

/// The option that `name` ("--first", "-f") names where command `at` reads the command line:
/// its own, or one of a command it falls through to, as the parser looks them up.
const Option* option_seen_at(const App* at, const std::string& name) {
   for (; at != nullptr; at = at->get_fallthrough() ? at->get_parent() : nullptr)
      if (const Option* o = at->get_option_no_throw(name)) return o;
   return nullptr;
}

/// The command that the word `word` chooses where command `at` reads the command line, or null.
const App* command_seen_at(const App* at, const std::string& word) {
   for (; at != nullptr; at = at->get_fallthrough() ? at->get_parent() : nullptr) {
      const std::vector<const App*> named =
         at->get_subcommands([&word](const App* s) { return !s->get_name().empty() && s->check_name(word); });
      if (!named.empty()) return named.front();
   }
   return nullptr;
}

/// `--name=` gives the option an empty value (`--blocks-dir="$BLOCKS"` with BLOCKS unset). The
/// parser would take it for the option without a value and read the next word as its value (or
/// miss the value at the end): it is given as the name and an empty word, which the option then
/// refuses as any empty value. `words` are the command line's, in order; the commands they choose
/// are followed as the parser follows them, so that a word read as a value is left as it is.
void give_empty_values_after_equals(const App& root, std::vector<std::string>& words) {
   const App* at = &root;
   for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (word == "--") return;  // what follows is positional
      if (word.size() > 1 && word[0] == '-') {
         const bool long_name = word[1] == '-';
         const std::size_t equals = long_name ? word.find('=') : std::string::npos;
         const std::string name = word.substr(0, equals);
         const Option* o = option_seen_at(at, name);
         if (o == nullptr || !takes_value(o)) continue;
         if (equals != std::string::npos && equals + 1 == word.size()) {
            words[i] = name;
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
            ++i;
         } else if (word == name && (long_name || word.size() == 2)) {
            ++i;  // the next word is its value
         }
         continue;
      }
      if (const App* chosen = command_seen_at(at, word)) at = chosen;
   }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Root command
// ---------------------------------------------------------------------------------------------

BrivonApp::BrivonApp(std::string description, std::string name) : App(std::move(description), std::move(name)) {
   set_autocomplete_flag(*this);
}

void BrivonApp::parse(int argc, const char* const* argv) {
   if (name_.empty() || has_automatic_name_) {
      has_automatic_name_ = true;
      name_ = argc > 0 && argv[0] != nullptr ? argv[0] : "";
   }
   ensure_autocomplete(*this);
   refuse_empty_values(*this);

   std::vector<std::string> args;
   for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
   give_empty_values_after_equals(*this, args);
   std::reverse(args.begin(), args.end());

   if (parsed_ > 0) clear();
   parsed_ = 1;
   _validate();
   _configure();
   parent_ = nullptr;
   parsed_ = 0;

   // Read the whole command line: values are attached, commands selected, extras set aside.
   increment_parsed();
   _trigger_pre_parse(args.size());
   bool positional_only = false;
   while (!args.empty()) _parse_single(args, positional_only);

   FileError config_error("ne");
   bool config_failed = false;
   try {
      _process_config_file();
      _process_env();
   } catch (const FileError& e) {
      config_error = e;
      config_failed = true;
   }

   process_autocomplete_flag(*this, false);

   _process_callbacks();
   _process_help_flags();
   if (config_failed) throw FileError(std::move(config_error));
   refuse_misplaced_words(*this);
   _process_requirements();
   _process_extras();
   run_callback();
}

int BrivonApp::exit(const Error& e, std::ostream& out, std::ostream& err) const {
   if (e.get_name() == "AutocompleteMsg") {
      out << e.what() << std::flush;
      return e.get_exit_code();
   }
   return App::exit(e, out, err);
}

}  // namespace CLI
