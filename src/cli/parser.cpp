/*
 * Matches command-line words against the command spec tree and turns the result into the program's
 * record. Matcher walks down group commands, pushing each chosen subcommand onto path_, which
 * drives both help text and error lines. It then parses the leaf's options and positionals into a
 * Match, and each group level wraps the inner Match so the result nests from root to leaf. to_cli
 * hands the root's chosen subcommand to its to_command converter. parse chains the two after
 * dropping the program name, and every step yields a Match, a text to print, or an error.
 */
#include "cli/parser.h"

#include <utility>

#include "cli/help.h"
#include "cli/values.h"
#include "util/utf8.h"

namespace vurn::cli {
namespace {

/// An argument as it appears in an error line: quoted, valid UTF-8, with
/// control characters escaped so the line stays one line.
std::string quoted(std::string_view word) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "'";
  // The word goes through lossy_utf8 first, so the result is valid UTF-8 before control characters
  // are escaped.
  for (char ch : util::lossy_utf8(word)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

/// How an argument is named in an error line, e.g. "<ID>" or "--timeout <TIMEOUT>".
std::string shown(const ArgSpec& a) {
  switch (a.form) {
    case ArgForm::Positional:
    case ArgForm::TrailingList: return "<" + std::string(a.value_name) + ">";
    case ArgForm::Option: return std::string(a.long_name) + " <" + std::string(a.value_name) + ">";
    case ArgForm::Flag: return std::string(a.long_name);
  }
  // Reached only for a form value outside the enumerators listed in the switch.
  return std::string(a.id);
}

// A lone "-" is not option-like, so it is treated as a positional word.
bool option_like(std::string_view word) { return word.size() >= 2 && word.front() == '-'; }

/// The index of the option or flag written `name` ("--timeout"), or of the
/// one whose short form is `name` ("-m"); `args.size()` when there is none.
std::size_t find_option(std::span<const ArgSpec> args, std::string_view name) {
  // Only a two-character name such as "-m" is a short form. Longer words such as "-mX" are
  // compared against long names, so they are not found.
  const bool short_form = name.size() == 2 && name[1] != '-';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].is_positional()) continue;
    if (short_form ? args[i].short_name != '\0' && args[i].short_name == name[1]
                   : args[i].long_name == name) {
      return i;
    }
  }
  return args.size();
}

const CommandSpec* find_sub(const CommandSpec& group, std::string_view word) {
  for (const CommandSpec& sub : group.subs()) {
    if (sub.answers_to(word)) return &sub;
  }
  return nullptr;
}

class Matcher {
 public:
  // path_ starts with the root and is never empty, so path_.back() is always valid.
  explicit Matcher(const CommandSpec& root) { path_.push_back(&root); }

  MatchOutcome run(std::span<const std::string> rest) {
    const CommandSpec& spec = *path_.back();
    return spec.has_subcommands() ? group(spec, rest) : leaf(spec, rest);
  }

 private:
  std::vector<const CommandSpec*> path_;

  /// "'vurn live fork'": the command being parsed, for error lines.
  std::string where() const {
    std::string out = "'";
    for (const CommandSpec* c : path_) {
      // The size check skips the space before the first name, because out already holds the
      // opening quote.
      if (out.size() > 1) out += ' ';
      out += c->name;
    }
    return out + "'";
  }

  ParseError error(std::string text) const { return ParseError{std::move(text)}; }
  ParseError unexpected(std::string_view word) const {
    return error("unexpected argument " + quoted(word) + " for " + where());
  }
  PrintText help() const { return PrintText{render_help(path_)}; }

  MatchOutcome group(const CommandSpec& spec, std::span<const std::string> rest) {
    // A group given no further words prints its help rather than an error, even when a subcommand
    // is required.
    if (rest.empty()) return help();
    const std::string& word = rest.front();
    // Help and version are recognized only as the first word at a group level; any other
    // option-like word before the subcommand is rejected.
    if (word == "-h" || word == "--help") return help();
    if (!spec.version.empty() && (word == "-V" || word == "--version")) {
      return PrintText{render_version(spec)};
    }
    if (option_like(word)) return unexpected(word);
    // The word "help" is tested before subcommand lookup.
    if (word == "help") return help_for(rest.subspan(1));
    const CommandSpec* sub = find_sub(spec, word);
    if (sub == nullptr) {
      return error("unrecognized subcommand " + quoted(word) + " for " + where());
    }
    // The subcommand is pushed before recursing, so where() and help() name the deeper command.
    path_.push_back(sub);
    MatchOutcome inner = run(rest.subspan(1));
    if (auto* m = std::get_if<Match>(&inner)) {
      // The group's own arguments get empty entries sized to spec.args so indices still line up.
      // The inner match becomes its single subcommand.
      Match outer{&spec, std::vector<ArgMatch>(spec.args.size()), {}};
      outer.sub.push_back(std::move(*m));
      return outer;
    }
    // A PrintText or ParseError from deeper levels is passed up unchanged.
    return inner;
  }

  /// "help" followed by command names: the help of the command they name.
  MatchOutcome help_for(std::span<const std::string> names) {
    // Each name descends one level: "help live fork" pushes live and then fork and prints fork's
    // help. A name after a leaf is an unexpected argument.
    for (const std::string& name : names) {
      const CommandSpec& current = *path_.back();
      if (!current.has_subcommands()) return unexpected(name);
      const CommandSpec* sub = find_sub(current, name);
      if (sub == nullptr) {
        return error("unrecognized subcommand " + quoted(name) + " for " + where());
      }
      path_.push_back(sub);
    }
    return help();
  }

  /// Stores `value` for argument `index` after checking its type.
  std::optional<ParseError> store(Match& m, std::size_t index, const std::string& value) {
    const ArgSpec& a = m.spec->args[index];
    // The type check comes first, so an invalid value is reported even when it is also a
    // duplicate.
    if (auto problem = value_problem(value, a.type)) {
      return error("invalid value " + quoted(value) + " for " + shown(a) + ": " + *problem);
    }
    ArgMatch& got = m.args[index];
    // A trailing list accumulates every value it gets; any other argument given a second time is
    // an error.
    if (got.present && a.form != ArgForm::TrailingList) {
      return error("the argument " + shown(a) + " was given more than once");
    }
    got.present = true;
    got.values.push_back(value);
    return std::nullopt;
  }

  MatchOutcome leaf(const CommandSpec& spec, std::span<const std::string> rest) {
    Match m{&spec, std::vector<ArgMatch>(spec.args.size()), {}};
    // Indices of the positionals in declaration order; next_positional walks this list.
    std::vector<std::size_t> positionals;
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
      if (spec.args[i].is_positional()) positionals.push_back(i);
    }
    std::size_t next_positional = 0;
    bool options_done = false;
    // Once a trailing list has begun, every later word, including option-like ones, goes to the
    // list.
    bool list_started = false;

    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::string& word = rest[i];
      if (!options_done && !list_started) {
        if (word == "--") {
          options_done = true;
          continue;
        }
        if (option_like(word)) {
          // "-h" is caught before lookup. There is no "-V" case here, so version is only
          // recognized at a group level.
          if (word == "-h") return help();
          // "--name=value" carries its value; a short form never does.
          const bool is_long = word.starts_with("--");
          // Only a long form is split at '=': "--timeout=5" gives name "--timeout" and value "5".
          // "-m=x" stays whole and is not found.
          const std::size_t eq = is_long ? word.find('=') : std::string::npos;
          const std::string_view name = std::string_view(word).substr(0, eq);
          const bool inline_value = eq != std::string::npos;
          if (name == "--help") {
            if (inline_value) {
              return error("the flag '--help' takes no value (got " + quoted(word) + ")");
            }
            return help();
          }
          const std::size_t index = find_option(spec.args, name);
          // The error quotes the whole word, including any "=value" part.
          if (index == spec.args.size()) return unexpected(word);
          const ArgSpec& a = spec.args[index];
          if (a.form == ArgForm::Flag) {
            if (inline_value) {
              return error("the flag " + shown(a) + " takes no value (got " + quoted(word) + ")");
            }
            if (m.args[index].present) {
              return error("the argument " + shown(a) + " was given more than once");
            }
            m.args[index].present = true;
            continue;
          }
          if (inline_value) {
            if (auto e = store(m, index, word.substr(eq + 1))) return *e;
            continue;
          }
          // The value is the next word even if it starts with '-'; for example, "--message -x"
          // stores "-x".
          if (i + 1 >= rest.size()) {
            return error("a value is required for " + shown(a) + " but none was supplied");
          }
          if (auto e = store(m, index, rest[++i])) return *e;
          continue;
        }
      }
      // Words after "--" land here too; a word beyond the last positional is unexpected.
      if (next_positional >= positionals.size()) return unexpected(word);
      const std::size_t index = positionals[next_positional];
      if (auto e = store(m, index, word)) return *e;
      if (spec.args[index].form == ArgForm::TrailingList) {
        list_started = true;
      } else {
        // A trailing list keeps its slot, so it absorbs every remaining word.
        ++next_positional;
      }
    }

    // Every missing required positional is named in one line, for example "missing required
    // argument <ID>, <SECONDS> for 'vurn ...'".
    std::string missing;
    for (std::size_t index : positionals) {
      const ArgSpec& a = spec.args[index];
      if (a.required && !m.args[index].present) {
        if (!missing.empty()) missing += ", ";
        missing += shown(a);
      }
    }
    if (!missing.empty()) {
      return error("missing required argument " + missing + " for " + where());
    }
    // Defaults are applied only after the required check and mark the argument present, so later
    // code cannot tell a default from a given value. The default string does not pass through
    // value_problem.
    for (std::size_t index = 0; index < spec.args.size(); ++index) {
      const ArgSpec& a = spec.args[index];
      if (a.has_default && !m.args[index].present) {
        m.args[index].present = true;
        m.args[index].values.emplace_back(a.default_value);
      }
    }
    return m;
  }
};

}  // namespace

MatchOutcome match_args(const CommandSpec& root, std::span<const std::string> args) {
  // A fresh Matcher is used per call, so path_ always starts at root.
  return Matcher(root).run(args);
}

std::expected<Cli, std::string> to_cli(const Match& root) {
  Cli cli;
  const Match* chosen = root.subcommand();
  // A match with no chosen subcommand yields a default-constructed Cli.
  if (chosen == nullptr) return cli;
  if (chosen->spec->to_command == nullptr) {
    return std::unexpected("the subcommand '" + std::string(chosen->spec->name) +
                           "' wasn't recognized");
  }
  // The converter receives the chosen subcommand's own match; for the live group this is
  // convert_live, which descends one more level.
  auto command = chosen->spec->to_command(*chosen);
  if (!command) return std::unexpected(std::move(command.error()));
  cli.command = std::move(*command);
  return cli;
}

ParseOutcome parse(std::span<const std::string> argv) {
  // Drops the program name; an empty argv is matched as no words at all.
  const std::span<const std::string> rest = argv.empty() ? argv : argv.subspan(1);
  MatchOutcome matched = match_args(root_command(), rest);
  if (auto* text = std::get_if<PrintText>(&matched)) return std::move(*text);
  if (auto* failed = std::get_if<ParseError>(&matched)) return std::move(*failed);
  auto cli = to_cli(std::get<Match>(matched));
  if (!cli) return ParseError{std::move(cli.error())};
  return std::move(*cli);
}

}  // namespace vurn::cli
