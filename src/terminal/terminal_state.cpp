/*
 * Keeps the registry of shells and their shared worktrees. A creation reserves a workspace, which
 * may run git, then either attaches its shell or releases the reservation; the end of a shell
 * removes its session and may trigger the clean-up. Whoever finds a workspace unused marks it
 * Cleaning under the registry lock and runs git after unlocking, so the state, not the lock, keeps
 * others away meanwhile. Changes that waiters care about are announced on one condition variable,
 * on which reservations and the shutdown wait. Closing a session only asks its shell to end; the
 * registry entry goes in finish_session.
 */
#include "terminal/terminal_state.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "common/json.h"
#include "common/owned_threads.h"
#include "process/child_groups.h"
#include "terminal/terminal_records.h"
#include "process/stop_gate.h"

namespace terminal {

namespace {

using git_workspace::TerminalWorktreeCleanup;
using git_workspace::TerminalWorktreeInfo;

// Does not follow a symbolic link, so a dangling link still counts as present; any lstat failure
// counts as absent.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// A path cannot contain NUL, so the separator keeps keys apart: "/a" with "bc" and "/ab" with "c"
// would otherwise both give "/abc".
std::string workspace_key(std::string_view repo_root, std::string_view commit_sha) {
  std::string key(repo_root);
  key += '\0';
  key += commit_sha;
  return key;
}

// Members are initialised in declaration order, so terminal already owns the descriptor when
// master copies its number. The this-> is needed: the parameter of the same name has been moved
// from by then.
TerminalSession::TerminalSession(std::string workspace_key, std::optional<pid_t> process_group,
                                 std::shared_ptr<OutputWindow> output, TerminalChannel channel,
                                 child_process::UniqueFd terminal, std::shared_ptr<TerminalInput> input,
                                 std::shared_ptr<process_pty::PtyChild> shell)
    : workspace_key(std::move(workspace_key)),
      process_group(process_group),
      output(std::move(output)),
      channel(std::move(channel)),
      terminal(std::move(terminal)),
      input(std::move(input)),
      master(this->terminal.get()),
      killer(std::move(shell)) {}

// The shared pointer keeps the session usable after the lock is released, even if it leaves the
// registry meanwhile.
Result<std::shared_ptr<TerminalSession>> TerminalManagerInner::session(std::string_view session_id) {
  auto registry = TRY(registry_.lock());
  auto it = registry->sessions.find(std::string(session_id));
  if (it == registry->sessions.end()) return fail("Terminal session is no longer active: " + std::string(session_id));
  return it->second;
}

// On success the caller holds one pending attachment, to be used up by attach or given back by
// release. That count keeps the worktree from being cleaned while the shell starts.
Result<WorkspaceReservation> TerminalManagerInner::reserve(const std::string& key, const std::string& repo_root,
                                                           const std::string& commit_sha) {
  while (true) {
    auto registry = TRY(registry_.lock());
    auto it = registry->workspaces.find(key);
    if (it == registry->workspaces.end()) {
      TerminalWorkspace fresh;
      // Counts this creation from the start; the default state Creating makes others at the key
      // wait.
      fresh.pending_attachments = 1;
      registry->workspaces.emplace(key, std::move(fresh));
    } else if (it->second.state != TerminalWorkspaceState::Ready) {
      // The entry may have become ready or been erased during the wait, so the loop looks it up
      // afresh.
      TRY(registry.wait(changed_));
      continue;
    } else {
      TerminalWorkspace& workspace = it->second;
      if (!workspace.worktree) return fail("Ready terminal workspace is missing its path.");
      if (entry_exists(workspace.worktree->worktree_path)) {
        if (workspace.pending_attachments != UINT64_MAX) ++workspace.pending_attachments;
        return WorkspaceReservation{key, *workspace.worktree};
      }
      if (!workspace.session_ids.empty() || workspace.pending_attachments != 0)
        return fail("Terminal worktree disappeared while a shell was attached.");
      // Deleted while nobody used it: prepared again.
      workspace.state = TerminalWorkspaceState::Creating;
      workspace.worktree.reset();
      workspace.pending_attachments = 1;
    }
    // Leaving the loop body releases the registry lock, which finish_workspace_creation takes
    // again after git has run.
    break;
  }
  auto worktree = TRY(finish_workspace_creation(key, repo_root, commit_sha));
  return WorkspaceReservation{key, std::move(worktree)};
}

Result<TerminalWorktreeInfo> TerminalManagerInner::finish_workspace_creation(const std::string& key,
                                                                             const std::string& repo_root,
                                                                             const std::string& commit_sha) {
  auto prepared = git_workspace::prepare_terminal_worktree(repo_root, commit_sha);
  auto registry = TRY(registry_.lock());
  auto it = registry->workspaces.find(key);
  if (!prepared) {
    // Creations waiting for this key wake up; the first to look again prepares anew.
    if (it != registry->workspaces.end()) registry->workspaces.erase(it);
    changed_.notify_all();
    return fail(prepared.error());
  }
  if (it == registry->workspaces.end()) return fail("Terminal workspace reservation disappeared.");
  // State and path change under one lock, so no joiner sees a ready workspace without its
  // worktree.
  it->second.state = TerminalWorkspaceState::Ready;
  it->second.worktree = *prepared;
  changed_.notify_all();
  return std::move(*prepared);
}

Status TerminalManagerInner::attach(const std::string& key, const std::string& session_id,
                                    std::shared_ptr<TerminalSession> session) {
  auto registry = TRY(registry_.lock());
  auto it = registry->workspaces.find(key);
  if (it == registry->workspaces.end()) return fail("Terminal workspace reservation disappeared.");
  TerminalWorkspace& workspace = it->second;
  if (workspace.state != TerminalWorkspaceState::Ready || workspace.pending_attachments == 0)
    return fail("Terminal workspace was not ready for attachment.");
  // The pending count becomes a session id in one locked step: going from 1 pending and 0 ids to 0
  // and 1, the workspace never looks unused in between. The failures above leave the count alone,
  // so the caller can still release it.
  --workspace.pending_attachments;
  workspace.session_ids.insert(session_id);
  registry->sessions.insert_or_assign(session_id, std::move(session));
  return {};
}

void TerminalManagerInner::release(const std::string& key) {
  std::optional<CleanupRequest> request;
  {
    auto registry = registry_.lock();
    if (!registry) return;
    auto it = (*registry)->workspaces.find(key);
    if (it != (*registry)->workspaces.end()) {
      if (it->second.pending_attachments > 0) --it->second.pending_attachments;
      request = cleanup_request_if_unused(key, it->second);
    }
    changed_.notify_all();
  }
  // Runs after the lock is gone, since the clean-up calls git and then locks the registry itself.
  if (request) (void)perform_cleanup(*request);
}

std::optional<CleanupRequest> TerminalManagerInner::cleanup_request_if_unused(const std::string& key,
                                                                              TerminalWorkspace& workspace) {
  if (workspace.state != TerminalWorkspaceState::Ready || workspace.pending_attachments != 0 ||
      !workspace.session_ids.empty() || !workspace.worktree)
    return std::nullopt;
  // Set while the caller holds the registry lock, so just one caller gets the request and new
  // reservations wait until the clean-up is over.
  workspace.state = TerminalWorkspaceState::Cleaning;
  return CleanupRequest{key, *workspace.worktree};
}

CleanupReport TerminalManagerInner::perform_cleanup(const CleanupRequest& request) {
  // Removing a closed terminal's worktree ends work rather than starting it: it goes on while the
  // application stops (the stop closes every terminal), so a quit leaves no terminal worktree.
  stop_gate::StopsOwnWork own_work;
  const TerminalWorktreeInfo& worktree = request.worktree;
  // The Cleaning state reserves the worktree for this call while no lock is held.
  auto outcome =
      git_workspace::cleanup_terminal_worktree(worktree.repo_root, worktree.commit_sha, worktree.worktree_path);
  CleanupReport report;
  const bool removed = outcome && outcome->outcome == TerminalWorktreeCleanup::Outcome::Removed;
  if (!outcome) {
    report = {"retainedError", "Terminal worktree could not be removed: " + outcome.error()};
  } else if (removed) {
    report = {"removed", std::nullopt};
  } else {
    report = {"retainedDirty",
              "Terminal worktree was kept because it has uncommitted changes: " + join(outcome->changed_files, ", ")};
  }
  // The entry is looked up again because the map may have changed while git ran. Both outcomes end
  // Cleaning, and the notification lets waiting reservations prepare anew or join the kept
  // worktree.
  auto registry = registry_.lock();
  if (!registry) return report;
  auto it = (*registry)->workspaces.find(request.workspace_key);
  if (removed) {
    if (it != (*registry)->workspaces.end()) (*registry)->workspaces.erase(it);
  } else if (it != (*registry)->workspaces.end()) {
    // Kept: the next creation at this key joins it without preparing it again, and is told that
    // the worktree it gets existed already.
    it->second.state = TerminalWorkspaceState::Ready;
    it->second.worktree = worktree;
    it->second.worktree->reused = true;
  }
  changed_.notify_all();
  return report;
}

void TerminalManagerInner::finish_session(const std::string& session_id, std::optional<uint32_t> exit_code,
                                          std::optional<std::string> signal) {
  std::shared_ptr<TerminalSession> session;
  std::optional<CleanupRequest> request;
  {
    auto registry = registry_.lock();
    if (!registry) return;
    auto it = (*registry)->sessions.find(session_id);
    if (it == (*registry)->sessions.end()) return;
    // Taking the session out under the lock means a second call for the same id finds nothing, so
    // one exit message is sent.
    session = std::move(it->second);
    (*registry)->sessions.erase(it);
    if (auto ws = (*registry)->workspaces.find(session->workspace_key); ws != (*registry)->workspaces.end()) {
      ws->second.session_ids.erase(session_id);
      // Still holds nothing while other shells or pending creations use the workspace; the exit
      // message then says "shared".
      request = cleanup_request_if_unused(ws->first, ws->second);
    }
    changed_.notify_all();
  }
  session->output->close();
  session->input->close();
  // The clean-up comes first: a page told "removed" may rely on the worktree being gone.
  CleanupReport report = request ? perform_cleanup(*request) : CleanupReport{"shared", std::nullopt};
  TerminalEvent exit = TerminalExitEvent{exit_code, std::move(signal), std::move(report.disposition),
                                         std::move(report.message)};
  (void)session->channel(common::to_compact(to_json(exit)));
}

Status TerminalManagerInner::request_close(const std::string& session_id) {
  auto session = TRY(this->session(session_id));
  // The exchange lets one of several simultaneous requests go on; the others report success
  // without signalling again.
  if (session->closing.exchange(true)) return {};
  // Writes waiting for the terminal end now, before the hang-up can make the terminal refuse them.
  session->input->close();

  // Either signal finding nothing left (ESRCH) means that part has ended already.
  std::optional<child_groups::GroupStopping> group_stop;
  // Starts as a failure so that, without a process group, the shell's signal alone decides the
  // result.
  Result<bool> group_hup = fail(std::string());
  if (session->process_group) {
    group_stop.emplace(std::vector<pid_t>{*session->process_group},
                       child_groups::StopPlan{.first_signal = SIGHUP, .grace = kCloseKillDelay});
    if (auto error = group_stop->signal_error()) group_hup = fail(*error);
    else group_hup = !group_stop->groups().empty();
  }
  Result<bool> shell_hup = true;
  {
    auto killer = session->killer.lock();
    if (!killer) return fail(killer.error());
    shell_hup = (**killer)->signal(SIGHUP);
  }
  // This tests for errors, not for the bool inside: a signal that found nothing left holds false
  // or an empty group list and still counts as success.
  if (!shell_hup && !group_hup) {
    // Lets a later request try the signals again; the input stays closed.
    session->closing.store(false);
    return fail(shell_hup.error());
  }
  session->output->close();
  if (group_stop && !group_stop->groups().empty()) kill_group_later(session_id, std::move(*group_stop));
  return {};
}

void TerminalManagerInner::kill_group_later(const std::string& session_id, child_groups::GroupStopping group_stop) {
  // The weak pointer keeps this delayed thread from extending the manager's life.
  auto kill_if_registered = [weak = weak_from_this(), session_id, group_stop = std::move(group_stop)] {
    group_stop.wait_out_grace();
    auto self = weak.lock();
    if (!self) return;  // the manager is gone, and with it every session
    // Only while the session is registered is its shell unreaped, so the group id is still its own.
    auto registry = self->registry_.lock();
    // The registry lock is held through the kill, so finish_session cannot remove the session
    // between the check and the signal.
    if (registry && (*registry)->sessions.contains(session_id)) group_stop.kill_rest();
  };
  try {
    common::owned_threads::start(std::move(kill_if_registered));
  } catch (const std::system_error&) {
    // No thread for the delayed kill: the group got SIGHUP only.
  }
}

Status TerminalManagerInner::acknowledge(const std::string& session_id, uint64_t sequence) {
  auto session = TRY(this->session(session_id));
  session->output->acknowledge(sequence);
  return {};
}

void TerminalManagerInner::close_all(std::chrono::milliseconds wait) {
  std::vector<std::pair<std::string, std::shared_ptr<TerminalSession>>> sessions;
  // Works on a copy because request_close locks the registry itself; the shared pointers keep the
  // sessions alive through the loop.
  if (auto registry = registry_.lock())
    sessions.assign((*registry)->sessions.begin(), (*registry)->sessions.end());
  for (const auto& [id, session] : sessions) {
    if (request_close(id)) continue;
    // The close failed, so its remaining steps are done here regardless, with one more SIGHUP to
    // the shell.
    session->output->close();
    session->input->close();
    if (auto killer = session->killer.lock()) (void)(**killer)->signal(SIGHUP);
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto registry = registry_.lock();
  if (!registry) return;
  // Must be called with the registry locked. A ready workspace without pending creations is a kept
  // worktree and does not hold up the shutdown, while one being created or cleaned does.
  auto busy = [&] {
    if (!(*registry)->sessions.empty()) return true;
    for (const auto& [key, workspace] : (*registry)->workspaces)
      if (workspace.state != TerminalWorkspaceState::Ready || workspace.pending_attachments != 0) return true;
    return false;
  };
  // The deadline is fixed before the loop, so repeated wake-ups do not stretch the total wait.
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    if (!registry->wait_until(changed_, deadline)) return;
  }
}

std::vector<std::string> TerminalManagerInner::session_ids() {
  std::vector<std::string> ids;
  if (auto registry = registry_.lock())
    for (const auto& [id, session] : (*registry)->sessions) ids.push_back(id);
  return ids;
}

std::unordered_map<std::string, TerminalWorkspace> TerminalManagerInner::workspaces() {
  if (auto registry = registry_.lock()) return (*registry)->workspaces;
  return {};
}

TerminalState::TerminalState() : inner_(std::make_shared<TerminalManagerInner>()) {}

TerminalState::~TerminalState() { shutdown(); }

void TerminalState::shutdown() {
  // A call made while the first is still running blocks until that one has finished; the
  // destructor relies on the same flag to avoid closing twice.
  std::call_once(shut_down_, [this] { inner_->close_all(kShutdownWait); });
}

}  // namespace terminal
