/*
 * Runs the Claude tool's sign-in dialogue inside a pseudo-terminal and turns the token it prints
 * into the profile's stored login. Connecting spawns the tool, a reader thread gathers its output
 * in a shared buffer, and the sign-in waits in a process-wide table. Polling and submitting a code
 * each take it out of that table, look for a token in the buffer and, on finding one, store and
 * check it. Whoever takes an entry out owns its child until the entry is put back. Failures that
 * end a sign-in go through store_error.
 */
#include "login/claude_setup_login.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/ascii_case.h"
#include "common/file_io.h"
#include "common/owned_threads.h"
#include "common/text_lines.h"
#include "common/utf8.h"
#include "log/logging.h"
#include "login/claude_token_acceptance.h"
#include "login/credentials.h"
#include "login/login_profile_model.h"
#include "login/login_profiles.h"
#include "login/output_redaction.h"
#include "login/terminal_text.h"
#include "process/child_groups.h"
#include "process/child_process.h"
#include "process/cli_path.h"
#include "process/path_text.h"
#include "runtime_env/adapter_invocations.h"
#include "runtime_env/managed_runtime.h"
#include "process/stop_gate.h"

namespace login_profiles {

using common::ascii_lower;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoPendingLogin = "No pending Claude login is waiting for this profile.";
// Exits with 0, so a tool that calls it to open a browser sees success.
constexpr std::string_view kShimScript = "#!/bin/sh\nexit 0\n";
constexpr std::string_view kScriptMissing =
    "the `script` command is missing; Claude login needs it to allocate a terminal. Install it (Fedora: `sudo dnf "
    "install util-linux-script`, Debian/Ubuntu: part of `bsdutils`/`util-linux`) and retry.";
// Run by `sh -c` inside the pseudo-terminal that `script` opens.
constexpr std::string_view kTerminalCommand =
    "stty cols 400 rows 60 2>/dev/null; exec \"$QUILLBAY_CLAUDE_BIN\" setup-token";
constexpr size_t kReadChunk = 4096;

// Everything the tool printed since it started, appended by the reader thread.
struct OutputBuffer {
  std::mutex mutex;
  std::string text;

  // Returns a copy, so callers can search it without the lock while the reader thread goes on
  // appending. Views must point into such a copy and not into text, whose storage may move when it
  // grows.
  std::string snapshot() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// One running sign-in. The reader thread holds its own reference to output, so the buffer stays
// valid for it even when this struct is dropped before the pipe reaches its end.
struct PendingClaudeOAuthLogin {
  child_process::Child child;  // `script`, its stdin pipe kept for typing the code
  std::shared_ptr<OutputBuffer> output;
  // Taken from the application's clock just before the spawn; poll subtracts it from the same
  // clock to find the sign-in's age.
  int64_t started_at_millis = 0;
};

// The pending sign-ins, one per profile. The lock is held only to take out or put back an entry.
class PendingClaudeLogins {
 public:
  // The table is built on first use, and C++ guarantees that this happens once even when several
  // threads arrive together.
  static PendingClaudeLogins& instance() {
    static PendingClaudeLogins table;
    return table;
  }
  // Finding, moving out and erasing happen under one lock, so of two callers arriving together one
  // gets the sign-in and the other gets nullopt.
  std::optional<PendingClaudeOAuthLogin> take(std::string_view profile_id) {
    std::lock_guard lock(mutex_);
    auto it = logins_.find(std::string(profile_id));
    if (it == logins_.end()) return std::nullopt;
    PendingClaudeOAuthLogin out = std::move(it->second);
    logins_.erase(it);
    return out;
  }
  void put(std::string profile_id, PendingClaudeOAuthLogin login) {
    std::lock_guard lock(mutex_);
    logins_.insert_or_assign(std::move(profile_id), std::move(login));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, PendingClaudeOAuthLogin> logins_;
};

// Kills the sign-in's whole group (`script` and the CLI under it) while its leader is still unreaped,
// so the group id cannot have passed to another process, then reaps the leader.
void kill_and_reap(child_process::Child& child) {
  // A recorded status means the child was already waited for, so its pid could name another
  // process by now. A pid of 0 or below names no single child.
  if (child.status || child.pid <= 0) return;
  (void)child_groups::stop_process_group(child.pid, child_groups::StopPlan{.first_signal = SIGKILL, .grace = {}});
  (void)child.wait();
}

// Appends the pipe's output to the buffer (invalid UTF-8 replaced chunk by chunk) until end of file.
void collect_command_output(child_process::UniqueFd pipe, std::shared_ptr<OutputBuffer> buffer) {
  // The shared_ptr lets copies of the lambda refer to one descriptor, which lives until the last
  // copy is gone.
  auto fd = std::make_shared<child_process::UniqueFd>(std::move(pipe));
  common::owned_threads::start([fd, buffer] {
    char chunk[kReadChunk];
    while (true) {
      const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file and read errors both end the thread without a report. The waiting code learns
      // of the tool's end from try_wait, not from here.
      if (n <= 0) break;
      std::string text = common::utf8::decode_lossy(std::string_view(chunk, static_cast<size_t>(n)));
      // Taken after the read and released at the end of each round. Held across the blocking read,
      // it would stall snapshot for as long as the tool stays silent.
      std::lock_guard lock(buffer->mutex);
      buffer->text += text;
    }
  });
}

ClaudeLoginTimings timings_for(const app::AppHandle& app) {
  if (auto override_state = app.try_state<ClaudeLoginTimingsOverride>()) return override_state->timings;
  return {};
}

std::string redacted_line(std::string_view line) { return redact_claude_tokens(common::utf8::trim(line)); }

// Lines of text split at "\n" (a "\r" before it removed), trimmed, blank ones dropped.
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  // The views point into text, so the caller must keep that string alive as long as it uses the
  // list.
  std::vector<std::string_view> out;
  for (std::string_view line : common::split_lines(text))
    if (line = common::utf8::trim(line); !line.empty()) out.push_back(line);
  return out;
}

// Matches substrings without regard to case, so "Invalid code" and "Request failed" both count.
// The words are common enough to turn up in harmless output, which is why wait_for_token applies
// this to lines printed after the code was typed and not to earlier ones.
bool is_rejection(std::string_view line) {
  const std::string lower = ascii_lower(line);
  for (std::string_view word : {"oauth error", "invalid", "expired", "mismatch", "failed"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool has_control_character(std::string_view text) {
  // Reading bytes as unsigned char matters: where char is signed, the bytes of a non-ASCII letter
  // are negative and would fall below 0x20. With it, 0xC3 0xA9 passes, while a tab (0x09) or a
  // newline (0x0A) is caught.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Writes all of text, retrying interrupted writes.
Status write_all(int fd, std::string_view text) {
  // A pipe may accept part of the text. If 4 of 10 bytes are taken, the view shrinks to the other
  // 6 and the loop writes again.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    // Without this, a write that keeps returning 0 would leave text unchanged and loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<LoginProfile> read_profile(db::Store& store, std::string_view profile_id) {
  return store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); });
}

// Every failure of a sign-in is stored here: "error" with the text, and the stored profile emitted;
// returns the text (or the store's error when even that failed). Once the application is shutting
// down its stop ended the tool or the smoke check, which says nothing about the account: nothing is
// written, the profile stays "checking" for the next start to reset, and the answer is
// the stop's text (stop_gate::kEndedByTheStop).
std::string store_error(const app::AppHandle& app, db::Store& store, std::string_view profile_id,
                        const std::string& message) {
  if (stop_gate::stop_begun()) {
    logging::backend_log("[LOGIN_PROFILE] event=claude_login_ended_by_shutdown profile_id=" + std::string(profile_id));
    return std::string(stop_gate::kEndedByTheStop);
  }
  auto stored = mark_login_profile_status(store, profile_id, ProfileStatus::error, message);
  if (!stored) return stored.error();
  emit_login_profiles_changed(app, *stored);
  return message;
}

Status write_login_shims(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("failed to create login shim directory: " + ec.message());
  for (const char* name : {"xdg-open", "open"}) {
    if (auto written = common::write_file_atomically(dir / name, kShimScript); !written)
      return fail("failed to write " + std::string(name) + " shim: " + written.error());
    // Must succeed for the shim to take effect: a PATH search passes over files that cannot be
    // executed and would go on to the system's real opener.
    if (::chmod((dir / name).c_str(), 0755) != 0)
      return fail("failed to mark " + std::string(name) + " shim executable: " + std::strerror(errno));
  }
  return {};
}

// Steps of connect after the profile was accepted; any failure is stored by the caller.
Result<ClaudeOAuthLoginStart> start_claude_login(const app::AppHandle& app, db::Store& store, const LoginProfile& profile) {
  const fs::path& cache_dir = app.dirs().cache_dir;
  if (cache_dir.empty()) return fail("failed to resolve app cache dir: no cache directory is known");
  // The steps that can fail without a process, from the install to the shims, come before the
  // spawn, so their failures leave no tool to stop.
  auto install = managed_runtime::ensure_component(app, "claude-sdk");
  if (!install) return fail(managed_runtime::framed_install_error("Claude", install.error()));
  const std::string claude_bin = path_text::lossy(TRY(managed_runtime::claude_binary_path(*install)));
  const auto script = cli_path::find_on_tool_path("script");
  if (!script) return fail(std::string(kScriptMissing));

  child_process::Command command(*script);
  // With -e, `script` ends with the command's own exit status, which the "exited with" texts then
  // show. The recording goes to /dev/null, so no transcript holding the token is left on disk.
  command.args({"-q", "-e", "-c", std::string(kTerminalCommand), "/dev/null"});
  // The path travels in a variable that the shell expands inside double quotes, so spaces or
  // quotes in it need no escaping.
  command.env("QUILLBAY_CLAUDE_BIN", claude_bin);
  scrub_claude_auth_env(command);
  const fs::path shims = cache_dir / "login-shims";
  TRY(write_login_shims(shims));
  command.env("PATH", shims.string() + ":" + cli_path::build_tool_path());
  // kill_and_reap passes the child's pid as a group id, which is right because the child leads a
  // new group. Without new_process_group the signal would not reach `script` and the tool under it
  // as one group.
  command.stdin_mode(child_process::Stdio::piped)
      .stdout_mode(child_process::Stdio::piped)
      .stderr_mode(child_process::Stdio::null)
      .new_process_group();

  PendingClaudeOAuthLogin login;
  login.started_at_millis = app.clock().now_unix_millis();
  auto child = child_process::spawn(command);
  if (!child) return fail("failed to start Claude login: " + child.error());
  login.child = std::move(*child);
  if (!login.child.stdin_pipe) return fail("failed to capture Claude login input");
  if (!login.child.stdout_pipe) return fail("failed to capture Claude login output");
  login.output = std::make_shared<OutputBuffer>();
  // Reading starts at once, since a tool whose output nobody drains blocks as soon as the pipe is
  // full.
  collect_command_output(std::move(login.child.stdout_pipe), login.output);

  (void)mark_login_profile_status(store, profile.id, ProfileStatus::checking, "Waiting for Claude browser sign in.");
  // The status is set on a copy because the result of the mark above is dropped. The event
  // therefore says "checking" even when the store could not be written.
  LoginProfile checking = profile;
  checking.status = std::string(status_text(ProfileStatus::checking));
  emit_login_profiles_changed(app, checking);

  const ClaudeLoginTimings timings = timings_for(app);
  // The steady clock keeps a change of the system time from stretching or cutting the wait. With
  // the defaults, 20,000 ms at steps of 150 ms allows about 133 looks at the output.
  const auto deadline = std::chrono::steady_clock::now() + timings.capture_wait;
  std::string url;
  while (true) {
    url = capture_claude_login_url(login.output->snapshot());
    // The shutdown ends the tool: no address is coming, and the shutdown must not wait for one.
    if (!url.empty() || stop_gate::stop_begun() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(timings.capture_interval);
  }
  // The sign-in is stored even without an address, so a later poll can still finish or expire it.
  // Until this line it is in no table, and a poll during the capture just returns the stored
  // profile.
  PendingClaudeLogins::instance().put(profile.id, std::move(login));
  if (url.empty()) logging::backend_log("[LOGIN_PROFILE] event=claude_login_url_not_captured profile_id=" + profile.id);
  return ClaudeOAuthLoginStart{profile.id, url};
}

// What a wait for the token ends with: the token, or an error text.
Result<std::string> wait_for_token(std::string_view profile_id, PendingClaudeOAuthLogin& login, size_t baseline,
                                   const ClaudeLoginTimings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.token_wait;
  // Counts the bytes already logged, so each progress line gives the growth since the last one:
  // with a baseline of 500 and an output of 620 it logs 120, then starts from 620. The output's
  // text stays out of the log.
  size_t reported = baseline;
  while (true) {
    const std::string output = login.output->snapshot();
    // The token is looked for in the whole output and before the rejection test, so a token wins
    // over a line that happens to hold a word such as "failed".
    if (auto token = extract_claude_setup_token(output)) return std::move(*token);
    if (output.size() > reported) {
      logging::backend_log("[LOGIN_PROFILE] event=claude_setup_token_progress profile_id=" + std::string(profile_id) +
                           " bytes_received=" + std::to_string(output.size() - reported));
      reported = output.size();
    }
    // Cutting at baseline hides what was printed before the code was typed. The min keeps substr
    // from throwing should baseline exceed the size. The lines below are views into after, so it
    // must live through the whole round.
    const std::string after = strip_ansi(std::string_view(output).substr(std::min(baseline, output.size())));
    const auto lines = non_blank_lines(after);
    for (std::string_view line : lines)
      if (is_rejection(line)) return fail("Claude sign in rejected the code: " + redacted_line(line));
    auto exited = login.child.try_wait();
    if (!exited) return fail("failed to wait for Claude login: " + exited.error());
    if (*exited) {
      // The tool may print the token and exit between the snapshot above and try_wait, so the
      // buffer is read once more before the exit counts as a failure.
      if (auto token = extract_claude_setup_token(login.output->snapshot())) return std::move(*token);
      return fail("Claude sign in exited with " + (*exited)->to_string() + " before producing a token.");
    }
    // Tested last, so the output and the child are looked at once even when token_wait is 0.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (lines.empty()) return fail("Timed out waiting for Claude to accept the sign in code. Reconnect to try again.");
      return fail("Timed out waiting for Claude to accept the sign in code. Last output: " + redacted_line(lines.back()));
    }
    std::this_thread::sleep_for(timings.token_interval);
  }
}

}  // namespace

std::string capture_claude_login_url(std::string_view output) {
  constexpr std::string_view kScheme = "https://";
  constexpr std::string_view kHosts[] = {"claude.ai/", "anthropic.com/", "www.anthropic.com/"};
  std::string_view best;
  // The search resumes 8 characters on, just past the scheme, not at the candidate's end. When two
  // addresses are glued together, the first is cut before the second, and the second is then
  // judged as a candidate of its own.
  for (size_t at = output.find(kScheme); at != std::string_view::npos; at = output.find(kScheme, at + kScheme.size())) {
    size_t end = at;
    while (end < output.size()) {
      const unsigned char c = static_cast<unsigned char>(output[end]);
      // The bound of 0x20 takes in the escape character (0x1B), so a colour sequence right after
      // an address ends it. Bytes above 0x7F are kept.
      if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'') break;
      ++end;
    }
    std::string_view candidate = output.substr(at, end - at);
    if (size_t again = candidate.find(kScheme, kScheme.size()); again != std::string_view::npos)
      candidate = candidate.substr(0, again);
    const std::string_view rest = candidate.substr(kScheme.size());
    bool host_ok = false;
    // Each host ends in a slash, so a longer host name that merely begins with claude.ai does not
    // match.
    for (std::string_view host : kHosts) host_ok = host_ok || rest.starts_with(host);
    // The strict comparison keeps the first of two equally long addresses. Preferring the longest
    // lets a full address beat a copy that a line break cut short.
    if (host_ok && candidate.find("oauth") != std::string_view::npos && candidate.size() > best.size()) best = candidate;
  }
  return std::string(best);
}

Result<ClaudeOAuthLoginStart> connect_claude_oauth_login_profile_blocking(const app::AppHandle& app, db::Store& store,
                                                                          std::string_view profile_id) {
  const LoginProfile profile = TRY(read_profile(store, profile_id));
  if (profile.provider != kClaude || profile.auth_type != "claude_oauth")
    return fail("Connect is only supported for Claude subscription profiles.");
  // Comes after the type check, so a refused call stops nothing, and before the start, so that no
  // older tool is still in the table when put replaces the profile's entry.
  stop_pending_claude_login(profile.id);
  auto started = start_claude_login(app, store, profile);
  if (!started) return fail(store_error(app, store, profile.id, started.error()));
  return started;
}

Result<LoginProfile> poll_claude_oauth_login(const app::AppHandle& app, db::Store& store, std::string_view profile_id) {
  auto pending = PendingClaudeLogins::instance().take(profile_id);
  if (!pending) return read_profile(store, profile_id);
  PendingClaudeOAuthLogin& login = *pending;

  // Looked for before the child's state is asked, so a tool that has printed its token but is
  // still running counts as finished.
  std::optional<std::string> token = extract_claude_setup_token(login.output->snapshot());
  std::optional<std::string> tool_error;
  if (token) {
    kill_and_reap(login.child);
  } else if (auto exited = login.child.try_wait(); !exited) {
    tool_error = "failed to check Claude login status: " + exited.error();
  } else if (*exited) {
    // Output may have arrived between the first look and the exit, so the buffer is searched again
    // before the exit is called an error.
    token = extract_claude_setup_token(login.output->snapshot());
    if (!token) tool_error = "Claude sign in exited with " + (*exited)->to_string() + " before producing a token.";
  } else {
    const int64_t elapsed = app.clock().now_unix_millis() - login.started_at_millis;
    // An age equal to the expiry still waits: with the default, 900,000 ms goes back into the
    // table and 900,001 ms is timed out.
    if (elapsed > timings_for(app).expiry.count()) {
      kill_and_reap(login.child);
      tool_error = "Claude sign in timed out. Reconnect to try again.";
    } else {
      // Put back before the profile is read, so a failing read does not lose the running sign-in.
      PendingClaudeLogins::instance().put(std::string(profile_id), std::move(login));
      return read_profile(store, profile_id);
    }
  }
  // The still-running branch has returned, and the others each set tool_error or token. So *token
  // below is reached only when it holds a value.
  if (tool_error) return fail(store_error(app, store, profile_id, *tool_error));
  auto finished = finish_claude_oauth_login_success(app, store, profile_id, *token);
  // A failed finish is settled here: nothing else would ever move the profile out of "checking".
  if (!finished) return fail(store_error(app, store, profile_id, finished.error()));
  return finished;
}

Result<LoginProfile> submit_claude_oauth_login_code_blocking(const app::AppHandle& app, db::Store& store,
                                                             std::string_view profile_id, std::string_view code) {
  const std::string_view trimmed = common::utf8::trim(code);
  if (trimmed.empty()) return poll_claude_oauth_login(app, store, profile_id);
  // Refused before the sign-in is touched: pasted text must not type further input into the tool.
  if (has_control_character(trimmed)) return fail("The sign-in code must be one line of printable text.");
  auto pending = PendingClaudeLogins::instance().take(profile_id);
  if (!pending) return fail(std::string(kNoPendingLogin));
  PendingClaudeOAuthLogin& login = *pending;
  const ClaudeLoginTimings timings = timings_for(app);

  // Measured before the code is typed. Taken later, it could skip a rejection that the tool prints
  // at once.
  const size_t baseline = login.output->snapshot().size();
  // The two lambdas turn early returns into values, so a failed write, a rejection, a time-out and
  // a success all reach the kill_and_reap below. A plain return in their place would leave the
  // tool running with no table entry to find it by.
  Result<std::string> token = [&]() -> Result<std::string> {
    if (Status typed = write_all(login.child.stdin_pipe.get(), trimmed); !typed)
      return fail("failed to submit Claude login code: " + typed.error());
    std::this_thread::sleep_for(timings.submit_pause);
    // A carriage return is what a terminal's Enter key sends. It is written on its own after the
    // pause, so the tool can take in the code first.
    if (Status entered = write_all(login.child.stdin_pipe.get(), "\r"); !entered)
      return fail("failed to submit Claude login code: " + entered.error());
    return wait_for_token(profile_id, login, baseline, timings);
  }();
  // TRY stops at the first failure, so "ready" is set only after the token was persisted and the
  // smoke check passed. A failed smoke check comes after the persist step and does not undo it
  // here; the profile then gets "error" below.
  Result<LoginProfile> outcome = [&]() -> Result<LoginProfile> {
    const std::string found = TRY(std::move(token));
    TRY(persist_claude_oauth_token(app, store, profile_id, found));
    TRY(run_claude_oauth_connect_smoke_check(app, found));
    return mark_login_profile_status(store, profile_id, ProfileStatus::ready, "Claude account connected.");
  }();
  kill_and_reap(login.child);
  if (outcome) {
    emit_login_profiles_changed(app, *outcome);
    return outcome;
  }
  return fail(store_error(app, store, profile_id, outcome.error()));
}

void stop_pending_claude_login(std::string_view profile_id) {
  // take releases the table's lock before the kill, so waiting for the tool to end does not hold
  // up sign-ins of other profiles.
  if (auto pending = PendingClaudeLogins::instance().take(profile_id)) kill_and_reap(pending->child);
}

}  // namespace login_profiles
