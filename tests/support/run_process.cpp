#include "support/run_process.h"

#include "support/child_process.h"
#include "util/subprocess.h"

namespace vurn::test {
namespace {

ProcessResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const std::string& input, bool read_stdout) {
  ProcessResult result;
  util::SubprocessOptions options = child_options(exe, args);
  options.in = util::Stdio::pipe;
  auto child = start_child(options);
  if (!child) return result;
  if (!read_stdout) child->close_output(util::Output::out);
  // Input is fed and both outputs drained together, so a child that fills
  // one pipe while it waits on another cannot stall.
  child->write_stdin(input);
  child->close_stdin();
  child->read_to_end(util::no_deadline);
  result.exit_code = child->wait().value_or(-1);
  result.out = child->take(util::Output::out);
  result.err = child->take(util::Output::err);
  return result;
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::string& input) {
  return run(exe, args, input, true);
}

ProcessResult run_process_unread(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args, const std::string& input) {
  return run(exe, args, input, false);
}

}  // namespace vurn::test
