/*
 * Runs the Codex tool's device login as a child and splits the work between two sides. The
 * connecting command prepares the home, starts the tool and waits just long enough to get the
 * code. The handlers, on the blocking pool, look for that code in the output and, once the tool
 * has exited, move its login into the vault and settle the profile. A shared CodexLogin keeps the
 * handlers' state alive after the command has returned, and a DeviceCodeChannel carries a single
 * result between the sides. The final outcome therefore reaches the front end through the store
 * and an event, not through the command's reply.
 */
#include "login/codex_device_login.h"

#include <chrono>
#include <mutex>

#include "app/async_runtime.h"
#include "app/url_opener.h"
#include "common/utf8.h"
#include "db/login_profiles/login_profiles.h"
#include "log/logging.h"
#include "login/auth_state.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles.h"
#include "login/runtime_homes.h"
#include "login/terminal_text.h"
#include "process/cli_path.h"
#include "process/streaming_child.h"
#include "runtime_env/adapter_invocations.h"
#include "runtime_env/managed_runtime.h"
#include "process/stop_gate.h"

namespace login_profiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDeviceCode = "Codex did not print a device login code.";

// The event is a bare profile: apart from id and status its fields keep their defaults, so it must
// not be taken for the full row.
void emit_status(const app::AppHandle& app, std::string_view profile_id, ProfileStatus status) {
  LoginProfile event;
  event.id = std::string(profile_id);
  event.status = std::string(status_text(status));
  emit_login_profiles_changed(app, event);
}

// One sign-in tool and what its finisher knows. The handlers run one at a time, in order, on the
// blocking pool; the child is released by the exit handler, the last of them.
struct CodexLogin {
  CodexLogin(app::AppHandle app, std::shared_ptr<db::Store> store, std::string profile_id, fs::path codex_home,
             std::shared_ptr<DeviceCodeChannel> channel)
      : app(std::move(app)),
        store(std::move(store)),
        profile_id(std::move(profile_id)),
        codex_home(std::move(codex_home)),
        channel(std::move(channel)) {}

  app::AppHandle app;
  std::shared_ptr<db::Store> store;
  std::string profile_id;
  fs::path codex_home;
  std::shared_ptr<DeviceCodeChannel> channel;
  // Null until the command stores the handle; guarded by child_mutex, as the command sets it and
  // the exit handler clears it on different threads.
  std::unique_ptr<process_stream::StreamingChild> child;
  std::mutex child_mutex;
  // These flags need no lock because only the handlers use them, one at a time.
  bool marker_seen = false;
  bool code_sent = false;
  bool unreadable = false;  // a line that is not UTF-8 ended the reading

  // One line of standard output: the line after the one naming the "one-time code" is the code.
  void on_line(std::string raw) {
    if (code_sent || unreadable) return;  // the rest is drained so the tool never blocks on its pipe
    // Nothing is sent at this point: a waiting command gets the "did not print" error when the
    // tool exits, or times out first.
    if (!common::utf8::is_valid(raw)) {
      unreadable = true;
      return;
    }
    std::string_view text(raw);
    if (text.ends_with('\r')) text.remove_suffix(1);
    const std::string clean = strip_ansi(text);
    const std::string_view line = common::utf8::trim(clean);
    // Blank lines do not use up the marker. With "Enter this one-time code", an empty line and
    // "ABCD-1234", the third line is sent. Trimming follows the removal of escape sequences, so a
    // line holding nothing but colour codes counts as blank too.
    if (line.empty()) return;
    if (marker_seen) {
      // The log line names the profile but leaves out the code.
      logging::backend_log("[LOGIN_PROFILE] event=codex_login_device_code profile_id=" + profile_id);
      channel->send(std::string(line));
      code_sent = true;
      return;
    }
    // Set after the test above, so the marker line is never taken for the code itself.
    marker_seen = line.find("one-time code") != std::string_view::npos;
  }

  void on_exit(const Result<process_stream::StreamExit>& ended) {
    // Must come before close(), since a closed channel drops what is sent. It wakes a command
    // still waiting for a code from a tool that ended without one.
    if (!code_sent) channel->send(fail(std::string(kNoDeviceCode)));
    channel->close();
    {
      // Held just for the release, so the keyring and store work in settle() runs without it.
      std::lock_guard lock(child_mutex);
      child.reset();
    }
    // A tool ended by the application's shutdown has said nothing about the sign-in: the profile
    // stays "checking", which the next start resets.
    if (stop_gate::stop_begun()) {
      logging::backend_log("[LOGIN_PROFILE] event=codex_login_ended_by_shutdown profile_id=" + profile_id);
      return;
    }
    settle(ended);
  }

  // Reached once per sign-in, after the tool has exited. Each branch writes the status first and
  // sends the event afterwards, so a listener that reads the profile again finds the new row.
  void settle(const Result<process_stream::StreamExit>& ended) {
    if (!ended) {
      (void)mark_login_profile_status(*store, profile_id, ProfileStatus::error,
                                      "failed to wait for Codex login: " + ended.error());
      emit_status(app, profile_id, ProfileStatus::error);
      return;
    }
    if (!ended->status.success()) {
      const std::string status = ended->status.to_string();
      logging::backend_log("[LOGIN_PROFILE] event=codex_login_process_failed profile_id=" + profile_id +
                           " status=" + status);
      (void)mark_login_profile_status(*store, profile_id, ProfileStatus::error,
                                      "Codex login exited with status " + status + ".");
      emit_status(app, profile_id, ProfileStatus::error);
      return;
    }
    logging::backend_log("[LOGIN_PROFILE] event=codex_login_process_completed profile_id=" + profile_id);
    KeyringCredentialVault vault(keyring_for(app));
    // A clean exit alone does not make the profile ready: the auth.json the tool left in
    // codex_home must first reach the vault.
    Status stored = persist_codex_auth_state(*store, vault, profile_id, codex_home);
    if (stored) {
      auto ready = mark_login_profile_status(*store, profile_id, ProfileStatus::ready, "Codex account connected.");
      if (ready) {
        logging::backend_log("[LOGIN_PROFILE] event=codex_login_profile_ready profile_id=" + profile_id);
        emit_status(app, profile_id, ProfileStatus::ready);
        return;
      }
      // A failed "ready" mark joins the failed persist below, so both end in "error" with their
      // own text.
      stored = fail(ready.error());
    }
    (void)mark_login_profile_status(*store, profile_id, ProfileStatus::error, stored.error());
    emit_status(app, profile_id, ProfileStatus::error);
    logging::backend_log("[LOGIN_PROFILE] event=codex_login_persist_failed error=" + stored.error());
  }
};

}  // namespace

void DeviceCodeChannel::send(Result<std::string> message) {
  std::lock_guard lock(mutex_);
  // The first message wins: once a code or an error is held, later ones are dropped.
  if (closed_ || message_) return;
  message_ = std::move(message);
  changed_.notify_all();
}

void DeviceCodeChannel::close() {
  std::lock_guard lock(mutex_);
  // A message not yet received stays in place, and receive() still returns it after the close.
  closed_ = true;
  changed_.notify_all();
}

std::optional<Result<std::string>> DeviceCodeChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a message sent before this call is not missed, and
  // a spurious wake-up does not end the wait.
  changed_.wait_for(lock, timeout, [&] { return message_.has_value() || closed_; });
  auto out = std::move(message_);
  // Moving out of an optional leaves it engaged, so it is emptied explicitly.
  message_.reset();
  closed_ = true;  // the command stops waiting: later sends go nowhere
  return out;
}

Result<CodexLoginStart> connect_codex_login_profile_blocking(const app::AppHandle& app,
                                                             std::shared_ptr<db::Store> store,
                                                             std::string_view profile_id,
                                                             std::chrono::milliseconds code_wait) {
  // Failures from here until the tool has started go straight back to the caller and leave the
  // profile's status unchanged.
  LoginProfile profile =
      TRY(store->read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); }));
  if (profile.provider != kCodex || profile.auth_type != "codex_chatgpt_session")
    return fail("Connect is only supported for managed Codex ChatGPT session profiles.");
  const fs::path& cache_dir = app.dirs().cache_dir;
  if (cache_dir.empty()) return fail("failed to resolve app cache dir: no cache directory is known");
  const fs::path codex_home = TRY(prepare_codex_profile_home(cache_dir, profile.id));
  auto install = managed_runtime::ensure_component(app, "codex");
  if (!install) return fail(managed_runtime::framed_install_error("Codex", install.error()));

  child_process::Command command(managed_runtime::codex_binary_path(*install).string());
  // The file setting makes the tool write its login to auth.json under CODEX_HOME, where
  // persist_codex_auth_state reads it. The inner quotes belong to the value, which the tool parses
  // as TOML.
  command.args({"-c", "cli_auth_credentials_store=\"file\"", "login", "--device-auth"})
      .env("CODEX_HOME", codex_home.string())
      .env("PATH", cli_path::build_tool_path());

  auto channel = std::make_shared<DeviceCodeChannel>();
  // Both handlers hold a reference, so this outlives the command, which usually returns while the
  // tool is still waiting for the browser.
  auto login = std::make_shared<CodexLogin>(app, store, profile.id, codex_home, channel);
  // The tool's output and exit arrive through the process module, which reaps the tool when it
  // exits even while a process it started still holds its output.
  process_stream::StreamHandlers handlers;
  handlers.on_stdout_line = [login](std::string line) { login->on_line(std::move(line)); };
  handlers.on_exit = [login](Result<process_stream::StreamExit> ended) { login->on_exit(ended); };
  process_stream::Post post = [app](std::function<void()> task) {
    (void)app.runtime().spawn_blocking(std::move(task));
  };
  {
    // The exit handler waits here until the handle is kept and the profile marked "checking", so
    // the tool's verdict always comes after that mark.
    std::lock_guard lock(login->child_mutex);
    auto child = process_stream::StreamingChild::start(std::move(command), "Codex login", {}, std::move(post),
                                                       std::move(handlers));
    if (!child) {
      constexpr std::string_view kRunPrefix = "Failed to run Codex login: ";
      std::string_view why = child.error();
      // Avoids a doubled prefix: "Failed to run Codex login: X" is reported as "failed to start
      // Codex login: X".
      if (why.starts_with(kRunPrefix)) why.remove_prefix(kRunPrefix.size());
      return fail("failed to start Codex login: " + std::string(why));
    }
    login->child = std::move(*child);
    (void)mark_login_profile_status(*store, profile.id, ProfileStatus::checking, "Waiting for Codex browser sign in.");
    // Starts from the row read at the beginning with just the status replaced, so the event does
    // not carry the new "Waiting for" message.
    LoginProfile checking = profile;
    checking.status = std::string(status_text(ProfileStatus::checking));
    emit_login_profiles_changed(app, checking);
  }

  // Waits outside the locked block, so the exit handler can release the child meanwhile.
  auto message = channel->receive(code_wait);
  // An empty result means the time ran out, because on_exit sends an error before closing when no
  // code was found. The tool is not stopped here, and its exit still settles the profile.
  if (!message) return fail("Timed out waiting for Codex device login code.");
  const std::string code = TRY(std::move(*message));
  // A browser that does not open is only logged, since the reply gives the user both the address
  // and the code.
  if (Status opened = app::open_https_url(app, kCodexDeviceUrl); !opened)
    logging::backend_log("[LOGIN_PROFILE] event=codex_login_open_browser_failed error=" + opened.error());
  return CodexLoginStart{profile.id, std::string(kCodexDeviceUrl), code};
}

}  // namespace login_profiles
