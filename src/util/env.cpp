#include "util/env.h"

namespace vurn::util {

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_utf8(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace vurn::util
