// Records of the store's workspace tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace db {}  // namespace db
