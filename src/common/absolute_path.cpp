#include "common/absolute_path.h"

#include "common/quote.h"

namespace common {

Status check_absolute_path(std::string_view name, std::string_view text) {
  if (text.starts_with('/')) return {};
  return fail(std::string(name) + " must be an absolute path, got " + quote_for_message(text));
}

}  // namespace common
