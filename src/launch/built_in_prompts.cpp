/*
 * Turns the constant JSON of built-in prompts into definitions, lays the stored overrides over
 * them and yields the text for an id with its placeholders filled. A caller that needs several
 * texts loads one PromptTexts and queries it repeatedly, while effective_prompt does both steps
 * for a single lookup. The parsed definitions are shared by the whole process through a pointer;
 * the overrides belong to each PromptTexts and reflect the transaction they were read in. A parse
 * failure of the definitions is kept at load and reported when a text is asked for.
 */
#include "launch/built_in_prompts.h"

#include <array>

#include "common/json_record.h"
#include "common/utf8.h"
#include "db/settings/settings.h"

namespace agent_launch {

using common::Json;

Result<DefaultPromptDefinition> read_json(const Json& value, json_read::Tag<DefaultPromptDefinition>) {
  // The order fixes the indexes used below: 0 is "id", 1 is "defaultText".
  static constexpr std::array<std::string_view, 2> kKeys = {"id", "defaultText"};
  auto m = TRY(json_read::RecordMembers::of(value, "DefaultPromptDefinition", kKeys));
  DefaultPromptDefinition definition;
  definition.id = TRY(m.required<std::string>(0));
  definition.default_text = TRY(m.required<std::string>(1));
  TRY(m.finish());
  return definition;
}

namespace {

// Parsed on first use and kept for the life of the process: the text is a constant.
const Result<std::vector<DefaultPromptDefinition>>& built_in_definitions() {
  static const Result<std::vector<DefaultPromptDefinition>> definitions =
      [] -> Result<std::vector<DefaultPromptDefinition>> {
    auto parsed = TRY(common::parse_json_strict(built_in_prompt_definitions_json()));
    return json_read::read<std::vector<DefaultPromptDefinition>>(parsed);
  }();
  return definitions;
}

}  // namespace

std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value) {
  const std::string placeholder = "{{" + std::string(name) + "}}";
  std::string out;
  size_t from = 0;
  while (true) {
    // The search runs over the input, not over out, so a value that contains its own placeholder
    // ends: "x{{a}}y" with the value "{{a}}!" gives "x{{a}}!y".
    size_t at = text.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

Result<PromptTexts> PromptTexts::load(db::ReadTx& tx) {
  PromptTexts texts;
  // The reference is to a function-local static, so the pointer kept in texts stays valid after
  // load returns.
  const auto& definitions = built_in_definitions();
  if (definitions)
    texts.built_ins_ = &*definitions;
  else
    texts.built_ins_error_ = definitions.error();
  auto stored = TRY(db::settings::local_app_kv_get(tx, db::settings::kDefaultPromptOverridesKey));
  // An absent, unparsable or non-array setting leaves overrides_ null, so the built-in texts apply
  // and the load still succeeds.
  if (stored)
    if (auto parsed = common::parse_json(*stored); parsed && parsed->is_array()) texts.overrides_ = std::move(*parsed);
  return texts;
}

Result<std::string> PromptTexts::effective(std::string_view id, PromptVariables variables) const {
  if (!built_ins_) return fail("Invalid built-in prompt definitions: " + built_ins_error_);
  const DefaultPromptDefinition* definition = nullptr;
  for (const auto& candidate : *built_ins_)
    if (candidate.id == id) {
      definition = &candidate;
      break;
    }
  if (!definition) return fail("Unknown default prompt " + std::string(id) + ".");
  std::string text = definition->default_text;
  if (overrides_.is_array()) {
    for (const Json& element : overrides_) {
      if (!element.is_object()) continue;
      auto element_id = element.find("id");
      auto element_text = element.find("text");
      if (element_id == element.end() || !element_id->is_string() || element_text == element.end() ||
          !element_text->is_string())
        continue;
      if (common::utf8::trim(element_id->get_ref<const std::string&>()) != id) continue;
      std::string_view replacement = common::utf8::trim(element_text->get_ref<const std::string&>());
      // A blank override is passed over without ending the search: a later element with the same
      // id can still apply.
      if (replacement.empty()) continue;
      text = std::string(replacement);
      break;
    }
  }
  for (const auto& [name, value] : variables) text = fill_placeholder(text, name, value);
  return text;
}

Result<std::string> effective_prompt(db::ReadTx& tx, std::string_view id, PromptVariables variables) {
  auto texts = TRY(PromptTexts::load(tx));
  return texts.effective(id, variables);
}

}  // namespace agent_launch
