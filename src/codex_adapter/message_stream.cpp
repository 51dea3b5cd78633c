/*
 * Finds the "final_response" string in JSON text that may still be growing and hands its value out
 * in parts. append only stores bytes; next_part and current call read, which runs scan to locate
 * the body, clip_end to leave out an unfinished escape, and then two renderings of the body, a
 * strict JSON decoding and a looser fallback. Each stage keeps its own byte offset into text_ and
 * resumes there. Those offsets hold only while text_ grows at its end, so replacing the text must
 * go through reset_text, which rewinds them all but keeps what was already streamed.
 */
#include "codex_adapter/message_stream.h"

#include <algorithm>

#include "common/code_point.h"
#include "common/utf8.h"

namespace codex_adapter {

using common::utf8::code_point_at;

namespace {

// The quotes are part of the pattern, so a longer name that merely ends in these words does not
// match.
constexpr std::string_view kKey = "\"final_response\"";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at text[at], or -1.
int hex4(std::string_view text, size_t at) {
  int value = 0;
  for (size_t i = 0; i < 4; ++i) {
    // There is no bounds check here: decode_until calls this only once all six bytes of the escape
    // lie before its end.
    int digit = hex_value(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// True when text[from, end) holds only hex digits (a \u escape still being written).
bool all_hex(std::string_view text, size_t from, size_t end) {
  for (size_t i = from; i < end; ++i)
    if (hex_value(text[i]) < 0) return false;
  return true;
}

// The caller filters out lone surrogates and joins pairs first. For example 0xE9 takes the
// two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void AgentMessageStream::append(std::string_view delta) { text_.append(delta); }

void AgentMessageStream::reset_text(std::string text) {
  text_ = std::move(text);
  phase_ = Phase::key;
  scan_ = body_start_ = body_end_ = 0;
  escaped_ = false;
  last_backslash_ = std::string::npos;
  decoded_.clear();
  decoded_pos_ = 0;
  decode_failed_ = false;
  fallback_.clear();
  fallback_pos_ = 0;
  // streamed_ came from the old text's decoding, so next_part must compare bytes again before
  // treating it as a prefix of the new one.
  streamed_is_decoded_prefix_ = false;
}

// The phases fall through in order, so one call can go from the key to the closing quote; a phase
// that runs out of text returns and is resumed by the next call.
void AgentMessageStream::scan() {
  const std::string_view text = text_;
  if (phase_ == Phase::key) {
    size_t at = text.find(kKey, scan_);
    // The key has 16 bytes, so at most its first 15 can be waiting at the end: with 100 bytes of
    // text the next search starts at 100 - 16 + 1 = 85.
    if (at == std::string_view::npos) {
      // The key may be cut by the end of the text: look again from its possible start.
      scan_ = text.size() >= kKey.size() ? std::max(scan_, text.size() - kKey.size() + 1) : scan_;
      return;
    }
    scan_ = at + kKey.size();
    phase_ = Phase::colon;
  }
  if (phase_ == Phase::colon) {
    size_t at = text.find(':', scan_);
    if (at == std::string_view::npos) {
      scan_ = text.size();
      return;
    }
    scan_ = at + 1;
    phase_ = Phase::quote;
  }
  if (phase_ == Phase::quote) {
    while (scan_ < text.size()) {
      size_t length = 1;
      char32_t cp = code_point_at(text, scan_, &length);
      if (!common::utf8::is_unicode_whitespace(cp)) break;
      scan_ += length;
    }
    // Nothing but white space so far: the value's type is still open, so the phase stays and waits
    // for more text.
    if (scan_ == text.size()) return;
    // A value such as null or a number ends the search; no later delta leaves this phase, only
    // reset_text does.
    if (text[scan_] != '"') {
      phase_ = Phase::unreadable;
      return;
    }
    body_start_ = decoded_pos_ = fallback_pos_ = ++scan_;
    phase_ = Phase::body;
  }
  if (phase_ == Phase::body) {
    for (; scan_ < text.size(); ++scan_) {
      const char c = text[scan_];
      // Recorded for the second backslash of an escaped pair too, so this marks the last raw
      // backslash, not necessarily the start of an escape.
      if (c == '\\') last_backslash_ = scan_;
      // escaped_ outlives the call, so a delta that ends between a backslash and a quote does not
      // make that quote close the body.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        body_end_ = scan_;
        phase_ = Phase::closed;
        return;
      }
    }
  }
}

size_t AgentMessageStream::clip_end() const {
  const size_t end = phase_ == Phase::closed ? body_end_ : text_.size();
  if (last_backslash_ == std::string::npos || last_backslash_ < body_start_ || last_backslash_ >= end) return end;
  if (last_backslash_ + 1 == end) return last_backslash_;
  if (text_[last_backslash_ + 1] == 'u' && end - last_backslash_ < 6) return last_backslash_;
  return end;
}

// On a cut escape decoded_pos_ stays at its backslash, so the next call retries it whole.
// decode_failed_ is permanent until reset_text, and decoded_ is not extended after it is set.
bool AgentMessageStream::decode_until(size_t end) {
  const std::string_view text = text_;
  while (decoded_pos_ < end && !decode_failed_) {
    const char c = text[decoded_pos_];
    if (c != '\\') {
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
      // would be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        decode_failed_ = true;  // JSON strings hold no raw control characters
        break;
      }
      decoded_.push_back(c);
      ++decoded_pos_;
      continue;
    }
    if (decoded_pos_ + 1 >= end) return false;  // an escape cut by the end
    const char e = text[decoded_pos_ + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      default: break;
    }
    if (simple) {
      decoded_.push_back(*simple);
      decoded_pos_ += 2;
      continue;
    }
    if (e != 'u') {
      decode_failed_ = true;
      break;
    }
    // Hex digits so far mean the escape may still be completed, so it waits; any other byte
    // already rules it out.
    if (decoded_pos_ + 6 > end) {
      if (!all_hex(text, decoded_pos_ + 2, end)) decode_failed_ = true;
      if (decode_failed_) break;
      return false;
    }
    const int unit = hex4(text, decoded_pos_ + 2);
    // A low surrogate with no high one before it encodes no character.
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      decode_failed_ = true;
      break;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(decoded_, static_cast<char32_t>(unit));
      decoded_pos_ += 6;
      continue;
    }
    // A high surrogate needs its low half right after it.
    const size_t low = decoded_pos_ + 6;
    if (low == end) return false;
    if (text[low] != '\\' || (low + 1 < end && text[low + 1] != 'u')) {
      decode_failed_ = true;
      break;
    }
    if (low + 6 > end) {
      if (!all_hex(text, std::min(low + 2, end), end)) {
        decode_failed_ = true;
        break;
      }
      return false;
    }
    const int low_unit = hex4(text, low + 2);
    if (low_unit < 0xDC00 || low_unit > 0xDFFF) {
      decode_failed_ = true;
      break;
    }
    append_utf8(decoded_, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low_unit) - 0xDC00));
    decoded_pos_ += 12;
  }
  return !decode_failed_;
}

// Runs beside the decoder on each read, so the looser text is ready up to the same end if decoding
// fails late in the message.
void AgentMessageStream::fallback_until(size_t end) {
  const std::string_view text = text_;
  while (fallback_pos_ < end) {
    const char c = text[fallback_pos_];
    if (c != '\\') {
      fallback_.push_back(c);
      ++fallback_pos_;
      continue;
    }
    if (fallback_pos_ + 1 >= end) return;  // the pair is not known yet
    const char next = text[fallback_pos_ + 1];
    if (next == 'n' || next == '"') {
      fallback_.push_back(next == 'n' ? '\n' : '"');
      fallback_pos_ += 2;
    } else {
      fallback_.push_back('\\');
      // Only the backslash is consumed, so the next byte is looked at afresh: two backslashes and
      // an n become a backslash and a line break.
      ++fallback_pos_;
    }
  }
}

std::optional<AgentMessageStream::Reading> AgentMessageStream::read() {
  scan();
  if (phase_ != Phase::body && phase_ != Phase::closed) return std::nullopt;
  const size_t end = clip_end();
  fallback_until(end);
  if (decode_until(end) && decoded_pos_ == end) return Reading{decoded_, true};
  if (fallback_pos_ == end) return Reading{fallback_, false};
  // The backslash goes into a copy because the next delta may turn it into \n or \", and fallback_
  // can only be appended to.
  scratch_ = fallback_;
  scratch_.push_back('\\');  // a lone backslash at the end stays as it is
  return Reading{scratch_, false};
}

std::optional<std::string> AgentMessageStream::current() {
  auto reading = read();
  if (!reading) return std::nullopt;
  return std::string(reading->text);
}

std::optional<std::string> AgentMessageStream::next_part() {
  auto reading = read();
  if (!reading) return std::nullopt;
  const std::string_view text = reading->text;
  bool extends;
  // Skipping the comparison here keeps each delta from rereading everything streamed before it.
  if (reading->from_decoded && streamed_is_decoded_prefix_)
    extends = true;  // both come from the one decoding, which only grows
  else
    extends = streamed_.size() <= text.size() && text.starts_with(streamed_);
  // After "Hel", a reading of "Hello" gives "lo", while "Jello" gives all of "Jello" and replaces
  // the record.
  std::string part(extends ? text.substr(streamed_.size()) : text);
  if (!part.empty()) {
    if (extends)
      streamed_ += part;
    else
      streamed_.assign(text);
    streamed_is_decoded_prefix_ = reading->from_decoded;
  }
  return part;
}

std::optional<std::string> extract_final_response(std::string_view text) {
  AgentMessageStream stream;
  stream.append(text);
  return stream.current();
}

}  // namespace codex_adapter
