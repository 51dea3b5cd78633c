/*
 * Turns loosely shaped JSON into plain values, judges when a wait is over and shortens text for
 * display. Trimmed lookups go through agent_launch::value_string, so tool arguments and node
 * payloads share one rule for what counts as present. WaitForAgents applies the wait rule to fresh
 * statuses on each evaluation, and the thread view takes its roles and previews from here. The
 * functions keep no state between calls.
 */
#include "thread_control/thread_control_values.h"

#include <algorithm>

#include "common/utf8.h"
#include "db/ledger/run_state.h"
#include "launch/node_payload.h"

namespace thread_control {

using common::Json;

Json to_json(const RunStatus& status) {
  return Json{{"assistantNodeId", status.assistant_node_id},
              {"failureReason", status.failure_reason ? Json(*status.failure_reason) : Json(nullptr)},
              {"running", status.running},
              {"status", status.status}};
}

std::optional<std::string> read_string(const Json& arguments, std::string_view key) {
  return agent_launch::value_string(arguments, key);
}

Result<std::string> required_string(const Json& arguments, std::string_view key) {
  if (auto value = read_string(arguments, key)) return *value;
  return fail(std::string(key) + " is required.");
}

std::string node_role(const Json& payload) {
  if (payload.is_object()) {
    auto role = payload.find("role");
    if (role != payload.end() && role->is_string()) return role->get<std::string>();
  }
  return "assistant";
}

std::vector<std::string> node_path_ids(const Json& payload) {
  std::vector<std::string> out;
  if (payload.is_object()) {
    auto path = payload.find("path_ids");
    if (path != payload.end() && path->is_array()) {
      for (const auto& element : *path)
        if (element.is_string()) out.push_back(element.get<std::string>());
      // Returning inside the array branch means an array without a single string gives an empty
      // list; the node's own id stands in only when there is no array.
      return out;
    }
  }
  if (auto id = agent_launch::node_id(payload)) out.push_back(*id);
  return out;
}

std::optional<std::string> node_output_commit(const Json& payload) {
  if (auto sha = agent_launch::value_string(payload, "output_commit_sha")) return sha;
  return agent_launch::value_string(payload, "outputCommitSha");
}

std::optional<std::string> node_base_commit(const Json& payload) {
  if (auto sha = agent_launch::value_string(payload, "base_commit_sha")) return sha;
  if (auto sha = agent_launch::value_string(payload, "baseCommitSha")) return sha;
  return agent_launch::value_string(agent_launch::node_meta(payload), "base_commit_sha");
}

bool is_terminal(std::string_view status) { return db::is_terminal(status); }

bool wait_condition_satisfied(std::string_view condition, const std::vector<RunStatus>& statuses) {
  // Both halves matter: a run with a terminal status whose child is still live is not finished. So
  // "failed" with running set satisfies any_failed but not any_done.
  auto finished = [](const RunStatus& s) { return !s.running && is_terminal(s.status); };
  auto failed = [](const RunStatus& s) {
    return s.status == "error" || s.status == "failed" || s.status.starts_with("failed_");
  };
  if (condition == "all_done") return std::all_of(statuses.begin(), statuses.end(), finished);
  if (condition == "any_done") return std::any_of(statuses.begin(), statuses.end(), finished);
  if (condition == "any_failed") return std::any_of(statuses.begin(), statuses.end(), failed);
  return false;
}

namespace {

// The code point starting at text[at] (valid UTF-8, as every JSON string here is) and its length.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length: E2 80 83 starts below F0, so it takes three bytes, and 2, 0
  // and 3 combine to U+2003.
  size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  if (at + length > text.size()) length = text.size() - at;
  char32_t c = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {c, length};
}

}  // namespace

std::string preview(std::string_view text) {
  constexpr size_t kLimit = 96;
  std::string joined;
  size_t chars = 0, kept_bytes = 0;  // kept_bytes: the size after the 95th character
  bool pending_space = false;
  for (size_t at = 0; at < text.size();) {
    auto [c, length] = decode_at(text, at);
    if (common::utf8::is_unicode_whitespace(c)) {
      // White space is only remembered here and written once a later character needs it, so "  a
      // \n b " becomes "a b" with nothing at either end.
      pending_space = !joined.empty();
    } else {
      if (pending_space) {
        joined += ' ';
        // The 95th character can be this space, so the cut position has to be recorded here as
        // well as below.
        if (++chars == kLimit - 1) kept_bytes = joined.size();
        pending_space = false;
      }
      joined.append(text.substr(at, length));
      if (++chars == kLimit - 1) kept_bytes = joined.size();
      // The cut waits for a character beyond the 96th: a text of exactly 96 comes back whole,
      // while 97 become 95 and the ellipsis.
      if (chars > kLimit) return joined.substr(0, kept_bytes) + "\u2026";
    }
    at += length;
  }
  return joined;
}

}  // namespace thread_control
