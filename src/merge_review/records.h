// The records merge review exchanges: the requests and replies of "start_merge_review" and
// "synthesize_merge_resolutions" with the records nested in them, and the two payloads the runner
// reads from its input file with their per-file and per-source parts.
//
// Each record is described once by its field table (common/record_table.h): camelCase keys in
// declared order, std::optional members for the fields that may hold nothing. The tables drive the
// strict readers (object or positional form, keys visited in byte order, the serde-style texts
// "missing field `repoPath`", "invalid type: integer `5`, expected a string", "invalid length 9,
// expected struct StartMergeReviewRequest with 10 elements") and the writers (declared order,
// nullable fields written as null). Payloads go to the input file indented (common::to_pretty);
// replies leave compact.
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
#include "common/record_table.h"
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
  std::string repo_path;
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
  std::string repo_path;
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

// Readers (json_read::read<T> finds them) and writers, one pair per record.
Result<MergeReviewFileInput> read_json(const Json& v, json_read::Tag<MergeReviewFileInput>);
Result<MergeReviewIssueOptionInput> read_json(const Json& v, json_read::Tag<MergeReviewIssueOptionInput>);
Result<MergeReviewIssueInput> read_json(const Json& v, json_read::Tag<MergeReviewIssueInput>);
Result<MergeReviewIssueSelectionInput> read_json(const Json& v, json_read::Tag<MergeReviewIssueSelectionInput>);
Result<StartMergeReviewRequest> read_json(const Json& v, json_read::Tag<StartMergeReviewRequest>);
Result<StartMergeReviewResponse> read_json(const Json& v, json_read::Tag<StartMergeReviewResponse>);
Result<SynthesizeMergeResolutionsRequest> read_json(const Json& v, json_read::Tag<SynthesizeMergeResolutionsRequest>);
Result<SynthesizeMergeResolutionsResponse> read_json(const Json& v, json_read::Tag<SynthesizeMergeResolutionsResponse>);
Result<MergeReviewSourceContext> read_json(const Json& v, json_read::Tag<MergeReviewSourceContext>);
Result<MergeReviewFileContext> read_json(const Json& v, json_read::Tag<MergeReviewFileContext>);
Result<MergeReviewPayload> read_json(const Json& v, json_read::Tag<MergeReviewPayload>);
Result<MergeResolutionPayload> read_json(const Json& v, json_read::Tag<MergeResolutionPayload>);

OrderedJson to_json(const MergeReviewFileInput& r);
OrderedJson to_json(const MergeReviewIssueOptionInput& r);
OrderedJson to_json(const MergeReviewIssueInput& r);
OrderedJson to_json(const MergeReviewIssueSelectionInput& r);
OrderedJson to_json(const StartMergeReviewRequest& r);
OrderedJson to_json(const StartMergeReviewResponse& r);
OrderedJson to_json(const SynthesizeMergeResolutionsRequest& r);
OrderedJson to_json(const SynthesizeMergeResolutionsResponse& r);
OrderedJson to_json(const MergeReviewSourceContext& r);
OrderedJson to_json(const MergeReviewFileContext& r);
OrderedJson to_json(const MergeReviewPayload& r);
OrderedJson to_json(const MergeResolutionPayload& r);

// The field tables: one per record, in declared order.
using json_record::field;

inline constexpr std::array kMergeReviewFileInputFields = {
    field<&MergeReviewFileInput::path>("path"),
    field<&MergeReviewFileInput::group>("group"),
};
inline constexpr std::array kMergeReviewIssueOptionInputFields = {
    field<&MergeReviewIssueOptionInput::id>("id"),
    field<&MergeReviewIssueOptionInput::label>("label"),
    field<&MergeReviewIssueOptionInput::kind>("kind"),
    field<&MergeReviewIssueOptionInput::source_commit>("sourceCommit"),
    field<&MergeReviewIssueOptionInput::source_label>("sourceLabel"),
    field<&MergeReviewIssueOptionInput::description>("description"),
};
inline constexpr std::array kMergeReviewIssueInputFields = {
    field<&MergeReviewIssueInput::id>("id"),
    field<&MergeReviewIssueInput::title>("title"),
    field<&MergeReviewIssueInput::summary>("summary"),
    field<&MergeReviewIssueInput::risk_level>("riskLevel"),
    field<&MergeReviewIssueInput::rationale>("rationale"),
    field<&MergeReviewIssueInput::affected_files>("affectedFiles"),
    field<&MergeReviewIssueInput::options>("options"),
};
inline constexpr std::array kMergeReviewIssueSelectionInputFields = {
    field<&MergeReviewIssueSelectionInput::issue_id>("issueId"),
    field<&MergeReviewIssueSelectionInput::option_id>("optionId"),
};
inline constexpr std::array kStartMergeReviewRequestFields = {
    field<&StartMergeReviewRequest::repo_path>("repoPath"),
    field<&StartMergeReviewRequest::target_commit>("targetCommit"),
    field<&StartMergeReviewRequest::source_commits>("sourceCommits"),
    field<&StartMergeReviewRequest::files>("files"),
    field<&StartMergeReviewRequest::source_labels>("sourceLabels"),
    field<&StartMergeReviewRequest::agent_type>("agentType"),
    field<&StartMergeReviewRequest::agent_name>("agentName"),
    field<&StartMergeReviewRequest::cli_args>("cliArgs"),
    field<&StartMergeReviewRequest::prompt_flag>("promptFlag"),
    field<&StartMergeReviewRequest::selected_model_id>("selectedModelId"),
};
inline constexpr std::array kStartMergeReviewResponseFields = {
    field<&StartMergeReviewResponse::run_id>("runId"),
};
inline constexpr std::array kSynthesizeMergeResolutionsRequestFields = {
    field<&SynthesizeMergeResolutionsRequest::run_id>("runId"),
    field<&SynthesizeMergeResolutionsRequest::repo_path>("repoPath"),
    field<&SynthesizeMergeResolutionsRequest::target_commit>("targetCommit"),
    field<&SynthesizeMergeResolutionsRequest::source_commits>("sourceCommits"),
    field<&SynthesizeMergeResolutionsRequest::files>("files"),
    field<&SynthesizeMergeResolutionsRequest::source_labels>("sourceLabels"),
    field<&SynthesizeMergeResolutionsRequest::issues>("issues"),
    field<&SynthesizeMergeResolutionsRequest::selections>("selections"),
    field<&SynthesizeMergeResolutionsRequest::agent_type>("agentType"),
    field<&SynthesizeMergeResolutionsRequest::agent_name>("agentName"),
    field<&SynthesizeMergeResolutionsRequest::cli_args>("cliArgs"),
    field<&SynthesizeMergeResolutionsRequest::prompt_flag>("promptFlag"),
    field<&SynthesizeMergeResolutionsRequest::selected_model_id>("selectedModelId"),
};
inline constexpr std::array kSynthesizeMergeResolutionsResponseFields = {
    field<&SynthesizeMergeResolutionsResponse::summary_text>("summaryText"),
    field<&SynthesizeMergeResolutionsResponse::resolutions>("resolutions"),
};
inline constexpr std::array kMergeReviewSourceContextFields = {
    field<&MergeReviewSourceContext::source_commit>("sourceCommit"),
    field<&MergeReviewSourceContext::source_label>("sourceLabel"),
    field<&MergeReviewSourceContext::base_commit>("baseCommit"),
    field<&MergeReviewSourceContext::target_diff>("targetDiff"),
    field<&MergeReviewSourceContext::source_diff>("sourceDiff"),
    field<&MergeReviewSourceContext::target_content>("targetContent"),
    field<&MergeReviewSourceContext::source_content>("sourceContent"),
    field<&MergeReviewSourceContext::base_content>("baseContent"),
};
inline constexpr std::array kMergeReviewFileContextFields = {
    field<&MergeReviewFileContext::path>("path"),
    field<&MergeReviewFileContext::group>("group"),
    field<&MergeReviewFileContext::sources>("sources"),
};
inline constexpr std::array kMergeReviewPayloadFields = {
    field<&MergeReviewPayload::target_commit>("targetCommit"),
    field<&MergeReviewPayload::source_commits>("sourceCommits"),
    field<&MergeReviewPayload::files>("files"),
};
inline constexpr std::array kMergeResolutionPayloadFields = {
    field<&MergeResolutionPayload::target_commit>("targetCommit"),
    field<&MergeResolutionPayload::source_commits>("sourceCommits"),
    field<&MergeResolutionPayload::files>("files"),
    field<&MergeResolutionPayload::issues>("issues"),
    field<&MergeResolutionPayload::selections>("selections"),
};

}  // namespace merge_review
