// The records a terminal session hands the page: the reply of its creation and the messages on its
// channel.
//
// JSON form: one object per record, every field present in the order declared here (absent
// optionals null). TerminalSessionInfo has camelCase keys; TerminalEvent has the tag key "type"
// ("output" or "exit") first, then snake_case keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/record_table.h"

namespace terminal {

// The reply of create_terminal_session.
struct TerminalSessionInfo {
  std::string session_id;               // "sessionId": UUID v4 text
  std::string repo_path;                // "repoPath": the canonical repository root
  std::string commit_sha;               // "commitSha": the full commit id
  std::string worktree_path;            // "worktreePath": the terminal worktree the shell runs in
  std::optional<uint32_t> process_id;   // "processId": the shell's process id
  // "reusedWorktree": the worktree existed at that commit already when its workspace was prepared,
  // or was kept (with uncommitted changes) after an earlier shell; a shell joining a running
  // workspace reports the flag of that workspace.
  bool reused_worktree = false;
  bool operator==(const TerminalSessionInfo&) const = default;
};

inline constexpr std::array kTerminalSessionInfoFields = {
    json_record::field<&TerminalSessionInfo::session_id>("sessionId"),
    json_record::field<&TerminalSessionInfo::repo_path>("repoPath"),
    json_record::field<&TerminalSessionInfo::commit_sha>("commitSha"),
    json_record::field<&TerminalSessionInfo::worktree_path>("worktreePath"),
    json_record::field<&TerminalSessionInfo::process_id>("processId"),
    json_record::field<&TerminalSessionInfo::reused_worktree>("reusedWorktree"),
};

common::OrderedJson to_json(const TerminalSessionInfo& info);

// One chunk of the shell's output, as the terminal delivered it (it may end inside a character).
struct TerminalOutputEvent {
  uint64_t sequence = 0;     // 1 for a session's first chunk, then one more for each
  std::string data_base64;   // the bytes in padded standard base64
  uint32_t byte_length = 0;  // 1 to 16,384
  bool operator==(const TerminalOutputEvent&) const = default;
};

// The end of a session: always its channel's last message.
struct TerminalExitEvent {
  std::optional<uint32_t> exit_code;  // the exit status; 1 after a signal; none when the wait failed
  // The signal's description after a signal, "wait failed: {}" after a failed wait, else none.
  std::optional<std::string> signal;
  std::string worktree_disposition;  // "removed", "retainedDirty", "retainedError" or "shared"
  std::optional<std::string> cleanup_message;
  bool operator==(const TerminalExitEvent&) const = default;
};

// The fields of each variant after its tag.
inline constexpr std::array kTerminalOutputEventFields = {
    json_record::field<&TerminalOutputEvent::sequence>("sequence"),
    json_record::field<&TerminalOutputEvent::data_base64>("data_base64"),
    json_record::field<&TerminalOutputEvent::byte_length>("byte_length"),
};
inline constexpr std::array kTerminalExitEventFields = {
    json_record::field<&TerminalExitEvent::exit_code>("exit_code"),
    json_record::field<&TerminalExitEvent::signal>("signal"),
    json_record::field<&TerminalExitEvent::worktree_disposition>("worktree_disposition"),
    json_record::field<&TerminalExitEvent::cleanup_message>("cleanup_message"),
};

using TerminalEvent = std::variant<TerminalOutputEvent, TerminalExitEvent>;

common::OrderedJson to_json(const TerminalEvent& event);

// The compact JSON text of the output message carrying these bytes, built in one allocation with
// the bytes encoded in place: the same text as to_json of the event with the bytes encoded.
std::string output_event_text(uint64_t sequence, std::string_view bytes);

}  // namespace terminal
