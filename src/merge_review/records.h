// The records merge review exchanges: the requests and replies of "start_merge_review" and
// "synthesize_merge_resolutions" with the records nested in them, and the two payloads the runner
// reads from its input file with their per-file and per-source parts.
//
// Each record is described once beside its struct (common/json_fields.h): camelCase keys in
// declared order, std::optional members for the fields that may hold nothing. The description
// drives the strict reader (object or positional form; an object's keys visited in byte order, a
// missing field named only after every present one read; the serde-style texts "missing field
// `repoPath`", "invalid type: integer `5`, expected a string", "invalid length 9, expected struct
// StartMergeReviewRequest with 10 elements"), the writer (declared order, nullable fields written
// as null) and the records' entries in the page's interface. Payloads go to the input file
// indented (common::to_pretty); replies leave compact.
//
// Reading checks JSON types only; the operations check what they need (non-empty lists, paths,
// revisions).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "git/diff_types.h"

namespace merge_review {

using common::Json;
using common::OrderedJson;

// A file to review: its repository-relative path and a free-text group the page sorts it by.
struct MergeReviewFileInput {
  std::string path;
  std::string group;
  bool operator==(const MergeReviewFileInput&) const = default;
};

// One way of settling an issue.
struct MergeReviewIssueOptionInput {
  std::string id;
  std::string label;
  std::string kind;
  std::optional<std::string> source_commit;
  std::optional<std::string> source_label;
  std::optional<std::string> description;
  bool operator==(const MergeReviewIssueOptionInput&) const = default;
};

// An issue a review reported, sent back by the page for a synthesis.
struct MergeReviewIssueInput {
  std::string id;
  std::string title;
  std::string summary;
  std::string risk_level;
  std::string rationale;
  std::vector<std::string> affected_files;
  std::vector<MergeReviewIssueOptionInput> options;
  bool operator==(const MergeReviewIssueInput&) const = default;
};

// The option the user chose for one issue.
struct MergeReviewIssueSelectionInput {
  std::string issue_id;
  std::string option_id;
  bool operator==(const MergeReviewIssueSelectionInput&) const = default;
};

using SourceLabels = std::map<std::string, std::string>;

struct StartMergeReviewRequest {
  std::string repo_path;  // read only when absolute (common/absolute_path.h)
  std::string target_commit;
  std::vector<std::string> source_commits;
  std::vector<MergeReviewFileInput> files;
  std::optional<SourceLabels> source_labels;
  std::string agent_type;
  std::optional<std::string> agent_name;
  std::optional<std::string> cli_args;
  std::optional<std::string> prompt_flag;
  std::optional<std::string> selected_model_id;
  bool operator==(const StartMergeReviewRequest&) const = default;
};

struct StartMergeReviewResponse {
  std::string run_id;
};

struct SynthesizeMergeResolutionsRequest {
  std::optional<std::string> run_id;
  std::string repo_path;  // read only when absolute
  std::string target_commit;
  std::vector<std::string> source_commits;
  std::vector<MergeReviewFileInput> files;
  std::optional<SourceLabels> source_labels;
  std::vector<MergeReviewIssueInput> issues;
  std::vector<MergeReviewIssueSelectionInput> selections;
  std::string agent_type;
  std::optional<std::string> agent_name;
  std::optional<std::string> cli_args;
  std::optional<std::string> prompt_flag;
  std::optional<std::string> selected_model_id;
  bool operator==(const SynthesizeMergeResolutionsRequest&) const = default;
};

// The synthesis's reply, and the shape of the runner's result in synthesis mode.
struct SynthesizeMergeResolutionsResponse {
  std::string summary_text;
  std::vector<git_workspace::ConflictResolution> resolutions;
  bool operator==(const SynthesizeMergeResolutionsResponse&) const = default;
};

// One file as one source commit sees it. Contents are none when the file cannot be shown as text
// at that commit.
struct MergeReviewSourceContext {
  std::string source_commit;
  std::string source_label;
  std::string base_commit;
  std::string target_diff;
  std::string source_diff;
  std::optional<std::string> target_content;
  std::optional<std::string> source_content;
  std::optional<std::string> base_content;
  bool operator==(const MergeReviewSourceContext&) const = default;
};

struct MergeReviewFileContext {
  std::string path;
  std::string group;
  std::vector<MergeReviewSourceContext> sources;
  bool operator==(const MergeReviewFileContext&) const = default;
};

// The review's input file.
struct MergeReviewPayload {
  std::string target_commit;
  std::vector<std::string> source_commits;
  std::vector<MergeReviewFileContext> files;
};

// The synthesis's input file.
struct MergeResolutionPayload {
  std::string target_commit;
  std::vector<std::string> source_commits;
  std::vector<MergeReviewFileContext> files;
  std::vector<MergeReviewIssueInput> issues;
  std::vector<MergeReviewIssueSelectionInput> selections;
};

// The descriptions, one per record. Records are described in dependency order: a record's
// description sees those of the records it holds.
constexpr auto describe(json_read::Tag<MergeReviewFileInput>) {
  using json_fields::field;
  using R = MergeReviewFileInput;
  return json_fields::record<R>(
      {.name = "MergeReviewFileInput", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"path">(&R::path),
      field<"group">(&R::group));
}
constexpr auto describe(json_read::Tag<MergeReviewIssueOptionInput>) {
  using json_fields::field;
  using R = MergeReviewIssueOptionInput;
  return json_fields::record<R>(
      {.name = "MergeReviewIssueOptionInput", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"id">(&R::id),
      field<"label">(&R::label),
      field<"kind">(&R::kind),
      field<"source_commit">(&R::source_commit),
      field<"source_label">(&R::source_label),
      field<"description">(&R::description));
}
constexpr auto describe(json_read::Tag<MergeReviewIssueInput>) {
  using json_fields::field;
  using R = MergeReviewIssueInput;
  return json_fields::record<R>(
      {.name = "MergeReviewIssueInput", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"id">(&R::id),
      field<"title">(&R::title),
      field<"summary">(&R::summary),
      field<"risk_level">(&R::risk_level),
      field<"rationale">(&R::rationale),
      field<"affected_files">(&R::affected_files),
      field<"options">(&R::options));
}
constexpr auto describe(json_read::Tag<MergeReviewIssueSelectionInput>) {
  using json_fields::field;
  using R = MergeReviewIssueSelectionInput;
  return json_fields::record<R>(
      {.name = "MergeReviewIssueSelectionInput", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"issue_id">(&R::issue_id),
      field<"option_id">(&R::option_id));
}
constexpr auto describe(json_read::Tag<StartMergeReviewRequest>) {
  using json_fields::field;
  using R = StartMergeReviewRequest;
  return json_fields::record<R>(
      {.name = "StartMergeReviewRequest", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"repo_path">(&R::repo_path, {.absolute_path = true}),
      field<"target_commit">(&R::target_commit),
      field<"source_commits">(&R::source_commits),
      field<"files">(&R::files),
      field<"source_labels">(&R::source_labels),
      field<"agent_type">(&R::agent_type),
      field<"agent_name">(&R::agent_name),
      field<"cli_args">(&R::cli_args),
      field<"prompt_flag">(&R::prompt_flag),
      field<"selected_model_id">(&R::selected_model_id));
}
constexpr auto describe(json_read::Tag<StartMergeReviewResponse>) {
  using json_fields::field;
  using R = StartMergeReviewResponse;
  return json_fields::record<R>(
      {.name = "StartMergeReviewResponse", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"run_id">(&R::run_id));
}
constexpr auto describe(json_read::Tag<SynthesizeMergeResolutionsRequest>) {
  using json_fields::field;
  using R = SynthesizeMergeResolutionsRequest;
  return json_fields::record<R>(
      {.name = "SynthesizeMergeResolutionsRequest", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"run_id">(&R::run_id),
      field<"repo_path">(&R::repo_path, {.absolute_path = true}),
      field<"target_commit">(&R::target_commit),
      field<"source_commits">(&R::source_commits),
      field<"files">(&R::files),
      field<"source_labels">(&R::source_labels),
      field<"issues">(&R::issues),
      field<"selections">(&R::selections),
      field<"agent_type">(&R::agent_type),
      field<"agent_name">(&R::agent_name),
      field<"cli_args">(&R::cli_args),
      field<"prompt_flag">(&R::prompt_flag),
      field<"selected_model_id">(&R::selected_model_id));
}
constexpr auto describe(json_read::Tag<SynthesizeMergeResolutionsResponse>) {
  using json_fields::field;
  using R = SynthesizeMergeResolutionsResponse;
  return json_fields::record<R>(
      {.name = "SynthesizeMergeResolutionsResponse", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"summary_text">(&R::summary_text),
      field<"resolutions">(&R::resolutions));
}
constexpr auto describe(json_read::Tag<MergeReviewSourceContext>) {
  using json_fields::field;
  using R = MergeReviewSourceContext;
  return json_fields::record<R>(
      {.name = "MergeReviewSourceContext", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"source_commit">(&R::source_commit),
      field<"source_label">(&R::source_label),
      field<"base_commit">(&R::base_commit),
      field<"target_diff">(&R::target_diff),
      field<"source_diff">(&R::source_diff),
      field<"target_content">(&R::target_content),
      field<"source_content">(&R::source_content),
      field<"base_content">(&R::base_content));
}
constexpr auto describe(json_read::Tag<MergeReviewFileContext>) {
  using json_fields::field;
  using R = MergeReviewFileContext;
  return json_fields::record<R>(
      {.name = "MergeReviewFileContext", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"path">(&R::path),
      field<"group">(&R::group),
      field<"sources">(&R::sources));
}
constexpr auto describe(json_read::Tag<MergeReviewPayload>) {
  using json_fields::field;
  using R = MergeReviewPayload;
  return json_fields::record<R>(
      {.name = "MergeReviewPayload", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"target_commit">(&R::target_commit),
      field<"source_commits">(&R::source_commits),
      field<"files">(&R::files));
}
constexpr auto describe(json_read::Tag<MergeResolutionPayload>) {
  using json_fields::field;
  using R = MergeResolutionPayload;
  return json_fields::record<R>(
      {.name = "MergeResolutionPayload", .module_path = "merge_review", .keys_in_stored_order = true},
      field<"target_commit">(&R::target_commit),
      field<"source_commits">(&R::source_commits),
      field<"files">(&R::files),
      field<"issues">(&R::issues),
      field<"selections">(&R::selections));
}

using json_fields::writer::to_json;

}  // namespace merge_review
