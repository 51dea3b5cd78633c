// Whether a path names something, as the system calls that follow links see it.
#pragma once

#include <filesystem>

namespace common {

// True when something is at path, symbolic links followed (a dangling link is nothing); an entry
// that cannot be examined counts as nothing, as a missing one does.
bool exists_following_links(const std::filesystem::path& path);

}  // namespace common
