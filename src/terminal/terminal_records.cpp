#include "terminal/terminal_records.h"

#include "common/base64.h"

namespace terminal {

using common::or_null;
using common::OrderedJson;

OrderedJson to_json(const TerminalSessionInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = info.session_id;
  j["repoPath"] = info.repo_path;
  j["commitSha"] = info.commit_sha;
  j["worktreePath"] = info.worktree_path;
  j["processId"] = or_null(info.process_id);
  j["reusedWorktree"] = info.reused_worktree;
  return j;
}

namespace {

OrderedJson event_json(const TerminalOutputEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "output";
  j["sequence"] = e.sequence;
  j["data_base64"] = e.data_base64;
  j["byte_length"] = e.byte_length;
  return j;
}

OrderedJson event_json(const TerminalExitEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "exit";
  j["exit_code"] = or_null(e.exit_code);
  j["signal"] = or_null(e.signal);
  j["worktree_disposition"] = e.worktree_disposition;
  j["cleanup_message"] = or_null(e.cleanup_message);
  return j;
}

}  // namespace

OrderedJson to_json(const TerminalEvent& event) {
  return std::visit([](const auto& e) { return event_json(e); }, event);
}

std::string output_event_text(uint64_t sequence, std::string_view bytes) {
  static constexpr std::string_view kHead = R"({"type":"output","sequence":)";
  static constexpr std::string_view kData = R"(,"data_base64":")";
  static constexpr std::string_view kLength = R"(","byte_length":)";
  const std::string sequence_text = std::to_string(sequence);
  const std::string length_text = std::to_string(bytes.size());
  std::string out;
  out.reserve(kHead.size() + sequence_text.size() + kData.size() + (bytes.size() + 2) / 3 * 4 + kLength.size() +
              length_text.size() + 1);
  out += kHead;
  out += sequence_text;
  out += kData;
  common::base64::append_encoded(out, bytes);  // the alphabet needs no escaping
  out += kLength;
  out += length_text;
  out += '}';
  return out;
}

}  // namespace terminal
