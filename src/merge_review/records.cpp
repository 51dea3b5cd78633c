/*
 * Turns merge review's records into JSON and back, with one reader and one writer for each record
 * type. Both functions of a pair use the same field table, so a change to a key there reaches
 * reading and writing together. A reader returns the record or an error through Result, while a
 * writer returns its JSON directly and has no failure to report.
 */
#include "merge_review/records.h"

namespace merge_review {

// The unnamed tag only selects the overload: C++ cannot overload on the return type, and each
// reader takes the same Json argument. The record's name is a separate string literal, so renaming
// the type does not update it.
Result<MergeReviewFileInput> read_json(const Json& v, json_read::Tag<MergeReviewFileInput>) {
  return json_record::read(v, "MergeReviewFileInput", kMergeReviewFileInputFields);
}
OrderedJson to_json(const MergeReviewFileInput& r) { return json_record::write(r, kMergeReviewFileInputFields); }

Result<MergeReviewIssueOptionInput> read_json(const Json& v, json_read::Tag<MergeReviewIssueOptionInput>) {
  return json_record::read(v, "MergeReviewIssueOptionInput", kMergeReviewIssueOptionInputFields);
}
OrderedJson to_json(const MergeReviewIssueOptionInput& r) { return json_record::write(r, kMergeReviewIssueOptionInputFields); }

Result<MergeReviewIssueInput> read_json(const Json& v, json_read::Tag<MergeReviewIssueInput>) {
  return json_record::read(v, "MergeReviewIssueInput", kMergeReviewIssueInputFields);
}
OrderedJson to_json(const MergeReviewIssueInput& r) { return json_record::write(r, kMergeReviewIssueInputFields); }

// Both ids are read as plain strings; whether they match an issue and one of its options is not
// checked here.
Result<MergeReviewIssueSelectionInput> read_json(const Json& v, json_read::Tag<MergeReviewIssueSelectionInput>) {
  return json_record::read(v, "MergeReviewIssueSelectionInput", kMergeReviewIssueSelectionInputFields);
}
OrderedJson to_json(const MergeReviewIssueSelectionInput& r) { return json_record::write(r, kMergeReviewIssueSelectionInputFields); }

Result<StartMergeReviewRequest> read_json(const Json& v, json_read::Tag<StartMergeReviewRequest>) {
  return json_record::read(v, "StartMergeReviewRequest", kStartMergeReviewRequestFields);
}
OrderedJson to_json(const StartMergeReviewRequest& r) { return json_record::write(r, kStartMergeReviewRequestFields); }

Result<StartMergeReviewResponse> read_json(const Json& v, json_read::Tag<StartMergeReviewResponse>) {
  return json_record::read(v, "StartMergeReviewResponse", kStartMergeReviewResponseFields);
}
OrderedJson to_json(const StartMergeReviewResponse& r) { return json_record::write(r, kStartMergeReviewResponseFields); }

// In the positional form run_id comes first, so repo_path is element 1 here but element 0 in
// StartMergeReviewRequest; the two arrays are not interchangeable.
Result<SynthesizeMergeResolutionsRequest> read_json(const Json& v, json_read::Tag<SynthesizeMergeResolutionsRequest>) {
  return json_record::read(v, "SynthesizeMergeResolutionsRequest", kSynthesizeMergeResolutionsRequestFields);
}
OrderedJson to_json(const SynthesizeMergeResolutionsRequest& r) { return json_record::write(r, kSynthesizeMergeResolutionsRequestFields); }

Result<SynthesizeMergeResolutionsResponse> read_json(const Json& v, json_read::Tag<SynthesizeMergeResolutionsResponse>) {
  return json_record::read(v, "SynthesizeMergeResolutionsResponse", kSynthesizeMergeResolutionsResponseFields);
}
OrderedJson to_json(const SynthesizeMergeResolutionsResponse& r) { return json_record::write(r, kSynthesizeMergeResolutionsResponseFields); }

Result<MergeReviewSourceContext> read_json(const Json& v, json_read::Tag<MergeReviewSourceContext>) {
  return json_record::read(v, "MergeReviewSourceContext", kMergeReviewSourceContextFields);
}
// An absent content becomes null and an empty file's content "", so the runner can tell the two
// apart.
OrderedJson to_json(const MergeReviewSourceContext& r) { return json_record::write(r, kMergeReviewSourceContextFields); }

Result<MergeReviewFileContext> read_json(const Json& v, json_read::Tag<MergeReviewFileContext>) {
  return json_record::read(v, "MergeReviewFileContext", kMergeReviewFileContextFields);
}
OrderedJson to_json(const MergeReviewFileContext& r) { return json_record::write(r, kMergeReviewFileContextFields); }

Result<MergeReviewPayload> read_json(const Json& v, json_read::Tag<MergeReviewPayload>) {
  return json_record::read(v, "MergeReviewPayload", kMergeReviewPayloadFields);
}
// launch_review passes this result to write_input_file. The commits in it are the request's own
// texts, not the ids resolved in ReviewScope.
OrderedJson to_json(const MergeReviewPayload& r) { return json_record::write(r, kMergeReviewPayloadFields); }

Result<MergeResolutionPayload> read_json(const Json& v, json_read::Tag<MergeResolutionPayload>) {
  return json_record::read(v, "MergeResolutionPayload", kMergeResolutionPayloadFields);
}
OrderedJson to_json(const MergeResolutionPayload& r) { return json_record::write(r, kMergeResolutionPayloadFields); }

}  // namespace merge_review
