// The records a terminal session hands the page: the reply of its creation and the messages on its
// channel.
//
// JSON form: one object per record, every field present in the order declared here (absent
// optionals null), each record described once beside its struct (common/json_fields.h).
// TerminalSessionInfo has camelCase keys; TerminalEvent has the tag key "type" ("output" or "exit")
// first, then its variant's fields under their snake_case names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/json_fields.h"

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

constexpr auto describe(json_read::Tag<TerminalSessionInfo>) {
  using json_fields::field;
  using R = TerminalSessionInfo;
  return json_fields::record<R>({.name = "TerminalSessionInfo", .module_path = "terminal"},
                                field<"session_id">(&R::session_id), field<"repo_path">(&R::repo_path),
                                field<"commit_sha">(&R::commit_sha), field<"worktree_path">(&R::worktree_path),
                                field<"process_id">(&R::process_id), field<"reused_worktree">(&R::reused_worktree));
}

using json_fields::writer::to_json;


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
constexpr auto describe(json_read::Tag<TerminalOutputEvent>) {
  using json_fields::field;
  using R = TerminalOutputEvent;
  return json_fields::record<R>(
      {.name = "TerminalOutputEvent", .module_path = "terminal", .keys = json_fields::Keys::as_declared},
      field<"sequence">(&R::sequence), field<"data_base64">(&R::data_base64), field<"byte_length">(&R::byte_length));
}
constexpr auto describe(json_read::Tag<TerminalExitEvent>) {
  using json_fields::field;
  using R = TerminalExitEvent;
  return json_fields::record<R>(
      {.name = "TerminalExitEvent", .module_path = "terminal", .keys = json_fields::Keys::as_declared},
      field<"exit_code">(&R::exit_code), field<"signal">(&R::signal),
      field<"worktree_disposition">(&R::worktree_disposition), field<"cleanup_message">(&R::cleanup_message));
}

// A message on a session's channel: the tag "type" ("output" or "exit") first, then its variant's
// fields; to_json(event) writes it.
using TerminalEvent = std::variant<TerminalOutputEvent, TerminalExitEvent>;

constexpr auto describe(json_read::Tag<TerminalEvent>) {
  return json_fields::tagged_union<TerminalEvent>({.name = "TerminalEvent", .module_path = "terminal"}, "type",
                                                  {"output", "exit"});
}

// The compact JSON text of the output message carrying these bytes, built in one allocation with
// the bytes encoded in place: the same text as to_json of the event with the bytes encoded.
std::string output_event_text(uint64_t sequence, std::string_view bytes);

}  // namespace terminal
