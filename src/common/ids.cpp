#include "common/ids.h"

#include <uuid/uuid.h>

#include <cctype>

namespace common {

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

unsigned __int128 new_uuid_v4_number() {
  uuid_t raw;
  uuid_generate_random(raw);
  unsigned __int128 number = 0;
  for (unsigned char byte : raw) number = (number << 8) | byte;
  return number;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace common
