/*
 * Turns a parsed node payload into column values by looking keys up and copying what has the
 * expected type; a wrong type gives none or the column's default, not an error. The lookups go
 * through one helper that returns pointers into the payload, so the payload must outlive them,
 * while the columns and titles handed out are copies. The execution data's meta object serves both
 * the thread title and the fallback for the controlling node. No state is kept between calls, so
 * their order is free.
 */
#include "db/nodes/payload_columns.h"

#include <initializer_list>
#include <limits>
#include <vector>

#include "common/utf8.h"

namespace db {

using common::Json;

namespace {

// The value under key, or under alt when key is absent (a present key of any type hides alt).
const Json* member(const Json& object, std::string_view key, std::string_view alt = {}) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  // An empty alt means there is no second spelling, so an empty key in the payload is not picked
  // up by accident.
  if (alt.empty()) return nullptr;
  it = object.find(alt);
  return it != object.end() ? &*it : nullptr;
}

std::optional<std::string> string_member(const Json& object, std::string_view key, std::string_view alt = {}) {
  const Json* v = member(object, key, alt);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A JSON integer that fits 64 signed bits; fractions and larger integers are none.
std::optional<int64_t> int64_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  // Unsigned values are tested first because is_number_integer holds for them too, and reading
  // 9223372036854775808 as int64_t would turn it negative; here it is none.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// Decodes the code point at i of valid UTF-8 text and advances i past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed, which would break the length test below.
  auto byte = [&](size_t k) { return char32_t(static_cast<unsigned char>(text[k])); };
  char32_t c = byte(i);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so no read passes the end and i
  // still advances.
  if (i + len > text.size()) len = 1;
  if (len == 2) c = ((c & 0x1F) << 6) | (byte(i + 1) & 0x3F);
  // For example E3 80 80 gives (3 << 12) | 0 | 0 = U+3000, the ideographic space.
  if (len == 3) c = ((c & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
  if (len == 4)
    c = ((c & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
  i += len;
  return c;
}

// The words of text (split at Unicode white space) joined by single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = next_code_point(text, i);
    if (common::utf8::is_unicode_whitespace(c)) {
      // A space is only noted here and written before the next word, so white space at either end
      // leaves nothing: " a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// Only the ends are stripped: "a-b." becomes "a-b". The result is a view into text, and since the
// stripped characters are all ASCII, the cut cannot split a UTF-8 sequence.
std::string_view strip_title_punctuation(std::string_view text) {
  constexpr std::string_view kStripped = "\"'-.`";
  size_t first = text.find_first_not_of(kStripped);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kStripped);
  return text.substr(first, last - first + 1);
}

}  // namespace

// An "execution_data" that is present but not an object hides "executionData" and gives null.
const Json* payload_execution_meta(const Json& payload) {
  const Json* execution_data = member(payload, "execution_data", "executionData");
  if (!execution_data || !execution_data->is_object()) return nullptr;
  const Json* meta = member(*execution_data, "meta");
  return meta && meta->is_object() ? meta : nullptr;
}

std::optional<std::string> thread_title_from_payload(const Json& payload) {
  const Json* meta = payload_execution_meta(payload);
  if (!meta) return std::nullopt;
  const Json* proposed = nullptr;
  for (std::string_view key : {"thread_title", "threadTitle", "agent_thread_title", "runtime_thread_title"}) {
    // The search stops at the first key present, whatever its type: a null "thread_title" beside a
    // "threadTitle" of "Plan" gives no title.
    if ((proposed = member(*meta, key))) break;
  }
  if (!proposed || !proposed->is_string()) return std::nullopt;
  // Line feeds, carriage returns and tabs are white space too, so one collapse covers them.
  std::string collapsed = collapse_white_space(common::utf8::decode_lossy(proposed->get_ref<const std::string&>()));
  // title points into collapsed, which must stay alive until the copy is returned.
  std::string_view title = strip_title_punctuation(common::utf8::trim(collapsed));
  if (title.empty()) return std::nullopt;
  // Trimming comes last because stripping "- Plan" exposes a leading space and the cut at 80
  // characters can end on one.
  return std::string(common::utf8::trim(common::utf8::truncate_chars(title, 80)));
}

std::optional<std::string> controlled_by_node_id_from_payload(const Json& payload) {
  auto first_non_blank = [](const Json& object, std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (auto key : keys) {
      const Json* v = member(object, key);
      // Unlike the title lookup, an unusable value does not end the search: a blank
      // "controlled_by_node_id" beside a "controlledByNodeId" of " n1 " gives "n1".
      if (!v || !v->is_string()) continue;
      auto trimmed = common::utf8::trim(v->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
  };
  if (auto top = first_non_blank(payload, {"controlled_by_node_id", "controlledByNodeId"})) return top;
  const Json* meta = payload_execution_meta(payload);
  if (!meta) return std::nullopt;
  return first_non_blank(*meta, {"controlled_by_node_id", "controlledByNodeId", "controlled_by", "controlledBy"});
}

NodePayloadColumns node_columns_from_payload(const Json& payload, const std::string& now_text) {
  NodePayloadColumns c;
  c.parent_id = string_member(payload, "parentId");
  c.controlled_by_node_id = controlled_by_node_id_from_payload(payload);
  // The default covers an absent role and one that is not text; an empty string is text and is
  // kept.
  c.role = string_member(payload, "role").value_or("assistant");
  c.content = string_member(payload, "content").value_or("");
  c.status = string_member(payload, "status");
  c.thread_id = string_member(payload, "threadId", "thread_id");
  // Only this spelling fills the column, while payload_execution_meta also accepts
  // "executionData"; such a payload can name a controlling node and still leave this column none.
  if (const Json* execution_data = member(payload, "execution_data")) c.execution_data_json = common::to_compact(*execution_data);
  c.prompt_tokens = int64_member(payload, "promptTokens");
  c.completion_tokens = int64_member(payload, "completionTokens");
  c.total_tokens = int64_member(payload, "totalTokens");
  c.base_commit_sha = string_member(payload, "base_commit_sha", "baseCommitSha");
  c.output_commit_sha = string_member(payload, "output_commit_sha", "outputCommitSha");
  c.base_selected_from_node_id = string_member(payload, "base_selected_from_node_id", "baseSelectedFromNodeId");
  c.git_branch_name = string_member(payload, "git_branch_name");
  c.created_at = string_member(payload, "createdAt").value_or(now_text);
  c.updated_at = string_member(payload, "updatedAt").value_or(now_text);
  return c;
}

}  // namespace db
