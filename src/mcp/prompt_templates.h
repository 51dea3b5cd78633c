// Prompt templates: the built-in prompts agents refer to by "#label" (planner, reviewer, ...) and
// the user's own list, which the front end stores as one JSON array under the key-value entry
// "orchestration_user_templates". Every read merges the stored list over the built-ins afresh;
// nothing is cached and nothing here writes.
//
// A template after normalisation is an object with "id" ("@" and a canonical name), "kind" ("node"
// or "orchestration"), "label" ("#" and a name) and the trimmed, non-empty "prompt", plus whichever
// of "requiresCommit", "defaultAgentId", "defaultModel", "source" and "updatedAt" its record had,
// unchanged. Its keys are written sorted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/store.h"

namespace mcp {

// The eight built-in records in their fixed order (#planner first, #parallel_implementer last),
// each with "id" and "label" both the "#" label, "source" "built_in"; not yet normalised.
std::vector<common::Json> default_prompt_templates();

// The canonical id of a template name: trimmed, leading "@" and "#" removed, ASCII capitals
// lowered, every run of other characters (space, punctuation, non-ASCII) made one "_", outer "_"
// removed, then "@" in front. None when nothing is left ("##", "  ", "@_").
std::optional<std::string> normalize_template_id(std::string_view text);

// The normalised template of a record, or none when the record is not an object, its kind is not
// exactly "node" or "orchestration", its prompt is not a non-blank string, or it has no usable id
// (a string "id", else a string "label"; a blank string "id" drops the record whatever its label).
std::optional<common::Json> normalize_prompt_template(common::Json record);

// The built-ins with the stored list merged in: a stored template with a known id takes that id's
// place (a built-in's, or an earlier stored one's), a new id is appended in first-appearance order.
// Stored elements that do not normalise are skipped; stored JSON that is not an array counts as
// nothing stored. Fails with the store's text, or "Failed to parse orchestration user templates: {}"
// for stored text that is not JSON.
Result<std::vector<common::Json>> load_prompt_templates(db::Store& store);

// The same merge over a stored text already read (none: nothing stored).
Result<std::vector<common::Json>> merge_prompt_templates(const std::optional<std::string>& stored);

}  // namespace mcp
