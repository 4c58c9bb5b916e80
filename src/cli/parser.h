#pragma once
/// The one parser over the command table: argument vector in, typed record
/// (or a text to print) out.
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "cli/table.h"

namespace vurn::cli {

/// The values one argument received; defaults already applied.
struct ArgMatch {
  bool present = false;
  std::vector<std::string> values;
};

/// A command chosen on the command line with what each of its arguments got
/// (`args[i]` belongs to `spec->args[i]`), and the chosen subcommand, if any.
struct Match {
  const CommandSpec* spec = nullptr;
  std::vector<ArgMatch> args;
  std::vector<Match> sub;  ///< empty, or the one chosen subcommand

  const Match* subcommand() const { return sub.empty() ? nullptr : &sub.front(); }
};

/// Help or version text: printed to standard output, exit status 0.
struct PrintText {
  std::string text;
};
/// A command line that breaks the rules: one line naming the offending
/// argument (no trailing line break), printed to standard error, exit status 2.
struct ParseError {
  std::string message;
};

using MatchOutcome = std::variant<Match, PrintText, ParseError>;
using ParseOutcome = std::variant<Cli, PrintText, ParseError>;

/// Matches `args` (program name already removed) against the command `root`.
MatchOutcome match_args(const CommandSpec& root, std::span<const std::string> args);

/// Converts a match of the root command into the root record; errors carry
/// the conversion guard texts.
[[nodiscard]] std::expected<Cli, std::string> to_cli(const Match& root);

/// Parses the process's argument vector (program name first) against the
/// program's command table.
ParseOutcome parse(std::span<const std::string> argv);

}  // namespace vurn::cli
