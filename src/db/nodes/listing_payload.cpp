/*
 * Edits and measures JSON as raw text, without building a document, so untouched bytes keep their
 * spacing, order and number spelling. The skip functions take a position and return the one just
 * past a string or value, or kNone when the text ends too soon. set_top_level_members first scans
 * the whole object with them and only then builds its output, so text it cannot follow comes back
 * unchanged.
 */
#include "db/nodes/listing_payload.h"

#include <algorithm>
#include <optional>

namespace db {

namespace {

constexpr size_t kNone = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// From the opening quote at i to just past the closing one (a quote after an odd run of
// backslashes is escaped), or kNone.
size_t skip_string(std::string_view text, size_t i) {
  for (size_t quote = text.find('"', i + 1); quote != kNone; quote = text.find('"', quote + 1)) {
    // Two backslashes before the quote are one escaped backslash, so the string ends; with one or
    // three the quote belongs to the string. The count stops at the opening quote.
    size_t backslashes = 0;
    while (quote - backslashes > i + 1 && text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
  }
  return kNone;
}

// From the first character of a value at i to just past it, or kNone.
size_t skip_value(std::string_view text, size_t i) {
  if (i >= text.size()) return kNone;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // One counter serves both bracket kinds, so their pairing is not checked. Strings are skipped
    // whole, which keeps brackets inside them out of the count.
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return kNone;
  }
  // Numbers, true, false and null run to the next delimiter and are not checked further. An empty
  // run means that no value is there.
  size_t end = i;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && !is_space(text[end])) ++end;
  return end == i ? kNone : end;
}

struct Span {
  size_t begin;
  size_t end;
};

}  // namespace

std::string set_top_level_members(std::string text,
                                  const std::vector<std::pair<std::string_view, common::Json>>& members) {
  const std::string_view t = text;
  size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return text;
  std::vector<std::optional<Span>> found(members.size());
  bool empty = false;
  size_t close = kNone;
  i = skip_space(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    empty = true;
    close = i;
  }
  while (close == kNone) {
    if (i >= t.size() || t[i] != '"') return text;
    size_t key_end = skip_string(t, i);
    if (key_end == kNone) return text;
    // Drops both quotes: for "id" at 1, key_end is 5 and the key is 2 bytes from 2. Keys are
    // compared as written, so one spelled with escapes does not match its plain form.
    std::string_view key = t.substr(i + 1, key_end - i - 2);
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return text;
    i = skip_space(t, i + 1);
    size_t value_end = skip_value(t, i);
    if (value_end == kNone) return text;
    for (size_t m = 0; m < members.size(); ++m) {
      // With a repeated key, the first one is taken.
      if (!found[m] && key == members[m].first) found[m] = Span{i, value_end};
    }
    i = skip_space(t, value_end);
    if (i >= t.size()) return text;
    // After a comma the loop demands another key, so a trailing comma returns the text unchanged.
    if (t[i] == '}') close = i;
    else if (t[i] == ',') i = skip_space(t, i + 1);
    else return text;
  }
  if (skip_space(t, close + 1) != t.size()) return text;

  // Replacements in text order, then the missing members before the closing brace.
  std::vector<std::pair<Span, std::string>> edits;
  std::string appended;
  for (size_t m = 0; m < members.size(); ++m) {
    std::string value = common::to_compact(members[m].second);
    if (found[m]) {
      edits.emplace_back(*found[m], std::move(value));
    } else {
      // The first member added to an empty object takes no comma: {} becomes {"a":1}, while
      // {"b":2} becomes {"b":2,"a":1}.
      if (!empty || !appended.empty()) appended += ',';
      appended += common::to_compact(common::Json(members[m].first)) + ":" + value;
    }
  }
  // Members may come in another order than in the text, and the copying below only moves forward.
  std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  std::string out;
  out.reserve(text.size() + appended.size() + 64);
  size_t copied = 0;
  for (const auto& [span, value] : edits) {
    out.append(t.substr(copied, span.begin - copied));
    out += value;
    copied = span.end;
  }
  out.append(t.substr(copied, close - copied));
  out += appended;
  out.append(t.substr(close));
  return out;
}

bool has_string_longer_than(std::string_view text, size_t limit) {
  for (size_t open = text.find('"'); open != kNone;) {
    size_t end = skip_string(text, open);
    // Counts raw bytes between the quotes, keys included and an escape such as \n as two. "abc"
    // ends at 5, giving 5 - 0 - 2 = 3; without its closing quote, size 4 plus 1 gives the same 3.
    if ((end == kNone ? text.size() + 1 : end) - open - 2 > limit) return true;
    if (end == kNone) return false;
    open = text.find('"', end);
  }
  return false;
}

}  // namespace db
