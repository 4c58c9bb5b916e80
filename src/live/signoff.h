#pragma once
/// A live agent's Self signing off: the `init_signoff` envelope to its
/// Psyche (which then runs one last turn and stops), the commune cursor, the
/// end of the Self's recorded process and the soft stop of its perch.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vurn::live {

/// `<EVENT type="init_signoff" timestamp="TS">Signoff initiated by Self</EVENT>`;
/// with a final commune (even an empty one) the body goes on with
/// "<br><br>FINAL COMMUNE:<br>" and the commune text. Nothing is escaped.
std::string compose_init_signoff_payload(std::string_view timestamp,
                                         const std::optional<std::string>& commune);

/// A spooled row that is a sign-off itself, not a message that mentions one:
/// no sender, and the body an `init_signoff` envelope (or the older
/// "INIT_SIGNOFF (" form), apart from surrounding white space.
bool is_init_signoff_row(std::string_view from_id, std::string_view body);

/// What a sign-off did. `signed_off` is always true and `has_psyche` repeats
/// the argument; the other fields say what happened on the way.
struct SignoffOutcome {
  bool signed_off = true;
  bool has_psyche = false;
  /// The envelope went to the Psyche perch (its `ready` file was there).
  bool psyche_notified = false;
  /// The Self's recorded process that was ended.
  std::optional<std::uint32_t> ended_pid{};
  /// A recorded pid left alone because it no longer runs this program.
  std::optional<std::uint32_t> left_pid{};
  /// Why the Self's perch is still in service (a listener that could not be
  /// ended, a `ready` file that cannot be removed); nothing when it is out.
  std::optional<std::string> failure{};
};

/// Signs perch `id` off: with `has_psyche` and the Psyche's `ready` file
/// present, delivers the envelope (behind a fault barrier) and sets the
/// commune cursor; then stops the Self's perch as `vurn stop` does: every
/// listener of it (never this process) is asked to stop, then ended hard
/// after a grace, and the perch is soft-stopped. `failure` tells when the
/// perch stays in service.
SignoffOutcome signoff_result(std::string_view id, bool has_psyche,
                              const std::optional<std::string>& message);

/// The HAS_PSYCHE word: absent, "true", "yes" and "1" mean yes; "false", "no"
/// and "0" mean no; any other word is an error text.
[[nodiscard]] std::expected<bool, std::string> parse_has_psyche(
    const std::optional<std::string>& word);

/// The line the sign-off commands print.
std::string signoff_line(std::string_view id, const SignoffOutcome& outcome);

}  // namespace vurn::live
