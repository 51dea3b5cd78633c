// The repository path check behind TelemetryDb::canonical_local_repo_path, with its git deadline
// as a parameter so that a hung git can be shown without waiting the full time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace db {

// How long the check waits for git before killing its process group.
inline constexpr std::chrono::milliseconds kRepoPathGitDeadline{10'000};

Result<std::string> check_local_repo_path(std::string_view path, std::chrono::milliseconds git_deadline);

}  // namespace db
