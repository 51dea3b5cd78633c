// A path from outside (a page command's argument, a field of its record) that names where to act, a
// repository or a worktree, is taken only when absolute. git reads `-C ""` as "stay where you are"
// and a relative path against the process's working folder, as every file call does: an empty or
// relative path would act on the application's own working folder (for the desktop application,
// usually the user's home folder). An absolute path is kept exactly as given: not trimmed, not
// canonicalised, not checked further.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace common {

// Whether text is an absolute path (begins with "/"). A path read back from the store (a node's
// payload, a ledger, workspace or session row, an import from the cloud) is held to the same rule
// before anything acts in it: one that is not absolute names no repository or worktree.
inline bool is_absolute_path(std::string_view text) { return text.starts_with('/'); }

// Fails with "{name} must be an absolute path, got {text quoted}" (common::quote_for_message) unless
// text is an absolute path. name is the key the caller sent the path under ("repoPath").
Status check_absolute_path(std::string_view name, std::string_view text);

// A text that passed check_absolute_path. A page command declares an argument of this type where
// it takes a repository or a worktree from the page (command_registry::Declaration::arg), so the
// refusal comes when the arguments are read, before the handler runs; the page still sends a string.
class AbsolutePath {
 public:
  static Result<AbsolutePath> checked(std::string_view name, std::string text) {
    TRY(check_absolute_path(name, text));
    return AbsolutePath(std::move(text));
  }

  const std::string& text() const { return text_; }

 private:
  explicit AbsolutePath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A repository path read as a few commands read theirs: trimmed of white space at both ends
// (common::utf8::trim) before anything else, and, as an optional argument, blank meaning none like
// an absent or null one; the trimmed text is then taken only when absolute, and refused naming it.
// A command declares such an argument as std::optional<common::TrimmedAbsolutePath>.
class TrimmedAbsolutePath {
 public:
  // Fails as check_absolute_path does for the trimmed text (a blank one included).
  static Result<TrimmedAbsolutePath> checked(std::string_view name, std::string_view text);
  // nullopt for a blank text, else as checked.
  static Result<std::optional<TrimmedAbsolutePath>> unless_blank(std::string_view name, std::string_view text);

  const std::string& text() const { return text_; }

 private:
  explicit TrimmedAbsolutePath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The text of a path that may be absent, for a callee that takes an optional text.
template <class Path>
std::optional<std::string> optional_text(const std::optional<Path>& path) {
  return path ? std::optional<std::string>(path->text()) : std::nullopt;
}

}  // namespace common
