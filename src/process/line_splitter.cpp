#include "process/line_splitter.h"

#include <algorithm>

#include "common/utf8.h"

namespace process_stream {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of at most n bytes that does not split a character.
std::string_view head_of(std::string_view text, size_t n) {
  n = std::min(n, text.size());
  while (n > 0 && n < text.size() && is_continuation(text[n])) --n;
  return text.substr(0, n);
}

// The longest suffix of at most n bytes that does not start inside a character.
std::string_view tail_of(std::string_view text, size_t n) {
  size_t start = text.size() - std::min(n, text.size());
  while (start < text.size() && is_continuation(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

LineSplitter::LineSplitter(LineLimits limits) : limits_(std::move(limits)) {}

void LineSplitter::append(std::string_view part) {
  const size_t keep = limits_.max_line_bytes + 1;  // one more than the bound: a "\r" may still go
  length_ += part.size();
  if (tail_.empty() && head_.size() + part.size() <= keep) {
    head_.append(part);
    return;
  }
  if (tail_.empty()) tail_ = head_;
  if (head_.size() < keep) head_.append(part.substr(0, keep - head_.size()));
  tail_.append(part);
  // Keep the tail between keep and 2 * keep bytes so trimming it stays cheap.
  if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
}

std::optional<std::string> LineSplitter::take_line() {
  std::string_view head = head_, tail = tail_.empty() ? std::string_view(head_) : std::string_view(tail_);
  size_t length = length_;
  if (!tail.empty() && tail.back() == '\r') {
    tail.remove_suffix(1);
    if (length <= head.size()) head.remove_suffix(1);
    --length;
  }
  std::string_view raw = head.substr(0, length);
  std::string kept;
  if (length > limits_.max_line_bytes) {
    const size_t budget = limits_.max_line_bytes > limits_.marker.size() ? limits_.max_line_bytes - limits_.marker.size() : 0;
    if (limits_.overlong == OverlongLine::cut) {
      kept = std::string(head_of(head, budget)) + limits_.marker;
    } else {
      size_t head_budget = budget / 2;
      kept = std::string(head_of(head, head_budget)) + limits_.marker + std::string(tail_of(tail, budget - head_budget));
    }
    raw = kept;
  }
  // An overlong line is judged by the bytes kept of it.
  std::optional<std::string> line;
  if (!limits_.drop_invalid_utf8 || common::utf8::is_valid(raw)) line = common::utf8::decode_lossy(raw);
  head_.clear();
  tail_.clear();
  length_ = 0;
  return line;
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& emit) {
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      append(bytes);
      return;
    }
    append(bytes.substr(0, newline));
    if (auto line = take_line()) emit(std::move(*line));
    bytes.remove_prefix(newline + 1);
  }
}

std::optional<std::string> LineSplitter::finish() {
  if (length_ == 0) return std::nullopt;
  return take_line();
}

void LineSplitter::discard() {
  std::string().swap(head_);
  std::string().swap(tail_);
  length_ = 0;
}

size_t LineSplitter::fewest_bytes_of_line_begun() const {
  if (length_ == 0) return 0;
  // An overlong line keeps its bound less the marker, cut at most a character's continuation (three
  // bytes) short at each of its two cuts, and the marker.
  constexpr size_t kCutSlack = 6;
  const size_t kept_of_overlong = limits_.max_line_bytes > kCutSlack ? limits_.max_line_bytes - kCutSlack : 0;
  return std::min(length_ - 1, kept_of_overlong);
}

}  // namespace process_stream
