/*
 * Prepares a new agent worktree with things a git checkout does not bring: links to the main
 * repository's dependency folders, and copies of its ignored env files. link_dependencies finds
 * the folders, links those the worktree lacks, and lists the new links in a marked block of git's
 * exclude file. copy_env_files walks the main repository and copies files that match the
 * configured patterns and that git ignores. Both write into the worktree through helpers that can
 * refuse a destination; a refusal is logged and the item skipped, while other errors end the call.
 */
#include "git/scaffolding.h"

#include <sys/stat.h>

#include <set>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/path_exists.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "common/write_below.h"
#include "git/git_log.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/repo_identity.h"

namespace git_workspace {

using common::exists_following_links;

namespace {

namespace fs = std::filesystem;

// A link to a folder counts as a folder, so a dependency folder that is itself a link in the main
// repository can still be taken.
bool is_directory_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// dir relative to repo in its normal form ("./node_modules" and "a//b/." read "node_modules" and
// "a/b"), refusing anything that is not below it. The normal form is what git prints and what the
// exclude block must name.
Result<fs::path> relative_below(const fs::path& dir, const fs::path& repo) {
  fs::path rel = dir.lexically_relative(repo).lexically_normal();
  // Normalising "a/b/." leaves "a/b/", which has no file name; parent_path drops that last slash
  // and gives "a/b".
  if (!rel.empty() && !rel.has_filename()) rel = rel.parent_path();
  if (rel.empty() || *rel.begin() == "..")
    return fail("Failed to relativize dependency dir " + quoted_path(dir) + ": prefix not found");
  return rel;
}

// A write into the worktree that would have landed elsewhere: logged, and the item skipped.
void log_refusal(std::string_view event, const fs::path& repo_path, const fs::path& worktree_path,
                 const fs::path& destination, const std::string& refusal) {
  // The worktree's folder is named after its node.
  log_agent_worktree_lifecycle(event, path_text(repo_path), path_text(worktree_path.filename()), destination, refusal);
}

// One exclude-block entry: "/" + git path with blank, *, ?, [, ] and backslash escaped.
std::string exclude_entry(const fs::path& folder) {
  std::string out = "/";
  for (char c : relative_path_to_git_path(folder)) {
    if (c == ' ' || c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<fs::path> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create " + quoted_path(dir) + ": " + common::os_error_text(ec));
  return dir;
}

}  // namespace

// Joins the components with "/" whatever their spelling in the path; an empty component, as a
// trailing slash leaves, is skipped.
std::string relative_path_to_git_path(const fs::path& relative) {
  std::string out;
  for (const fs::path& component : relative) {
    if (component.empty()) continue;
    if (!out.empty()) out += '/';
    out += common::utf8::decode_lossy(component.native());
  }
  return out;
}

// Returns folders relative to the repository, in the order they are found and without duplicates.
// An entry with a slash names one folder; a bare name is looked for at the root and one level
// down. With "node_modules" configured and a top-level folder "web", the candidates are
// "node_modules" and "web/node_modules". Candidates that are not existing folders are passed over
// silently.
Result<std::vector<fs::path>> collect_dependency_dirs(const fs::path& repo_path,
                                                      const std::vector<std::string>& dependency_link_dirs) {
  std::vector<fs::path> found;
  std::set<fs::path> taken;
  auto take = [&](const fs::path& dir) -> Status {
    auto rel = TRY(relative_below(dir, repo_path));
    // "." (the repository itself) is no dependency folder.
    if (rel != "." && taken.insert(rel).second) found.push_back(rel);
    return {};
  };
  // Bare names are gathered before the search so that a dependency folder is not searched as a
  // parent: "node_modules/node_modules" is not a candidate.
  std::set<std::string> names;
  for (const auto& entry : dependency_link_dirs)
    if (entry.find('/') == std::string::npos) names.insert(entry);

  for (const std::string& entry : dependency_link_dirs) {
    if (entry.find('/') != std::string::npos) {
      // Joining an absolute entry replaces repo_path altogether; if that folder exists,
      // relative_below fails the call unless it lies below the repository.
      fs::path dir = repo_path / entry;
      if (is_directory_following_links(dir)) TRY(take(dir));
      continue;
    }
    // A bare name: the root, then each top-level folder that is not hidden or itself a named dir.
    std::vector<fs::path> parents{repo_path};
    std::error_code ec;
    fs::directory_iterator it(repo_path, ec);
    if (ec) return fail("Failed to read repo directory " + quoted_path(repo_path) + ": " + common::os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("Failed to read repo entry: " + common::os_error_text(ec));
      std::error_code type_ec;
      // The link itself is inspected, so a top-level link to a folder does not become a parent to
      // search.
      auto status = it->symlink_status(type_ec);
      if (type_ec)
        return fail("Failed to read file type for " + quoted_path(it->path()) + ": " + common::os_error_text(type_ec));
      std::string name = it->path().filename().string();
      if (fs::is_directory(status) && !name.starts_with(".") && !names.count(name)) parents.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, which stops the loop, so the
    // error has to be checked here as well.
    if (ec) return fail("Failed to read repo entry: " + common::os_error_text(ec));
    for (const fs::path& parent : parents)
      if (is_directory_following_links(parent / entry)) TRY(take(parent / entry));
  }
  return found;
}

// Rebuilds the exclude text with one block at its end, holding the old block's entries and the new
// ones, sorted and without duplicates. Lines outside the block keep their order. A block holding
// "/b" that is given "/a" and "/b" comes out as "/a", "/b".
std::string rewrite_exclude_text(std::string_view text, const std::vector<std::string>& new_entries) {
  std::set<std::string> entries(new_entries.begin(), new_entries.end());
  std::vector<std::string_view> kept;
  bool inside = false;
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = common::utf8::trim(line);
    if (!inside && trimmed == kScaffoldingBlockStart) {
      inside = true;
    } else if (inside && trimmed == kScaffoldingBlockEnd) {
      inside = false;
    } else if (inside) {
      // Entries already in the block are kept, because links made by earlier calls still depend on
      // them.
      if (!trimmed.empty()) entries.emplace(trimmed);
    } else {
      kept.push_back(line);
    }
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (std::string_view line : kept) out.append(line).append("\n");
  // One blank line parts the user's lines from the block. Trailing blank lines were dropped above,
  // so repeated rewrites do not pile them up.
  if (!kept.empty()) out += "\n";
  out.append(kScaffoldingBlockStart).append("\n");
  for (const std::string& e : entries) out.append(e).append("\n");
  out.append(kScaffoldingBlockEnd).append("\n");
  return out;
}

// Returns the folders linked by this call; those already present or refused are left out of both
// the result and the new exclude entries.
Result<std::vector<fs::path>> link_dependencies(const fs::path& repo_path, const fs::path& worktree_path,
                                                const worktree_config::AgentWorktreeConfig& config) {
  auto folders = TRY(collect_dependency_dirs(repo_path, config.dependency_link_dirs));
  std::vector<fs::path> linked;
  std::vector<std::string> new_entries;
  for (const fs::path& folder : folders) {
    fs::path source = repo_path / folder;
    fs::path target = worktree_path / folder;
    // Whatever already resolves at the target stays as it is, so a second call does not link the
    // folder again. A dangling link does not count as present here.
    if (exists_following_links(target)) continue;
    auto made = common::symlink_below(worktree_path, folder, source);
    if (!made)
      return fail("Failed to symlink " + quoted_path(target) + " -> " + quoted_path(source) + ": " + made.error());
    if (made->refusal) {
      log_refusal("create.link_dependency.refused", repo_path, worktree_path, target, *made->refusal);
      continue;
    }
    linked.push_back(folder);
    new_entries.push_back(exclude_entry(folder));
  }
  // Without a new link the exclude file is neither read nor written.
  if (linked.empty()) return linked;

  // The exclude file lives in the common git directory, which the linked worktrees share, so its
  // entries also apply to the main tree.
  auto common_dir = TRY(resolve_git_common_dir(repo_path));
  auto info_dir = TRY(create_dirs(common_dir / "info"));
  fs::path exclude = info_dir / "exclude";
  std::string text;
  if (exists_following_links(exclude)) {
    // Unreadable or non-UTF-8 content is never rewritten: the user's lines in it must survive.
    auto current = common::read_regular_file_bounded(exclude, kMaxExcludeFileBytes, common::Links::follow);
    // Invalid UTF-8 is turned into a read failure, so it leaves through the same error return as
    // an unreadable file.
    if (current && !common::utf8::is_valid(*current)) current = fail("stream did not contain valid UTF-8");
    if (!current) return fail("Failed to read git exclude " + quoted_path(exclude) + ": " + current.error());
    text = std::move(*current);
  }
  auto written = common::write_file_atomically(exclude, rewrite_exclude_text(text, new_entries));
  if (!written) return fail("Failed to write git exclude " + quoted_path(exclude) + ": " + written.error());
  return linked;
}

// Copies stop at the first error, and files copied before it stay in place.
Status copy_env_files(const fs::path& repo_path, const fs::path& worktree_path,
                      const worktree_config::AgentWorktreeConfig& config) {
  if (!config.copy_env_files) return {};
  auto matcher = TRY(worktree_config::compile_gitignore_patterns(config.env_file_patterns,
                                                                 worktree_config::kEnvFilePatternsLabel));
  // These names are skipped at any depth, whether file or folder. Dependency entries with a slash
  // are not in the set, so the walk does enter those folders.
  std::set<std::string> pruned{".git"};
  for (const auto& entry : config.dependency_link_dirs)
    if (entry.find('/') == std::string::npos) pruned.insert(entry);

  std::error_code ec;
  // Without the follow option the walk does not descend into linked folders.
  fs::recursive_directory_iterator walk(repo_path, fs::directory_options::none, ec);
  if (ec) return fail("Failed to walk repo for env files: " + common::os_error_text(ec));
  for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (ec) return fail("Failed to walk repo for env files: " + common::os_error_text(ec));
    const fs::directory_entry& entry = *walk;
    if (pruned.count(entry.path().filename().string())) {
      // Must come before the next increment, which would otherwise enter the folder.
      walk.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    auto status = entry.symlink_status(type_ec);
    // Links are not copied, even when they point at a regular file, and an entry whose type cannot
    // be read is passed over.
    if (type_ec || !fs::is_regular_file(status)) continue;
    fs::path relative = entry.path().lexically_relative(repo_path);
    if (relative.empty())
      return fail("Failed to relativize env file " + quoted_path(entry.path()) + ": prefix not found");
    std::string git_path = relative_path_to_git_path(relative);
    // The pattern test runs first because each file that passes it costs a git process.
    if (matcher.matched_path_or_any_parents(git_path, false) != GitignoreMatcher::Match::ignore) continue;

    // check-ignore exits with 0 for an ignored path, 1 for one that is not, and another code on
    // error. A tracked file gives 1 even if a pattern matches it, and the checkout supplies that
    // file already.
    auto check = run_git_with_status(repo_path, {"check-ignore", "--quiet", "--", literal_path_argument(git_path)});
    if (!check) return fail("git check-ignore failed to start: " + check.error());
    if (check->exit_code() == 1) continue;
    if (check->exit_code() != 0)
      return fail("git check-ignore failed for " + git_path + ": " +
                  std::string(common::utf8::trim(common::utf8::decode_lossy(check->stderr_bytes))));

    // The checkout may hold a link where the main tree holds a folder or the file: the copy only
    // ever lands inside the worktree.
    fs::path destination = worktree_path / relative;
    auto copy_failed = [&](std::string_view why) {
      return fail("Failed to copy env file " + quoted_path(entry.path()) + " -> " + quoted_path(destination) + ": " +
                  std::string(why));
    };
    // Read beneath the repository by the walk's relative path: a folder swapped for a link since
    // the walk saw it cannot lead the read outside.
    auto source = common::RegularFile::open_beneath(repo_path, relative);
    if (!source) return copy_failed(source.error());
    auto bytes = common::read_regular_file_bounded(*source, kMaxEnvFileBytes);
    if (!bytes) return copy_failed(bytes.error());
    // The permissions are those the walk saw, passed along so that a private env file need not
    // become readable to others.
    auto written = common::write_file_below(worktree_path, relative, *bytes, status.permissions());
    if (!written) return copy_failed(written.error());
    if (written->refusal) log_refusal("create.env_copy.refused", repo_path, worktree_path, destination, *written->refusal);
  }
  // As with the folder search, a failed step ends the loop, and without this check a walk cut
  // short would pass for a complete one.
  if (ec) return fail("Failed to walk repo for env files: " + common::os_error_text(ec));
  return {};
}

}  // namespace git_workspace
