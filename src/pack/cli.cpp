/*
 * Builds the synopsis, the help and the wording of refusals from a command's CLI11 table, using
 * the same lists of named options and operands for each. A parse goes through three stages in
 * order: a scan for a help request, a scan for option values that are really options, then CLI11
 * itself, whose exceptions are rewritten as one line. The table is the only state: CLI11 records
 * in it how often each option was given and which words were left over, and the messages read that
 * after a failure.
 */
#include "pack/cli.h"

#include <algorithm>
#include <set>

namespace pack::cli {

namespace {

constexpr std::size_t kWidth = 100;

std::string_view count_word(std::size_t n) {
  static constexpr std::string_view kWords[] = {"no", "one", "two", "three"};
  return n < std::size(kWords) ? kWords[n] : "more";
}

// An empty group is CLI11's way to hide an option. What is left out here is also unknown to
// option_named, so the scan for missing values passes over it.
bool shown(const CLI::Option* option) { return !option->get_group().empty() && option->get_group() != "help"; }

bool is_flag(const CLI::Option* option) { return option->get_expected_max() == 0; }

bool repeats(const CLI::Option* option) { return option->get_items_expected_max() > 1; }

// The name the synopsis and the messages use: the short one where there is one, as it is typed most.
std::string main_name(const CLI::Option* option) {
  if (option->get_positional()) return option->get_name(true, false);
  if (!option->get_snames().empty()) return "-" + option->get_snames().front();
  return "--" + option->get_lnames().front();
}

std::string long_name(const CLI::Option* option) {
  if (!option->get_lnames().empty()) return "--" + option->get_lnames().front();
  return main_name(option);
}

std::string with_value(const CLI::Option* option, const std::string& name) {
  return is_flag(option) ? name : name + " " + option->get_type_name();
}

std::vector<const CLI::Option*> named_options(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return o->nonpositional() && shown(o); });
}

std::vector<const CLI::Option*> operands(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return !o->nonpositional() && o->get_positional(); });
}

// One synopsis word (or bracketed group) per option: required as it stands, optional in brackets, a
// repeatable one followed by "...", two options that exclude each other as "[A | B]".
std::vector<std::string> synopsis_words(const CLI::App& app) {
  std::vector<std::string> words;
  std::set<const CLI::Option*> done;
  const auto named = named_options(app);
  for (const CLI::Option* option : named) {
    if (done.contains(option)) continue;
    done.insert(option);
    std::string word = with_value(option, main_name(option));
    for (const CLI::Option* other : named) {
      if (done.contains(other)) continue;
      const auto excludes = option->get_excludes();
      // CLI11 records an exclusion on both options, so the one declared first finds its partner
      // and prints the pair once; the cast only fits the set's key type.
      if (excludes.contains(const_cast<CLI::Option*>(other))) {
        word += " | " + with_value(other, main_name(other));
        done.insert(other);
      }
    }
    const bool alternatives = word.find(" | ") != std::string::npos;
    if (!option->get_required() || alternatives) word = "[" + word + "]";
    // Dots follow the bracket for a named option, as in [--old DIR]..., since its name is typed
    // again each time; an operand below has them inside, as in [FILE...].
    if (repeats(option)) word += "...";
    words.push_back(std::move(word));
  }
  for (const CLI::Option* operand : operands(app)) {
    std::string word = operand->get_name(true, false);
    if (repeats(operand)) word += "...";
    if (!operand->get_required()) word = "[" + word + "]";
    words.push_back(std::move(word));
  }
  return words;
}

// "describe takes one BUNDLE, got 2"; `extra` counts the operands past those the table took.
std::string operand_message(const CLI::App& app, std::size_t extra = 0) {
  std::vector<std::string> names;
  // In the example above, the table took one BUNDLE and one word was left over, so `got` ends at 1
  // + 1 = 2.
  std::size_t got = extra;
  bool open_ended = false;
  for (const CLI::Option* operand : operands(app)) {
    names.push_back(operand->get_name(true, false) + (repeats(operand) ? "..." : ""));
    got += operand->count();
    open_ended = open_ended || repeats(operand);
  }
  std::string message = app.get_name() + " takes ";
  if (names.empty()) {
    message += "no operands";
  } else if (open_ended) {
    message += "the operands";
    for (const std::string& name : names) message += " " + name;
  } else if (names.size() == 1) {
    message += "one " + names.front();
  } else {
    message += std::string(count_word(names.size())) + " operands,";
    for (const std::string& name : names) message += " " + name;
  }
  return message + ", got " + std::to_string(got);
}

// Compares whole words, so --name=value finds no option: refuse_options_as_values then expects no
// separate value, and message_of cuts at the = first.
const CLI::Option* option_named(const CLI::App& app, std::string_view word) {
  for (const CLI::Option* option : named_options(app)) {
    for (const std::string& s : option->get_snames())
      if (word == "-" + s) return option;
    for (const std::string& l : option->get_lnames())
      if (word == "--" + l) return option;
  }
  return nullptr;
}

// A lone - is not an option by this test, but -- and -5 are, so a caller that treats -- otherwise
// must test for it.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// An option whose value is missing: it is the last word, or the word after it is an option.
void refuse_options_as_values(const CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") return;
    const CLI::Option* option = option_named(app, args[i]);
    if (option == nullptr || is_flag(option)) continue;
    // An option that ends the line is let through here: CLI11 refuses it with ArgumentMismatch,
    // which message_of words as a missing value too.
    if (i + 1 < args.size() && looks_like_option(args[i + 1]) && args[i + 1] != "--") {
      throw UsageError{"missing the value of " + args[i] + " (the next word, " + args[i + 1] +
                       ", is an option; write " + long_name(option) + "=VALUE for a value that starts with -)"};
    }
    // Stepping over it keeps a value from being looked up as an option; in --version 1.0.0 --out
    // x, the next word examined is --out.
    ++i;  // the value
  }
}

// The option a CLI11 message starts with ("--target: 1 required TEXT missing").
const CLI::Option* option_of_message(const CLI::App& app, std::string_view what) {
  const std::string_view name = what.substr(0, what.find(':'));
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name(true, false) == name || option->get_name() == name || long_name(option) == name) return option;
  }
  return nullptr;
}

// CLI11's refusal turned into the tool's one line.
std::string message_of(const CLI::App& app, const std::vector<std::string>& args, const CLI::ParseError& error) {
  const std::string what = error.what();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    std::string missing;
    for (const CLI::Option* option : named_options(app)) {
      if (option->get_required() && option->count() == 0) missing += (missing.empty() ? "" : ", ") + long_name(option);
    }
    if (!missing.empty()) return "missing " + missing;
    return operand_message(app);
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const CLI::Option* option = option_of_message(app, what);
    if (option != nullptr && !option->nonpositional()) return operand_message(app);
    // Relies on the wording of CLI11's own message; if that changed, a repeated option would be
    // reported as one without a value.
    if (option != nullptr && what.find("At Most") != std::string::npos)
      return long_name(option) + " given more than once";
    if (option != nullptr) return "missing the value of " + main_name(option);
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // An unknown option is named before operands are counted, since a value typed after it may be
    // left over too and would look like a surplus operand.
    for (const std::string& word : app.remaining()) {
      if (looks_like_option(word)) return "unknown option " + word + " for " + app.get_name();
    }
    return operand_message(app, app.remaining().size());
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    // "A excludes B": the one typed later cannot be given with the one typed first.
    const auto at = what.find(" excludes ");
    if (at != std::string::npos) {
      std::string a = what.substr(0, at);
      std::string b = what.substr(at + 10);
      auto position = [&](const std::string& name) {
        const CLI::Option* option = option_named(app, name);
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (option != nullptr && option_named(app, args[i].substr(0, args[i].find('='))) == option) return i;
        }
        return args.size();
      };
      // If CLI11 says --a excludes --b and the line has --a at index 0 and --b at 2, the two swap,
      // and the message says --b cannot be given with --a.
      if (position(a) < position(b)) std::swap(a, b);
      return a + " cannot be given with " + b;
    }
  }
  return what;
}

// `text` broken at spaces so no line passes the width, the lines after the first indented by `indent`.
std::string wrapped(const std::string& text, std::size_t indent) {
  std::string out;
  std::size_t column = indent;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // With indent 20 and column 95, a word of 4 ends at 100 and stays, while one of 5 would end at
    // 101 and moves down. The test on indent keeps an overlong word from leaving an empty line
    // before it.
    if (column > indent && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += " ";
      ++column;
    }
    out += word;
    column += word.size();
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string synopsis(const CLI::App& app, std::string_view prefix) {
  const std::string head = std::string(prefix) + "orvandelle-pack " + app.get_name() + " ";
  std::string out;
  std::string line = head;
  bool empty = true;
  for (const std::string& word : synopsis_words(app)) {
    // The first word stays beside the head, however long. With the prefix "usage: " and the
    // command ship, the head takes 7 + 16 + 5 = 28 columns, so later lines start with 28 spaces.
    if (!empty && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line = std::string(head.size(), ' ');
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  return out + line + "\n";
}

std::string command_help(const CLI::App& app, std::string_view details) {
  std::string out = synopsis(app, "usage: ") + "\n" + app.get_description() + "\n\n";
  struct Line {
    std::string names;
    std::string help;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  for (const CLI::Option* option : operands(app)) {
    lines.push_back({option->get_name(true, false), option->get_description()});
  }
  for (const CLI::Option* option : named_options(app)) {
    std::string names;
    for (const std::string& s : option->get_snames()) names += (names.empty() ? "" : " ") + with_value(option, "-" + s);
    for (const std::string& l : option->get_lnames())
      names += (names.empty() ? "" : " ") + with_value(option, "--" + l);
    std::string help = option->get_description();
    if (!option->get_default_str().empty()) help += " (default " + option->get_default_str() + ")";
    if (repeats(option)) help += "; repeat for more";
    lines.push_back({names, help});
  }
  // Needs the whole list, as the widest names set the column of the help texts: 2 leading spaces,
  // the width and a gap of 2, which is the width + 4 given to wrapped.
  for (const Line& line : lines) width = std::max(width, line.names.size());
  for (const Line& line : lines) {
    std::string names = line.names;
    names.resize(width + 2, ' ');
    out += "  " + names + wrapped(line.help, width + 4) + "\n";
  }
  if (!details.empty()) out += "\n" + std::string(details);
  return out;
}

void parse(CLI::App& app, std::vector<std::string> args) {
  // Help wins over everything else on the line, as CLI11 sees it only once a word is reached.
  for (const std::string& word : args) {
    // Past -- the words are operands, so a --help there is left alone; before it, even one typed
    // as an option's value asks for help.
    if (word == "--") break;
    if (word == "--help" || word == "-h") throw CLI::CallForHelp();
  }
  refuse_options_as_values(app, args);
  // A copy, because CLI11 consumes the vector it parses, while message_of still needs the words in
  // typed order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes the words last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so without this earlier handler it would be turned into
    // a UsageError.
    throw;
  } catch (const CLI::ParseError& error) {
    throw UsageError{message_of(app, args, error)};
  }
}

}  // namespace pack::cli
