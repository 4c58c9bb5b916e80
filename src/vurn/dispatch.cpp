#include "vurn/dispatch.h"

#include <cstdio>

namespace vurn {

int run(const std::vector<std::string>& args) {
  (void)args;
  std::fputs("vurn " VURN_VERSION "\n", stdout);
  return 0;
}

}  // namespace vurn
