// The built-in prompt templates and the merge of the user's stored list over them.
#include "mcp/prompt_templates.h"

#include <array>
#include <unordered_map>

#include "common/ascii_case.h"
#include "common/utf8.h"
#include "db/settings/settings.h"

namespace mcp {

using common::Json;

namespace {

// The views point at string literals, which live as long as the program, so the table owns nothing
// and can be constexpr.
struct BuiltInTemplate {
  // Serves as both id and label in the raw record; normalisation later turns the id "#planner"
  // into "@planner" and keeps the label.
  std::string_view label;
  std::string_view kind;
  bool requires_commit;
  std::string_view prompt;
};

// clang-format off
constexpr std::array<BuiltInTemplate, 8> kBuiltIns{{
    {"#planner", "node", true,
     "Understand the current codebase around the request, then write an implementation plan.\n"
     "\n"
     "Prefer integrating with the existing domain model over inventing new names, helpers, or parallel "
     "abstractions. Fix the current concept unless the bug reveals a truly missing concept, new "
     "functionality, or business logic that requires it."},
    {"#synthesizer", "node", true,
     "Look at the shared commits. They may contain implementations, plans, or other outputs.\n"
     "\n"
     "Compare them and select the commit that best matches the requirement.\n"
     "\n"
     "If other implementations contain better ideas, include those ideas and write the final changes.\n"
     "\n"
     "The final synthesized output should combine the best ideas and feel coherent and seamless."},
    {"#reviewer", "node", false,
     "Review the commit for correctness and regressions.\n"
     "\n"
     "Also assess the result at a high level: identify major missed opportunities or significantly "
     "better, simpler, cleaner, or more elegant alternative solutions."},
    {"#fixer", "node", true,
     "Review the reviewer suggestions.\n"
     "\n"
     "For each suggestion, implement it if you agree. If you disagree, explain why."},
    {"#implementer", "node", true,
     "Implement the plan thoroughly and correctly.\n"
     "\n"
     "You may adjust small implementation details as you learn the codebase, but keep the functionality "
     "aligned with the user's requirement."},
    {"#handoff", "node", false,
     "Your job is to reduce the user's mental load because the user may not want to read full plans or "
     "test full implementations.\n"
     "\n"
     "Be brief, concrete, and selective. Do not ask broad approval questions. Ask the user for "
     "clarification only when the answer is required to avoid a wrong implementation, unsafe change, "
     "failed acceptance, or materially different product direction.\n"
     "\n"
     "Write the response with exactly these sections:\n"
     "\n"
     "## What Matters\n"
     "- 2 to 4 bullets covering the key decision, plan, or implementation outcome in simple words.\n"
     "\n"
     "## User Attention Needed\n"
     "- Only blockers, risky assumptions, or required clarifications.\n"
     "- If there are none, write: None.\n"
     "\n"
     "## Suggested Next Step\n"
     "One concrete sentence.\n"
     "\n"
     "## Quick Checks\n"
     "- For planning, list only clarifications that truly affect implementation.\n"
     "- For implementation, list the smallest useful things the user should test before accepting or "
     "requesting changes."},
    {"#parallel_planners", "orchestration", false,
     "Create three parallel #planner runs named A, B, and C.\n"
     "Create a #synthesizer sibling D to combine the plans.\n"
     "Create a #handoff E as a child of D.\n"
     "\n"
     "Share the handoff's output with the user after finishing."},
    {"#parallel_implementer", "orchestration", false,
     "Create three parallel #implementer runs named A, B, and C.\n"
     "Create a #synthesizer sibling D to combine the plans.\n"
     "\n"
     "Loop up to 3 times:\n"
     "- Create a #reviewer sibling to review the latest synthesized plan.\n"
     "- Create a #fixer child of D for the first pass, then a child of the previous fixer for later "
     "passes.\n"
     "\n"
     "Run a #handoff as a child of the final fixer.\n"
     "\n"
     "Share the handoff's output with the user after finishing."},
}};
// clang-format on

// The keys a stored record may carry beyond id, kind, label and prompt; copied as they are.
constexpr std::array<std::string_view, 5> kPassedThrough{"requiresCommit", "defaultAgentId", "defaultModel", "source",
                                                         "updatedAt"};

// Has no capitals because its caller lowers each character first. "-" is kept, so "Code-Review"
// becomes "@code-review" and stays distinct from "@code_review".
bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Returns a pointer into the object, or null when the key is missing or its value is no string.
// The pointer holds only while that member is neither moved nor changed.
const std::string* string_member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Builds raw records in the shape a stored one has, so that built-ins and the user's templates
// pass through the same normalisation and get comparable ids.
std::vector<Json> default_prompt_templates() {
  std::vector<Json> records;
  records.reserve(kBuiltIns.size());
  for (const auto& built_in : kBuiltIns) {
    Json record{{"id", built_in.label},
                {"kind", built_in.kind},
                {"label", built_in.label},
                {"prompt", built_in.prompt},
                {"source", "built_in"}};
    // Written only when true; a template that needs no commit has no such key at all.
    if (built_in.requires_commit) record["requiresCommit"] = true;
    records.push_back(std::move(record));
  }
  return records;
}

// Traced for " #My  Plan! ": trimming gives "#My  Plan!", dropping the mark "My  Plan!", the loop
// "my_plan_" and the final cut "@my_plan". A result fed in again comes out unchanged, so ids that
// are already canonical can be passed safely through here.
std::optional<std::string> normalize_template_id(std::string_view text) {
  std::string_view rest = common::utf8::trim(text);
  while (!rest.empty() && (rest.front() == '@' || rest.front() == '#')) rest.remove_prefix(1);
  std::string name;
  bool in_gap = false;  // inside a run of characters that each become the one "_"
  for (char c : rest) {
    c = common::ascii_lower(c);
    // A "_" in the text is an id character and ends a gap, so it is not merged with a neighbouring
    // one: "a_ b" becomes "a__b".
    if (is_id_char(c)) {
      name.push_back(c);
      in_gap = false;
    } else if (!in_gap) {
      // Every byte of a non-ASCII character falls here, so the character gives one "_" too.
      name.push_back('_');
      in_gap = true;
    }
  }
  // Finds nothing both for an empty name and for one made only of "_". Past this check there is at
  // least one other character, so the search from the end must succeed.
  const size_t first = name.find_first_not_of('_');
  if (first == std::string::npos) return std::nullopt;
  const size_t last = name.find_last_not_of('_');
  return "@" + name.substr(first, last - first + 1);
}

// Takes the record by value because it moves members out of it at the end. The checks come first
// and work through pointers and views into the record, so nothing in it may be changed before the
// new object is built.
std::optional<Json> normalize_prompt_template(Json record) {
  if (!record.is_object()) return std::nullopt;
  const std::string* kind = string_member(record, "kind");
  if (!kind || (*kind != "node" && *kind != "orchestration")) return std::nullopt;
  const std::string* prompt = string_member(record, "prompt");
  if (!prompt) return std::nullopt;
  std::string_view trimmed_prompt = common::utf8::trim(*prompt);
  if (trimmed_prompt.empty()) return std::nullopt;
  const std::string* label = string_member(record, "label");
  const std::string* raw_id = string_member(record, "id");
  // Any "id" that is not a string, such as a number, counts as missing and lets the label stand
  // in.
  if (!raw_id) raw_id = label;
  if (!raw_id) return std::nullopt;
  auto id = normalize_template_id(*raw_id);
  if (!id) return std::nullopt;

  std::string shown;
  // The shown label keeps its capitals and inner spaces; only the id is canonical. A label "My
  // Plan" is shown as "#My Plan" beside the id "@my_plan", and "@Plan" is shown as "#Plan".
  if (label) {
    std::string_view trimmed = common::utf8::trim(*label);
    if (trimmed.starts_with('#')) {
      shown = std::string(trimmed);
    } else {
      while (!trimmed.empty() && trimmed.front() == '@') trimmed.remove_prefix(1);
      shown = "#" + std::string(trimmed);
    }
  } else {
    // The id starts with "@", so dropping one character leaves the name: "@my_plan" is shown as
    // "#my_plan".
    shown = "#" + id->substr(1);
  }

  // Copies the kind and the trimmed prompt, both of which still live inside the record.
  Json normalized{{"id", *id}, {"kind", *kind}, {"label", std::move(shown)}, {"prompt", std::string(trimmed_prompt)}};
  // Values are moved over without a type check, a null included, so readers of these keys must
  // check the type themselves. A key that is absent stays absent.
  for (std::string_view key : kPassedThrough)
    if (auto found = record.find(key); found != record.end()) normalized[std::string(key)] = std::move(*found);
  return normalized;
}

// Keeps the templates in a list for their order and a map from id to list position for finding
// duplicates. A replacement is whole, not member by member: a stored "#Planner" becomes
// "@planner", takes position 0, and loses the built-in's "requiresCommit" unless it brings its
// own.
Result<std::vector<Json>> merge_prompt_templates(const std::optional<std::string>& stored) {
  std::vector<Json> templates;
  std::unordered_map<std::string, size_t> position_of;
  auto place = [&](Json normalized) {
    // Copied out first, because the template is moved into the list while the id is still needed
    // for the map.
    std::string id = normalized["id"].get<std::string>();
    if (auto known = position_of.find(id); known != position_of.end()) {
      templates[known->second] = std::move(normalized);
      return;
    }
    // The size before the append is the index the new template will have, so this line has to stay
    // ahead of the push.
    position_of.emplace(std::move(id), templates.size());
    templates.push_back(std::move(normalized));
  };
  for (Json& record : default_prompt_templates())
    if (auto normalized = normalize_prompt_template(std::move(record))) place(std::move(*normalized));
  if (!stored) return templates;

  // The parse refuses nesting beyond the common depth limit, so a hostile entry cannot exhaust the
  // stack while it is read or written back.
  auto parsed = common::parse_json(*stored);
  // Text that does not parse fails the whole merge, and the caller does not even get the
  // built-ins; a single bad element further down is merely skipped.
  if (!parsed) return fail("Failed to parse orchestration user templates: " + parsed.error());
  if (!parsed->is_array()) return templates;
  // The parsed array is local, so its elements can be moved from. They are placed in stored order,
  // which makes the last of several with one id win.
  for (Json& element : *parsed)
    if (auto normalized = normalize_prompt_template(std::move(element))) place(std::move(*normalized));
  return templates;
}

// Only the lookup runs inside the read transaction; parsing and merging happen after it has ended.
// A failed read returns from here at once.
Result<std::vector<Json>> load_prompt_templates(db::Store& store) {
  auto stored = TRY(store.read([](db::ReadTx& tx) {
    return db::settings::local_app_kv_get(tx, db::settings::kOrchestrationUserTemplatesKey);
  }));
  return merge_prompt_templates(stored);
}

}  // namespace mcp
