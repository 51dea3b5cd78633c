#include "login/codex_device_login.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "app/url_opener.h"
#include "common/utf8.h"
#include "db/login_profiles/login_profiles.h"
#include "log/logging.h"
#include "login/auth_state.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles.h"
#include "login/runtime_homes.h"
#include "login/terminal_text.h"
#include "runtime/cli_path.h"
#include "runtime_env/adapter_invocations.h"
#include "runtime_env/managed_runtime.h"

namespace login_profiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDeviceCode = "Codex did not print a device login code.";
constexpr size_t kReadChunk = 8192;

void emit_status(const app::AppHandle& app, std::string_view profile_id, ProfileStatus status) {
  LoginProfile event;
  event.id = std::string(profile_id);
  event.status = std::string(status_text(status));
  emit_login_profiles_changed(app, event);
}

// Reads the child's output line by line and hands each complete line (without "\r\n") to on_line;
// stops at end of file, a read error or a line that is not UTF-8.
template <class OnLine>
void read_lines(int fd, OnLine on_line) {
  std::string pending;
  char buffer[kReadChunk];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!common::utf8::is_valid(line)) return;
      on_line(line);
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  // A last line without its line end still counts.
  if (!pending.empty() && common::utf8::is_valid(pending)) {
    std::string_view line(pending);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
  }
}

}  // namespace

void DeviceCodeChannel::send(Result<std::string> message) {
  std::lock_guard lock(mutex_);
  if (closed_ || message_) return;
  message_ = std::move(message);
  changed_.notify_all();
}

void DeviceCodeChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<Result<std::string>> DeviceCodeChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return message_.has_value() || closed_; });
  auto out = std::move(message_);
  message_.reset();
  closed_ = true;  // the command stops waiting: later sends go nowhere
  return out;
}

void finish_codex_login_process(const app::AppHandle& app, std::shared_ptr<db::Store> store, std::string profile_id,
                                fs::path codex_home, child_process::Child child,
                                std::shared_ptr<DeviceCodeChannel> channel) {
  bool marker_seen = false;
  bool code_sent = false;
  read_lines(child.stdout_pipe.get(), [&](std::string_view raw) {
    if (code_sent) return;  // keep draining so the tool never blocks on a full pipe
    const std::string clean = strip_ansi(raw);
    const std::string_view line = common::utf8::trim(clean);
    if (line.empty()) return;
    if (marker_seen) {
      logging::backend_log("[LOGIN_PROFILE] event=codex_login_device_code profile_id=" + profile_id);
      channel->send(std::string(line));
      code_sent = true;
      return;
    }
    marker_seen = line.find("one-time code") != std::string_view::npos;
  });
  child.stdout_pipe.reset();
  if (!code_sent) channel->send(fail(std::string(kNoDeviceCode)));
  channel->close();

  auto waited = child.wait();
  if (!waited) {
    (void)mark_login_profile_status(*store, profile_id, ProfileStatus::error,
                                    "failed to wait for Codex login: " + waited.error());
    emit_status(app, profile_id, ProfileStatus::error);
    return;
  }
  if (!waited->success()) {
    const std::string status = waited->to_string();
    logging::backend_log("[LOGIN_PROFILE] event=codex_login_process_failed profile_id=" + profile_id +
                         " status=" + status);
    (void)mark_login_profile_status(*store, profile_id, ProfileStatus::error,
                                    "Codex login exited with status " + status + ".");
    emit_status(app, profile_id, ProfileStatus::error);
    return;
  }
  logging::backend_log("[LOGIN_PROFILE] event=codex_login_process_completed profile_id=" + profile_id);
  KeyringCredentialVault vault(keyring_for(app));
  Status stored = persist_codex_auth_state(*store, vault, profile_id, codex_home);
  if (stored) {
    auto ready = mark_login_profile_status(*store, profile_id, ProfileStatus::ready, "Codex account connected.");
    if (ready) {
      logging::backend_log("[LOGIN_PROFILE] event=codex_login_profile_ready profile_id=" + profile_id);
      emit_status(app, profile_id, ProfileStatus::ready);
      return;
    }
    stored = fail(ready.error());
  }
  (void)mark_login_profile_status(*store, profile_id, ProfileStatus::error, stored.error());
  emit_status(app, profile_id, ProfileStatus::error);
  logging::backend_log("[LOGIN_PROFILE] event=codex_login_persist_failed error=" + stored.error());
}

Result<CodexLoginStart> connect_codex_login_profile_blocking(const app::AppHandle& app,
                                                             std::shared_ptr<db::Store> store,
                                                             std::string_view profile_id,
                                                             std::chrono::milliseconds code_wait) {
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
  command.args({"-c", "cli_auth_credentials_store=\"file\"", "login", "--device-auth"})
      .env("CODEX_HOME", codex_home.string())
      .env("PATH", cli_path::build_tool_path())
      .stdout_mode(child_process::Stdio::piped)
      .stderr_mode(child_process::Stdio::null)
      .new_process_group();
  auto child = child_process::spawn(command);
  if (!child) return fail("failed to start Codex login: " + child.error());
  if (!child->stdout_pipe) return fail("failed to capture Codex login output");

  (void)mark_login_profile_status(*store, profile.id, ProfileStatus::checking, "Waiting for Codex browser sign in.");
  LoginProfile checking = profile;
  checking.status = std::string(status_text(ProfileStatus::checking));
  emit_login_profiles_changed(app, checking);

  auto channel = std::make_shared<DeviceCodeChannel>();
  std::thread(finish_codex_login_process, app, store, profile.id, codex_home, std::move(*child), channel).detach();

  auto message = channel->receive(code_wait);
  if (!message) return fail("Timed out waiting for Codex device login code.");
  const std::string code = TRY(std::move(*message));
  if (Status opened = app::open_https_url(app, kCodexDeviceUrl); !opened)
    logging::backend_log("[LOGIN_PROFILE] event=codex_login_open_browser_failed error=" + opened.error());
  return CodexLoginStart{profile.id, std::string(kCodexDeviceUrl), code};
}

}  // namespace login_profiles
