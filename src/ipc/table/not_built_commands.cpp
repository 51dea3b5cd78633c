/*
 * Declares the local insight commands by signature alone, with no glue, so that their arguments
 * and reply types can be described before they can be served. The two listings name their row
 * records by module path and name, while the other commands reply with a C++ type or with no
 * value.
 */
#include "ipc/table/not_built_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "db/outbox/outbox.h"

namespace ipc {

using command_registry::Mode;
using command_registry::Signature;
using command_registry::not_built;
using Wrap = command_registry::TypeSpec::Wrap;

namespace {

// These pairs repeat the ones given to not_built in the declarations below. A record added,
// renamed or dropped there needs the same change here, since the compiler does not compare the
// strings.
constexpr NotBuiltRecord kNotBuiltRecords[] = {
    // Local insights.
    {"db", "LocalInsightRow"},
    {"db", "LocalInsightCandidateRow"},
};

}  // namespace

std::span<const NotBuiltRecord> not_built_records() { return kNotBuiltRecords; }

// No signature here calls never_fails, so each counts as able to fail and is exported with a
// result type that pairs its value with a string error.
void declare_not_built_commands(command_registry::CommandTable& table) {
  // Local insights.
  table.declare(Signature("list_local_insights", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .returns(not_built("db", "LocalInsightRow", Wrap::list)));
  // Wrap::list makes the reply an array of the named record; without it the reply would be
  // described as a single row.
  table.declare(Signature("list_local_insight_candidates", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .returns(not_built("db", "LocalInsightCandidateRow", Wrap::list)));
  // The std::optional type is what makes mutation_id optional: the page may leave out "mutationId"
  // or send null, but must send the other four. The payload is declared as a string, so it travels
  // as JSON text and not as a nested object.
  table.declare(Signature("upsert_local_insight", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("insight_id")
                    .arg<std::string>("payload_json")
                    .arg<std::optional<std::string>>("mutation_id")
                    .returns<db::LocalSyncEventRow>());
  table.declare(Signature("local_first_dismiss_insight", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("insight_id")
                    .returns<db::LocalSyncEventRow>());
  // returns<void> means a successful reply is JSON null. Only "contextJson" may be left out.
  table.declare(Signature("record_local_insight_feedback", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("insight_id")
                    .arg<std::string>("action")
                    .arg<std::optional<std::string>>("context_json")
                    .returns<void>());
}

}  // namespace ipc
