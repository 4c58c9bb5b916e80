/*
 * Works out which parts of git's author and committer identity are already provided, so that only
 * the missing parts get the store's defaults. missing_git_identity first marks the parts set by
 * environment variables. It then scans the configuration files git reads, in system, global and
 * repository order. Each file goes through scan_git_config, which splits the text into lines,
 * tracks the current section header and hands each key line to note. Sources only ever turn flags
 * on, so the order of scanning does not change the result. Flags left false become environment
 * pairs carrying STORE_AUTHOR_NAME or STORE_AUTHOR_EMAIL.
 */
#include "live/git_identity.h"

#include <optional>

#include "store/read_caps.h"
#include "util/ascii_case.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::live {
namespace {

// Carriage returns are trimmed along with blanks, so files with CRLF line ends parse the same; a
// line of only blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// The value of a "key = value" line without its comment and quotes; empty
// for a bare key or an empty value.
std::string_view value_of(std::string_view rest) {
  // Everything after the first '=' is the value. For example, `name = "A B" # x` gives `A B`, and
  // `email = a@b ; c` gives `a@b`.
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view v = trim(rest.substr(eq + 1));
  if (!v.empty() && v.front() == '"') {
    // An opening quote with no closing one keeps the rest of the line; with a closing quote, the
    // length `close - 1` starts counting after the opening quote.
    const auto close = v.find('"', 1);
    return v.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  const auto comment = v.find_first_of("#;");
  return trim(v.substr(0, comment));
}

void note(std::string_view section, std::string_view line, GitIdentity& found) {
  // The key ends at a blank or '=', so "Name=x" and "name = x" both yield "name" once lowered.
  const auto key_end = line.find_first_of(" \t=");
  const std::string key = util::ascii_lower(line.substr(0, key_end));
  if (key != "name" && key != "email") return;
  if (value_of(line).empty()) return;
  const bool name = key == "name";
  // A `user` section counts for both roles, `author` and `committer` each only for their own role;
  // any other section, including the empty one left by a subsection header, sets nothing.
  const bool author = section == "user" || section == "author";
  const bool committer = section == "user" || section == "committer";
  if (author) (name ? found.author_name : found.author_email) = true;
  if (committer) (name ? found.committer_name : found.committer_email) = true;
}

std::optional<std::filesystem::path> env_path(const char* name) {
  if (const auto v = util::env_nonempty(name)) return util::u8path(*v);
  return std::nullopt;
}

// A file that cannot be read is simply skipped and adds nothing.
void scan_file(const std::filesystem::path& path, GitIdentity& found) {
  // A configuration file may well be a link (a dotfiles checkout).
  if (const auto text = util::read_file(path, common::GIT_CONFIG_CAP, util::Links::follow))
    scan_git_config(*text, found);
}

}  // namespace

void scan_git_config(std::string_view text, GitIdentity& found) {
  std::string section;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    // On the last line `pos` can move one past the end, which ends the loop.
    pos = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // A header without ']' is skipped whole, and the previous section stays current.
      if (close == std::string_view::npos) continue;
      const std::string_view header = trim(line.substr(1, close - 1));
      // "[user]" counts; "[user \"x\"]" and "[user.x]" name subsections.
      section =
          header.find_first_of(" \t\".") == std::string_view::npos ? util::ascii_lower(header) : "";
      line = trim(line.substr(close + 1));  // "[user] name = x" is one line
      if (line.empty()) continue;
    }
    note(section, line, found);
  }
}

std::vector<std::pair<std::string, std::string>> missing_git_identity(
    const std::filesystem::path& repo_dir) {
  GitIdentity found;
  // env_nonempty treats a variable set to an empty value as unset.
  found.author_name = util::env_nonempty("GIT_AUTHOR_NAME").has_value();
  found.author_email = util::env_nonempty("GIT_AUTHOR_EMAIL").has_value();
  found.committer_name = util::env_nonempty("GIT_COMMITTER_NAME").has_value();
  found.committer_email = util::env_nonempty("GIT_COMMITTER_EMAIL").has_value();
  // A non-empty EMAIL supplies both e-mail parts at once.
  if (util::env_nonempty("EMAIL")) found.author_email = found.committer_email = true;

  // A present GIT_CONFIG_NOSYSTEM, even an empty one, skips every system file; GIT_CONFIG_SYSTEM
  // replaces both default system paths.
  if (!util::env_present("GIT_CONFIG_NOSYSTEM")) {
    if (const auto sys = env_path("GIT_CONFIG_SYSTEM")) {
      scan_file(*sys, found);
    } else {
      scan_file("/etc/gitconfig", found);
      if (const auto data = env_path("PROGRAMDATA")) scan_file(*data / "Git" / "config", found);
    }
  }
  // GIT_CONFIG_GLOBAL replaces all of the per-user files below.
  if (const auto global = env_path("GIT_CONFIG_GLOBAL")) {
    scan_file(*global, found);
  } else {
    // HOME is preferred over USERPROFILE. The `.config/git/config` file under home is read only
    // when XDG_CONFIG_HOME is unset or empty, while `.gitconfig` is read either way.
    const auto home = env_path("HOME") ? env_path("HOME") : env_path("USERPROFILE");
    if (const auto xdg = env_path("XDG_CONFIG_HOME")) scan_file(*xdg / "git" / "config", found);
    else if (home) scan_file(*home / ".config" / "git" / "config", found);
    if (home) scan_file(*home / ".gitconfig", found);
  }
  // The repository's own configuration is scanned in every case.
  scan_file(repo_dir / ".git" / "config", found);

  // Pairs come in a fixed order: author name, author email, committer name, committer email. The
  // vector is empty when every part was found.
  std::vector<std::pair<std::string, std::string>> add;
  const std::string name(STORE_AUTHOR_NAME), email(STORE_AUTHOR_EMAIL);
  if (!found.author_name) add.emplace_back("GIT_AUTHOR_NAME", name);
  if (!found.author_email) add.emplace_back("GIT_AUTHOR_EMAIL", email);
  if (!found.committer_name) add.emplace_back("GIT_COMMITTER_NAME", name);
  if (!found.committer_email) add.emplace_back("GIT_COMMITTER_EMAIL", email);
  return add;
}

}  // namespace vurn::live
