// The text a check of JSON text reads (common/json_scan.h, check_json_text): the text without the
// parts of long stretches of string content, white space and numbers that can change neither
// whether it parses nor what its error says once the error is made short (common::shorten_message).
//
// Why: the parser quotes, in the error of a fault, everything it read since the start of the last
// string or number ("last read: '…'"), and builds that quote more than once. For a long line that
// fails near its end (a string not closed, a bad character at the end, a number that breaks off or
// overflows), that is several copies of the line at once, only to be cut to a few hundred
// characters. Read through this view, what the parser holds of any string, white space or number
// stays a few KiB, whatever the text's length.
//
// What is left out, only ever whole characters the parser reads alike wherever they stand:
//   - inside a string: characters that read as themselves (printable ASCII but the quote and the
//     backslash, well-formed UTF-8 sequences) and valid escapes (a surrogate pair whole);
//   - outside strings: spaces, tabs and carriage returns, never a line feed (lines keep their
//     numbers);
// and of those only what a short error would not show: a character of a run without white space
// (as the error shows it) once the run holds kKeptRunChars characters, and anything once the
// stretch holds more than a short error's length (as common::shorten_message counts it). Nothing
// is left out at or after the first fault of a string.
//   - in a number: digits past its first kKeptRunChars characters, never its other characters nor
//     the last digit of a whole number, and each run of digits keeps one. A number that breaks
//     off fails for its shape alone; a whole one is also read for its value, which overflows a
//     double or not: the digits left out keep it on the same side (the view works out both values
//     exactly and reads a number whole where they would differ).
// The parser's places (line, column, byte offset) in the view are turned back into the text's.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace common {

class JsonCheckView {
 public:
  // Characters of a run kept before its next ones are left out: past the most of a run a short
  // error shows (kMaxQuotedChars), so the run is still cut where it would be.
  static constexpr size_t kKeptRunChars = 256;
  // What a stretch holds, as a short error counts it, before all of its next characters are left
  // out: past the most a short error shows at all (kMaxMessageChars).
  static constexpr size_t kKeptStretchChars = 4096;

  // One pass over text, no allocation but one entry per part left out and, while a long number is
  // judged, a copy of the few hundred bytes of it that are kept. text must outlive the view.
  explicit JsonCheckView(std::string_view text);

  // The view's bytes, for the parser (a forward iterator of char).
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    reference operator*() const { return *at_; }
    Iterator& operator++() {
      if (++at_ == next_cut_begin_) skip_cut();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class JsonCheckView;
    Iterator(const JsonCheckView* view, const char* at, size_t next_cut);
    void skip_cut();

    const JsonCheckView* view_ = nullptr;
    const char* at_ = nullptr;
    const char* next_cut_begin_ = nullptr;  // where the next part left out begins; none: nullptr
    size_t next_cut_ = 0;
  };
  Iterator begin() const;
  Iterator end() const;

  // The text's offset of the place after the first `read` bytes of the view.
  size_t text_offset(size_t read) const;
  // The column (bytes of its line read) in the text of the place whose column in the view is
  // `column` after the first `read` bytes of the view: no line feed is ever left out, so the line
  // is the same.
  size_t text_column(size_t read, size_t column) const;

 private:
  struct Cut {
    size_t begin, end;  // in the text
    size_t at;          // where it stands in the view: the bytes of the view before it
  };
  // The text's index of the view's byte at index.
  size_t text_index(size_t index) const;

  std::string_view text_;
  std::vector<Cut> cuts_;
};

}  // namespace common
