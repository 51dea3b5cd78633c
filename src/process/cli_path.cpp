/*
 * Builds the colon-separated search path for child processes, looks names up along it, and asks
 * the user's login shell for its own path. Folders are gathered in order of precedence: the
 * inherited entries, the per-user folders that exist, the system folders, then what the login
 * shell adds. An addition goes in only if no equal entry is there, so earlier sources win. The
 * shell's answer is kept for the life of the process, while the rest is gathered afresh on each
 * build.
 */
#include "process/cli_path.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "common/path_exists.h"
#include "common/utf8.h"
#include "platform/app_dirs.h"
#include "process/child_process.h"
#include "process/path_text.h"
#include "process/process_runner.h"

namespace cli_path {

using common::exists_following_links;

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemDirs[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// The components that decide path equality: absolute or not, then the names without empty and "."
// components (a leading "." of a relative path is kept).
std::pair<bool, std::vector<std::string_view>> equality_key(const std::string& text) {
  // The names are views into text, so a key must not outlive the string it was made from. ".." is
  // kept as an ordinary name and no link is resolved: "/usr//bin/" and "/usr/./bin" both give
  // absolute, usr, bin, while "./bin" and "bin" stay different.
  std::pair<bool, std::vector<std::string_view>> key{!text.empty() && text.front() == '/', {}};
  std::string_view rest(text);
  for (size_t index = 0; !rest.empty(); ++index) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    bool leading_dot = index == 0 && !key.first;
    if (!part.empty() && (part != "." || leading_dot)) key.second.push_back(part);
  }
  return key;
}

// Empty entries are kept: "/a::/b" gives three parts, and an empty text gives one empty part.
std::vector<std::string> split_path_list(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    parts.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// The entries joined with ":", or none when an entry itself holds ":".
std::optional<std::string> join_path_list(const std::vector<fs::path>& list) {
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].native().find(':') != std::string::npos) return std::nullopt;
    if (i) joined += ':';
    joined += list[i].native();
  }
  return joined;
}

// The existing "<version>/<suffix>" folders under a version manager's folder, greatest name first.
std::vector<fs::path> version_bins(const fs::path& versions_dir, const fs::path& suffix) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(versions_dir, ec);
  // A manager that is not installed has no such folder, so the failure to open it just means no
  // entries.
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / suffix;
    if (exists_following_links(candidate)) found.push_back(std::move(candidate));
  }
  // Directory iteration has no set order, so sorting keeps the resulting path the same from run to
  // run.
  std::sort(found.begin(), found.end());
  std::reverse(found.begin(), found.end());
  return found;
}

std::vector<fs::path> per_user_dirs(const fs::path& home) {
  std::vector<fs::path> dirs = version_bins(home / ".nvm" / "versions" / "node", "bin");
  for (auto& dir : version_bins(home / ".fnm" / "node-versions", fs::path("installation") / "bin"))
    dirs.push_back(std::move(dir));
  for (const char* rel : {".volta/bin", ".asdf/shims", ".local/bin", ".npm-global/bin", ".bun/bin", "Library/pnpm"}) {
    fs::path candidate = home / rel;
    if (exists_following_links(candidate)) dirs.push_back(std::move(candidate));
  }
  return dirs;
}

}  // namespace

// The entry already present keeps its place and spelling: adding "/usr/bin" to a list that holds
// "/usr/bin/" changes nothing.
void push_unique(std::vector<fs::path>& list, const fs::path& path) {
  auto key = equality_key(path.native());
  for (const auto& entry : list)
    if (equality_key(entry.native()) == key) return;
  list.push_back(path);
}

std::string build_tool_path_from(const ToolPathInputs& inputs) {
  std::vector<fs::path> list;
  // Inherited entries go in unfiltered, repeats included; only the later sources are checked for
  // duplicates.
  if (inputs.current_path)
    for (auto& entry : split_path_list(*inputs.current_path)) list.emplace_back(std::move(entry));
  if (inputs.home)
    for (const auto& dir : per_user_dirs(*inputs.home)) push_unique(list, dir);
  for (const char* dir : kSystemDirs) push_unique(list, dir);

  std::string base;
  // Splitting leaves no ":" in the inherited entries, so only a folder found under the home
  // directory can make the join fail. The base then falls back to the system folders alone, whose
  // constant names always join.
  if (auto joined = join_path_list(list)) {
    base = common::utf8::decode_lossy(*joined);
  } else {
    std::vector<fs::path> fixed(std::begin(kSystemDirs), std::end(kSystemDirs));
    base = *join_path_list(fixed);
  }
  if (!inputs.login_path) return base;

  std::vector<fs::path> extended;
  for (auto& entry : split_path_list(base)) extended.emplace_back(std::move(entry));
  // Login entries go last: with "/usr/bin" in the base, a login path of "/opt/x:/usr/bin/" appends
  // only "/opt/x".
  for (auto& entry : split_path_list(*inputs.login_path)) push_unique(extended, entry);
  auto joined = join_path_list(extended);
  return joined ? common::utf8::decode_lossy(*joined) : base;
}

std::string build_tool_path() {
  ToolPathInputs inputs;
  if (const char* path = std::getenv("PATH")) inputs.current_path = path;
  if (auto home = platform::home_dir()) inputs.home = *home;
  inputs.login_path = login_shell_path();
  return build_tool_path_from(inputs);
}

std::optional<std::string> find_on_tool_path(const std::string& name) {
  for (const auto& dir : split_path_list(build_tool_path())) {
    fs::path candidate = fs::path(dir) / name;
    if (exists_following_links(candidate)) return path_text::lossy(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> probe_login_shell_path(const std::optional<std::string>& shell,
                                                  std::chrono::milliseconds wait_limit) {
  if (!shell || !common::utf8::is_valid(*shell) || common::utf8::trim(*shell).empty()) return std::nullopt;

  // The shell may hang on an interactive start-up file: it runs under the wait limit as its deadline,
  // and one that does not answer in time is stopped with everything it started and reaped.
  child_process::Command command(*shell);
  // The shell gets the script as one argument, so it expands $PATH itself, after its login
  // start-up files have run.
  command.args({"-lc", "printf %s \"$PATH\""}).stdin_mode(child_process::Stdio::null);
  process_runner::RunLimits limits;
  limits.timeout = wait_limit;
  limits.stop_grace = kLoginShellStopGrace;
  limits.output_linger = kLoginShellStopGrace;
  auto out = process_runner::run(std::move(command), limits, "login shell");
  // pipes_held means something the shell started kept an output pipe open past the linger; such a
  // result is dropped even if the shell itself succeeded.
  if (!out || out->timed_out || out->pipes_held) return std::nullopt;
  if (!out->status.success()) return std::nullopt;
  std::string_view bytes(reinterpret_cast<const char*>(out->stdout_bytes.data()), out->stdout_bytes.size());
  std::string text(common::utf8::trim(common::utf8::decode_lossy(bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> login_shell_path() {
  // The login shell's PATH, asked once per process; a failed or timed-out probe is cached too.
  static std::once_flag LOGIN_PATH_once;
  static std::optional<std::string> LOGIN_PATH;
  // Callers that arrive during the first probe block until it ends, then share its result; later
  // changes to SHELL have no effect.
  std::call_once(LOGIN_PATH_once, [] {
    std::optional<std::string> shell;
    if (const char* value = std::getenv("SHELL")) shell = value;
    LOGIN_PATH = probe_login_shell_path(shell, kLoginShellWait);
  });
  return LOGIN_PATH;
}

}  // namespace cli_path
