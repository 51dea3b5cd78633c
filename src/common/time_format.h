// Times as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// RFC 3339 UTC with milliseconds and "Z", e.g. "2026-12-13T13:14:13.042Z".
std::string rfc3339_millis(int64_t unix_millis);

// RFC 3339 UTC with whole seconds and "Z", e.g. "2026-12-13T13:14:13Z".
std::string rfc3339_seconds(int64_t unix_seconds);

// Parses RFC 3339 text (any offset, optional fraction) to Unix milliseconds.
std::optional<int64_t> parse_rfc3339_millis(std::string_view text);

// A duration in the short human form used in trace lines: "1.5s", "843.25ms", "12µs", "0ns".
// The largest unit of s, ms, µs and ns that the value reaches, with every non-zero digit of the
// remainder kept as a fraction (trailing zeros dropped).
std::string format_duration_nanos(int64_t nanos);

}  // namespace common
