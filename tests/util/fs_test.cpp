#include "util/fs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/test_env.h"

namespace vurn::util {
namespace {

using test::TempDir;

// A stream read to its end gives every byte, across the reader's chunks,
// NULs and line ends unaltered.
TEST(ReadAll, GivesTheWholeStream) {
  TempDir dir;
  const auto path = dir.path() / "input";
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 256);
  for (const std::string& text : {std::string(), std::string("a\0b\r\n", 5), big}) {
    ASSERT_TRUE(write_file(path, text));
    std::FILE* f = fopen_path(path, "rb");
    ASSERT_NE(f, nullptr);
    const auto got = read_all(f);
    std::fclose(f);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, text);
  }
}

}  // namespace
}  // namespace vurn::util
