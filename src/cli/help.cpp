/*
 * Builds the help and version texts for a command from its spec, with no wrapping. render_help
 * makes a usage line from the names along the path and the command's arguments. It then gathers
 * rows for the Commands, Arguments and Options sections, and append_section pads each left column
 * to a width that widest computes. Arguments and Options share one width so their descriptions
 * line up, while Commands are aligned on their own.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vurn::cli {
namespace {

// One line of a section: left is the usage form, and right is the description, which may be empty.
struct Row {
  std::string left;
  std::string right;
};

/// "<ID>", "[MODE]" or "[MESSAGE]...".
std::string positional_usage(const ArgSpec& a) {
  const std::string name(a.value_name);
  if (a.form == ArgForm::TrailingList) return "[" + name + "]...";
  // A required positional is shown in angle brackets and an optional one in square brackets; a
  // trailing list is always shown as optional with "..." after it.
  return a.required ? "<" + name + ">" : "[" + name + "]";
}

/// "-m, --message <MESSAGE>" or "    --timeout <TIMEOUT>": long names line up
/// whether or not a short name precedes them.
std::string option_usage(const ArgSpec& a) {
  // Four spaces is the width of "-m, ", so long names start in the same column with or without a
  // short name.
  std::string out = a.short_name != '\0' ? std::string("-") + a.short_name + ", " : "    ";
  out += a.long_name;
  if (a.takes_value()) out += " <" + std::string(a.value_name) + ">";
  return out;
}

// Appends "[default: X]" to the help, with a separating space only when there is help. For
// example, empty help with default "listen" gives "[default: listen]".
std::string described(const ArgSpec& a) {
  std::string out(a.help);
  if (a.has_default) {
    if (!out.empty()) out += ' ';
    out += "[default: " + std::string(a.default_value) + "]";
  }
  return out;
}

void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows,
                    std::size_t width) {
  // An empty section is left out entirely, including its title.
  if (rows.empty()) return;
  out += '\n';
  out += title;
  out += ":\n";
  for (const Row& row : rows) {
    out += "  ";
    out += row.left;
    if (!row.right.empty()) {
      // Relies on width being at least row.left.size(), which widest guarantees when it is taken
      // over these rows. For example, width 10 and a left of 4 characters gives 8 spaces, so the
      // description starts two columns past the widest left.
      out.append(width - row.left.size() + 2, ' ');
      out += row.right;
    }
    out += '\n';
  }
}

std::size_t widest(const std::vector<Row>& rows, std::size_t at_least = 0) {
  for (const Row& row : rows) at_least = std::max(at_least, row.left.size());
  return at_least;
}

}  // namespace

std::string render_help(std::span<const CommandSpec* const> path) {
  // path must be non-empty; its last entry is the command whose help is shown.
  const CommandSpec& c = *path.back();

  std::string usage;
  for (const CommandSpec* step : path) {
    if (!usage.empty()) usage += ' ';
    usage += step->name;
  }
  const bool has_options = std::any_of(c.args.begin(), c.args.end(),
                                       [](const ArgSpec& a) { return !a.is_positional(); });
  if (has_options) usage += " [OPTIONS]";
  for (const ArgSpec& a : c.args) {
    if (a.is_positional()) usage += " " + positional_usage(a);
  }
  // For example, the path root then live gives "vurn live <COMMAND>": live has no options, so
  // "[OPTIONS]" is omitted.
  if (c.has_subcommands()) usage += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";

  std::vector<Row> commands;
  for (const CommandSpec& sub : c.subs()) {
    // Hidden subcommands are not listed, and hidden aliases never appear at all.
    if (!sub.hidden) commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const ArgSpec& a : c.args) {
    if (a.is_positional()) {
      arguments.push_back({positional_usage(a), described(a)});
    } else {
      options.push_back({option_usage(a), described(a)});
    }
  }
  // The help row is always added last among the options; the version row is added only for a
  // command with a non-empty version.
  options.push_back({"-h, --help", "Print help"});
  if (!c.version.empty()) options.push_back({"-V, --version", "Print version"});

  std::string out;
  if (!c.about.empty()) {
    out += c.about;
    out += "\n\n";
  }
  out += "Usage: " + usage + "\n";
  append_section(out, "Commands", commands, widest(commands));
  // A single width covers both sections, so Arguments and Options descriptions start in the same
  // column.
  const std::size_t width = widest(options, widest(arguments));
  append_section(out, "Arguments", arguments, width);
  append_section(out, "Options", options, width);
  return out;
}

std::string render_version(const CommandSpec& root) {
  return std::string(root.name) + " " + std::string(root.version) + "\n";
}

}  // namespace vurn::cli
