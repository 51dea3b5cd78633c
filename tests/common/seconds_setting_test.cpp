#include "common/seconds_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A set variable is a time only as plain digits from 1 to 3600; otherwise the error names the
// variable and quotes the start of its value, lossily, for the caller's log.
TEST(SecondsSetting, PlainDigitsWithinTheRangeAreATimeAndAnythingElseIsQuoted) {
  const char* variable = "QUILLBAY_TEST_SECONDS_SETTING";
  const std::string long_value(50, '7');
  const struct {
    const char* value;
    const char* result;
  } cases[] = {
      {nullptr, "none"},
      {"90", "90 s"},
      {"1", "1 s"},
      {"3600", "3600 s"},
      {"0", "variable=QUILLBAY_TEST_SECONDS_SETTING value=0"},
      {"3601", "variable=QUILLBAY_TEST_SECONDS_SETTING value=3601"},
      {"", "variable=QUILLBAY_TEST_SECONDS_SETTING value="},
      {"+5", "variable=QUILLBAY_TEST_SECONDS_SETTING value=+5"},
      {"30 ", "variable=QUILLBAY_TEST_SECONDS_SETTING value=30 "},
      {"\xff" "1", "variable=QUILLBAY_TEST_SECONDS_SETTING value=\xef\xbf\xbd" "1"},
      {long_value.c_str(), nullptr},  // quoted up to 40 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv(variable, c.value, 1);
    else ::unsetenv(variable);
    const auto setting = common::seconds_setting(variable);
    const std::string shown = !setting              ? setting.error()
                              : !setting->has_value() ? std::string("none")
                                                      : std::to_string((*setting)->count()) + " s";
    EXPECT_EQ(shown, c.result ? std::string(c.result) : "variable=" + std::string(variable) + " value=" + long_value.substr(0, 40));
  }
  ::unsetenv(variable);
}

// The fallback stands for an unset or unusable variable, and only an unusable one is reported.
TEST(SecondsSetting, TheFallbackStandsForAMissingOrUnusableValueAndOnlyTheUnusableIsReported) {
  const char* variable = "QUILLBAY_TEST_SECONDS_SETTING_OR";
  std::vector<std::string> reported;
  const auto read = [&] {
    return common::seconds_setting_or(variable, std::chrono::seconds(12),
                                      [&](const std::string& why) { reported.push_back(why); });
  };
  ::unsetenv(variable);
  EXPECT_EQ(read(), std::chrono::seconds(12));
  ::setenv(variable, "150", 1);
  EXPECT_EQ(read(), std::chrono::seconds(150));
  EXPECT_TRUE(reported.empty());
  ::setenv(variable, "soon", 1);
  EXPECT_EQ(read(), std::chrono::seconds(12));
  EXPECT_EQ(reported, std::vector<std::string>{"variable=QUILLBAY_TEST_SECONDS_SETTING_OR value=soon"});
  ::unsetenv(variable);
}

}  // namespace
