#pragma once
/// Session clean-up: takes down every perch whose record names a Claude Code
/// session. Each such perch's listener is ended (only while the recorded pid
/// is still that perch's own `poll`), a `working` perch or one whose record does
/// not parse is removed, the others are soft-stopped, and Psyche perches are
/// left alone. Each perch taken down is reported by one coloured line on
/// standard error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn::hooks {

/// `"session_id":"<sid>"`: the text a compact perch record holds for `sid`.
std::string session_match_text(std::string_view sid);

/// Whether `sid` can select perches: not empty, valid UTF-8, and holding
/// nothing the record writer escapes (a double quote, a backslash or a
/// control character), which could only match across other fields.
bool selects_perches(std::string_view sid);

/// Writes ESC "[36m", `symbol`, a blank, `text`, ESC "[0m" and a line feed on
/// standard error.
void print_status_line(std::string_view symbol, std::string_view text);

/// Cleans up the session `session_id`, else the one `VURN_SESSION_ID` names;
/// with neither, or an id that `selects_perches` refuses, nothing is touched.
/// The session cache is cleared in every case. Returns the ids of the perches
/// taken down, in listing order, each also reported by its status line.
std::vector<std::string> cleanup_session(const std::optional<std::string>& session_id);

}  // namespace vurn::hooks
