// The project's agent-id history `.claude/LIVE_AGENT_IDS.json`, which any
// tool in the repository may have written.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "store/agent_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vurn;
  const auto path =
      fuzz::write_sandbox_file("project/.claude/LIVE_AGENT_IDS.json", fuzz::as_text(data, size));
  const common::AgentIds history = common::read_from(path);
  for (const auto& entry : history.ids) (void)common::iso_to_epoch(entry.last_active);

  // What was read is written in the current form and reads back the same,
  // less the bare empty ids of the old form: written as objects, they are
  // dropped by the next read.
  if (auto w = common::write_to(path, history); !w) return 0;  // a text that is not UTF-8
  std::vector<common::AgentEntry> kept = history.ids;
  std::erase_if(kept, [](const common::AgentEntry& e) { return e.id.empty(); });
  const common::AgentIds again = common::read_from(path);
  if (again.ids != kept || again.last_used != history.last_used || again.version != 2)
    fuzz::fail("a written history does not read back the same");
  return 0;
}
