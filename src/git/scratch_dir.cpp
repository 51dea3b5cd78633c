#include "git/scratch_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "common/os_error.h"

namespace git_workspace {

namespace fs = std::filesystem;

Result<ScratchDir> ScratchDir::create(std::string_view purpose) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(common::os_error_text(ec));
  std::string pattern = fs::absolute(base / ("quillbay-" + std::string(purpose) + "-XXXXXX"), ec).string();
  if (ec) return fail(common::os_error_text(ec));
  if (!mkdtemp(pattern.data())) return fail(common::last_os_error_text());
  return ScratchDir(pattern);
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace git_workspace
