/*
 * Works on a copy of the artifact list and writes it back at the end: entries with the incoming id
 * are dropped, the primary flag is settled against what remains, and the artifact goes last. The
 * flag step must follow the removal, so that an unflagged artifact replacing the sole entry finds
 * an empty list and becomes primary.
 */
#include "db/payload/artifacts.h"

namespace artifacts {
namespace {

// The artifact's primary flag: "isPrimary", else "is_primary"; the first key present decides.
const common::Json* primary_flag(const common::Json& artifact) {
  if (!artifact.is_object()) return nullptr;
  for (const char* key : {"isPrimary", "is_primary"})
    if (auto it = artifact.find(key); it != artifact.end()) return &*it;
  return nullptr;
}

}  // namespace

void set_artifact_primary_flag(common::Json& artifact, bool primary) {
  if (!artifact.is_object()) return;
  // Dropping the other spelling keeps the two from disagreeing.
  artifact.erase("is_primary");
  artifact["isPrimary"] = primary;
}

ArtifactUpsert upsert_artifact_in_execution_data(common::Json& execution_data, common::Json artifact) {
  if (!execution_data.is_object()) execution_data = common::Json::object();
  common::Json list = common::Json::array();
  if (auto it = execution_data.find("artifacts"); it != execution_data.end() && it->is_array()) list = *it;

  // Only a text id replaces; artifacts without one accumulate.
  if (auto id = artifact.is_object() ? artifact.find("id") : artifact.end(); id != artifact.end() && id->is_string()) {
    common::Json kept = common::Json::array();
    for (auto& entry : list) {
      auto entry_id = entry.is_object() ? entry.find("id") : entry.end();
      if (entry_id == entry.end() || *entry_id != *id) kept.push_back(std::move(entry));
    }
    list = std::move(kept);
  }

  // An explicit false is kept even for the only entry, and a non-boolean "isPrimary" hides a
  // boolean "is_primary".
  const common::Json* flag = primary_flag(artifact);
  if (flag && flag->is_boolean()) {
    if (flag->get<bool>()) {
      for (auto& entry : list) set_artifact_primary_flag(entry, false);
      set_artifact_primary_flag(artifact, true);
    }
  } else if (list.empty()) {
    set_artifact_primary_flag(artifact, true);
  }

  list.push_back(artifact);
  execution_data["artifacts"] = list;
  return ArtifactUpsert{std::move(list), std::move(artifact)};
}

}  // namespace artifacts
