/*
 * Polls the registry until it names the started poll's own pid for the perch.
 */
#include "support/poll_registered.h"

#include "msg/registry.h"
#include "store/vurnery.h"
#include "support/eventually.h"

namespace vurn::test {

bool poll_registered(StreamingChild& poll, const std::string& id,
                     std::chrono::steady_clock::duration limit) {
  bool registered = false;
  (void)eventually(limit, [&] {
    // value() throws when no data home is set. A pid compare rejects registry entries left by
    // another process.
    registered = common::lookup_pid(id, common::vurnery_dir().value()) == poll.pid();
    return registered || poll.output_ended();
  });
  return registered;
}

}  // namespace vurn::test
