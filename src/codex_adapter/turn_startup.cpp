/*
 * Reports on the Codex setup and decides whether a turn may start without a sign-in. The report
 * joins file checks, environment values and a version probe in one JSON object. The sign-in check
 * asks account/read first and runs the login status probe only when that reply leaves sign-in both
 * required and missing.
 */
#include "codex_adapter/turn_startup.h"

#include <cstdlib>
#include <filesystem>

#include "common/utf8.h"

namespace codex_adapter {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr size_t kPathEntriesShown = 12;


// The file information can be read (links followed, as a stat would).
bool stat_ok(const fs::path& path) {
  // The error_code overload does not throw; a missing path sets ec as well, so false covers both
  // missing and unreachable.
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

Json env_value(const char* name) {
  const char* value = std::getenv(name);
  // JSON text must be UTF-8, so a value that is not valid is reported as null, like an unset one.
  if (!value || !common::utf8::is_valid(value)) return nullptr;
  return value;
}

// Lets the report say that a key is set without containing the key.
bool env_not_blank(const char* name) {
  const char* value = std::getenv(name);
  return value && common::utf8::is_valid(value) && !common::utf8::trim(value).empty();
}

Json path_entries() {
  const char* path = std::getenv("PATH");
  std::string_view text = path ? path : "";
  Json entries = Json::array();
  size_t start = 0;
  // Entries past the limit are dropped. An empty entry is kept: "/a::/b" gives "/a", "" and "/b",
  // and an unset PATH gives a single empty entry.
  while (entries.size() < kPathEntriesShown) {
    size_t colon = text.find(':', start);
    entries.push_back(common::utf8::decode_lossy(text.substr(start, colon == std::string_view::npos ? colon : colon - start)));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

}  // namespace

Json codex_environment_report(const std::string& codex_bin, const std::string& codex_home, const ProbeDeadlines& deadlines) {
  const fs::path home(codex_home);
  return Json{{"codex_bin", codex_bin},
              {"codex_home", codex_home},
              {"codex_bin_exists", stat_ok(codex_bin)},
              {"codex_home_exists", stat_ok(home)},
              {"codex_auth_json_exists", stat_ok(home / "auth.json")},
              {"codex_config_exists", stat_ok(home / "config.toml")},
              {"codex_state_db_exists", stat_ok(home / "state_5.sqlite")},
              {"codex_logs_db_exists", stat_ok(home / "logs_2.sqlite")},
              {"codex_version", run_codex_probe(codex_bin, {"--version"}, codex_home, deadlines.version)},
              {"env_HOME", env_value("HOME")},
              {"env_USER", env_value("USER")},
              {"env_SHELL", env_value("SHELL")},
              {"path_entries", path_entries()},
              {"has_OPENAI_API_KEY", env_not_blank("OPENAI_API_KEY")},
              {"has_CODEX_API_KEY", env_not_blank("CODEX_API_KEY")}};
}

// Sign-in counts as required unless the reply holds a boolean false. The snake_case key is
// consulted only when the camelCase one is absent, not when it has the wrong type.
bool requires_openai_auth(const Json& reply) {
  if (!reply.is_object()) return true;
  auto it = reply.find("requiresOpenaiAuth");
  if (it == reply.end()) it = reply.find("requires_openai_auth");
  if (it == reply.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

std::string auth_missing_message(const std::string& codex_home) {
  const bool present = stat_ok(fs::path(codex_home) / "auth.json");
  return "Codex authentication is missing in Quillbay's app-server environment. CODEX_HOME is " + codex_home + ", and " +
         codex_home + "/auth.json is " + (present ? "present" : "missing") + ". Run `" +
         recommended_login_command(codex_home) + "` in a terminal to create file-backed Codex auth, then retry from Quillbay.";
}

AdapterResult<void> check_sign_in(const RequestFn& request, const std::string& codex_bin, const std::string& codex_home,
                                  const ProbeDeadlines& deadlines, const LineSink& sink) {
  const Json reply = ADAPTER_TRY(request("account/read", Json::object()));
  const Json account = reply.is_object() && reply.contains("account") ? reply.at("account") : Json(nullptr);
  const bool sign_in_required = requires_openai_auth(reply);
  auto sanitized = sanitize_account(account);
  sink(trace_line("codex_account_read",
                  Json{{"requiresOpenaiAuth", sign_in_required}, {"account", sanitized ? *sanitized : Json(nullptr)}}));
  // Decided on the raw account, not the sanitized one, which can be empty even though an account
  // exists.
  if (!sign_in_required || !account.is_null()) return {};

  const Json probe = run_codex_probe(codex_bin, {"login", "status"}, codex_home, deadlines.login_status);
  // Traced before the verdict, so a failed sign-in leaves the probe's result behind too.
  sink(trace_line("codex_login_status_probe", probe));
  const std::string excerpt = get_string(probe, "output_excerpt").value_or("");
  // Both a successful probe and the text are needed. The search is case-sensitive, so "Not logged
  // in" does not match.
  if (probe.contains("ok") && probe.at("ok") == true && excerpt.find("Logged in") != std::string::npos) return {};
  return adapter_fail("codex_auth_missing", auth_missing_message(codex_home));
}

}  // namespace codex_adapter
