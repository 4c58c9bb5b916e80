// The environment as Windows keeps it: UTF-16 values, set and read through
// both the Win32 block and the C runtime's copy.
#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/env.h"

namespace vurn::util {
namespace {

TEST(EnvWin32, ValuesAreUtf8AndEmptyIsNotUnset) {
  test::EnvGuard env;
  env.set("VURN_TEST_VAR", "J\xC3\xBCrgen \xF0\x9F\x98\x80");
  EXPECT_EQ(env_utf8("VURN_TEST_VAR"), "J\xC3\xBCrgen \xF0\x9F\x98\x80");
  wchar_t wide[32] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"VURN_TEST_VAR", wide, 32), 0u);
  EXPECT_STREQ(wide, L"J\u00FCrgen \U0001F600");

  env.set("VURN_TEST_VAR", "");
  EXPECT_EQ(env_utf8("VURN_TEST_VAR"), "");
  EXPECT_EQ(env_nonempty("VURN_TEST_VAR"), std::nullopt);

  env.set("VURN_TEST_VAR", std::nullopt);
  EXPECT_EQ(env_utf8("VURN_TEST_VAR"), std::nullopt);
}

TEST(EnvWin32, AnUnpairedSurrogateIsNotUnicode) {
  test::EnvGuard env;
  env.set("VURN_TEST_VAR", std::nullopt);
  ASSERT_TRUE(SetEnvironmentVariableW(L"VURN_TEST_VAR", L"a\xD800"));
  EXPECT_EQ(env_utf8("VURN_TEST_VAR"), std::nullopt);
}

TEST(EnvWin32, TheCRuntimeSeesWhatSetEnvSets) {
  // The time functions read TZ through the C runtime's own copy.
  test::EnvGuard env;
  env.set("VURN_TEST_VAR", "seen");
  const char* v = std::getenv("VURN_TEST_VAR");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "seen");
  env.set("VURN_TEST_VAR", std::nullopt);
  EXPECT_EQ(std::getenv("VURN_TEST_VAR"), nullptr);
}

TEST(EnvKeyEqWin32, NamesCompareIgnoringCase) {
  EXPECT_TRUE(env_key_eq("PATH", "PATH"));
  EXPECT_TRUE(env_key_eq("PATH", "Path"));
  EXPECT_TRUE(env_key_eq("vurn_under_wrapper", "VURN_UNDER_WRAPPER"));
  EXPECT_TRUE(env_key_eq("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));  // été / ÉTÉ
  EXPECT_FALSE(env_key_eq("PATH", "PATH2"));
  EXPECT_FALSE(env_key_eq("", "A"));
}

}  // namespace
}  // namespace vurn::util
