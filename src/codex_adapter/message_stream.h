// One agent message as its deltas arrive: the message text so far, and the "final_response" value
// of the structured answer read out of that possibly unfinished JSON text, streamed part by part.
//
// The value is read as if the whole text were searched from the start on every delta: the first
// "final_response" key, the first ":" after it, white space, an opening quote, then the body up to
// the first unescaped quote (or the end). A broken escape at the end of the body is clipped (a
// trailing backslash; a "\u" with fewer than six characters left), and the body is decoded as a
// JSON string, or, when that fails, taken with only \n and \" replaced. Every step is done
// incrementally, so a message of n deltas costs O(total size), not O(n × size).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace codex_adapter {

class AgentMessageStream {
 public:
  void append(std::string_view delta);
  // The completed message's text replaces the streamed text; what was streamed stays.
  void reset_text(std::string text);
  const std::string& text() const { return text_; }

  // Reads the final response out of the text so far: none when it cannot be read (no key yet, or
  // the key's value is not a string). Otherwise the part not streamed yet: the rest after what was
  // streamed when that is a prefix of the text read, else the whole text read again. A non-empty
  // part is recorded as streamed.
  std::optional<std::string> next_part();
  // The final response text streamed so far.
  const std::string& streamed() const { return streamed_; }

  // The final response as it reads now, without recording anything.
  std::optional<std::string> current();

 private:
  struct Reading {
    std::string_view text;
    bool from_decoded;  // the committed decoding, which only ever grows by appending
  };
  std::optional<Reading> read();
  void scan();
  size_t clip_end() const;
  bool decode_until(size_t end);  // false when the text up to end does not decode (yet)
  void fallback_until(size_t end);

  enum class Phase { key, colon, quote, body, closed, unreadable };

  std::string text_;
  Phase phase_ = Phase::key;
  size_t scan_ = 0;         // where scanning of text_ resumes
  size_t body_start_ = 0;   // first byte of the value's body
  size_t body_end_ = 0;     // the closing quote, once phase_ is closed
  bool escaped_ = false;    // inside the body, the previous byte was an escaping backslash
  size_t last_backslash_ = std::string::npos;

  std::string decoded_;       // the body decoded as a JSON string up to decoded_pos_
  size_t decoded_pos_ = 0;
  bool decode_failed_ = false;  // an escape or character that no JSON string allows
  std::string fallback_;      // the body with \n and \" replaced, up to fallback_pos_
  size_t fallback_pos_ = 0;
  std::string scratch_;       // a reading that is neither of the two committed texts

  std::string streamed_;
  bool streamed_is_decoded_prefix_ = false;
};

// The final response readable from a whole (possibly unfinished) text, as one reading.
std::optional<std::string> extract_final_response(std::string_view text);

}  // namespace codex_adapter
