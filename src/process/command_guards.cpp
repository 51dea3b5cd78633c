/*
 * Works out where an agent's scratch, caches and guard shims live, creates those folders and hands
 * them to a child command as environment variables. agent_runtime_layout turns the two roots and
 * the sanitised ids into a plan, a list of directories and a map of variables, and
 * apply_runtime_layout carries that plan out. The full preparation installs the shims first,
 * extends the plan with tool homes, applies it and then sets PATH. Clean-up recomputes the sandbox
 * path rather than remembering it, so it finds the folder only while the environment still names
 * the same root.
 */
#include "process/command_guards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/app_dirs.h"
#include "process/cli_path.h"
#include "process/path_text.h"
#include "process/runtime_scripts.h"

namespace command_guards {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty gives an empty path, not none. The callers deal with that
// themselves: user_cache_dir by asking for an absolute path, env_root by trimming.
std::optional<fs::path> env_path(const char* name) {
  if (const char* value = std::getenv(name)) return fs::path(value);
  return std::nullopt;
}

// The user's cache directory: $XDG_CACHE_HOME when absolute, else ~/.cache; none without a home.
std::optional<fs::path> user_cache_dir() {
  if (auto xdg = env_path("XDG_CACHE_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = platform::home_dir()) return *home / ".cache";
  return std::nullopt;
}

// Without a cache directory the base falls back to the system's temporary folder, and to /tmp when
// that cannot be determined either, so callers need no error path.
fs::path base_folder() {
  if (auto cache = user_cache_dir()) return *cache / "quillbay";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return (ec ? fs::path("/tmp") : tmp) / "quillbay";
}

Status write_if_changed(const fs::path& file, const std::string& content) {
  // Only a regular file is read, opened without waiting: anything else in its place (a pipe would
  // hold a run's start, at application start-up too) is replaced like a shim that differs.
  if (auto existing = common::read_regular_file_bounded(file, content.size()); existing && *existing == content)
    return {};
  // Written beside the shim and renamed over it, so a concurrent preparation or a running agent
  // never sees a half-written shim.
  fs::path temp = file;
  // The process id keeps two application instances apart, and the address of content two threads
  // of one instance, whose strings are alive at the same time.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&content));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  // Takes the error number as an argument because unlink may overwrite errno before the message is
  // built.
  auto failed = [&](int err) {
    ::unlink(temp.c_str());
    return fail("Failed to write " + path_text::quoted(file) + ": " + common::os_error_text(err));
  };
  if (fd < 0) return failed(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A signal may interrupt the write before it takes a byte, so it is tried again from the same
    // offset. A short write advances done by n, and the next pass sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace

// A root named by the environment; an empty or blank value counts as unset, since it would make
// the root the working directory of the moment (and a sandbox clean-up delete relative to it).
std::optional<fs::path> env_root(const char* name) {
  auto value = env_path(name);
  if (value && common::utf8::trim(value->native()).empty()) return std::nullopt;
  return value;
}

std::pair<fs::path, fs::path> runtime_roots() {
  auto sandbox = env_root("QUILLBAY_AGENT_SANDBOX_ROOT");
  auto shared = env_root("QUILLBAY_SHARED_CACHE_ROOT");
  // The base folder is worked out only when a root is missing. Each named root replaces just its
  // own default, so setting one variable leaves the other under the base.
  if (sandbox && shared) return {*sandbox, *shared};
  fs::path base = base_folder();
  return {sandbox.value_or(base / "agents"), shared.value_or(base / "shared")};
}

// For example, "a é/b" gives "a-b": the space adds the "-", and é and the slash continue the same
// run. A "-" in the text itself does not start a run, so "a-/b" gives "a--b".
std::string sanitize_sandbox_segment(std::string_view text) {
  std::string out;
  bool in_replacement = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The range test comes first so that bytes of 0x80 and above are replaced whatever the locale
    // makes of them.
    if (c < 0x80 && (std::isalnum(c) || c == '_' || c == '-' || c == '.')) {
      out += static_cast<char>(c);
      in_replacement = false;
      ++i;
      continue;
    }
    if (!in_replacement) out += '-';
    in_replacement = true;
    // A non-ASCII character counts once, however many bytes it takes.
    size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    i = next;
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "unknown";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // "." and ".." would name the sandbox root or its parent: a clean-up must never reach there.
  if (out.find_first_not_of('.') == std::string::npos) return "unknown";
  return out;
}

std::string worktree_segment(const fs::path& worktree_path) {
  std::string last;
  std::string_view rest(worktree_path.native());
  // Empty and "." parts do not replace last, so "/work/repo/./" gives "repo". A final ".." is not
  // resolved: "/work/repo/.." gives "unknown-worktree".
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!part.empty() && part != ".") last = part;
  }
  if (last.empty() || last == ".." || !common::utf8::is_valid(last)) return "unknown-worktree";
  return sanitize_sandbox_segment(last);
}

void insert_path_var(std::map<std::string, std::string>& env, std::vector<fs::path>& dirs, const std::string& name,
                     const fs::path& path) {
  env[name] = path_text::lossy(path);
  dirs.push_back(path);
}

AgentRuntimeLayout agent_runtime_layout(std::string_view agent_id, const fs::path& worktree_path) {
  auto [sandbox_root, shared_root] = runtime_roots();
  std::string agent = sanitize_sandbox_segment(agent_id);
  AgentRuntimeLayout layout;
  // Neither segment can hold a slash or consist only of dots, so the sandbox lies exactly two
  // levels below the root. cleanup_agent_sandbox deletes this whole tree and depends on that.
  layout.sandbox_dir = sandbox_root / worktree_segment(worktree_path) / agent;
  const fs::path& sandbox = layout.sandbox_dir;
  layout.dirs = {sandbox, shared_root};
  layout.env["AGENT_ID"] = agent;
  layout.env["QUILLBAY_AGENT_ID"] = agent;
  layout.env["AGENT_SANDBOX"] = path_text::lossy(sandbox);
  layout.env["QUILLBAY_AGENT_SANDBOX"] = path_text::lossy(sandbox);
  layout.env["QUILLBAY_SHARED_CACHE"] = path_text::lossy(shared_root);
  const std::pair<const char*, fs::path> vars[] = {
      {"TMPDIR", sandbox / "tmp"},
      {"TMP", sandbox / "tmp"},
      {"TEMP", sandbox / "tmp"},
      {"XDG_CACHE_HOME", sandbox / "cache"},
      {"TURBO_CACHE_DIR", sandbox / "turbo"},
      {"NX_CACHE_DIRECTORY", sandbox / "nx"},
      {"PYTHONPYCACHEPREFIX", sandbox / "pycache"},
      {"CARGO_TARGET_DIR", sandbox / "cargo-target"},
      {"npm_config_cache", shared_root / "npm-cache"},
      {"YARN_CACHE_FOLDER", shared_root / "yarn-cache"},
      {"pnpm_config_store_dir", shared_root / "pnpm-store"},
      {"PLAYWRIGHT_BROWSERS_PATH", shared_root / "playwright"},
      {"CYPRESS_CACHE_FOLDER", shared_root / "cypress"},
      {"PIP_CACHE_DIR", shared_root / "pip"},
      {"UV_CACHE_DIR", shared_root / "uv"},
      {"GOCACHE", shared_root / "go-cache"},
  };
  // The list gets sandbox/tmp three times, once for each variable naming it. Creating a directory
  // that already exists is no error, so the repeats need no filtering.
  for (const auto& [name, path] : vars) insert_path_var(layout.env, layout.dirs, name, path);
  return layout;
}

Status apply_runtime_layout(child_process::Command& command, const AgentRuntimeLayout& layout) {
  for (const auto& dir : layout.dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create agent runtime dir " + path_text::quoted(dir) + ": " + common::os_error_text(ec));
  }
  for (const auto& [name, value] : layout.env) command.env(name, value);
  return {};
}

Status apply_agent_runtime_layout(child_process::Command& command, std::string_view agent_id,
                                  const fs::path& worktree_path) {
  return apply_runtime_layout(command, agent_runtime_layout(agent_id, worktree_path));
}

fs::path guard_dir_for_home(const fs::path& home) { return home / ".quillbay" / "runtime" / "command-guards" / "bin"; }

// For "npm" the shim runs the guard script with "npm" as its first argument, followed by the
// caller's own. The script's path is read from the environment at run time, so the shim's text
// does not depend on where the script lies. The name is inserted unescaped, so it must hold no
// character special to the shell.
std::string shim_content(std::string_view command_name) {
  return "#!/bin/sh\nexec /bin/sh \"$QUILLBAY_PACKAGE_MANAGER_GUARD\" \"" + std::string(command_name) + "\" \"$@\"\n";
}

Status install_guard_shims(const fs::path& guard_dir) {
  std::error_code ec;
  fs::create_directories(guard_dir, ec);
  if (ec)
    return fail("Failed to create command guard dir " + path_text::quoted(guard_dir) + ": " + common::os_error_text(ec));
  for (std::string_view name : kGuardedCommands) {
    fs::path shim = guard_dir / name;
    TRY(write_if_changed(shim, shim_content(name)));
    struct stat st {};
    if (::stat(shim.c_str(), &st) != 0)
      return fail("Failed to read " + path_text::quoted(shim) + ": " + common::last_os_error_text());
    // Done for unchanged shims too: the umask may have narrowed the mode given to open, and an
    // existing shim may have lost its execute bits.
    if (::chmod(shim.c_str(), 0755) != 0)
      return fail("Failed to set permissions on " + path_text::quoted(shim) + ": " + common::last_os_error_text());
  }
  return {};
}

Status apply_agent_command_env_with_config(child_process::Command& command, const platform::AppDirs& dirs,
                                           std::string_view agent_id, const fs::path& worktree_path,
                                           const GuardSettings& settings) {
  const std::string tool_path = cli_path::build_tool_path();
  const bool guards_on = settings.block_dependency_mutation_commands;
  std::string path_value = tool_path;
  if (guards_on) {
    auto home = platform::home_dir();
    if (!home) return fail("Failed to resolve home directory");
    fs::path guard_dir = guard_dir_for_home(*home);
    TRY(install_guard_shims(guard_dir));
    // PATH has no way to escape a colon: with the home "/home/a:b" the guard folder would be read
    // as two entries, and the shims would not be found. The run is refused instead of starting
    // unguarded.
    if (guard_dir.native().find(':') != std::string::npos)
      return fail("Failed to build guarded PATH: path segment contains separator `:`");
    path_value = path_text::lossy(guard_dir) + ":" + tool_path;
  }

  AgentRuntimeLayout layout = agent_runtime_layout(agent_id, worktree_path);
  // These must join the layout before it is applied, so that their folders are created and their
  // variables set with the rest. Runs prepared by apply_agent_runtime_layout do not get them.
  insert_path_var(layout.env, layout.dirs, "XDG_STATE_HOME", layout.sandbox_dir / "state");
  insert_path_var(layout.env, layout.dirs, "PNPM_HOME", layout.sandbox_dir / "pnpm-home");
  insert_path_var(layout.env, layout.dirs, "CARGO_HOME", layout.sandbox_dir / "cargo");
  TRY(apply_runtime_layout(command, layout));
  command.env("PATH", path_value);
  // The search path without the guard folder, through which a command can be looked up without
  // meeting its shim again. With the guards off it equals PATH.
  command.env("QUILLBAY_GUARD_REAL_PATH", tool_path);

  if (guards_on) {
    // The layout and PATH are already set on the command here, so a failure returns with the
    // command changed, unlike one in apply_runtime_layout.
    fs::path guard_script = TRY(runtime_scripts::runtime_script_path(dirs, "package-manager-guard.sh"));
    command.env("QUILLBAY_PACKAGE_MANAGER_GUARD", path_text::lossy(guard_script));
  }
  return {};
}

Result<std::optional<fs::path>> cleanup_agent_sandbox(std::string_view agent_id, const fs::path& worktree_path) {
  fs::path sandbox = agent_runtime_layout(agent_id, worktree_path).sandbox_dir;
  std::error_code ec;
  auto removed = fs::remove_all(sandbox, ec);
  if (ec) {
    // The tree may vanish while it is being removed; that counts as no sandbox, like the zero
    // count remove_all gives when nothing was there.
    if (ec.value() == ENOENT) return std::optional<fs::path>();
    return fail("Failed to remove agent sandbox " + path_text::lossy(sandbox) + ": " + common::os_error_text(ec));
  }
  if (removed == 0) return std::optional<fs::path>();
  return std::optional<fs::path>(sandbox);
}

std::string get_agent_sandbox_root() { return path_text::lossy(runtime_roots().first); }

}  // namespace command_guards
