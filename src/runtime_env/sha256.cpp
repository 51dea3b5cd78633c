/*
 * Compares digests ignoring letter case and normalises their text; comparing does not trim, so "ab
 * " and "AB" differ until both are normalised.
 */
#include "runtime_env/sha256.h"

#include <cctype>

#include "common/ascii_case.h"
#include "common/text_forms.h"

namespace managed_runtime {

bool digests_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string normalize_digest(std::string_view digest) {
  return common::ascii_lower(common::trim_ascii_space(digest));
}

}  // namespace managed_runtime
