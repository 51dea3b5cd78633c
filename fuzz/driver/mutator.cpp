#include "driver/mutator.h"

#include <array>
#include <string_view>

namespace fuzz {
namespace {

// Tokens of the formats under test: JSON, JSON-RPC, glob patterns and paths.
constexpr std::array<std::string_view, 44> kTokens = {
    "null", "true", "false", "\"", "\\\"", "\\\\", "\\u", "\\u0000", "\\ud800", "\\udc00", "\\n", ":", ",",
    "{}", "[]", "{\"a\":", "\"id\":", "\"method\":", "\"type\":", "\"args\":", "\"worktree\":", "-0", "1e999",
    "-1e-999", "18446744073709551616", "0.1", "**", "*", "?", "/", "**/", "/**", "[!", "[^", "[:alpha:]", "[a-z]",
    "\\", "..", ".git", "./", "#", "!", "\r\n", " "};

// Byte sequences that are not valid UTF-8: a lone continuation, overlong forms, a surrogate, a
// truncated sequence, bytes that never occur.
constexpr std::array<std::string_view, 8> kBadUtf8 = {"\x80", "\xC0\x80", "\xE0\x80\xAF", "\xED\xA0\x80",
                                                      "\xE2\x82", "\xF4\x90\x80\x80", "\xFF", "\xF0\x9F\x98"};

constexpr std::array<char, 12> kInterestingBytes = {'\0', '\n', '\r', '"', '\\', '{', '}', '[', ']', '/', '*', '\x7f'};

}  // namespace

size_t Mutator::count() {
  switch (below(4)) {
    case 0:
      return 1 + below(4);
    case 1:
      return 1 + below(64);
    case 2:
      return 100 + below(60);  // around the event nesting limit
    default:
      return 500 + below(40);  // around the JSON nesting limit
  }
}

void Mutator::mutate_once(std::string& s, const std::vector<std::string>& others) {
  switch (below(12)) {
    case 0:  // flip one bit
      if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
      break;
    case 1:  // one byte replaced
      if (!s.empty())
        s[below(s.size())] = below(2) ? kInterestingBytes[below(kInterestingBytes.size())] : static_cast<char>(below(256));
      break;
    case 2:  // bytes inserted
      for (size_t n = 1 + below(4); n > 0; --n) s.insert(position(s), 1, static_cast<char>(below(256)));
      break;
    case 3:  // a range deleted
      if (!s.empty()) {
        size_t at = below(s.size());
        s.erase(at, 1 + below(std::min<size_t>(s.size() - at, 16)));
      }
      break;
    case 4:  // a range repeated
      if (!s.empty()) {
        size_t at = below(s.size());
        std::string piece = s.substr(at, 1 + below(std::min<size_t>(s.size() - at, 32)));
        std::string run;
        for (size_t n = 1 + below(8); n > 0; --n) run += piece;
        s.insert(position(s), run);
      }
      break;
    case 5:  // spliced with another input
      if (!others.empty()) {
        const std::string& other = others[below(others.size())];
        if (!other.empty()) {
          size_t from = below(other.size());
          std::string piece = other.substr(from, 1 + below(other.size() - from));
          if (below(2) && !s.empty()) s.replace(below(s.size()), below(s.size()), piece);
          else s.insert(position(s), piece);
        }
      }
      break;
    case 6: {  // a range wrapped in nested brackets
      size_t a = position(s), b = position(s);
      if (a > b) std::swap(a, b);
      size_t depth = count();
      const bool objects = below(2);
      std::string open, close;
      for (size_t i = 0; i < depth; ++i) {
        open += objects ? "{\"k\":" : "[";
        close += objects ? '}' : ']';
      }
      s.insert(b, close);
      s.insert(a, open);
      break;
    }
    case 7: {  // a run of one bracket
      static constexpr std::string_view kBrackets = "[]{}";
      s.insert(position(s), count(), kBrackets[below(kBrackets.size())]);
      break;
    }
    case 8: {  // a long run of one byte
      char c = below(2) ? kInterestingBytes[below(kInterestingBytes.size())] : static_cast<char>(below(256));
      s.insert(position(s), below(2) ? count() : 1 + below(4096), c);
      break;
    }
    case 9:  // invalid UTF-8
      s.insert(position(s), kBadUtf8[below(kBadUtf8.size())]);
      break;
    case 10:  // a token of the formats under test
      s.insert(position(s), kTokens[below(kTokens.size())]);
      break;
    default:  // a token in place of a range
      if (!s.empty()) {
        size_t at = below(s.size());
        s.replace(at, 1 + below(std::min<size_t>(s.size() - at, 8)), kTokens[below(kTokens.size())]);
      } else {
        s = kTokens[below(kTokens.size())];
      }
      break;
  }
}

std::string Mutator::mutate(const std::string& base, const std::vector<std::string>& others) {
  std::string s = base;
  for (size_t n = 1 + below(4); n > 0; --n) mutate_once(s, others);
  if (s.size() > max_len_) s.resize(max_len_);
  return s;
}

}  // namespace fuzz
