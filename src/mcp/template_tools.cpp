/*
 * Answers the two template tools from one source: both load the whole template list from the store
 * and pick from it in memory. The registered handlers unpack arguments and check that a store is
 * present, then call the public functions, which need an open store. Bad arguments become
 * kInvalidParams errors, while store trouble goes through store_error.
 */
#include "mcp/template_tools.h"

#include <string>

#include "common/ascii_case.h"
#include "common/utf8.h"
#include "mcp/prompt_templates.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"

namespace mcp {

using common::Json;

namespace {

ToolOutcome store_error(std::string message) { return tool_error(kTemplateOrOutputFailed, std::move(message)); }

// Returns a shared pointer, so the store stays alive for the whole call.
std::shared_ptr<db::Store> store_of(const ToolCall& call) { return call.context.store; }

constexpr std::string_view kNoStore = "The store is not open.";

}  // namespace

ToolOutcome list_prompt_templates(db::Store& store, std::optional<std::string_view> kind) {
  std::string filter;
  if (kind) {
    // After trimming and lower-casing, " Node " filters as "node"; a blank kind leaves the filter
    // empty, which keeps all templates.
    filter = common::ascii_lower(common::utf8::trim(*kind));
    if (!filter.empty() && filter != "node" && filter != "orchestration")
      return std::unexpected(PendingError{kInvalidParams, "kind must be node or orchestration"});
  }
  auto templates = load_prompt_templates(store);
  if (!templates) return store_error(std::move(templates).error());
  Json kept = Json::array();
  for (Json& record : *templates)
    if (filter.empty() || record["kind"] == filter) kept.push_back(std::move(record));
  // Counted before the move below empties kept.
  const size_t count = kept.size();
  return tool_text_result(common::to_pretty(Json{{"count", count}, {"templates", std::move(kept)}}));
}

ToolOutcome get_prompt_template(db::Store& store, std::string_view template_id) {
  // Checked before the store is read, so a malformed id fails without loading anything.
  auto id = normalize_template_id(template_id);
  if (!id) return std::unexpected(PendingError{kInvalidParams, "template_id is invalid"});
  auto templates = load_prompt_templates(store);
  if (!templates) return store_error(std::move(templates).error());
  for (Json& record : *templates)
    if (record["id"] == *id) return tool_text_result(common::to_pretty(Json{{"template", std::move(record)}}));
  // Quotes the id as the caller sent it, not its normalised form.
  return std::unexpected(PendingError{kInvalidParams, "Unknown template " + std::string(template_id)});
}

void register_prompt_template_tools(ToolTable& table) {
  table.add_blocking("list_prompt_templates", [](const ToolCall& call) -> ToolOutcome {
    auto store = store_of(call);
    if (!store) return store_error(std::string(kNoStore));
    // A kind that is not a string reads as absent and so lists everything. The temporary string
    // lives until the call returns, which keeps the view into it valid.
    return list_prompt_templates(*store, read_arg_plain(call.arguments, "kind"));
  });
  table.add_blocking("get_prompt_template", [](const ToolCall& call) -> ToolOutcome {
    auto template_id = read_arg_plain(call.arguments, "template_id");
    // The argument is tested before the store, so a missing template_id is reported even when no
    // store is open.
    if (!template_id) return std::unexpected(PendingError{kInvalidParams, "Missing template_id"});
    auto store = store_of(call);
    if (!store) return store_error(std::string(kNoStore));
    return get_prompt_template(*store, *template_id);
  });
}

}  // namespace mcp
