// One model of an agent runtime's catalogue, as the adapters' listing modes print it, as stored
// snapshots keep it and as the page receives it: 23 camelCase fields in declaration order.
//
// Reading accepts an object with exactly these keys (unknown keys skipped, no aliases, nothing
// converted between JSON types) or an array of the values in order, of which the first four and
// "checkedAt" are required. Writing always writes all 23 keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace runtime_model_catalog {

struct RuntimeModelCatalogRecord {
  std::string provider;
  std::string canonical_model_id;
  std::string cli_model_id;
  std::string name;
  std::string description;
  std::vector<std::string> supported_reasoning_efforts;
  std::optional<std::string> default_reasoning_effort;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  bool hidden = false;
  std::optional<bool> is_default;
  std::optional<std::string> status;
  std::optional<bool> is_free;
  std::optional<std::string> source_version;
  int64_t checked_at = 0;
  std::optional<std::string> upstream_provider_id;
  std::optional<std::string> provider_name;
  std::optional<bool> reasoning;
  std::optional<bool> attachment;
  std::optional<bool> tool_call;
  std::optional<uint64_t> context_window;
  std::optional<uint64_t> max_output_tokens;
  std::optional<std::string> release_date;

  bool operator==(const RuntimeModelCatalogRecord&) const = default;
};
constexpr auto describe(json_read::Tag<RuntimeModelCatalogRecord>) {
  using json_fields::field;
  using R = RuntimeModelCatalogRecord;
  return json_fields::record<R>(
      {.name = "RuntimeModelCatalogRecord", .module_path = "runtime_model_catalog"}, field<"provider">(&R::provider),
      field<"canonical_model_id">(&R::canonical_model_id), field<"cli_model_id">(&R::cli_model_id),
      field<"name">(&R::name), field<"description">(&R::description),
      field<"supported_reasoning_efforts">(&R::supported_reasoning_efforts),
      field<"default_reasoning_effort">(&R::default_reasoning_effort), field<"input_modalities">(&R::input_modalities),
      field<"output_modalities">(&R::output_modalities), field<"hidden">(&R::hidden),
      field<"is_default">(&R::is_default), field<"status">(&R::status), field<"is_free">(&R::is_free),
      field<"source_version">(&R::source_version), field<"checked_at">(&R::checked_at),
      field<"upstream_provider_id">(&R::upstream_provider_id), field<"provider_name">(&R::provider_name),
      field<"reasoning">(&R::reasoning), field<"attachment">(&R::attachment), field<"tool_call">(&R::tool_call),
      field<"context_window">(&R::context_window), field<"max_output_tokens">(&R::max_output_tokens),
      field<"release_date">(&R::release_date));
}
using json_fields::writer::to_json;

// Its own reader (the described keys, read differently): "missing field `{key}`" (required fields
// in declaration order, after every present field was read), "invalid type: {}, expected {}", "invalid value: {}, expected {}", "invalid length
// {first missing required place}, expected struct RuntimeModelCatalogRecord with 23 elements",
// "invalid length {n}, expected fewer elements in array". Duplicate keys are the parser's
// (json_read::parse_text_strict, which with json_read::read_text also places each fault in the text).
Result<RuntimeModelCatalogRecord> read_json(const common::Json& value, json_read::Tag<RuntimeModelCatalogRecord>);

}  // namespace runtime_model_catalog
