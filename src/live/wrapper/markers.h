#pragma once
/// How a Psyche marks, inside its answer, what the wrapper is to deliver: a
/// bare element `<TYPE>content</TYPE>` whose name is ASCII letters and "_"
/// ("REPLY" answers the sender of the received text, "NOTIFY" tells the
/// Self). Prose around and between the elements is ignored. Also their
/// delivery from the Psyche.
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/wrapper_context.h"

namespace vurn::live::wrapper {

struct Marker {
  std::string type;     ///< the element's name in upper case
  std::string content;  ///< what stood between the tags, white space trimmed
  bool operator==(const Marker&) const = default;
};

/// Every closed marker of `answer`, in order. A name is matched without
/// regard to case and its closing tag must follow; an opening tag without
/// one, a tag with attributes and an empty content are not markers.
std::vector<Marker> parse_markers(std::string_view answer);

/// Delivers each marker of `answer` in order, from the Psyche: a "REPLY" to
/// the sender of `received` (the Self when it names none), a "NOTIFY" to
/// the Self; another type is only logged. A delivery never fails the caller.
void deliver_markers(const WrapperContext& context, std::string_view received,
                     std::string_view answer);

}  // namespace vurn::live::wrapper
