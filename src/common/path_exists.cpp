/*
 * One stat call decides; the details it fills in are dropped.
 */
#include "common/path_exists.h"

#include <sys/stat.h>

namespace common {

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace common
