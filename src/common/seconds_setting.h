// A time in whole seconds that an environment variable gives in place of a built-in one, for a
// machine known to be slow or busy (a test suite's on shared cores).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

inline constexpr unsigned kMinSettingSeconds = 1;
inline constexpr unsigned kMaxSettingSeconds = 3600;

// None when the variable is unset; the time when it holds a whole number of seconds from 1 to 3600
// in plain digits. Anything else is an error, "variable={name} value={first 40 bytes, lossy}", for
// the caller to log before it keeps its own time.
Result<std::optional<std::chrono::seconds>> seconds_setting(std::string_view variable);

// The variable's time, or fallback when it is unset or unusable; an unusable one is passed to
// ignored (the error above) for the caller to log.
std::chrono::seconds seconds_setting_or(std::string_view variable, std::chrono::seconds fallback,
                                        const std::function<void(const std::string&)>& ignored);

}  // namespace common
