#include "git/worktree_layout.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/os_error.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "git/blocking_command.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/repo_identity.h"
#include "platform/app_dirs.h"

namespace git_workspace {
namespace {

Result<std::filesystem::path> home() {
  auto h = platform::home_dir();
  if (!h) return fail("Failed to resolve home directory");
  return *h;
}

Result<std::filesystem::path> created(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create " + common::debug_quote(path_text(dir)) + ": " + common::os_error_text(ec));
  return dir;
}

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::vector<std::string> components(const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    bool leading_dot = part == "." && out.empty() && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

Result<std::string> worktree_list(const std::filesystem::path& repo_path) {
  return run_git(repo_path, {"worktree", "list", "--porcelain"});
}

}  // namespace

std::string agent_branch_name(std::string_view node_id) { return "quillbay/" + std::string(node_id); }

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

Result<std::filesystem::path> managed_worktree_base() {
  if (const char* value = std::getenv("QUILLBAY_WORKTREE_ROOT"); value && common::utf8::is_valid(value)) {
    std::string_view trimmed = common::utf8::trim(value);
    if (!trimmed.empty()) return std::filesystem::path(trimmed);
  }
  return TRY(home()) / ".quillbay" / "worktrees";
}

Result<std::filesystem::path> worktree_root(const std::filesystem::path& repo_path) {
  auto base = TRY(managed_worktree_base());
  auto key = TRY(stable_repo_key(repo_path));
  return created(base / key / "nodes");
}

Result<std::filesystem::path> terminal_worktree_root_path(const std::filesystem::path& repo_path) {
  auto base = TRY(managed_worktree_base());
  auto key = TRY(stable_repo_key(repo_path));
  return base / key / "terminals";
}

Result<std::filesystem::path> terminal_worktree_root(const std::filesystem::path& repo_path) {
  return created(TRY(terminal_worktree_root_path(repo_path)));
}

Result<std::filesystem::path> legacy_worktree_root(const std::filesystem::path& repo_path) {
  auto git_dir = TRY(resolve_git_dir(repo_path));
  return created(git_dir / "quillbay" / "worktrees");
}

Result<std::filesystem::path> merge_root() { return created(TRY(home()) / ".quillbay" / "merge-tmp"); }

Result<std::filesystem::path> resolve_agent_worktree_path(const std::filesystem::path& repo_path,
                                                          std::string_view node_id) {
  TRY(check_path_component(node_id));
  auto managed = TRY(worktree_root(repo_path)) / std::string(node_id);
  if (exists_following_links(managed)) return managed;
  auto legacy = TRY(legacy_worktree_root(repo_path)) / std::string(node_id);
  if (exists_following_links(legacy)) return legacy;
  return managed;
}

Result<bool> is_agent_worktree_path_for_node(const std::filesystem::path& repo_path, std::string_view node_id,
                                             const std::filesystem::path& candidate) {
  TRY(check_path_component(node_id));
  auto managed = TRY(worktree_root(repo_path)) / std::string(node_id);
  auto legacy = TRY(legacy_worktree_root(repo_path)) / std::string(node_id);
  return same_path_components(candidate, managed) || same_path_components(candidate, legacy);
}

Result<bool> is_registered_worktree_path(const std::filesystem::path& repo_path,
                                         const std::filesystem::path& candidate) {
  auto wanted = canonical_or_same(candidate);
  auto listing = TRY(worktree_list(repo_path));
  for (std::string_view line : split_lines(listing)) {
    if (!line.starts_with("worktree ")) continue;
    auto listed = canonical_or_same(std::filesystem::path(std::string(line.substr(9))));
    if (same_path_components(listed, wanted)) return true;
  }
  return false;
}

Result<std::vector<std::string>> list_worktrees_for_branch(const std::filesystem::path& repo_path,
                                                           std::string_view branch) {
  auto listing = TRY(worktree_list(repo_path));
  const std::string target = "refs/heads/" + std::string(branch);
  std::vector<std::string> result;
  // The current record's path and branch lines (data() is null while unset).
  std::string_view path, head;
  auto end_record = [&] {
    if (path.data() && head.data() && head == target) result.emplace_back(path);
    path = head = std::string_view();
  };
  for (std::string_view line : split_lines(listing)) {
    if (common::utf8::trim(line).empty()) end_record();
    else if (line.starts_with("worktree ")) path = line.substr(9);
    else if (line.starts_with("branch ")) head = line.substr(7);
  }
  end_record();
  return result;
}

Result<WorktreeInfo> preview_agent_worktree(const std::filesystem::path& repo_path, std::string_view node_id,
                                            std::string_view parent_commit) {
  TRY(check_path_component(node_id));
  auto root = TRY(worktree_root(repo_path));
  WorktreeInfo info;
  info.node_id = std::string(node_id);
  info.worktree_path = path_text(root / std::string(node_id));
  info.branch_name = agent_branch_name(node_id);
  info.parent_commit = std::string(parent_commit);
  return info;
}

void register_worktree_layout_commands(command_registry::CommandTable& table) {
  using command_registry::Call;
  using command_registry::Mode;
  using command_registry::Reply;
  using command_registry::Signature;
  table.add(Signature("preview_agent_worktree", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("node_id")
                .arg<std::string>("parent_commit")
                .returns<git_workspace::WorktreeInfo>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto node = TRY(call.arg<std::string>("node_id"));
                auto parent = TRY(call.arg<std::string>("parent_commit"));
                return to_json(TRY(preview_agent_worktree(repo, node, parent)));
              });
            });
}

}  // namespace git_workspace
