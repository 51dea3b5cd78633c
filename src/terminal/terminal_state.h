// The registry of the interactive shells the page opens beside a commit (`TerminalState`, managed
// state of the application handle). Every shell runs in a pseudo-terminal whose working folder is
// the terminal worktree of one repository at one commit. The manager reserves one worktree per
// repository and commit (the workspace key: canonical root, NUL, full commit id), lets several
// shells share it, and removes it when the last shell that used it has ended, unless it holds
// uncommitted changes or cannot be removed; a kept worktree is used again by the next shell at that
// commit.
//
// Workspace states: a first reservation inserts the workspace `Creating` and prepares the worktree
// (others at that key wait); it becomes `Ready`; shells attach to a ready workspace; when the last
// shell has ended and no creation is pending it is `Cleaning` until the clean-up removes it (the
// workspace leaves) or keeps it (back to `Ready`).
//
// Locks: the registry lock guards both maps and is held only for map work (and one check that a
// joined worktree's folder exists): never while git runs, never while a message is sent, and never
// together with a session's own locks or its output window's. No two locks of this module are held
// at once. Errors are the texts the page shows.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "git/terminal_worktree.h"
#include "process/child_groups.h"
#include "process/child_process.h"
#include "process/pty_child.h"
#include "terminal/output_window.h"
#include "terminal/terminal_input.h"

namespace terminal {

// Sends one message (its compact JSON text) on a session's channel; false when it could not be
// delivered.
using TerminalChannel = std::function<bool(std::string_view message_json)>;

// How long a closed session's process group has to end after SIGHUP before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kCloseKillDelay{750};
// How long destroying the state waits for its sessions and clean-ups to finish.
inline constexpr std::chrono::seconds kShutdownWait{3};

enum class TerminalWorkspaceState { Creating, Ready, Cleaning };

// One terminal worktree and who uses it.
struct TerminalWorkspace {
  std::optional<git_workspace::TerminalWorktreeInfo> worktree;  // absent while it is prepared
  std::unordered_set<std::string> session_ids;
  uint64_t pending_attachments = 0;  // creations holding it whose shell has not attached yet
  TerminalWorkspaceState state = TerminalWorkspaceState::Creating;
};

// One running shell. Its id is its key in the registry.
struct TerminalSession {
  TerminalSession(std::string workspace_key, std::optional<pid_t> process_group, std::shared_ptr<OutputWindow> output,
                  TerminalChannel channel, child_process::UniqueFd terminal, std::shared_ptr<TerminalInput> input,
                  std::shared_ptr<process_pty::PtyChild> shell);

  const std::string workspace_key;
  const std::optional<pid_t> process_group;  // the terminal's foreground group right after the start
  const std::shared_ptr<OutputWindow> output;
  const TerminalChannel channel;
  const child_process::UniqueFd terminal;  // the controlling side, non-blocking
  // Writes to the controlling side, in arrival order and without blocking on a full terminal;
  // closed with the session.
  const std::shared_ptr<TerminalInput> input;
  // Resizes of the controlling side, serialised (writes need not wait for them). Holds the
  // controlling side's descriptor.
  common::PoisonMutex<int> master;
  // Sends SIGHUP to the shell itself.
  common::PoisonMutex<std::shared_ptr<process_pty::PtyChild>> killer;
  std::atomic<bool> closing{false};  // set by the first close request
};

// What a creation holds between reserving a workspace and attaching its shell.
struct WorkspaceReservation {
  std::string workspace_key;
  git_workspace::TerminalWorktreeInfo worktree;
};

struct CleanupRequest {
  std::string workspace_key;
  git_workspace::TerminalWorktreeInfo worktree;
};

// What became of a workspace's worktree after its last shell: "removed", "retainedDirty" or
// "retainedError", with the page's message for the last two.
struct CleanupReport {
  std::string disposition;
  std::optional<std::string> message;
};

// "{canonical root}\0{full commit id}"
std::string workspace_key(std::string_view repo_root, std::string_view commit_sha);

class TerminalManagerInner : public std::enable_shared_from_this<TerminalManagerInner> {
 public:
  // The session, or "Terminal session is no longer active: {id}".
  Result<std::shared_ptr<TerminalSession>> session(std::string_view session_id);

  // Reserves the workspace of the key for one creation: joins a ready one whose folder exists (no
  // git work), waits for one being prepared or cleaned, or prepares the worktree (again). Fails
  // with the git layer's preparation text, "Ready terminal workspace is missing its path.",
  // "Terminal worktree disappeared while a shell was attached." or "Terminal workspace reservation
  // disappeared.". Blocks while git runs and while another creation or clean-up of the key does.
  Result<WorkspaceReservation> reserve(const std::string& key, const std::string& repo_root,
                                       const std::string& commit_sha);
  // Makes a started shell visible under its id, using one pending attachment of the workspace.
  // Fails with "Terminal workspace was not ready for attachment." or "Terminal workspace
  // reservation disappeared.".
  Status attach(const std::string& key, const std::string& session_id, std::shared_ptr<TerminalSession> session);
  // Gives back the reservation of a failed creation; cleans the worktree when nobody else uses it.
  void release(const std::string& key);

  // The shell has ended and its output is read: the session leaves, the worktree is cleaned when
  // it was the last user, then the exit message is sent (a failed send is ignored). Nothing
  // happens for an id that is not registered.
  void finish_session(const std::string& session_id, std::optional<uint32_t> exit_code,
                      std::optional<std::string> signal);

  // Ends the session: its input closed first (waiting writes fail at once, and every later write,
  // even when the close fails), SIGHUP to its process group and to the shell, the output window
  // closed, and SIGKILL to what is left of the group kCloseKillDelay later if the session is still
  // registered. A second request does nothing. A signal that finds nothing left (ESRCH) counts as
  // delivered; only when neither could be delivered for another reason does it fail, with the
  // system's text of the shell's signal, and a later request tries again. The session leaves when its shell has ended.
  Status request_close(const std::string& session_id);

  // Releases the session's output up to and including sequence.
  Status acknowledge(const std::string& session_id, uint64_t sequence);

  // Closes every session and waits up to wait for the sessions and clean-ups to finish; what has
  // not finished by then is left to its threads.
  void close_all(std::chrono::milliseconds wait);

  // The ids of the registered sessions and a copy of the workspaces, for inspection.
  std::vector<std::string> session_ids();
  std::unordered_map<std::string, TerminalWorkspace> workspaces();

 private:
  struct Registry {
    std::unordered_map<std::string, TerminalWorkspace> workspaces;
    std::unordered_map<std::string, std::shared_ptr<TerminalSession>> sessions;
  };

  Result<git_workspace::TerminalWorktreeInfo> finish_workspace_creation(const std::string& key,
                                                                         const std::string& repo_root,
                                                                         const std::string& commit_sha);
  // Marks the workspace Cleaning and answers the request when it is ready, has a worktree and
  // nobody uses or is about to use it.
  static std::optional<CleanupRequest> cleanup_request_if_unused(const std::string& key, TerminalWorkspace& workspace);
  CleanupReport perform_cleanup(const CleanupRequest& request);
  // SIGKILL to what is left of the group once the delay is over (sooner nothing is sent when the
  // group is gone), unless the session has left by then.
  void kill_group_later(const std::string& session_id, child_groups::GroupStopping group_stop);

  common::PoisonMutex<Registry> registry_;
  std::condition_variable changed_;  // workspace ready, preparation failed, clean-up done, session left
};

// The managed state: one manager shared with the commands and every session's threads.
class TerminalState {
 public:
  TerminalState();
  // Runs shutdown().
  ~TerminalState();
  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;

  const std::shared_ptr<TerminalManagerInner>& manager() const { return inner_; }

  // Closes every session and waits up to kShutdownWait for them; runs once, later calls return at
  // once.
  void shutdown();

 private:
  std::shared_ptr<TerminalManagerInner> inner_;
  std::once_flag shut_down_;
};

}  // namespace terminal
