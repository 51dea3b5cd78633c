#include "process/path_text.h"

#include <cstdio>

#include "common/quote.h"
#include "common/utf8.h"

namespace path_text {

std::string lossy(const std::filesystem::path& path) { return common::utf8::decode_lossy(path.native()); }

namespace {

// Length of the well-formed UTF-8 character starting at text[i], or 0 when the bytes there are not one.
size_t valid_char_length(const std::string& text, size_t i) {
  for (size_t len = 1; len <= 4 && i + len <= text.size(); ++len)
    if (common::utf8::is_valid(std::string_view(text).substr(i, len))) return len;
  return 0;
}

}  // namespace

std::string quoted(const std::filesystem::path& path) {
  // Well-formed runs are quoted as any message text; each byte outside them shows as \xNN.
  const std::string& text = path.native();
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    while (end < text.size()) {
      size_t len = valid_char_length(text, end);
      if (len == 0) break;
      end += len;
    }
    if (end > i) {
      std::string run = common::debug_quote(std::string_view(text).substr(i, end - i));
      out.append(run, 1, run.size() - 2);
    }
    if (end < text.size()) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[end]));
      out += buf;
      ++end;
    }
    i = end;
  }
  out += "\"";
  return out;
}

}  // namespace path_text
