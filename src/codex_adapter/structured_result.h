// The structured final result every turn asks the model for: its JSON schema (the "outputSchema"
// of turn/start), the reading and cleaning of the five fields out of an agent message, and the
// merging of results across the messages of one turn.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace codex_adapter {

// Five optional texts; a present field is never empty.
struct StructuredOutput {
  std::optional<std::string> final_response;  // trimmed, no length limit
  std::optional<std::string> commit_subject;  // one line, at most 72 characters
  std::optional<std::string> commit_body;     // paragraphs, at most 1,200 characters
  std::optional<std::string> ai_label;        // one line, at most 80 characters
  std::optional<std::string> thread_title;    // one line, at most 80 characters
  bool operator==(const StructuredOutput&) const = default;
};

inline constexpr size_t kCommitSubjectMaxChars = 72;
inline constexpr size_t kCommitBodyMaxChars = 1200;
inline constexpr size_t kLabelMaxChars = 80;

// The schema object: all five properties required, final_response a string, the others string or
// null, no additional properties.
common::Json final_result_schema();

// The fields of one agent message whose whole text is one JSON object (white space around it
// allowed); every field absent for any other text. No search for JSON inside prose or fences.
StructuredOutput structured_output_from_text(std::string_view text);

// Every field present in incoming replaces the target's; absent ones leave it alone.
void merge_structured_output(StructuredOutput& target, const StructuredOutput& incoming);

// A one-line text: tabs and line breaks as spaces, white-space runs as one space, ends trimmed,
// the first max_chars characters kept (the cut is not trimmed again). None for a value that is
// missing, not a string or blank.
std::optional<std::string> normalize_short_field(const common::Json* value, size_t max_chars);

// A commit body with fenced code blocks removed (an unclosed fence drops the rest), each paragraph
// on one line, paragraphs separated by one blank line, cut to 1,200 characters and trimmed. None
// when nothing is left.
std::optional<std::string> clean_commit_body(std::string_view body);

}  // namespace codex_adapter
