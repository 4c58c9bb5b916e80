#include "util/stream_room.h"

namespace vurn::util {

// An anonymous pipe tells its reader how much waits, not its writer how much
// room is left.
bool stream_has_room(std::FILE*, std::size_t) { return true; }

}  // namespace vurn::util
