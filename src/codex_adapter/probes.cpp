/*
 * Answers questions about the installed Codex CLI: whether it is ready to use, what its rate
 * limits are and which models it offers. Each of the three entry points resolves the binary and
 * the Codex home first, and then talks to the CLI in two ways: short command runs with a deadline,
 * and requests to an app server started for that call. Replies are rebuilt field by field into
 * fixed records, so unexpected members do not pass through at the record level. Readiness reports
 * failures inside its record, while the other two return them as errors.
 */
#include "codex_adapter/probes.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "codex_adapter/app_server.h"
#include "codex_adapter/output.h"
#include "codex_adapter/turn_startup.h"
#include "common/ascii_case.h"
#include "common/code_point.h"
#include "common/utf8.h"
#include "process/cli_path.h"
#include "process/process_runner.h"

namespace codex_adapter {

using common::utf8::code_point_at;

namespace fs = std::filesystem;
using common::Json;

namespace {

// A variable that is set but blank, or not valid UTF-8, counts as absent.
bool env_present(const char* name) {
  const char* value = std::getenv(name);
  return value && common::utf8::is_valid(value) && !common::utf8::trim(value).empty();
}

bool path_examinable(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling symlink still counts as present. Any
  // error, such as a directory that may not be searched, gives false.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool has_shell_characters(std::string_view text) {
  // An empty word must be quoted too, or it would vanish from the command line.
  if (text.empty()) return true;
  // Reading the bytes as unsigned lets those of multi-byte UTF-8 characters pass the 0x80 test as
  // plain.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
                 std::string_view("_-./:@%+,=").find(static_cast<char>(c)) != std::string_view::npos;
    if (!plain) return true;
  }
  return false;
}

std::string trimmed(std::string_view text) { return std::string(common::utf8::trim(text)); }

AppServerLaunch probe_launch(const std::string& codex_bin, const std::string& codex_home, const char* name,
                             const char* title) {
  AppServerLaunch launch;
  launch.codex_bin = codex_bin;
  launch.cwd = ".";
  launch.codex_home = codex_home;
  launch.client_name = name;
  launch.client_title = title;
  launch.overrides = app_server_config_overrides(codex_home, false);
  return launch;
}

}  // namespace

// Shortens text to max_chars code points and folds each run of white space into one space. Leading
// and trailing white space disappears, because a space is written only once something follows it:
// "  a \n b  " becomes "a b".
std::string output_excerpt(const std::string& text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  for (size_t i = 0; i < text.size() && chars < max_chars;) {
    size_t length = 1;
    char32_t cp = code_point_at(text, i, &length);
    if (common::utf8::is_unicode_whitespace(cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
        pending_space = false;
        // The space counts towards the limit and may be the last character: "a b" with a limit of
        // 2 gives "a ".
        if (++chars >= max_chars) break;
      }
      // Copies all bytes of the code point, so the limit never cuts through a multi-byte
      // character.
      out.append(text, i, length);
      ++chars;
    }
    i += length;
  }
  return out;
}

namespace {

// A probe's record, and what the program printed (lossy UTF-8; empty when it did not run).
struct ProbeRun {
  Json record;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the CLI once and describes the result. "output_excerpt" is present only when the program
// ended within its deadline; otherwise "error_type" says why there is none, and callers choose
// between the two by testing for the key.
ProbeRun run_probe(const std::string& codex_bin, const std::vector<std::string>& arguments,
                   const std::string& codex_home, std::chrono::milliseconds timeout) {
  child_process::Command command(program_path(codex_bin));
  command.args(arguments);
  command.env("CODEX_HOME", codex_home);
  command.env("PATH", cli_path::build_tool_path());
  command.stdin_mode(child_process::Stdio::inherit);
  process_runner::RunLimits limits;
  limits.timeout = timeout;
  limits.stop_grace = std::chrono::milliseconds(0);  // a probe past its deadline is killed outright
  // 4 × 2^20, which is 4194304 bytes.
  limits.max_output_bytes = 4u << 20;
  auto ran = process_runner::run(std::move(command), limits, codex_bin);
  // The run itself failed, so there is neither an exit code nor output to report.
  if (!ran) {
    const auto& error = ran.error();
    return {Json{{"ok", false}, {"error_type", error.error.empty() ? error.message() : error.error}}, {}, {}};
  }
  // Whatever was printed before the deadline is dropped.
  if (ran->timed_out) return {Json{{"ok", false}, {"error_type", "timeout"}}, {}, {}};
  // A program may print any bytes, and the record's strings must be valid UTF-8 to be serialized.
  auto lossy = [](const std::vector<unsigned char>& bytes) {
    return common::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  ProbeRun out{Json(), lossy(ran->stdout_bytes), lossy(ran->stderr_bytes)};
  auto code = ran->status.code();
  // A non-zero exit still yields a full record, with "ok" false and the printed text kept for
  // diagnosis. The exit code is null when the status carries none. Standard output and standard
  // error are joined without a separator, standard output first.
  out.record = Json{{"ok", ran->status.success()},
                    {"exit_code", code ? Json(*code) : Json(nullptr)},
                    {"output_excerpt", output_excerpt(out.stdout_text + out.stderr_text)}};
  return out;
}

bool starts_with_warning(std::string_view line) {
  constexpr std::string_view kWarning = "warning";
  if (line.size() < kWarning.size()) return false;
  for (size_t i = 0; i < kWarning.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kWarning[i]) return false;
  return true;
}

}  // namespace

Json run_codex_probe(const std::string& codex_bin, const std::vector<std::string>& arguments,
                     const std::string& codex_home, std::chrono::milliseconds timeout) {
  return run_probe(codex_bin, arguments, codex_home, timeout).record;
}

// Returns the first line that is neither blank nor a warning, and looks at standard error only
// when standard output has none. With "Warning: old\n  abc\n" the result is "abc".
std::optional<std::string> version_line(std::string_view stdout_text, std::string_view stderr_text) {
  for (std::string_view text : {stdout_text, stderr_text}) {
    while (!text.empty()) {
      // find gives npos for a last line without a newline; the minimum turns that into the end of
      // the text.
      const size_t end = std::min(text.find('\n'), text.size());
      const std::string_view line = common::utf8::trim(text.substr(0, end));
      // Steps over the newline too, but not past the end, since remove_prefix must not be given
      // more than the size.
      text.remove_prefix(std::min(end + 1, text.size()));
      if (!line.empty() && !starts_with_warning(line)) return std::string(line);
    }
  }
  return std::nullopt;
}

// Builds a new object from the permitted members instead of deleting from the old one, so a member
// the server adds later stays out. Without a string "type" there is no account at all.
std::optional<Json> sanitize_account(const Json& account) {
  if (!account.is_object()) return std::nullopt;
  auto type = get_string(account, "type");
  if (!type) return std::nullopt;
  Json sanitized = {{"type", *type}};
  // The plan is copied for this type alone. A "planType" that is present wins over "plan_type"
  // even when it is null.
  if (*type == "chatgpt") {
    if (auto plan = account.find("planType"); plan != account.end())
      sanitized["planType"] = *plan;
    else if (auto snake = account.find("plan_type"); snake != account.end())
      sanitized["planType"] = *snake;
  }
  return sanitized;
}

Json map_rate_limit_window(const Json& value) {
  if (!value.is_object()) return nullptr;
  return Json{{"resetsAt", field(value, "resets_at", "resetsAt")},
              {"usedPercent", field(value, "used_percent", "usedPercent")},
              {"windowDurationMins", field(value, "window_duration_mins", "windowDurationMins")}};
}

// The result has the same keys whatever came in: missing members become null, so a null input
// gives an object of nulls with "kind" set.
Json map_rate_limits(const Json& value) {
  Json credits = field(value, "credits", "credits");
  Json mapped_credits = nullptr;
  // Null credits stay null, while any other value that is not an object gives three null members,
  // because field returns null for it.
  if (!credits.is_null())
    mapped_credits = Json{{"balance", field(credits, "balance", "balance")},
                          {"hasCredits", field(credits, "has_credits", "hasCredits")},
                          {"unlimited", field(credits, "unlimited", "unlimited")}};
  return Json{{"kind", "codex"},
              {"credits", mapped_credits},
              {"limitId", field(value, "limit_id", "limitId")},
              {"limitName", field(value, "limit_name", "limitName")},
              {"planType", field(value, "plan_type", "planType")},
              {"primary", map_rate_limit_window(field(value, "primary", "primary"))},
              {"secondary", map_rate_limit_window(field(value, "secondary", "secondary"))}};
}

// Maps one entry of the server's model list to a catalog record, or to nothing when the entry is
// hidden or has no usable id. Malformed optional members are left out or replaced by a default and
// do not cost the model its place.
std::optional<Json> model_record(const Json& entry, const Json& source_version, int64_t checked_at) {
  if (!entry.is_object()) return std::nullopt;
  // Only a literal true hides the model; a missing or differently typed flag does not. That is why
  // the record can state "hidden" as false.
  if (auto hidden = entry.find("hidden"); hidden != entry.end() && *hidden == true) return std::nullopt;
  auto raw_id = get_string(entry, "id");
  if (!raw_id || common::utf8::trim(*raw_id).empty()) return std::nullopt;
  const std::string id = trimmed(*raw_id);

  std::string canonical = id;
  // A missing or blank "model" leaves the id as the canonical name.
  if (auto model = get_string(entry, "model"); model && !common::utf8::trim(*model).empty()) canonical = trimmed(*model);
  // Stays an empty array when the list is missing; items that are not objects or have a blank
  // effort are skipped.
  Json efforts = Json::array();
  if (auto list = entry.find("supportedReasoningEfforts"); list != entry.end() && list->is_array())
    for (const Json& item : *list)
      if (auto effort = get_string(item, "reasoningEffort"); effort && !common::utf8::trim(*effort).empty())
        efforts.push_back(trimmed(*effort));
  Json inputs = Json::array();
  if (auto list = entry.find("inputModalities"); list != entry.end() && list->is_array())
    for (const Json& item : *list)
      if (item.is_string()) inputs.push_back(item);
  bool image_output = false;
  if (auto specialty = get_string(entry, "modelSpecialty")) {
    // Any specialty containing "image", in any letter case, makes image the single output
    // modality; otherwise it is text.
    image_output = common::ascii_lower(*specialty).find("image") != std::string::npos;
  }
  // The two defaults are treated differently: "isDefault" is kept only when it is a boolean, while
  // "defaultReasoningEffort" is copied with whatever type it has.
  auto is_default = entry.find("isDefault");
  auto default_effort = entry.find("defaultReasoningEffort");
  return Json{{"provider", "codex"},
              {"cliModelId", id},
              {"canonicalModelId", canonical},
              {"name", get_string(entry, "displayName").value_or(id)},
              {"description", get_string(entry, "description").value_or("")},
              {"supportedReasoningEfforts", efforts},
              {"defaultReasoningEffort", default_effort == entry.end() ? Json(nullptr) : *default_effort},
              {"inputModalities", inputs},
              {"outputModalities", Json::array({image_output ? "image" : "text"})},
              {"hidden", false},
              {"isDefault", is_default != entry.end() && is_default->is_boolean() ? *is_default : Json(nullptr)},
              {"status", "active"},
              {"isFree", nullptr},
              {"sourceVersion", source_version},
              {"checkedAt", checked_at}};
}

std::string recommended_login_command(const std::string& codex_home) {
  std::string home = codex_home;
  if (has_shell_characters(home)) {
    std::string quoted = "'";
    // A single-quoted shell word cannot contain a single quote, so each one closes the word, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : home) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    home = quoted + "'";
  }
  // The outer single quotes belong to the shell; they carry the double quotes around file through
  // to the program.
  return "CODEX_HOME=" + home + " codex -c 'cli_auth_credentials_store=\"file\"' login --device-auth";
}

// Runs the checks from cheapest to most telling and returns at the first that settles the answer:
// finding the binary, running it, asking the app server for the account. The record starts as an
// unknown error with the facts gathered locally, and each exit overwrites the status and message.
Json readiness_record(const std::string& managed_path, const ProbeDeadlines& deadlines) {
  const std::string codex_home = resolve_codex_home();
  Json record = {{"status", "unknown_error"},
                 {"message", "Codex readiness could not be determined."},
                 {"codexHome", codex_home},
                 {"hasAuthJson", path_examinable((fs::path(codex_home) / "auth.json").string())},
                 {"hasOpenaiApiKey", env_present("OPENAI_API_KEY")},
                 {"hasCodexApiKey", env_present("CODEX_API_KEY")},
                 {"recommendedCommand", recommended_login_command(codex_home)}};
  auto codex_bin = resolve_codex_bin(managed_path);
  if (!codex_bin) {
    record["status"] = "cli_missing";
    record["message"] = codex_bin.error().message;
    return record;
  }
  record["codexBin"] = *codex_bin;
  Json version = run_codex_probe(*codex_bin, {"--version"}, codex_home, deadlines.version);
  const bool version_ok = version["ok"] == true;
  record["codexBinExists"] = path_examinable(*codex_bin);
  record["codexVersion"] = version_ok && version.contains("output_excerpt") ? version["output_excerpt"] : Json(nullptr);
  record["versionError"] = version.contains("output_excerpt") ? version["output_excerpt"]
                           : version.contains("error_type")   ? version["error_type"]
                                                              : Json(nullptr);
  // Without a working binary there is no point in starting the app server, so the account is not
  // asked for.
  if (!version_ok) {
    record["status"] = "cli_not_executable";
    record["message"] = "Codex CLI was found but could not be executed.";
    return record;
  }

  // The lambda gives ADAPTER_TRY a function returning AdapterResult to leave from, since
  // readiness_record itself returns plain Json. A failed start and a failed request thus both
  // arrive in reply, and the client goes out of scope before any login probe runs.
  auto read_account = [&]() -> AdapterResult<Json> {
    auto client = ADAPTER_TRY(start_codex_app_server(
        probe_launch(*codex_bin, codex_home, "quillbay_codex_readiness", "Quillbay Codex Readiness")));
    return client->request("account/read", Json{{"refreshToken", true}});
  };
  auto reply = read_account();
  if (!reply) {
    record["status"] = "unknown_error";
    // Added for diagnosis: its outcome does not change the status.
    record["loginStatus"] = run_codex_probe(*codex_bin, {"login", "status"}, codex_home, deadlines.login_status);
    record["message"] = "Codex app-server readiness check failed: " + reply.error().message + ".";
    return record;
  }
  // Fails for a null account as well as for one without a string type; both go on to the question
  // of whether sign-in is needed.
  if (auto account = sanitize_account(field(*reply, "account", "account"))) {
    record["status"] = "ready";
    record["authMode"] = (*account)["type"];
    record["planType"] = account->contains("planType") ? (*account)["planType"] : Json(nullptr);
    record["account"] = *account;
    record["message"] = "Codex is ready for Quillbay.";
    // There is nothing left to sign in to, so the command set at the start is withdrawn.
    record["recommendedCommand"] = nullptr;
    return record;
  }
  if (!requires_openai_auth(*reply)) {
    // The configured model provider authenticates on its own (its env_key), so Codex reports no
    // account and asks for no sign-in: the turn start-up runs such a profile, and so may a launch.
    record["status"] = "ready";
    record["authMode"] = nullptr;
    record["planType"] = nullptr;
    record["account"] = nullptr;
    record["message"] = "Codex is ready for Quillbay.";
    record["recommendedCommand"] = nullptr;
    return record;
  }
  // Reached only when no account could be read and the reply says sign-in is required.
  record["loginStatus"] = run_codex_probe(*codex_bin, {"login", "status"}, codex_home, deadlines.login_status);
  // Uses the file check made at the start to tell credentials that exist but did not work from
  // credentials that were never stored in a file.
  if (record["hasAuthJson"] == true) {
    record["status"] = "auth_missing";
    record["message"] = "Codex file-backed auth exists, but Quillbay could not use it. Re-run the file-backed Codex login command.";
  } else {
    record["status"] = "keychain_unavailable";
    record["message"] =
        "Codex is not available to Quillbay. Terminal keychain login can fail from the desktop app, so use file-backed Codex login.";
  }
  return record;
}

// Errors mean the binary, the server or the request failed; a null result means the server
// answered without any limits member.
AdapterResult<Json> read_rate_limits(const std::string& managed_path) {
  const std::string codex_bin = ADAPTER_TRY(resolve_codex_bin(managed_path));
  const std::string codex_home = resolve_codex_home();
  auto client = ADAPTER_TRY(
      start_codex_app_server(probe_launch(codex_bin, codex_home, "quillbay_codex_limits", "Quillbay Codex Limits")));
  Json reply = ADAPTER_TRY(client->request("account/rateLimits/read", Json::object()));
  if (reply.is_object()) {
    // The camel-case name is tried first, and a member that is present but null still produces a
    // mapped object.
    if (auto limits = reply.find("rateLimits"); limits != reply.end()) return map_rate_limits(*limits);
    if (auto limits = reply.find("rate_limits"); limits != reply.end()) return map_rate_limits(*limits);
  }
  return Json(nullptr);
}

// Collects every page before building records, so an error on a later page yields no partial
// catalog.
AdapterResult<Json> list_models(const std::string& managed_path, const ProbeDeadlines& deadlines) {
  const std::string codex_bin = ADAPTER_TRY(resolve_codex_bin(managed_path));
  const std::string codex_home = resolve_codex_home();
  // Uses run_probe because version_line needs the two output streams apart. A failed probe is not
  // an error here: with no output to read, the version stays null.
  const ProbeRun version = run_probe(codex_bin, {"--version"}, codex_home, deadlines.version);
  Json source_version = nullptr;
  if (auto line = version_line(version.stdout_text, version.stderr_text)) source_version = *line;

  auto client = ADAPTER_TRY(start_codex_app_server(
      probe_launch(codex_bin, codex_home, "quillbay_codex_model_catalog", "Quillbay Codex Model Catalog")));
  // Read once, so all records and the catalog share the same time.
  const int64_t checked_at = now_ms();
  std::vector<Json> entries;
  std::set<std::string> seen_cursors;
  Json cursor = nullptr;
  for (;;) {
    // The first request sends a null cursor. Hidden models are requested as well and then dropped
    // by model_record.
    Json page = ADAPTER_TRY(client->request("model/list", Json{{"cursor", cursor}, {"includeHidden", true}, {"limit", 100}}));
    auto data = page.is_object() ? page.find("data") : page.end();
    // The object test comes first, so data is compared with page.end() only when it came from a
    // lookup in an object.
    if (!page.is_object() || data == page.end() || !data->is_array())
      return adapter_fail("codex_model_catalog_invalid", "Codex app-server returned a model list without a data array.");
    for (const Json& entry : *data) entries.push_back(entry);
    auto next = get_string(page, "nextCursor");
    // A missing, empty or non-string cursor marks the last page.
    if (!next || next->empty()) break;
    // insert reports false for a cursor already followed. With cursors A, B, A the third page ends
    // in an error, where following it again could loop without end.
    if (!seen_cursors.insert(*next).second)
      return adapter_fail("codex_model_catalog_invalid", "Codex app-server repeated a model-list cursor.");
    cursor = *next;
  }
  Json models = Json::array();
  // Entries that give no record are skipped without an error, so the catalog may be shorter than
  // the server's list, or empty.
  for (const Json& entry : entries)
    if (auto record = model_record(entry, source_version, checked_at)) models.push_back(std::move(*record));
  return Json{{"type", "model_catalog"},
              {"provider", "codex"},
              {"sourceVersion", source_version},
              {"checkedAt", checked_at},
              {"models", models}};
}

}  // namespace codex_adapter
