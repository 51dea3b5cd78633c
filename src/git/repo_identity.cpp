#include "git/repo_identity.h"

#include <cstdio>
#include <system_error>

#include "common/utf8.h"
#include "git/git_runner.h"
#include "git/git_text.h"

namespace git_workspace {

namespace {

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

Result<std::filesystem::path> resolve_dir(const std::filesystem::path& repo_path, const char* flag) {
  std::string out = TRY(run_git(repo_path, {"rev-parse", flag}));
  std::filesystem::path dir(trimmed(out));
  if (dir.is_absolute()) return dir;
  return repo_path / dir;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return common::utf8::decode_lossy(path.native()); }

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

uint64_t fnv1a_64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

Result<std::string> stable_repo_key(const std::filesystem::path& repo_path) {
  std::filesystem::path common_dir = TRY(resolve_git_common_dir(repo_path));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a_64(path_text(canonical_or_same(common_dir)))));
  return std::string(hex);
}

Result<std::string> normalize_commit(const std::filesystem::path& repo_path, std::string_view commit) {
  std::string name = trimmed(commit);
  // rev-parse in git 2.39 does not understand --end-of-options, so refusing is the only guard here.
  TRY(refuse_option_revision(name));
  std::string out = TRY(run_git(repo_path, {"rev-parse", name + "^{commit}"}));
  return trimmed(out);
}

}  // namespace git_workspace
