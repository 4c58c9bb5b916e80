#pragma once
/// The command table: every command, argument, help text, default, hidden
/// flag and alias of the program, declared once. The parser and the help
/// renderer read nothing else. Everything here is constant data.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/commands.h"

namespace vurn::cli {

struct Match;

/// How an argument is written on the command line.
enum class ArgForm {
  Positional,    ///< matched by position among the command's positionals
  Option,        ///< `--name VALUE` or `--name=VALUE` (and `-x VALUE` when it has a short name)
  Flag,          ///< `--name`, no value
  TrailingList,  ///< the last positional; takes every argument from its first value on
};

/// What a value must look like.
enum class ValueType {
  Text,      ///< valid UTF-8
  U64,       ///< decimal, 0 to 18446744073709551615
  U32,       ///< decimal, 0 to 4294967295
  FilePath,  ///< any bytes, kept as given
};

struct ArgSpec {
  std::string_view id{};
  ArgForm form = ArgForm::Positional;
  ValueType type = ValueType::Text;
  bool required = false;
  std::string_view long_name{};   ///< with its dashes, e.g. "--timeout"; empty for positionals
  char short_name = '\0';         ///< e.g. 'm' for "-m"; '\0' for none
  std::string_view value_name{};  ///< e.g. "TIMEOUT"; empty for flags
  std::string_view default_value{};
  bool has_default = false;
  std::string_view help{};

  constexpr bool takes_value() const { return form == ArgForm::Option; }
  constexpr bool is_positional() const {
    return form == ArgForm::Positional || form == ArgForm::TrailingList;
  }
  /// A copy with `text` as its help text.
  constexpr ArgSpec with_help(std::string_view text) const {
    ArgSpec a = *this;
    a.help = text;
    return a;
  }
  /// A copy with `value` as the default used when the argument is absent.
  constexpr ArgSpec with_default(std::string_view value) const {
    ArgSpec a = *this;
    a.default_value = value;
    a.has_default = true;
    return a;
  }
  /// A copy that also answers to the one-letter short name `-c`.
  constexpr ArgSpec with_short(char c) const {
    ArgSpec a = *this;
    a.short_name = c;
    return a;
  }
};

/// Turns the parse result of a command into its typed record. Errors carry
/// the conversion guard texts.
using ToCommand = std::expected<Commands, std::string> (*)(const Match&);
using ToLiveCommand = std::expected<LiveCommands, std::string> (*)(const Match&);

struct CommandSpec {
  std::string_view name{};
  std::string_view about{};
  bool hidden = false;
  /// Other names the command answers to; never shown in help.
  std::span<const std::string_view> hidden_aliases{};
  std::span<const ArgSpec> args{};
  /// Subcommands in declaration order (for the root and `live`).
  const CommandSpec* subcommands = nullptr;
  std::size_t subcommand_count = 0;
  /// True when the command cannot run without a subcommand (`live`).
  bool subcommand_required = false;
  /// Set for the root: the text `-V`/`--version` prints after the name.
  std::string_view version{};
  /// The conversion of a top-level command, or of a `live` subcommand.
  ToCommand to_command = nullptr;
  ToLiveCommand to_live_command = nullptr;
  /// The position of the command's record in its variant.
  std::size_t variant_index = 0;

  constexpr std::span<const CommandSpec> subs() const { return {subcommands, subcommand_count}; }
  constexpr bool has_subcommands() const { return subcommand_count != 0; }
  /// A copy left out of every help text and listing (still accepted).
  constexpr CommandSpec as_hidden() const {
    CommandSpec c = *this;
    c.hidden = true;
    return c;
  }
  /// A copy that also answers to `names`, which no help text shows.
  constexpr CommandSpec with_hidden_aliases(std::span<const std::string_view> names) const {
    CommandSpec c = *this;
    c.hidden_aliases = names;
    return c;
  }
  /// True when `word` is the name or one of the aliases.
  bool answers_to(std::string_view word) const;
};

/// The root command `vurn`; its subcommands are the top-level commands.
const CommandSpec& root_command();

/// The name of the top-level command at variant position `index` of `Commands`.
std::string_view top_level_name(std::size_t index);
/// The name of the `live` subcommand at variant position `index` of `LiveCommands`.
std::string_view live_name(std::size_t index);

}  // namespace vurn::cli
