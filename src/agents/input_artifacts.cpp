/*
 * Filters the artifact list inside a run's arguments: the JSON is parsed, its path members are
 * resolved and compared with the resolved roots, then rewritten or erased, and the list is put
 * back in place. The roots are resolved once per list, before its artifacts are walked.
 */
#include "agents/input_artifacts.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "common/json.h"
#include "common/utf8.h"

namespace agents {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::string_view kFlag = "--input-artifacts-json";

// The path with every link followed, when something exists there.
std::optional<fs::path> resolved(const fs::path& path) {
  // With a null buffer realpath allocates the result, so it is copied and then released with free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  std::free(real);
  return out;
}

// Compares whole components, not text: /a/bc does not lie within /a/b, though the strings share a
// prefix. A path equal to the root counts as inside.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin(), r = root.begin();
  for (; r != root.end(); ++p, ++r)
    if (p == path.end() || *p != *r) return false;
  return true;
}

class Confinement {
 public:
  Confinement(const fs::path& working_dir, const std::vector<fs::path>& roots) : working_dir_(working_dir) {
    // Candidates are compared after their links are followed, so the roots must be too. A root
    // that does not exist is left out and admits nothing.
    for (const fs::path& root : roots)
      if (auto real = resolved(root)) roots_.push_back(*real);
    if (auto real = resolved(working_dir)) roots_.push_back(*real);
  }

  // The member's path resolved inside a root, or none: the member is then removed.
  void confine(Json& holder, std::string_view key) const {
    if (!holder.is_object()) return;
    auto it = holder.find(key);
    if (it == holder.end() || !it->is_string()) return;
    std::string_view text = common::utf8::trim(it->get_ref<const std::string&>());
    if (text.empty()) return;  // counts as absent for the adapters
    // The resolved path replaces the given one, so the adapter gets the very path that was
    // checked, independent of its working directory.
    if (auto allowed = allowed_file(fs::path(std::string(text)))) *it = allowed->string();
    else holder.erase(it);
  }

 private:
  std::optional<fs::path> allowed_file(fs::path path) const {
    if (path.is_relative()) path = working_dir_ / path;
    auto real = resolved(path);
    if (!real) return std::nullopt;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    for (const fs::path& root : roots_)
      if (lies_within(*real, root)) return real;
    return std::nullopt;
  }

  fs::path working_dir_;
  std::vector<fs::path> roots_;
};

}  // namespace

void confine_input_artifact_paths(std::vector<std::string>& args, const fs::path& working_dir,
                                  const std::vector<fs::path>& roots) {
  // Stops one short of the end, because a flag in last place has no value to rewrite. A repeated
  // flag is handled each time.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != kFlag) continue;
    auto parsed = common::parse_json(args[i + 1]);
    if (!parsed || !parsed->is_array()) continue;
    const Confinement confinement(working_dir, roots);
    for (Json& artifact : *parsed) {
      confinement.confine(artifact, "path");
      confinement.confine(artifact, "absolutePath");
      if (artifact.is_object())
        if (auto storage = artifact.find("storage"); storage != artifact.end()) confinement.confine(*storage, "path");
    }
    args[i + 1] = common::to_compact(*parsed);
  }
}

}  // namespace agents
