#include "hooks/settings_update.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vurn::hooks {
namespace {

using json = nlohmann::ordered_json;

bool is_text(const json& object, const char* key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

/// One member of an object in the text: where its key and value stand.
struct Member {
  std::string key;  ///< decoded
  std::size_t key_begin = 0, key_end = 0;
  std::size_t value_begin = 0, value_end = 0;
};

/// An object in the text: its braces and its members in order.
struct ObjectSpan {
  std::size_t open = 0, close = 0;  ///< the positions of "{" and "}"
  std::vector<Member> members;
};

/// Walks a text that is known to be one well-formed JSON value, nested no
/// deeper than the depth check allows, and finds where values stand.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() &&
           (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r'))
      ++at;
    return at;
  }

  /// The end of the value that starts at `at` (past white space).
  std::size_t value_end(std::size_t at) const {
    switch (text_[at]) {
      case '"': return string_end(at);
      case '{':
      case '[': return container_end(at);
      default: {
        // A number or a literal runs to the next delimiter.
        while (at < text_.size() &&
               std::string_view(",]} \t\r\n").find(text_[at]) == std::string_view::npos)
          ++at;
        return at;
      }
    }
  }

  /// The object whose "{" stands at `open`.
  ObjectSpan object_at(std::size_t open) const {
    ObjectSpan span;
    span.open = open;
    std::size_t at = skip_space(open + 1);
    while (text_[at] != '}') {
      if (text_[at] == ',') at = skip_space(at + 1);
      Member m;
      m.key_begin = at;
      m.key_end = string_end(at);
      m.key = json::parse(text_.substr(at, m.key_end - at)).get<std::string>();
      at = skip_space(m.key_end);  // the colon
      m.value_begin = skip_space(at + 1);
      m.value_end = value_end(m.value_begin);
      span.members.push_back(std::move(m));
      at = skip_space(span.members.back().value_end);
    }
    span.close = at;
    return span;
  }

 private:
  std::size_t string_end(std::size_t at) const {
    for (++at; text_[at] != '"'; ++at) {
      if (text_[at] == '\\') ++at;
    }
    return at + 1;
  }
  std::size_t container_end(std::size_t at) const {
    std::size_t depth = 0;
    for (;; ++at) {
      const char c = text_[at];
      if (c == '"') {
        at = string_end(at) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
    }
  }

  std::string_view text_;
};

/// The last member named `key` (the one a JSON reader keeps).
const Member* last_named(const ObjectSpan& object, std::string_view key) {
  const auto it = std::find_if(object.members.rbegin(), object.members.rend(),
                               [&](const Member& m) { return m.key == key; });
  return it == object.members.rend() ? nullptr : &*it;
}

/// How the file lays out its members, learnt from the root object.
struct Layout {
  bool multiline = true;
  std::string indent = "  ";  ///< one level, for a multi-line file
  std::string colon = ": ";   ///< between a key and its value
  std::string comma = ", ";   ///< between the members of a one-line object
};

Layout layout_of(std::string_view text, const ObjectSpan& root) {
  Layout layout;
  if (root.members.empty()) return layout;
  const Member& first = root.members.front();
  const std::string_view lead = text.substr(root.open + 1, first.key_begin - root.open - 1);
  layout.colon = std::string(text.substr(first.key_end, first.value_begin - first.key_end));
  layout.comma = layout.colon.find_first_of(" \t") != std::string::npos ? ", " : ",";
  const auto line_feed = lead.rfind('\n');
  layout.multiline = line_feed != std::string_view::npos;
  if (layout.multiline && line_feed + 1 < lead.size())
    layout.indent = std::string(lead.substr(line_feed + 1));
  return layout;
}

std::string quoted(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string member_text(const Layout& layout, std::string_view key, std::string_view value) {
  return quoted(key) + layout.colon + std::string(value);
}

/// A new object of `members` on a line `depth` levels deep: in a multi-line
/// file its members stand one level deeper.
std::string object_text(const Layout& layout, int depth,
                        const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (layout.multiline) {
      out += i == 0 ? "\n" : ",\n";
      for (int d = 0; d <= depth; ++d) out += layout.indent;
    } else if (i > 0) {
      out += layout.comma;
    }
    out += member_text(layout, members[i].first, members[i].second);
  }
  if (layout.multiline) {
    out += "\n";
    for (int d = 0; d < depth; ++d) out += layout.indent;
  }
  return out + "}";
}

/// What goes between the members of `object` (not empty): as between its
/// first two, else its own line break and indentation, else the file's.
std::string member_gap(std::string_view text, const ObjectSpan& object, const Layout& layout) {
  if (object.members.size() >= 2) {
    return std::string(text.substr(object.members[0].value_end,
                                   object.members[1].key_begin - object.members[0].value_end));
  }
  const Member& only = object.members.front();
  const std::string_view lead = text.substr(object.open + 1, only.key_begin - object.open - 1);
  if (lead.find('\n') != std::string_view::npos) return "," + std::string(lead);
  return layout.comma;
}

/// One change to the text: `length` bytes at `at` become `with`.
struct Edit {
  std::size_t at = 0, length = 0;
  std::string with;
};

/// `members` added at the end of `object` (at `depth` levels), or the whole
/// object written anew when it has none.
Edit append_members(std::string_view text, const ObjectSpan& object, const Layout& layout,
                    int depth, const std::vector<std::pair<std::string, std::string>>& members) {
  if (object.members.empty()) {
    return {object.open, object.close + 1 - object.open, object_text(layout, depth, members)};
  }
  const std::string gap = member_gap(text, object, layout);
  Edit edit{object.members.back().value_end, 0, {}};
  for (const auto& [key, value] : members) edit.with += gap + member_text(layout, key, value);
  return edit;
}

}  // namespace

std::optional<json> compute_settings_update(const json& current, std::string_view vurn,
                                            std::string_view live) {
  if (!current.is_object()) return std::nullopt;
  const auto env = current.find("env");
  const bool env_object = env != current.end() && env->is_object();
  if (env_object && is_text(*env, "VURN", vurn) && is_text(*env, "LIVE", live)) {
    return std::nullopt;
  }
  json updated = current;
  json& target = updated["env"];
  if (!env_object) target = json::object();
  target["VURN"] = std::string(vurn);
  target["LIVE"] = std::string(live);
  return updated;
}

std::string edited_settings_text(std::string_view text, std::string_view vurn,
                                 std::string_view live) {
  const Scanner scan(text);
  std::size_t open = scan.skip_space(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  const ObjectSpan root = scan.object_at(open);
  const Layout layout = layout_of(text, root);
  struct Wanted {
    const char* key;
    std::string_view value;
  };
  const Wanted entries[] = {{"VURN", vurn}, {"LIVE", live}};
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const Wanted& w : entries) wanted.emplace_back(w.key, quoted(w.value));

  std::vector<Edit> edits;
  const Member* env = last_named(root, "env");
  if (env == nullptr) {
    edits.push_back(
        append_members(text, root, layout, 0, {{"env", object_text(layout, 1, wanted)}}));
  } else if (text[env->value_begin] != '{') {
    edits.push_back(
        {env->value_begin, env->value_end - env->value_begin, object_text(layout, 1, wanted)});
  } else {
    const ObjectSpan object = scan.object_at(env->value_begin);
    std::vector<std::pair<std::string, std::string>> missing;
    for (const Wanted& w : entries) {
      const Member* m = last_named(object, w.key);
      if (m == nullptr) {
        missing.emplace_back(w.key, quoted(w.value));
        continue;
      }
      // A value that already reads as the wanted text keeps its spelling.
      const json current = json::parse(text.substr(m->value_begin, m->value_end - m->value_begin));
      if (current.is_string() && current.get_ref<const std::string&>() == w.value) continue;
      edits.push_back({m->value_begin, m->value_end - m->value_begin, quoted(w.value)});
    }
    if (!missing.empty()) edits.push_back(append_members(text, object, layout, 1, missing));
  }

  // Applied from the back, so the positions of the earlier ones still hold.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  std::string out(text);
  for (const Edit& e : edits) out.replace(e.at, e.length, e.with);
  return out;
}

}  // namespace vurn::hooks
