/*
 * Works out where agent, terminal and merge working copies belong on disk, and decides whether
 * what sits at a path may be treated as one of them. The root functions join a base folder, a
 * per-repository key and a fixed subfolder. The ownership checks first compare the path with the
 * places a node may use, then inspect the disk and the links git keeps between a worktree and its
 * repository. No state is kept between calls, so environment, disk and git are consulted afresh
 * and an answer describes only the moment it was given. A failed Result means the question could
 * not be answered, while "foreign" is an answer.
 */
#include "git/worktree_layout.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/path_exists.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "git/git_log.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/repo_identity.h"
#include "platform/app_dirs.h"

namespace git_workspace {

using common::exists_following_links;

namespace {

Result<std::filesystem::path> home() {
  auto h = platform::home_dir();
  if (!h) return fail("Failed to resolve home directory");
  return *h;
}

// An existing folder is no error for create_directories, and missing parents are made too, so a
// root can be asked for repeatedly.
Result<std::filesystem::path> created(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create " + common::debug_quote(path_text(dir)) + ": " + common::os_error_text(ec));
  return dir;
}

// Splits the native string by hand so the comparison stays byte-exact. "/a//b/./c/" gives "/",
// "a", "b", "c". "./a" keeps its leading "." and so differs from "a", and ".." is kept as an
// ordinary name, never resolved.
std::vector<std::string> components(const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  size_t start = 0;
  // start may equal s.size(), after a trailing separator or for an empty path; that last part is
  // empty and dropped, and the next start lies past the end, which stops the loop.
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

Result<std::string> worktree_list(const std::filesystem::path& repo_path) {
  return run_git(repo_path, {"worktree", "list", "--porcelain"});
}

namespace fs = std::filesystem;

// The path without trailing separators.
fs::path without_trailing_separator(fs::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // Here p ends in a name, or is empty or a bare root. The has_relative_path test is what stops
  // the loop at "/", whose parent is "/" again.
  return p;
}

// p with the folders above its last component made real; the last component stays as written and
// is never followed.
fs::path real_parent_form(const fs::path& given) {
  // Stripping comes first because "/x/n1/" has an empty filename and the parent "/x/n1": n1 itself
  // would then be resolved, and followed if it is a link.
  const fs::path p = without_trailing_separator(given);
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  // When the parent cannot be resolved it is used as written, so callers get a comparable path
  // rather than an error.
  return (ec ? p.parent_path() : parent) / p.filename();
}

// A small file git keeps (".git", "gitdir", "head-name"); empty when it cannot be read. These lie
// in folders an agent writes to, and are read at start-up: only a regular file is read, opened
// without waiting, so a pipe, socket, device or folder put there never blocks the application. One
// that is there but refused is logged and read as nothing, so the worktree it speaks for is not ours.
constexpr size_t kMaxSmallGitFileBytes = 65536;

std::string small_file_text(Result<std::string> text, const fs::path& path) {
  if (text) return std::move(*text);
  std::error_code ec;
  // A file that is simply missing is an ordinary case and stays silent. symlink_status looks at
  // the entry itself, so a link whose target is gone still counts as there and is logged.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
    write_log_line("[AGENT_WORKTREE] event=git_file_refused path=" + path_text(path) + " err=" + text.error());
  return {};
}

std::string read_small_file(const fs::path& path) {
  return small_file_text(common::read_regular_file_bounded(path, kMaxSmallGitFileBytes), path);
}

// The same, reached beneath base without following a link at any component: the folders a check
// found free of links cannot be swapped for one before the file is read.
std::string read_small_file_beneath(const fs::path& base, const fs::path& relative) {
  auto file = common::RegularFile::open_beneath(base, relative);
  return small_file_text(file ? common::read_regular_file_bounded(*file, kMaxSmallGitFileBytes)
                              : Result<std::string>(fail(file.error())),
                         base / relative);
}

// A path that cannot be resolved matches nothing, not even itself. weakly_canonical accepts a tail
// that does not exist, so a match says nothing about whether the entry is there.
bool same_real_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ra = fs::weakly_canonical(a, ea), rb = fs::weakly_canonical(b, eb);
  return !ea && !eb && same_path_components(ra, rb);
}

WorktreePlaceCheck foreign(std::string reason) { return {WorktreePlace::foreign, std::move(reason)}; }

}  // namespace

std::string agent_branch_name(std::string_view node_id) { return "quillbay/" + std::string(node_id); }

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// The variable is read on each call. A value that is blank or not valid UTF-8 is passed over for
// the home folder rather than reported, and a relative value is returned as it stands.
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

namespace {

// The two roots of agent worktrees from the repository's git directories already resolved: the
// ownership check needs both, and each root alone would cost a git call of its own.
Result<fs::path> worktree_root_of(const GitDirs& dirs) {
  // This layout must stay in step with worktree_root, as the next function's must with
  // legacy_worktree_root; otherwise the ownership check would reject paths that
  // resolve_agent_worktree_path hands out.
  return created(TRY(managed_worktree_base()) / stable_repo_key_of_common_dir(dirs.common_dir) / "nodes");
}
Result<fs::path> legacy_worktree_root_of(const GitDirs& dirs) { return created(dirs.git_dir / "quillbay" / "worktrees"); }

}  // namespace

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
  // Has to run before the id is joined to a root: an id containing separators or ".." would lead
  // out of the folder.
  TRY(check_path_component(node_id));
  auto managed = TRY(worktree_root(repo_path)) / std::string(node_id);
  // Only existence is asked here, not ownership; callers about to change the folder still need
  // require_owned_agent_worktree. A link with a missing target counts as nothing there. The legacy
  // root is looked up, and created, only when this test fails.
  if (exists_following_links(managed)) return managed;
  auto legacy = TRY(legacy_worktree_root(repo_path)) / std::string(node_id);
  if (exists_following_links(legacy)) return legacy;
  return managed;
}

namespace {

// is_agent_worktree_path_for_node for a node id already checked.
Result<bool> is_agent_worktree_path_for_node_in(const GitDirs& dirs, std::string_view node_id,
                                                const fs::path& candidate) {
  auto managed = TRY(worktree_root_of(dirs)) / std::string(node_id);
  auto legacy = TRY(legacy_worktree_root_of(dirs)) / std::string(node_id);
  // The comparison as written comes first since it needs no disk access. The real forms catch
  // linked parents: if /home/u links to /data/u, a candidate under /data/u differs from the
  // managed path as written, yet both have the same real parent.
  if (same_path_components(candidate, managed) || same_path_components(candidate, legacy)) return true;
  const fs::path real = real_parent_form(candidate);
  return same_path_components(real, real_parent_form(managed)) || same_path_components(real, real_parent_form(legacy));
}

// check_worktree_place with the repository's common git folder from common_dir(), asked for only
// once a worktree's link is to be followed; without common_dir (a repository not found), the
// folder alone is looked at.
using CommonDir = std::function<Result<fs::path>()>;
Result<WorktreePlaceCheck> check_worktree_place_in(const CommonDir& common_dir, const fs::path& managed_root,
                                                   const fs::path& given);

}  // namespace

Result<bool> is_agent_worktree_path_for_node(const std::filesystem::path& repo_path, std::string_view node_id,
                                             const std::filesystem::path& candidate) {
  TRY(check_path_component(node_id));
  return is_agent_worktree_path_for_node_in(TRY(resolve_git_dirs(repo_path)), node_id, candidate);
}

Result<WorktreePlaceCheck> check_worktree_place(const fs::path& repo_path, const fs::path& managed_root,
                                                const fs::path& given) {
  // The lambda borrows repo_path, which is sound because it is called, if at all, before this
  // function returns.
  return check_worktree_place_in([&] { return resolve_git_common_dir(repo_path); }, managed_root, given);
}

namespace {

// Whatever odd thing is found on disk becomes "foreign" with a reason; the call itself fails only
// when common_dir() does. The order matters: the links below the root are ruled out before the
// contents of the folder are read.
Result<WorktreePlaceCheck> check_worktree_place_in(const CommonDir& common_dir, const fs::path& managed_root,
                                                   const fs::path& given) {
  // With a trailing separator the system would follow a link at path, and symlink_status would
  // describe its target instead of the link.
  const fs::path path = without_trailing_separator(given);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Must precede the ec test, as a missing entry may set ec too and would then be reported as
  // foreign. It also precedes the location test, so a missing path outside the root is "absent".
  if (status.type() == fs::file_type::not_found) return WorktreePlaceCheck{};
  if (ec) return foreign("an unreadable entry at " + quoted_path(path) + ": " + common::os_error_text(ec));

  // Where path lies below the root, as written or as the real path git records.
  const fs::path root = without_trailing_separator(managed_root);
  // With root /w, the path /w/k/nodes/n1 gives "k/nodes/n1", while /x/n1 gives "../x/n1", which
  // starts with ".." and so lies outside.
  fs::path below = path.lexically_relative(root);
  fs::path walked = root;
  // Second attempt for a path git recorded in real form: with root /home/u/wt and /home/u linking
  // to /data/u, /data/u/wt/k/nodes/n1 matches only once the root is resolved. Links above the root
  // are thereby accepted; those below it are not.
  if (below.empty() || *below.begin() == "..") {
    std::error_code real_ec;
    walked = fs::canonical(root, real_ec);
    below = real_ec ? fs::path() : path.lexically_relative(walked);
  }
  // "." means path is the root itself, which holds worktrees and must not pass as one.
  if (below.empty() || *below.begin() == ".." || *below.begin() == ".")
    return foreign(quoted_path(path) + " lies outside " + quoted_path(root));
  // The loop moves walked down to path, so the starting folder is kept for the later read beneath
  // it.
  const fs::path walk_root = walked;
  // For "k/nodes/n1" this tests root/k, root/k/nodes and root/k/nodes/n1 in turn; testing only the
  // last would miss a linked folder in between.
  for (const auto& part : below) {
    walked /= part;
    if (fs::is_symlink(fs::symlink_status(walked, ec))) return foreign("a symbolic link at " + quoted_path(walked));
  }
  if (!fs::is_directory(status)) return foreign("no folder at " + quoted_path(path));
  if (!common_dir) return WorktreePlaceCheck{WorktreePlace::owned, {}};

  // The worktree git made for this path: ".git" names the repository's admin entry, which names it back.
  const fs::path dot_git = path / ".git";
  // A linked worktree has a ".git" file, whereas an ordinary clone has a ".git" folder, so a clone
  // placed here is foreign.
  if (!fs::is_regular_file(fs::symlink_status(dot_git, ec)))
    return foreign(quoted_path(path) + " is not a worktree of the repository");
  const std::string dot_git_text = read_small_file_beneath(walk_root, below / ".git");
  const std::string_view link = common::utf8::trim(dot_git_text);
  if (!link.starts_with("gitdir:")) return foreign(quoted_path(path) + " is not a worktree of the repository");
  // 7 is the length of "gitdir:". A relative target is taken from the folder that holds the ".git"
  // file, not from the current directory.
  fs::path admin(std::string(common::utf8::trim(link.substr(7))));
  if (admin.is_relative()) admin = path / admin;
  const fs::path common = TRY(common_dir());
  const std::string back_link = read_small_file(admin / "gitdir");
  // Both directions are needed. If folder n1 is copied to n2, the copy's ".git" still names n1's
  // entry in this repository, but that entry's "gitdir" names n1/.git, so n2 is foreign.
  const bool in_repository = same_real_path(admin.parent_path(), common / "worktrees") &&
                             same_real_path(fs::path(std::string(common::utf8::trim(back_link))), dot_git);
  if (!in_repository) return foreign(quoted_path(path) + " is not a worktree of the repository made for it");
  return WorktreePlaceCheck{WorktreePlace::owned, {}};
}

}  // namespace

Result<WorktreePlaceCheck> check_agent_worktree_place(const fs::path& repo_path, std::string_view node_id,
                                                      const fs::path& path) {
  TRY(check_path_component(node_id));
  // One git call for every folder the checks below need (each on its own would take one).
  const GitDirs dirs = TRY(resolve_git_dirs(repo_path));
  if (!TRY(is_agent_worktree_path_for_node_in(dirs, node_id, path)))
    return foreign(quoted_path(path) + " is not the agent worktree of node " + std::string(node_id));
  const fs::path legacy = TRY(legacy_worktree_root_of(dirs));
  // The legacy root lies in the git folder, outside the managed base, so the walk must start at
  // whichever root the path belongs to or a genuine worktree would come out as foreign.
  const bool is_legacy = same_path_components(real_parent_form(path), real_parent_form(legacy / std::string(node_id)));
  return check_worktree_place_in([&]() -> Result<fs::path> { return dirs.common_dir; },
                                 is_legacy ? legacy : TRY(managed_worktree_base()), path);
}

namespace {

// Whether path, below root, is <key>/nodes/<node id> for a plain key.
bool laid_out_below(const fs::path& path, const fs::path& root, std::string_view node_id) {
  const fs::path below = without_trailing_separator(path).lexically_relative(without_trailing_separator(root));
  const std::vector<fs::path> parts(below.begin(), below.end());
  // The ".." test is not covered by the count: with root /w/a, the path /w/nodes/n1 gives
  // "../nodes/n1", which has three parts with the right second and third.
  return parts.size() == 3 && parts[0] != "." && parts[0] != ".." && parts[1] == "nodes" &&
         parts[2] == fs::path(std::string(node_id));
}

}  // namespace

Result<bool> is_managed_agent_worktree_layout_for_node(std::string_view node_id, const fs::path& candidate) {
  TRY(check_path_component(node_id));
  const fs::path base = TRY(managed_worktree_base());
  if (laid_out_below(candidate, base, node_id)) return true;
  std::error_code ec;
  // The base can be resolved entirely because it lies above the candidate's last component, the
  // one part real_parent_form leaves as written.
  const fs::path real_base = fs::weakly_canonical(base, ec);
  return !ec && laid_out_below(real_parent_form(candidate), real_base, node_id);
}

Result<WorktreePlaceCheck> check_agent_worktree_place_without_repository(std::string_view node_id,
                                                                         const fs::path& path) {
  if (!TRY(is_managed_agent_worktree_layout_for_node(node_id, path)))
    return foreign(quoted_path(path) + " is not the agent worktree of node " + std::string(node_id));
  // The empty function makes the check stop after the folder test, before any ".git" file is read.
  return check_worktree_place_in({}, TRY(managed_worktree_base()), path);
}

Status require_owned_agent_worktree(const fs::path& repo_path, std::string_view node_id, const fs::path& path,
                                    std::string_view action) {
  // An error from the check itself is passed on unchanged, without the refusal log entry.
  auto checked = TRY(check_agent_worktree_place(repo_path, node_id, path));
  if (checked.place == WorktreePlace::owned) return {};
  const std::string reason = checked.place == WorktreePlace::absent ? "nothing is there" : checked.reason;
  std::string event(action);
  // Only the event name loses its spaces: "clean up" logs "clean_up.refused_foreign_path", while
  // the error text keeps the phrase as given.
  std::replace(event.begin(), event.end(), ' ', '_');
  log_agent_worktree_lifecycle(event + ".refused_foreign_path", path_text(repo_path), node_id, path,
                               "reason=" + reason);
  return fail("Refusing to " + std::string(action) + " " + quoted_path(path) + ": " + reason);
}

Result<bool> is_registered_worktree_path(const std::filesystem::path& repo_path,
                                         const std::filesystem::path& candidate) {
  auto wanted = canonical_or_same(candidate);
  auto listing = TRY(worktree_list(repo_path));
  for (std::string_view line : split_lines(listing)) {
    if (!line.starts_with("worktree ")) continue;
    // 9 is the length of "worktree ". Git can go on listing a worktree whose folder has been
    // deleted, so a match does not show that the folder exists.
    auto listed = canonical_or_same(std::filesystem::path(std::string(line.substr(9))));
    if (same_path_components(listed, wanted)) return true;
  }
  return false;
}

Result<std::optional<fs::path>> worktree_rebasing_branch(const fs::path& repo_path, std::string_view branch) {
  const fs::path common_dir = TRY(resolve_git_common_dir(repo_path));
  // The main worktree keeps its rebase state directly in the common folder, linked ones in their
  // own entry under "worktrees".
  std::vector<fs::path> git_dirs{common_dir};
  std::error_code ec;
  // Without a "worktrees" folder the iterator sets ec and starts at its end, so only the main
  // worktree is searched.
  for (const auto& entry : fs::directory_iterator(common_dir / "worktrees", ec))
    if (entry.is_directory(ec)) git_dirs.push_back(entry.path());
  const std::string ref = "refs/heads/" + std::string(branch);
  for (const fs::path& git_dir : git_dirs)
    for (const char* state : {"rebase-merge", "rebase-apply"})
      if (common::utf8::trim(read_small_file(git_dir / state / "head-name")) == ref)
        return std::optional<fs::path>(git_dir);
  return std::optional<fs::path>();
}

Result<std::vector<std::string>> list_worktrees_for_branch(const std::filesystem::path& repo_path,
                                                           std::string_view branch) {
  auto listing = TRY(worktree_list(repo_path));
  const std::string target = "refs/heads/" + std::string(branch);
  std::vector<std::string> result;
  // The current record's path and branch lines (data() is null while unset).
  std::string_view path, head;
  // A blank line closes a record. A detached or bare worktree has no "branch" line, so head stays
  // unset and the record is skipped; resetting both views keeps one record's path from pairing
  // with the next one's branch.
  auto end_record = [&] {
    if (path.data() && head.data() && head == target) result.emplace_back(path);
    path = head = std::string_view();
  };
  for (std::string_view line : split_lines(listing)) {
    if (common::utf8::trim(line).empty()) end_record();
    else if (line.starts_with("worktree ")) path = line.substr(9);
    else if (line.starts_with("branch ")) head = line.substr(7);
  }
  // Closes a last record not followed by a blank line. If one did follow, the views are already
  // reset and nothing is added twice.
  end_record();
  return result;
}

Result<WorktreeInfo> preview_agent_worktree(const std::filesystem::path& repo_path, std::string_view node_id,
                                            std::string_view parent_commit) {
  TRY(check_path_component(node_id));
  // The managed path is given even when the node has a legacy worktree, unlike
  // resolve_agent_worktree_path. parent_commit is passed through without being looked up.
  auto root = TRY(worktree_root(repo_path));
  WorktreeInfo info;
  info.node_id = std::string(node_id);
  info.worktree_path = path_text(root / std::string(node_id));
  info.branch_name = agent_branch_name(node_id);
  info.parent_commit = std::string(parent_commit);
  return info;
}

}  // namespace git_workspace
