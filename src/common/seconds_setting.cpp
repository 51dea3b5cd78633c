/*
 * Reads a time in seconds from the environment, keeping an unset variable (no value) apart from an
 * unusable one (an error), so that only the latter is reported before the fallback applies.
 */
#include "common/seconds_setting.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/utf8.h"

namespace common {

Result<std::optional<std::chrono::seconds>> seconds_setting(std::string_view variable) {
  const char* text = std::getenv(std::string(variable).c_str());
  if (!text) return std::nullopt;
  const std::string_view given(text);
  unsigned seconds = 0;
  // Takes no leading space or sign; the check on end also refuses trailing text, as in "30s".
  const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), seconds);
  if (error == std::errc() && end == given.data() + given.size() && seconds >= kMinSettingSeconds &&
      seconds <= kMaxSettingSeconds)
    return std::chrono::seconds(seconds);
  // The cut at 40 bytes may split a character, which the lossy decoding allows for.
  return fail("variable=" + std::string(variable) + " value=" + utf8::decode_lossy(given.substr(0, 40)));
}

std::chrono::seconds seconds_setting_or(std::string_view variable, std::chrono::seconds fallback,
                                        const std::function<void(const std::string&)>& ignored) {
  auto setting = seconds_setting(variable);
  if (!setting) {
    ignored(setting.error());
    return fallback;
  }
  return setting->value_or(fallback);
}

}  // namespace common
