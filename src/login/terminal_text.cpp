#include "login/terminal_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "login/credentials.h"

namespace login_profiles {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where strip_ansi's reading stands before a byte.
enum class Escape : uint8_t {
  none,         // plain text
  started,      // after an ESC in plain text: the next byte decides
  control,      // ESC "[" ...: up to and including a letter
  command,      // ESC "]" ...: up to and including BEL, or an ESC ...
  command_end,  // ... and the one byte after that ESC
};

// strip_ansi's reading of a text, byte by byte: the place, the state before that byte, and the last
// byte kept before it (0 when none).
struct Reading {
  size_t at = 0;
  Escape state = Escape::none;
  char last_kept = 0;

  // Reads the byte at `at`; true when strip_ansi keeps it.
  bool step(std::string_view text) {
    const char c = text[at++];
    bool kept = false;
    switch (state) {
      case Escape::started:
        if (c == '[' || c == ']') {
          state = c == '[' ? Escape::control : Escape::command;
          break;
        }
        state = Escape::none;
        [[fallthrough]];
      case Escape::none:
        if (c == kEsc) state = Escape::started;
        else kept = true;
        break;
      case Escape::control:
        if (is_ascii_letter(c)) state = Escape::none;
        break;
      case Escape::command:
        if (c == kBel) state = Escape::none;
        else if (c == kEsc) state = Escape::command_end;
        break;
      case Escape::command_end:
        state = Escape::none;
        break;
    }
    if (kept) last_kept = c;
    return kept;
  }

  // Reads on to `to` (not past the end), jumping over plain text between escape sequences.
  void advance(std::string_view text, size_t to) {
    to = std::min(to, text.size());
    while (at < to) {
      if (state == Escape::none) {
        const void* esc = std::memchr(text.data() + at, kEsc, to - at);
        const size_t stop = esc ? static_cast<size_t>(static_cast<const char*>(esc) - text.data()) : to;
        if (stop > at) last_kept = text[stop - 1];
        at = stop;
        if (at == to) break;
      }
      step(text);
    }
  }

  // The next kept byte, read past; none at the end of the text.
  std::optional<char> next_kept(std::string_view text) {
    while (at < text.size())
      if (step(text)) return last_kept;
    return std::nullopt;
  }
};

// Whether strip_ansi certainly reads the byte at `at` (at or after known.at) in plain text, judged
// from the bytes after the last ESC before it alone: true when that ESC's sequence ends before `at`
// however the ESC itself is read (starting a sequence, inside a control sequence, or ending an
// operating-system command). False means "not known": the caller reads on from `known`.
bool surely_text_at(std::string_view text, const Reading& known, size_t at) {
  const void* esc = ::memrchr(text.data() + known.at, kEsc, at - known.at);
  if (!esc) return known.state == Escape::none;
  const size_t e = static_cast<size_t>(static_cast<const char*>(esc) - text.data());
  if (e + 2 > at) return false;
  const char kind = text[e + 1];
  if (is_ascii_letter(kind)) return true;  // kept alone, or the end of either sequence
  const std::string_view between = text.substr(e + 2, at - e - 2);
  const bool letter = std::any_of(between.begin(), between.end(), is_ascii_letter);
  if (kind == ']') return letter && between.find(kBel) != std::string_view::npos;
  return letter;
}

// Whether `tail` may follow in the stripped text from raw byte `at` on, when the byte before is
// kept: the raw bytes up to the next ESC are kept as they are, so a mismatch there rules it out.
bool tail_may_follow(std::string_view text, size_t at, std::string_view tail) {
  for (char wanted : tail) {
    if (at >= text.size()) return false;
    if (text[at] == kEsc) return true;
    if (text[at++] != wanted) return false;
  }
  return true;
}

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
  // The "k" of every prefix in the stripped text is a kept byte of the raw text, so the search looks
  // for that byte in the raw bytes and reads escape sequences only around the hits.
  static_assert(kClaudeTokenPrefixAnchor == 1);
  constexpr char kHead = kClaudeTokenPrefix[0];
  constexpr char kAnchor = kClaudeTokenPrefix[1];
  constexpr std::string_view kTail = kClaudeTokenPrefix.substr(2);
  Reading known;  // exact, and never past the next hit
  for (size_t from = 0; from < text.size();) {
    const void* hit = std::memchr(text.data() + from, kAnchor, text.size() - from);
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    from = at + 1;
    if (at == 0 || !tail_may_follow(text, at + 1, kTail)) continue;

    Reading reading;  // just past the prefix
    if (text.substr(at - 1, kClaudeTokenPrefix.size()) == kClaudeTokenPrefix && surely_text_at(text, known, at - 1)) {
      // The whole prefix lies in plain text as the raw bytes show it.
      known = Reading{at + 1, Escape::none, kAnchor};
      reading = Reading{at - 1 + kClaudeTokenPrefix.size(), Escape::none, kClaudeTokenPrefix.back()};
    } else {
      // Read the sequences up to the hit: it counts when it is kept right after a kept "s".
      known.advance(text, at);
      const bool after_head = known.last_kept == kHead;
      if (!known.step(text) || !after_head) continue;
      reading = known;
      bool matched = true;
      for (char wanted : kTail) {
        const std::optional<char> next = reading.next_kept(text);
        if (!next || *next != wanted) {
          matched = false;
          break;
        }
      }
      if (!matched) continue;
    }
    std::string run(kClaudeTokenPrefix);
    for (std::optional<char> next = reading.next_kept(text); next && is_claude_token_char(*next);
         next = reading.next_kept(text))
      run.push_back(*next);
    if (is_recognized_claude_setup_token(run)) return run;
  }
  return std::nullopt;
}

}  // namespace login_profiles
