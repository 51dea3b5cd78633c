#include "login/terminal_text.h"

#include <cstring>

#include "login/credentials.h"

namespace login_profiles {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Ordinary text up to the next ESC is copied in one piece.
    const void* esc = std::memchr(text.data() + i, kEsc, text.size() - i);
    const size_t at = esc ? static_cast<size_t>(static_cast<const char*>(esc) - text.data()) : text.size();
    out.append(text.substr(i, at - i));
    if (at + 1 >= text.size()) break;  // the end, or a trailing ESC
    const char kind = text[at + 1];
    if (kind == '[') {
      size_t j = at + 2;
      while (j < text.size() && !is_ascii_letter(text[j])) ++j;
      i = j + 1;  // past the letter, or past the end when none came
    } else if (kind == ']') {
      size_t j = at + 2;
      while (j < text.size() && text[j] != kBel && text[j] != kEsc) ++j;
      if (j >= text.size()) i = j;
      else if (text[j] == kBel) i = j + 1;
      else i = j + 2;  // the ESC and the one character after it
    } else {
      i = at + 1;  // only the ESC goes; the next character is ordinary text
    }
  }
  return out;
}

std::optional<std::string> extract_claude_setup_token(std::string_view text) {
  const std::string clean = strip_ansi(text);
  const std::string_view view(clean);
  size_t from = 0;
  while (true) {
    const size_t at = view.find(kClaudeTokenPrefix, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = at;
    while (end < view.size() && is_claude_token_char(view[end])) ++end;
    const std::string_view run = view.substr(at, end - at);
    if (is_recognized_claude_setup_token(run)) return std::string(run);
    from = at + 7;
  }
}

}  // namespace login_profiles
