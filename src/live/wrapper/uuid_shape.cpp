/*
 * Checks a session id against the 8-4-4-4-12 layout, byte by byte: a dash at the four fixed slots
 * and a hexadecimal digit everywhere else.
 */
#include "live/wrapper/uuid_shape.h"

namespace vurn::live::wrapper {

namespace {
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_slot ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace vurn::live::wrapper
