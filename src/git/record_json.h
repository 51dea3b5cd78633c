// Shared pieces of the git records' JSON writers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace git_workspace::record_json {

// The value, or null when absent (every field of the git records is always written).
using common::or_null;

// A list of texts; [] when empty.
inline common::OrderedJson texts(const std::vector<std::string>& items) {
  common::OrderedJson out = common::OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace git_workspace::record_json
