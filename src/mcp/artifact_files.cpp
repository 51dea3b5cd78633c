#include "mcp/artifact_files.h"

#include <system_error>

#include "common/file_io.h"
#include "common/ids.h"
#include "common/nul_byte.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

bool is_safe_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Length of the UTF-8 sequence at text[at] when valid there, else 1 (an invalid byte is one
// character of its own).
size_t char_length(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (at + length > text.size() || !common::utf8::is_valid(text.substr(at, length))) return 1;
  return length;
}

bool lies_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

}  // namespace

std::string safe_artifact_filename(std::string_view text) {
  std::string safe;
  for (size_t at = 0; at < text.size();) {
    const size_t length = char_length(text, at);
    safe += length == 1 && is_safe_byte(static_cast<unsigned char>(text[at])) ? text[at] : '-';
    at += length;
  }
  const size_t first = safe.find_first_not_of('-');
  if (first == std::string::npos) return "artifact";
  return safe.substr(first, safe.find_last_not_of('-') - first + 1);
}

fs::path artifact_folder(const app::AppHandle& app, std::string_view node_id) {
  return app.dirs().data_dir / "artifacts" / safe_artifact_filename(node_id);
}

namespace {

// The allowed folder that holds an absolute path, and the path beneath it. A folder is matched as
// written and as its real path: an agent may name its files either way.
std::optional<std::pair<fs::path, fs::path>> place_beneath(const fs::path& named,
                                                           const std::vector<fs::path>& allowed) {
  const fs::path wanted = named.lexically_normal();
  for (const fs::path& folder : allowed) {
    std::error_code ec;
    for (const fs::path& form : {folder.lexically_normal(), fs::weakly_canonical(folder, ec)}) {
      const fs::path root = form.has_filename() ? form : form.parent_path();
      if (!root.empty() && lies_under(wanted, root)) return std::pair{folder, wanted.lexically_relative(root)};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ArtifactSource> open_artifact_source(const std::string& path, const std::optional<fs::path>& worktree,
                                            const std::vector<fs::path>& allowed) {
  // The system would read such a path only up to its NUL: a file the agent did not name.
  if (path.find('\0') != std::string::npos)
    return fail("Could not read artifact file: " + std::string(common::kNulByteMessage));
  auto outside = [&] { return fail("Artifact path is outside the agent's worktree: " + path); };
  const fs::path named(path);
  std::optional<std::pair<fs::path, fs::path>> place;
  if (named.is_relative()) {
    if (worktree) place = std::pair{*worktree, named};
  } else {
    place = place_beneath(named, allowed);
  }
  if (!place) return outside();
  const auto& [folder, beneath] = *place;
  const fs::path shown = (folder / beneath).lexically_normal();
  auto file = common::RegularFile::open_beneath(folder, beneath, common::Links::follow);
  if (file) return ArtifactSource{std::move(*file), shown};
  if (file.error() == common::kOutsideFolderRefusal) return outside();
  if (file.error() == common::kNotRegularRefusal || file.error() == common::os_error_text(EISDIR))
    return fail("Artifact path is not a file: " + shown.string());
  return fail("Could not read artifact file " + path + ": " + file.error());
}

Result<fs::path> durable_artifact_path(const app::AppHandle& app, std::string_view node_id, std::string_view artifact_id,
                                       const ArtifactSource& opened, const std::optional<std::string>& filename) {
  if (app.dirs().data_dir.empty()) return fail(std::string("Could not resolve app data dir: no data directory"));
  const fs::path& source = opened.path;
  std::error_code ec;

  const size_t colon = artifact_id.rfind(':');
  std::string_view id_part = colon == std::string_view::npos ? artifact_id : artifact_id.substr(colon + 1);
  if (common::utf8::trim(id_part).empty()) id_part = "artifact";
  std::string file_part = "artifact";
  if (filename) file_part = *filename;
  else if (const std::string last = source.filename().string(); !last.empty() && common::utf8::is_valid(last)) file_part = last;

  const fs::path artifacts_root = app.dirs().data_dir / "artifacts";
  const fs::path folder = artifact_folder(app, node_id);
  const fs::path target = folder / (safe_artifact_filename(id_part) + "-" + safe_artifact_filename(file_part));
  fs::create_directories(folder, ec);
  if (ec) return fail("Could not create artifact directory " + folder.string() + ": " + ec.message());
  const fs::path root = fs::canonical(artifacts_root, ec);
  const fs::path placed = fs::weakly_canonical(target, ec);
  if (ec || !lies_under(placed, root) || placed == root)
    return fail("Artifact copy " + target.string() + " would leave the artifacts folder.");
  if (opened.file.is_same_file(placed)) return target;

  auto copy_failed = [&](const std::string& why) {
    return fail("Could not copy artifact file " + source.string() + " to " + target.string() + ": " + why);
  };
  const fs::path temporary = folder / (".tmp-" + common::new_uuid_v4());
  if (auto copied = common::copy_regular_file_bounded(opened.file, temporary, kMaxArtifactFileBytes); !copied)
    return copy_failed(copied.error());
  fs::rename(temporary, target, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(temporary, ec);
    return copy_failed(why);
  }
  return target;
}

}  // namespace mcp
