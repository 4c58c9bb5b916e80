// The command line: the bytes cut at NUL bytes are the arguments after the
// program name, parsed against the program's command table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vurn;
  std::vector<std::string> argv{"vurn"};
  for (std::string& arg : fuzz::split_at_nul(fuzz::as_text(data, size)))
    argv.push_back(std::move(arg));

  const cli::ParseOutcome outcome = cli::parse(argv);
  if (const auto* error = std::get_if<cli::ParseError>(&outcome)) {
    // One line on standard error, whatever the arguments held.
    if (error->message.empty()) fuzz::fail("an empty parse error");
    if (error->message.find_first_of("\r\n") != std::string::npos)
      fuzz::fail("a parse error is more than one line", error->message);
  } else if (const auto* text = std::get_if<cli::PrintText>(&outcome)) {
    if (text->text.empty()) fuzz::fail("an empty help or version text");
  }
  return 0;
}
