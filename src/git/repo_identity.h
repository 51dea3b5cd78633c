// Names of a repository: its working-tree top, its git directories, a stable key shared by all its
// worktrees, and the full id of a commit name. Every call runs git afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace git_workspace {

// Canonical path of the working tree's top-level directory (`git rev-parse --show-toplevel`); the
// trimmed text as git printed it when it cannot be canonicalised. Empty output fails with
// "Git returned an empty repository root."
Result<std::string> canonical_repo_root(const std::filesystem::path& path);

// Absolute path of the working tree's git directory; a relative answer (".git") is joined onto
// repo_path exactly as given. Not canonicalised.
Result<std::filesystem::path> resolve_git_dir(const std::filesystem::path& repo_path);
// The same for the common git directory, shared by the main working tree and its linked worktrees.
Result<std::filesystem::path> resolve_git_common_dir(const std::filesystem::path& repo_path);

// Both git directories from one git call, for work that needs each more than once.
struct GitDirs {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};
Result<GitDirs> resolve_git_dirs(const std::filesystem::path& repo_path);

// 16 lowercase hex digits: FNV-1a 64 of the canonical common git directory's path text. Used as a
// directory name, so it must stay stable across versions.
Result<std::string> stable_repo_key(const std::filesystem::path& repo_path);
// The same key from the common git directory already resolved.
std::string stable_repo_key_of_common_dir(const std::filesystem::path& common_dir);

// FNV-1a, 64 bits, over the bytes of text.
uint64_t fnv1a_64(std::string_view text);

// Full object id of the commit a commit-ish names (annotated tags peel to their commit). The name is
// trimmed; a name beginning with "-" is refused before git runs.
Result<std::string> normalize_commit(const std::filesystem::path& repo_path, std::string_view commit);

// Path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// path_text in debug quotes, for messages.
std::string quoted_path(const std::filesystem::path& path);

// The canonical form of path (links, "." and ".." resolved), or path as given when it has none
// (it does not exist, say).
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

}  // namespace git_workspace
