/*
 * Describes to the model, as a JSON schema, what a turn's final answer must hold, and reads such
 * an answer back into cleaned optional texts. structured_output_from_text parses a message, then
 * sends its members through trimming, normalize_short_field or clean_commit_body, which give
 * nullopt instead of an empty string. merge_structured_output builds on that: an absent field
 * means nothing new, so it cannot wipe out a value from an earlier message. The member names are
 * written out both in the schema and in the reader, so a renamed field has to change in both
 * places.
 */
#include "codex_adapter/structured_result.h"

#include <vector>

#include "common/code_point.h"
#include "common/utf8.h"

namespace codex_adapter {

using common::utf8::code_point_at;

using common::Json;

namespace {

// The words of text (split at Unicode white space) joined with single spaces.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A space is held back until another word follows, and none is held while out is empty. That is
  // what trims both ends without a second pass: "  a \n b " becomes "a b".
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    char32_t cp = code_point_at(text, i, &length);
    if (common::utf8::is_unicode_whitespace(cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

// Gives at least one part, and a trailing separator yields an empty last one: "a\n" splits into
// "a" and "". The parts are views into text, which must outlive them. The separator must not be
// empty, or start would stop advancing.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The search resumes behind the replaced piece in the source, so inserted text is not scanned
// again. As in split, from must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start);
  return out;
}

// The pointer refers into object, so it holds only while the object lives unchanged.
const Json* find_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Since the schema requires the key to be present, null is how the model says it has nothing; the
// reader's is_string tests then turn null into an absent field.
Json nullable_string(std::string_view description) {
  return Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}, {"description", description}};
}

}  // namespace

Json final_result_schema() {
  Json properties = {
      {"final_response",
       {{"type", "string"},
        {"description", "User-visible final assistant response. Keep the normal summary, verification, and caveats here."}}},
      {"commit_subject",
       nullable_string(
           "Git commit subject for the files changed, or null if no files changed. Use Conventional Commits format: "
           "<type>(optional scope): <summary>. Choose an accurate type such as feat, fix, refactor, test, docs, chore, "
           "perf, build, or ci. Keep it under 72 characters, specific, human readable, and focused on user-visible "
           "behavior or engineering intent instead of listing files. Avoid vague subjects like update code, fix bug, or "
           "changes. No trailing period.")},
      {"commit_body",
       nullable_string(
           "Optional git commit body for the files changed. Use null when no files changed or the change is trivial. For "
           "non-trivial changes, write 1-3 short paragraphs explaining why the change was made, important tradeoffs, and "
           "any relevant files/functions changed. Do not repeat the subject. Keep it factual, specific, and readable.")},
      {"ai_label",
       nullable_string("Concise 5-10 word graph label for this assistant message. Capture the crux of what the assistant "
                       "did or concluded so graph viewers can understand the message at a glance.")},
      {"thread_title",
       nullable_string("Concise 3-7 word title for the Quillbay thread, based only on the first user request. Use null "
                       "unless Quillbay explicitly says this is the first user message in a new thread.")}};
  // Length limits appear only as wording in the descriptions, so an answer that fits this schema
  // can still be too long; the cleaning functions below do the cutting.
  return Json{{"additionalProperties", false},
              {"properties", properties},
              {"required", Json::array({"final_response", "commit_subject", "commit_body", "ai_label", "thread_title"})},
              {"type", "object"}};
}

std::optional<std::string> normalize_short_field(const Json* value, size_t max_chars) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = collapse_whitespace(value->get_ref<const std::string&>());
  // Testing before the cut is enough: collapsed text starts with a non-space character, so a
  // positive max_chars leaves something. The cut may end on a space: "ab cd" cut to 3 gives "ab ".
  if (text.empty()) return std::nullopt;
  return std::string(common::utf8::truncate_chars(text, max_chars));
}

std::optional<std::string> clean_commit_body(std::string_view body) {
  // Fenced code blocks go; each fence line leaves an empty line behind.
  std::string unfenced;
  bool in_fence = false;
  for (std::string_view line : split(body, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Any line that starts with the marker flips the state, indented or with a language name
    // behind it, so an opening and a closing fence are not told apart.
    if (common::utf8::trim_start(line).starts_with("```")) {
      in_fence = !in_fence;
      // The empty line keeps the text around a block in separate paragraphs: "a", a fenced block
      // and "b" become "a\n\n\nb\n", which ends up as "a\n\nb".
      unfenced.push_back('\n');
    } else if (!in_fence) {
      unfenced.append(line);
      unfenced.push_back('\n');
    }
  }
  // Pairs must go before single carriage returns. A line ending in "\r\r\n" has lost one "\r"
  // above and still holds "\r\n"; replacing "\r" first would make that "\n\n", a false paragraph
  // break.
  std::string text = replace_all(replace_all(std::move(unfenced), "\r\n", "\n"), "\r", "\n");

  // Trimming line by line empties lines made of blanks, so that "a\n  \nb" also contains the
  // "\n\n" the paragraph split looks for.
  std::string trimmed_lines;
  bool first = true;
  for (std::string_view line : split(text, "\n")) {
    if (!first) trimmed_lines.push_back('\n');
    first = false;
    trimmed_lines.append(common::utf8::trim(line));
  }

  std::string joined;
  for (std::string_view paragraph : split(trimmed_lines, "\n\n")) {
    std::string one_line = collapse_whitespace(paragraph);
    // Longer runs of blank lines produce empty parts, as "a\n\n\n\nb" gives "a", "" and "b";
    // skipping them keeps exactly one blank line between paragraphs.
    if (one_line.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += one_line;
  }
  std::string_view result = common::utf8::trim(joined);
  if (result.empty()) return std::nullopt;
  // The cut can fall inside a paragraph gap or after a space, hence the second trim. The text
  // begins with a non-space character, so it cannot become empty here.
  result = common::utf8::trim(common::utf8::truncate_chars(result, kCommitBodyMaxChars));
  return std::string(result);
}

StructuredOutput structured_output_from_text(std::string_view text) {
  StructuredOutput out;
  auto parsed = common::parse_json(text);
  if (!parsed || !parsed->is_object()) return out;
  const Json& object = *parsed;
  if (const Json* value = find_member(object, "final_response"); value && value->is_string()) {
    // Only the ends are trimmed; line breaks and Markdown inside the response stay, unlike in the
    // one-line fields.
    std::string_view trimmed = common::utf8::trim(value->get_ref<const std::string&>());
    if (!trimmed.empty()) out.final_response = std::string(trimmed);
  }
  out.commit_subject = normalize_short_field(find_member(object, "commit_subject"), kCommitSubjectMaxChars);
  if (const Json* value = find_member(object, "commit_body"); value && value->is_string())
    out.commit_body = clean_commit_body(value->get_ref<const std::string&>());
  out.ai_label = normalize_short_field(find_member(object, "ai_label"), kLabelMaxChars);
  out.thread_title = normalize_short_field(find_member(object, "thread_title"), kLabelMaxChars);
  return out;
}

void merge_structured_output(StructuredOutput& target, const StructuredOutput& incoming) {
  // Works field by field, so the outcome can mix messages: a target with only a subject and an
  // incoming result with only a label give both.
  auto take = [](std::optional<std::string>& to, const std::optional<std::string>& from) {
    if (from) to = from;
  };
  take(target.final_response, incoming.final_response);
  take(target.commit_subject, incoming.commit_subject);
  take(target.commit_body, incoming.commit_body);
  take(target.ai_label, incoming.ai_label);
  take(target.thread_title, incoming.thread_title);
}

}  // namespace codex_adapter
