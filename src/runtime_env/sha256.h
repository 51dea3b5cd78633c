// Archive digests and install-tree fingerprints: the running SHA-256 and digest text comparison.
#pragma once

#include <string>
#include <string_view>

#include "common/sha256.h"

namespace managed_runtime {

using Sha256 = common::Sha256;

// True when two hexadecimal digests are equal ignoring ASCII case (same length, same bytes).
bool digests_equal(std::string_view a, std::string_view b);

// The digest text with blanks trimmed at both ends and ASCII letters lower-cased.
std::string normalize_digest(std::string_view digest);

}  // namespace managed_runtime
