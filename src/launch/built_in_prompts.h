// The seven built-in prompts that every launch wraps around the user's message, and the user's
// overrides of them (the "default_prompt_overrides" setting: a JSON array of {"id", "text"}).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/tx.h"

namespace agent_launch {

// The built-in definitions as JSON text: seven objects with "id", "label", "description",
// "defaultText" and, for the context envelope, "variables".
std::string_view built_in_prompt_definitions_json();

struct DefaultPromptDefinition {
  std::string id;
  std::string default_text;
};
// From {"id", "defaultText"} (other keys skipped) or [id, defaultText].
Result<DefaultPromptDefinition> read_json(const common::Json& value, json_read::Tag<DefaultPromptDefinition>);

using PromptVariables = std::span<const std::pair<std::string_view, std::string_view>>;

// The built-in texts with the user's overrides, read once and looked up by id.
class PromptTexts {
 public:
  // Reads the overrides setting inside the caller's read (a store error passes through). The
  // built-in array is parsed once per process.
  static Result<PromptTexts> load(db::ReadTx& tx);

  // The text in force for id: the first override whose trimmed "id" matches and whose "text" is not
  // blank (used trimmed), else the built-in text as it is; then every "{{name}}" of each variable
  // replaced, variables in order, left to right without rescanning an inserted value. Fails with
  // "Invalid built-in prompt definitions: {}" or "Unknown default prompt {}." (overrides never add
  // prompts).
  Result<std::string> effective(std::string_view id, PromptVariables variables = {}) const;

 private:
  const std::vector<DefaultPromptDefinition>* built_ins_ = nullptr;
  std::string built_ins_error_;
  common::Json overrides_;  // the setting's array, or null
};

// One lookup: loads the texts and returns effective(id, variables).
Result<std::string> effective_prompt(db::ReadTx& tx, std::string_view id, PromptVariables variables = {});

// Every occurrence of "{{name}}" replaced by value, left to right, inserted text not rescanned.
std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value);

}  // namespace agent_launch
