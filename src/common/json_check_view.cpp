#include "common/json_check_view.h"

#include <algorithm>
#include <optional>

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
