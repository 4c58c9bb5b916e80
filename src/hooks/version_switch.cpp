#include "hooks/version_switch.h"

namespace vurn::hooks {

void version_trampoline() {}

void sync_settings_json() {}

}  // namespace vurn::hooks
