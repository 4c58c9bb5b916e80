#pragma once
/// What the Psyche wrapper reads off a received text (one line of the inner
/// poll) besides its markers: where a reply to it goes, and what names it
/// when the wrapper has to tell the Self that it gave it up.
#include <cstddef>
#include <string>
#include <string_view>

namespace vurn::live::wrapper {

/// Where a REPLY to `received` goes: the `from` of its first `EVENT`
/// envelope; the Self when there is none or it is empty, when it names the
/// Psyche itself, and for an `echo_commune` brief (whose sender is the
/// Psyche's own id). A wrapper never replies to its own perch.
std::string reply_target(std::string_view received, std::string_view self_id,
                         std::string_view psyche_id);

/// The sender of the first `EVENT` envelope, unescaped; empty when it names none.
std::string sender_of(std::string_view received);

/// The first line of the received message, unescaped and trimmed: for an
/// `EVENT` envelope the body up to its first "<br>", else the text up to its
/// first line feed. Cut to at most `max_bytes` bytes on a character
/// boundary, with "…" appended when it was cut.
std::string first_line(std::string_view received, std::size_t max_bytes = 200);

}  // namespace vurn::live::wrapper
