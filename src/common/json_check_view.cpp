#include "common/json_check_view.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/quote.h"
#include "common/utf8.h"

namespace common {

namespace {

// A short error's count of a stretch it quotes (common::shorten_message): white space (a space;
// the parser quotes the other white space as "<U+0009>" and the like) ends a run, and a run counts
// for at most kMaxQuotedChars + 1 characters (its cut and the "…" after it). The count never goes
// past what the error would show, so what is left out on its strength is never shown.
class StretchCount {
 public:
  void restart() { run_ = shown_ = 0; }
  // Whether the next character (blank: a space) would not be shown by a short error.
  bool unseen(bool blank) const {
    return shown_ >= JsonCheckView::kKeptStretchChars || (!blank && run_ >= JsonCheckView::kKeptRunChars);
  }
  // Counts a character kept, as `chars` characters of the error's quote.
  void keep(bool blank, size_t chars) {
    constexpr size_t kRunShown = kMaxQuotedChars + 1;
    if (blank) {
      ++shown_;
      run_ = 0;
      return;
    }
    shown_ += std::min(chars, kRunShown - std::min(run_, kRunShown));
    run_ += chars;
  }

 private:
  size_t run_ = 0;    // characters of the run being read
  size_t shown_ = 0;  // characters of the stretch a short error would show, at most
};

std::optional<unsigned> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// The length of the escape at `at` (a backslash) when the parser reads it as a character: one of
// the two-character escapes, a \u escape of no surrogate, or a surrogate pair whole; 0 otherwise.
size_t valid_escape_length(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  const auto unit = hex4(text, at + 2);
  if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return 0;
  if (*unit < 0xD800 || *unit > 0xDBFF) return 6;
  if (at + 7 >= text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return 0;
  const auto low = hex4(text, at + 8);
  return low && *low >= 0xDC00 && *low <= 0xDFFF ? 12 : 0;
}

// The length of the character of string content at `at` (not the closing quote) when the parser
// reads it as one: a printable ASCII character, a well-formed UTF-8 sequence or a valid escape;
// 0 at a fault of the string.
size_t string_char_length(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '\\') return valid_escape_length(text, at);
  if (c < 0x20) return 0;
  return utf8::char_length_at(text, at);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A character of string content that reads as itself and is one byte: printable ASCII (DEL too)
// but the quote and the backslash; with_space: the space too.
bool is_plain(char c, bool with_space) {
  const auto u = static_cast<unsigned char>(c);
  return (u > 0x20 || (with_space && u == 0x20)) && u <= 0x7F && c != '"' && c != '\\';
}

// The end of the characters of string content from `at` that read as themselves, up to the
// closing quote or the first fault (the most that can be left out at once).
size_t end_of_valid_content(std::string_view text, size_t at) {
  while (at < text.size()) {
    if (is_plain(text[at], true)) {
      ++at;
      continue;
    }
    if (text[at] == '"') break;
    const size_t length = string_char_length(text, at);
    if (length == 0) break;
    at += length;
  }
  return at;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A stretch of the text: [begin, end).
struct Span {
  size_t begin = 0, end = 0;
  size_t size() const { return end - begin; }
};

// A number as the parser's lexer reads it from its first character ('-' or a digit): its runs of
// digits and how far the lexer reads. A number that breaks off (a '-', a '.' or an exponent without
// a digit after it) is read up to and including the character where it breaks (none at the text's
// end); the lexer stops there and the parse with it.
struct NumberText {
  Span whole;
  Span int_digits, frac_digits, exp_digits;  // empty when absent
  bool exp_negative = false;
  bool complete = false;
};

NumberText scan_number(std::string_view text, size_t at) {
  NumberText n;
  n.whole.begin = at;
  size_t i = at;
  auto digits = [&](Span& run) {
    run.begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    run.end = i;
    return run.end > run.begin;
  };
  auto broken = [&] {
    n.whole.end = std::min(i + 1, text.size());
    return n;
  };
  if (text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    n.int_digits = {i, i + 1};  // a leading zero is a number of its own: "01" is two
    ++i;
  } else if (!digits(n.int_digits)) {
    return broken();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits(n.frac_digits)) return broken();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.exp_negative = text[i++] == '-';
    if (!digits(n.exp_digits)) return broken();
  }
  n.whole.end = i;
  n.complete = true;
  return n;
}

// Half an ulp above the largest finite double, 2^1024 - 2^970: a decimal at or above it rounds to
// infinity (round half to even: the largest double's mantissa is odd), any below it to a finite
// value. It is a whole number of 309 digits.
constexpr std::string_view kHalfPastMax =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
    "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
    "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";

// Whether a complete number reads as a finite double, as the parser reads it (strtod, correctly
// rounded; an integer too large for 64 bits is read the same way): a number whose value rounds to
// infinity is refused ("number overflow parsing …"). Underflow is no fault. Exact for any length:
// the value is 0.d1d2… × 10^P with d1 its first significant digit, finite when P < 309, infinite
// when P > 309, and for P = 309 when its first 309 significant digits reach kHalfPastMax.
bool reads_finite(std::string_view text, const NumberText& n) {
  const std::string_view int_digits = text.substr(n.int_digits.begin, n.int_digits.size());
  const std::string_view frac_digits = text.substr(n.frac_digits.begin, n.frac_digits.size());
  auto digit = [&](size_t k) {  // of the integer digits followed by the fraction's, '0' past them
    if (k < int_digits.size()) return int_digits[k];
    k -= int_digits.size();
    return k < frac_digits.size() ? frac_digits[k] : '0';
  };
  const size_t all = int_digits.size() + frac_digits.size();
  size_t lead = 0;
  while (lead < all && digit(lead) == '0') ++lead;
  if (lead == all) return true;  // zero
  // The exponent's value, held at 10^15 at most: far past any text's length, so P's side of 309
  // is still right.
  constexpr int64_t kExponentCap = 1'000'000'000'000'000;
  int64_t exponent = 0;
  for (size_t k = n.exp_digits.begin; k < n.exp_digits.end && exponent < kExponentCap; ++k)
    exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), kExponentCap);
  const int64_t p = static_cast<int64_t>(int_digits.size()) - static_cast<int64_t>(lead) +
                    (n.exp_negative ? -exponent : exponent);
  constexpr int64_t kDigits = static_cast<int64_t>(kHalfPastMax.size());
  if (p != kDigits) return p < kDigits;
  for (size_t k = 0; k < kHalfPastMax.size(); ++k)
    if (const char d = digit(lead + k); d != kHalfPastMax[k]) return d < kHalfPastMax[k];
  return false;  // exactly the half-way value or above it
}

// Which digits of a run past the number's first characters are kept: the first `count` of the
// run (head), or the first `count` after the run's leading zeros (significant).
struct RunRule {
  enum Kind { head, significant } kind;
  size_t count;
};

// Digits of a long number left out, each run by its rule, past the number's first kKeptRunChars
// characters (what an error quotes of it, and more). Every character that is not a digit stays,
// every run keeps a digit, and a complete number keeps its last digit, so that the places after it
// are the text's own.
std::vector<Span> number_cuts(std::string_view text, const NumberText& n, RunRule int_rule, RunRule frac_rule,
                              RunRule exp_rule) {
  const size_t quoted_end = std::min(n.whole.end, n.whole.begin + JsonCheckView::kKeptRunChars);
  const Span* last_run = n.exp_digits.size() ? &n.exp_digits : n.frac_digits.size() ? &n.frac_digits : &n.int_digits;
  std::vector<Span> cuts;
  auto cut_run = [&](const Span& run, RunRule rule) {
    const size_t start = std::max(run.begin, quoted_end);
    if (start >= run.end) return;
    std::vector<Span> kept;
    size_t from = run.begin;
    size_t counted_from = run.begin;  // where the rule's count starts
    if (rule.kind == RunRule::significant) {
      while (counted_from < run.end && text[counted_from] == '0') ++counted_from;
      from = std::max(counted_from, start);
    }
    const size_t head_end = counted_from + rule.count;
    if (head_end > from) kept.push_back({from, std::min(run.end, head_end)});
    if (start == run.begin) kept.push_back({start, start + 1});  // the run keeps a digit
    if (n.complete && &run == last_run) kept.push_back({run.end - 1, run.end});
    std::sort(kept.begin(), kept.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    size_t at = start;
    for (const Span& k : kept) {
      if (k.begin > at) cuts.push_back({at, k.begin});
      at = std::max(at, k.end);
    }
    if (at < run.end) cuts.push_back({at, run.end});
  };
  cut_run(n.int_digits, int_rule);
  cut_run(n.frac_digits, frac_rule);
  cut_run(n.exp_digits, exp_rule);
  return cuts;
}

// The number's text without the cuts.
std::string without(std::string_view text, const Span& whole, const std::vector<Span>& cuts) {
  std::string out;
  size_t at = whole.begin;
  for (const Span& cut : cuts) {
    out.append(text.substr(at, cut.begin - at));
    at = cut.end;
  }
  out.append(text.substr(at, whole.end - at));
  return out;
}

// What of a long number the parser need not read: it reads the rest alike. A number that breaks
// off fails for its shape alone, quoted by its first characters, so its runs keep a digit each.
// A complete one is also read for its value, which must stay on the same side of the largest
// double: a finite number keeps the heads of its runs (a smaller value), or for a negative exponent
// its exponent's first 20 significant digits (the same or a larger exponent, or one so large that
// what is kept reads as 0); an infinite one keeps 440 digits of its integer part, 340 significant
// digits of its fraction and its exponent's first 20 significant digits when positive (the same
// or a larger value, its first 309 significant digits kept as they were when its magnitude stays).
// The cuts are judged once more: a number whose shorter text would not read as it does is read
// whole.
std::vector<Span> long_number_cuts(std::string_view text, const NumberText& n) {
  if (n.whole.size() <= JsonCheckView::kKeptRunChars) return {};
  if (!n.complete)
    return number_cuts(text, n, {RunRule::head, 1}, {RunRule::head, 1}, {RunRule::head, 1});
  const bool finite = reads_finite(text, n);
  std::vector<Span> cuts =
      finite ? number_cuts(text, n, {RunRule::head, 1}, {RunRule::head, 1},
                           {n.exp_negative ? RunRule::significant : RunRule::head, n.exp_negative ? 20u : 1u})
             : number_cuts(text, n, {RunRule::head, 440}, {RunRule::significant, 340},
                           {n.exp_negative ? RunRule::head : RunRule::significant, n.exp_negative ? 1u : 20u});
  const std::string shorter = without(text, n.whole, cuts);
  const NumberText read = scan_number(shorter, 0);
  if (!read.complete || read.whole.end != shorter.size() || reads_finite(shorter, read) != finite) return {};
  return cuts;
}

}  // namespace

JsonCheckView::JsonCheckView(std::string_view text) : text_(text) {
  size_t left_out = 0;  // bytes of the text left out so far
  auto leave_out = [&](size_t begin, size_t end) {
    if (!cuts_.empty() && cuts_.back().end == begin) cuts_.back().end = end;
    else cuts_.push_back(Cut{begin, end, begin - left_out});
    left_out += end - begin;
  };
  StretchCount stretch;
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        stretch.restart();
        ++i;
        continue;
      }
      if (stretch.unseen(true)) {
        // Past what a short error shows: the rest of the string, up to its end or its fault.
        const size_t end = end_of_valid_content(text, i);
        if (end > i) leave_out(i, end);
        if (end == i) break;  // the parser stops at this fault: nothing after it counts
        i = end;
        continue;
      }
      if (is_plain(c, false)) {
        // A run of characters that read as themselves: kept up to what a short error shows of it.
        size_t end = i + 1;
        while (end < text.size() && is_plain(text[end], false)) ++end;
        for (; i < end && !stretch.unseen(false); ++i) stretch.keep(false, 1);
        if (i < end) leave_out(i, end);
        i = end;
        continue;
      }
      const size_t length = string_char_length(text, i);
      if (length == 0) break;  // the parser stops at this fault: nothing after it counts
      const bool blank = c == ' ';
      if (stretch.unseen(blank)) leave_out(i, i + length);
      else stretch.keep(blank, static_cast<unsigned char>(c) < 0x80 ? length : 1);
      i += length;
      continue;
    }
    if (is_json_space(c)) {
      const bool blank = c == ' ';
      // A line feed is never left out (the error names lines); the parser quotes the white space
      // but the space as "<U+000A>" and the like.
      if (c != '\n' && stretch.unseen(blank)) leave_out(i, i + 1);
      else stretch.keep(blank, blank ? 1 : 8);
      ++i;
      continue;
    }
    stretch.restart();
    if (c == '-' || is_digit(c)) {
      // The lexer quotes a number from its own first character, and reads it no further than
      // its end or the place where it breaks off (where the parse stops: what follows is never
      // read).
      const NumberText number = scan_number(text, i);
      for (const Span& cut : long_number_cuts(text, number)) leave_out(cut.begin, cut.end);
      i = number.whole.end;
      continue;
    }
    in_string = c == '"';
    ++i;
  }
}

JsonCheckView::Iterator::Iterator(const JsonCheckView* view, const char* at, size_t next_cut)
    : view_(view), at_(at), next_cut_(next_cut) {
  next_cut_begin_ = next_cut_ < view_->cuts_.size() ? view_->text_.data() + view_->cuts_[next_cut_].begin : nullptr;
}

void JsonCheckView::Iterator::skip_cut() {
  at_ = view_->text_.data() + view_->cuts_[next_cut_].end;
  ++next_cut_;
  next_cut_begin_ = next_cut_ < view_->cuts_.size() ? view_->text_.data() + view_->cuts_[next_cut_].begin : nullptr;
}

JsonCheckView::Iterator JsonCheckView::begin() const { return Iterator(this, text_.data(), 0); }
JsonCheckView::Iterator JsonCheckView::end() const { return Iterator(this, text_.data() + text_.size(), cuts_.size()); }

size_t JsonCheckView::text_index(size_t index) const {
  // The cuts standing at or before the byte: those whose place in the view is not after it.
  auto after = std::upper_bound(cuts_.begin(), cuts_.end(), index, [](size_t i, const Cut& cut) { return i < cut.at; });
  if (after == cuts_.begin()) return index;
  const Cut& last = *(after - 1);
  return last.end + (index - last.at);
}

size_t JsonCheckView::text_offset(size_t read) const { return read == 0 ? 0 : text_index(read - 1) + 1; }

size_t JsonCheckView::text_column(size_t read, size_t column) const {
  if (column == 0 || column > read) return column;
  // The line's first byte read through the view may come after white space left out at the
  // line's start: the line starts after the line feed before it.
  const size_t first_read = text_index(read - column);
  const size_t feed = first_read == 0 ? std::string_view::npos : text_.rfind('\n', first_read - 1);
  const size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
  return text_offset(read) - line_start;
}

}  // namespace common
