// The commit message of a run's worktree commit: a proposed subject and body, or a subject
// distilled from the final text.
#include <gtest/gtest.h>

#include "agents/output_commit.h"

namespace {

using common::Json;

// A null meta adds no "meta" key, so such a case carries no proposal and its message has to come
// from the text. The fixed node id shows up in two results: whole in the cancelled message, and
// cut to its first eight characters in "Update 01234567".
agents::AgentRunSnapshot snapshot(std::string content, Json meta = Json(), std::string status = "completed") {
  agents::AgentRunSnapshot s;
  s.assistant_node_id = "0123456789abcdef";
  s.status = std::move(status);
  s.content = std::move(content);
  if (!meta.is_null()) s.execution_data["meta"] = std::move(meta);
  return s;
}

TEST(AgentCommitMessage, SubjectsAndBodies) {
  const std::string long_subject(100, 's');
  // 71 one-byte letters and two two-byte ones make 73 characters in 75 bytes. A cut at 72
  // characters keeps the first accented letter whole, while a cut at 72 bytes would split it.
  const std::string accented = std::string(71, 'a') + "\u00e9\u00e9";
  struct Case {
    std::string name;
    agents::AgentRunSnapshot run;
    std::string message;
  };
  // A proposal in the meta comes before the text, but a cancelled status comes before both. In "X
  // but Y and Z" only the " and " cuts; the " but " left in the result is not tried afterwards. A
  // commit_subject of 5 is no text, yet it still stops the lookup from reaching
  // agent_commit_subject.
  const std::vector<Case> cases = {
      {"distilled up to the first connector",
       snapshot("Please add a retry to the upload and update the docs."), "add a retry to the upload"},
      {"one prefix only, marks deleted first", snapshot("Could you check this? I think it works."),
       "check this I think it works"},
      {"' and ' is looked for before ' but '", snapshot("X but Y and Z"), "X but Y"},
      {"prefix found on the lower-cased copy", snapshot("Please fix it"), "fix it"},
      {"empty text", snapshot(""), "Update 01234567"},
      {"cancelled wins over a proposal",
       snapshot("whatever", Json{{"commit_subject", "Proposed"}}, "cancelled"), "Cancelled run snapshot: 0123456789abcdef"},
      {"proposal trimmed of blanks, quotes and the full stop",
       snapshot("ignored", Json{{"commit_subject", "  \"Fix the upload retry.\"  "}}), "Fix the upload retry"},
      {"proposal cut to 72 characters", snapshot("ignored", Json{{"commit_subject", long_subject}}),
       std::string(72, 's')},
      {"cut on characters, never inside one", snapshot("ignored", Json{{"commit_subject", accented}}),
       std::string(71, 'a') + "\u00e9"},
      {"a proposal of marks only falls back", snapshot("Rename the module", Json{{"commit_subject", "\"'-.`"}}),
       "Rename the module"},
      {"the first present key decides", snapshot("From the text", Json{{"commit_subject", 5}, {"agent_commit_subject", "Good"}}),
       "From the text"},
      {"body paragraphs", snapshot("Add it", Json{{"commit_body", "line one\r\nline two\r\n\r\n\r\nline three"}}),
       "Add it\n\nline one line two\n\nline three"},
      {"body of blanks and quotes only", snapshot("Add it", Json{{"runtime_commit_body", " \" ' ` "}}), "Add it"},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::worktree_commit_message_for_snapshot(c.run), c.message) << c.name;
}

}  // namespace
