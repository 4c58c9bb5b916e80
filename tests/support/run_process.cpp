#include "support/run_process.h"

#include "support/child_process.h"
#include "util/subprocess.h"

namespace vurn::test {
namespace {

/// The status Windows gives a process whose libraries failed to start, before
/// any of the program ran (STATUS_DLL_INIT_FAILED). A loaded Wine gives it now
/// and then to a start of any program.
constexpr int kLoaderFailed = static_cast<int>(0xC0000142u);

ProcessResult run_once(const std::filesystem::path& exe, const std::vector<std::string>& args,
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

ProcessResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const std::string& input, bool read_stdout) {
  // A start the loader failed ran nothing of the program, so it is made again.
  ProcessResult result;
  for (int attempt = 0; attempt < 3; ++attempt) {
    result = run_once(exe, args, input, read_stdout);
    if (result.exit_code != kLoaderFailed || !result.out.empty() || !result.err.empty()) break;
  }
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
