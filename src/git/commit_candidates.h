// The commits the page offers to add on top of a graph node whose code is at a base commit: branch
// and pointer tips, HEAD, commits the graph already knows and recent commits of any ref, kept only
// when they descend from the base, labelled with the local refs at them, and ranked.
//
// Read-only: no lock, nothing written. Each candidate costs two git calls (the descent test and the
// first-parent distance) on top of a constant number of calls for the whole list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/workspace_types.h"

namespace git_workspace {

// Recent commits scanned: the limit clamped to 1..60, or 40 without one.
uint64_t candidate_scan_count(std::optional<uint64_t> limit);
// Candidates answered: at least 1 and at most the limit, or 80 without one.
uint64_t candidate_answer_count(std::optional<uint64_t> limit);

// Rank group 0..6: HEAD's commit; at the current branch; at a branch; at a pointer; at any other ref;
// a known graph commit; anything else. The first that holds wins.
uint64_t candidate_rank_group(const std::vector<GitCommitRefLabel>& labels, bool is_head, bool is_known);

// Sorts in place, keeping the order of equal candidates: rank group, then first-parent distance
// (both ascending), then authored_at descending as text (absent last), then sha ascending.
void sort_candidates(std::vector<AddableCommitCandidate>& candidates);

// One commit as a candidate: nothing when it is the base or does not descend from it (a failing
// descent test counts as not descending) or is no commit ahead of it; a failing distance count
// fails. The ids are refused when they begin with "-".
Result<std::optional<AddableCommitCandidate>> candidate_from_metadata(const std::filesystem::path& repo_path,
                                                                      std::string_view base_id,
                                                                      const GitCommitMetadata& commit,
                                                                      std::vector<GitCommitRefLabel> labels,
                                                                      bool is_head, bool is_known);

// The page's list. base_commit is trimmed and peeled to its commit; known_graph_commits are trimmed,
// blanks dropped, and compared with candidate ids as text (full ids expected). The base, its
// ancestors and commits on other lines of history are never offered. Fails with git's text when the
// base, HEAD, the current branch or the ref listing cannot be read, when a known commit is not in
// the repository (the one metadata read fails), or when a distance count fails. The recent-commit
// scan and the descent test never fail it.
Result<std::vector<AddableCommitCandidate>> list_addable_commit_candidates(
    const std::filesystem::path& repo_path, std::string_view base_commit, std::optional<uint64_t> limit,
    const std::vector<std::string>& known_graph_commits);

}  // namespace git_workspace
