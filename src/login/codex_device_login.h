// Connecting a Codex ChatGPT-session profile: the managed Codex's device-code sign-in runs in the
// profile's private Codex home; the command answers with the device page and the one-time code the
// tool printed, and when the tool exits, its finisher stores the auth.json it left in the keyring
// and marks the profile "ready" ("Codex account connected.") or "error".
//
// The finisher reads the tool's output line by line: the line after one holding "one-time code",
// escapes removed and trimmed, is the code; blank lines are skipped; a line that is not UTF-8 ends
// the reading. The tool is reaped when it exits, even while a process it started holds its output
// (that process is given up on after a short linger). Its verdict: "failed to wait for Codex
// login: {}", "Codex login exited with status {}.", or the stored login and "ready"; a tool ended
// by the application's shutdown leaves the profile "checking" (the next start resets it).
//
// Only the fixed device page below is ever opened; no address from the tool's output is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/store.h"

namespace login_profiles {

inline constexpr std::string_view kCodexDeviceUrl = "https://auth.openai.com/codex/device";
inline constexpr std::chrono::seconds kCodexDeviceCodeWait{20};

// The command's reply: {"profileId", "deviceUrl", "deviceCode"}.
struct CodexLoginStart {
  std::string profile_id;
  std::string device_url;
  std::string device_code;
};
constexpr auto describe(json_read::Tag<CodexLoginStart>) {
  using json_fields::field;
  using R = CodexLoginStart;
  return json_fields::record<R>({.name = "CodexLoginStart", .module_path = "login_profiles"},
                                field<"profile_id">(&R::profile_id), field<"device_url">(&R::device_url),
                                field<"device_code">(&R::device_code));
}
using json_fields::writer::to_json;

// The one message the finisher hands to the waiting command: the code, or an error text. A send
// after the command stopped waiting goes nowhere.
class DeviceCodeChannel {
 public:
  void send(Result<std::string> message);
  // Closes the channel; a waiter without a message gets none.
  void close();
  // The message, or none when the channel closed empty or timeout passed.
  std::optional<Result<std::string>> receive(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Result<std::string>> message_;
  bool closed_ = false;
};

// In this order, a failure before the child starts leaving the status as it was: the profile
// (the store's error), "Connect is only supported for managed Codex ChatGPT session profiles."
// unless ("codex", "codex_chatgpt_session"), the Codex home (runtime_homes.h), the managed Codex
// ("Quillbay's managed Codex runtime could not be installed or repaired: {} Open Runtime Health and
// retry."), "failed to start Codex login: {}". Then
// "checking" ("Waiting for Codex browser sign in."), the finisher, and at most code_wait for the
// code: "Timed out waiting for Codex device login code." (the child keeps running and the finisher
// settles the status), the finisher's error ("Codex did not print a device login code."), or the
// code, after which the device page is opened (a failure is only logged).
Result<CodexLoginStart> connect_codex_login_profile_blocking(const app::AppHandle& app,
                                                             std::shared_ptr<db::Store> store,
                                                             std::string_view profile_id,
                                                             std::chrono::milliseconds code_wait = kCodexDeviceCodeWait);

}  // namespace login_profiles
