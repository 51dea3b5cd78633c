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

// Fails with "{name} must be an absolute path, got {text quoted}" (common::quote_for_message) unless
// text begins with "/". name is the key the caller sent the path under ("repoPath").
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

// The text of a path that may be absent, for a callee that takes an optional text.
inline std::optional<std::string> optional_text(const std::optional<AbsolutePath>& path) {
  return path ? std::optional<std::string>(path->text()) : std::nullopt;
}

}  // namespace common
