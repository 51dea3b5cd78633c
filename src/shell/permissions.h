// The checks a plugin command from the page passes before it runs: the grants (window "main", the
// page's own origin), the opener's URL patterns and the shell execute allowlist.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace shell_permissions {

// Succeeds when the grants allow plugin|command for a call from the given window label and page
// URL; otherwise the refusal text.
Status check_grant(std::string_view plugin, std::string_view command, std::string_view window_label,
                   std::string_view page_url);

// Whether a page URL belongs to the application's own front end.
bool is_own_origin(std::string_view page_url);

// Whether the opener may hand this URL to the system (schemes http, https, mailto, tel).
Status check_opener_url(std::string_view url);

// What an allowed execute call runs: the program with its arguments and a working directory.
struct ExecPlan {
  std::vector<std::string> argv;
  std::filesystem::path cwd;  // empty: the application's own
};

// Maps an execute call of the page onto the program Linux runs. Only the allowlisted names are
// accepted, and each gets only what it needs: editors take paths (after "--" where they accept
// it), "xdg-open" one path or URL, "open" a path or URL ("xdg-open") or "-a Terminal <folder>"
// (a terminal in that folder). "explorer" has no Linux meaning and is refused.
Result<ExecPlan> plan_execute(std::string_view program, const std::vector<std::string>& args);

}  // namespace shell_permissions
