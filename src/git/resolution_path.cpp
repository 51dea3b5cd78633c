/*
 * Decides whether a path may be written beneath a merge worktree, first by its text alone and then
 * against the disk. resolution_file runs the form check, walks the existing parent folders one by
 * one, and compares canonical paths last. It creates nothing, and its answer holds only for the
 * tree as it was during the call.
 */
#include "git/resolution_path.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "git/git_text.h"
#include "git/repo_identity.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string_view path, std::string_view reason) {
  return fail("Invalid resolution path `" + std::string(path) + "`: " + std::string(reason));
}

// Letter case is ignored because on some file systems ".GIT" opens the same folder as ".git".
bool is_git_dir_name(std::string_view component) {
  return component.size() == 4 && std::equal(component.begin(), component.end(), ".git", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// True when inner is outer or lies beneath it (both canonical).
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, not characters: "/w/ab" does not lie within "/w/a".
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

Status check_resolution_path_form(std::string_view path) {
  if (path.empty()) return refuse(path, "the path is empty");
  if (path.find('\0') != std::string_view::npos) return refuse(path, "the path contains a NUL byte");
  if (path.front() == '/') return refuse(path, "the path must be relative to the repository root");
  for (std::string_view component : split_all(path, '/')) {
    if (component.empty()) return refuse(path, "the path has an empty component");
    if (component == "." || component == "..")
      return refuse(path, "the path must not contain a \"" + std::string(component) + "\" component");
    if (is_git_dir_name(component)) return refuse(path, "the path must not reach into \".git\"");
  }
  return {};
}

Result<fs::path> resolution_file(const fs::path& worktree, std::string_view path) {
  TRY(check_resolution_path_form(path));
  const auto components = split_all(path, '/');
  // The nearest existing parent; the writer creates the missing rest as real directories.
  fs::path nearest = worktree;
  std::string walked;
  // The last component is left out: for "a/b/c.txt" the loop looks at "a" and "a/b".
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    fs::path next = nearest / std::string(components[i]);
    walked += (walked.empty() ? "" : "/") + std::string(components[i]);
    std::error_code ec;
    auto status = fs::symlink_status(next, ec);
    // Tested before ec, because a missing entry may set ec too, and a missing parent is allowed.
    if (status.type() == fs::file_type::not_found) break;
    if (ec) return refuse(path, "`" + walked + "` cannot be inspected: " + ec.message());
    if (fs::is_symlink(status)) return refuse(path, "`" + walked + "` is a symbolic link");
    if (!fs::is_directory(status)) return refuse(path, "`" + walked + "` is not a directory");
    nearest = std::move(next);
  }
  std::error_code ec;
  fs::path root = fs::canonical(worktree, ec);
  if (ec) return refuse(path, "the merge worktree " + path_text(worktree) + " cannot be resolved: " + ec.message());
  // canonical needs an existing path, so the nearest existing parent is resolved, not the file
  // itself.
  fs::path resolved = fs::canonical(nearest, ec);
  if (ec || !lies_within(resolved, root)) return refuse(path, "the path leaves the merge worktree");
  return worktree / fs::path(std::string(path));
}

}  // namespace git_workspace
