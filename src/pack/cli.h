// The release tool's command line: each command's options declared once, in a CLI11 table, and the
// synopsis, the help and the grammar all read from that table. Private to src/pack/.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace pack::cli {

// A command line the tool cannot run; `message` names the argument that was wrong.
struct UsageError {
  std::string message;
};

// One command: its name, a line for the command list, what it does (printed after its options), how
// its options are declared, and what runs it. `declare` binds every option to storage the handler
// reads; the handler runs only after the whole line was parsed by the table.
struct Command {
  std::string_view name;
  std::string_view summary;
  std::string_view details;
  std::function<void(CLI::App&)> declare;
  std::function<int(const CLI::App&)> run;
};

// The synopsis of `app` (a command's table) after "orvandelle-pack NAME ", wrapped, the lines after the
// first aligned under it; `prefix` goes before the first.
[[nodiscard]] std::string synopsis(const CLI::App& app, std::string_view prefix);

// The command's help: its synopsis, its options with their help and defaults, its details.
[[nodiscard]] std::string command_help(const CLI::App& app, std::string_view details);

// Parses `args` (the words after the command's name) by `app`'s table. Throws UsageError with one line
// naming the first thing to fix, or lets CLI11's CallForHelp through. An option that takes a value
// never takes the next word when that word is itself an option ("--release-id --version 1.0.0" is a
// missing release id, not the release id "--version"); "--opt=-value" gives such a value on purpose.
void parse(CLI::App& app, std::vector<std::string> args);

}  // namespace pack::cli
