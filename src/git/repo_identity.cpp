/*
 * Asks git rev-parse where a repository lives and which commit a name means, and derives a key
 * from the answer. Directory answers go through joined_onto, which makes relative ones usable
 * outside git's own working directory. The key is built in a chain: common git directory,
 * canonical path, text, hash, hex digits; a change to any link changes the keys.
 */
#include "git/repo_identity.h"

#include <cstdio>
#include <system_error>

#include "common/quote.h"
#include "common/utf8.h"
#include "git/git_runner.h"
#include "git/git_text.h"

namespace git_workspace {

namespace {

// git runs in repo_path, so a relative answer is relative to it: ".git\n" for /w/app becomes
// /w/app/.git. Trimming removes the line end, which would otherwise become part of the path.
std::filesystem::path joined_onto(const std::filesystem::path& repo_path, std::string_view answer) {
  std::filesystem::path dir(trimmed(answer));
  if (dir.is_absolute()) return dir;
  return repo_path / dir;
}

Result<std::filesystem::path> resolve_dir(const std::filesystem::path& repo_path, const char* flag) {
  return joined_onto(repo_path, TRY(run_git(repo_path, {"rev-parse", flag})));
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return common::utf8::decode_lossy(path.native()); }

std::string quoted_path(const std::filesystem::path& path) { return common::debug_quote(path_text(path)); }

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  // The error_code overload reports failure through ec instead of throwing, which lets a missing
  // path fall back to itself.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

Result<std::string> canonical_repo_root(const std::filesystem::path& path) {
  std::string out = TRY(run_git(path, {"rev-parse", "--show-toplevel"}));
  std::string top = trimmed(out);
  if (top.empty()) return fail("Git returned an empty repository root.");
  return path_text(canonical_or_same(top));
}

Result<std::filesystem::path> resolve_git_dir(const std::filesystem::path& repo_path) {
  return resolve_dir(repo_path, "--git-dir");
}

Result<std::filesystem::path> resolve_git_common_dir(const std::filesystem::path& repo_path) {
  return resolve_dir(repo_path, "--git-common-dir");
}

Result<GitDirs> resolve_git_dirs(const std::filesystem::path& repo_path) {
  // git answers the two questions on two lines, in the order asked.
  const std::string out = TRY(run_git(repo_path, {"rev-parse", "--git-dir", "--git-common-dir"}));
  const size_t line_end = out.find('\n');
  if (line_end == std::string::npos) return fail("Git did not name both git directories.");
  // The second part still carries git's final line end; joined_onto trims it.
  return GitDirs{joined_onto(repo_path, std::string_view(out).substr(0, line_end)),
                 joined_onto(repo_path, std::string_view(out).substr(line_end + 1))};
}

uint64_t fnv1a_64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // The bytes must be unsigned: a negative char would be sign-extended and flip the upper bits of
  // the hash. The product wraps modulo 2^64, as FNV intends.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

Result<std::string> stable_repo_key(const std::filesystem::path& repo_path) {
  return stable_repo_key_of_common_dir(TRY(resolve_git_common_dir(repo_path)));
}

std::string stable_repo_key_of_common_dir(const std::filesystem::path& common_dir) {
  // Sixteen digits and the terminating NUL. Zero padding keeps the length fixed for small hashes
  // too.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a_64(path_text(canonical_or_same(common_dir)))));
  return std::string(hex);
}

Result<std::string> normalize_commit(const std::filesystem::path& repo_path, std::string_view commit) {
  std::string name = trimmed(commit);
  // rev-parse in git 2.39 does not understand --end-of-options, so refusing is the only guard here.
  TRY(refuse_option_revision(name));
  // The suffix makes a tree or blob fail instead of returning an id that is no commit.
  std::string out = TRY(run_git(repo_path, {"rev-parse", name + "^{commit}"}));
  return trimmed(out);
}

}  // namespace git_workspace
