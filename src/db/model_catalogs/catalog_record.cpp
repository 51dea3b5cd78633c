/*
 * Builds a catalogue record from JSON given either as an object or as an array of values. An array
 * has its length checked first; RecordMembers then offers both forms by place number, so one
 * sequence of reads serves both. Those numbers follow the field order in the header's describe,
 * and a change there must be carried over to the reads and to the required places.
 */
#include "db/model_catalogs/catalog_record.h"

#include <array>
#include <string_view>

#include "common/json_record.h"

namespace runtime_model_catalog {

namespace {

constexpr const auto& kKeys = json_fields::kKeys<RuntimeModelCatalogRecord>;
// Places in kKeys: the first four fields and checked_at.
constexpr size_t kRequired[] = {0, 1, 2, 3, 14};
constexpr size_t kCheckedAt = 14;
constexpr std::string_view kName = "RuntimeModelCatalogRecord";

}  // namespace

Result<RuntimeModelCatalogRecord> read_json(const common::Json& value, json_read::Tag<RuntimeModelCatalogRecord>) {
  if (value.is_array()) {
    // A short array fails at its first missing required place; the optional places after the
    // first four may be left off.
    const size_t n = value.size();
    // Place 14 must exist, so 15 is the shortest accepted length. An array of 2 is reported with
    // length 2, one of 10 with 14.
    if (n <= kCheckedAt)
      return fail(json_read::invalid_length(value, n < 4 ? n : kCheckedAt,
                                            "struct " + std::string(kName) + " with " + std::to_string(kKeys.size()) +
                                                " elements"));
    if (n > kKeys.size()) return fail(json_read::invalid_length(value, n, "fewer elements in array"));
  }
  const auto m = TRY(json_read::RecordMembers::of(value, kName, kKeys));
  RuntimeModelCatalogRecord r;
  TRY(m.read_present(0, r.provider));
  TRY(m.read_present(1, r.canonical_model_id));
  TRY(m.read_present(2, r.cli_model_id));
  TRY(m.read_present(3, r.name));
  // A field read this way but not listed in kRequired keeps its default when absent, such as an
  // empty description or hidden = false.
  TRY(m.read_present(4, r.description));
  TRY(m.read_present(5, r.supported_reasoning_efforts));
  r.default_reasoning_effort = TRY(m.optional<std::string>(6));
  TRY(m.read_present(7, r.input_modalities));
  TRY(m.read_present(8, r.output_modalities));
  TRY(m.read_present(9, r.hidden));
  r.is_default = TRY(m.optional<bool>(10));
  r.status = TRY(m.optional<std::string>(11));
  r.is_free = TRY(m.optional<bool>(12));
  r.source_version = TRY(m.optional<std::string>(13));
  TRY(m.read_present(14, r.checked_at));
  r.upstream_provider_id = TRY(m.optional<std::string>(15));
  r.provider_name = TRY(m.optional<std::string>(16));
  r.reasoning = TRY(m.optional<bool>(17));
  r.attachment = TRY(m.optional<bool>(18));
  r.tool_call = TRY(m.optional<bool>(19));
  r.context_window = TRY(m.optional<uint64_t>(20));
  r.max_output_tokens = TRY(m.optional<uint64_t>(21));
  r.release_date = TRY(m.optional<std::string>(22));
  // Checked last, so a wrong type in a present field is reported before a missing one.
  for (size_t i : kRequired)
    if (!m.at(i)) return fail(json_read::missing_field(value, kKeys[i]));
  return r;
}

}  // namespace runtime_model_catalog
