/*
 * Checks which commits are offered as additions to a base commit, and in what order. The counting,
 * ranking and sorting rules are tested first on hand-made values, then the full listing runs
 * against a real repository built once for the suite. The tests share that repository, so one that
 * moves HEAD must put it back on main. The last test sends the same request through the command
 * table and compares the JSON text.
 */
#include "git/commit_candidates.h"

#include <gtest/gtest.h>

#include <memory>

#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using namespace git_workspace;
using test_support::GitRepo;
using test_support::TempDir;

// What a candidate's place in the answer depends on.
struct Offered {
  std::string sha;
  uint64_t rank_group;
  uint64_t ahead_count;
  // Compares the three fields, so whole lists can be checked with one EXPECT_EQ.
  bool operator==(const Offered&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Offered& o) {
  return os << "{" << o.sha.substr(0, 7) << " rank " << o.rank_group << " ahead " << o.ahead_count << "}";
}

// Keeps the order of the candidates, so comparing the result checks their sequence as well as
// their ranks.
std::vector<Offered> offered(const std::vector<AddableCommitCandidate>& candidates) {
  std::vector<Offered> out;
  for (const auto& c : candidates) out.push_back({c.sha, c.rank_group, c.ahead_count});
  return out;
}

TEST(CandidateRules, CountsRanksAndOrder) {
  // Without a limit the counts are 40 and 80. A limit of 0 is raised to 1 in both. A limit of 200
  // is cut to 60 for the scan, while the answer count stays 200.
  struct Limits {
    std::optional<uint64_t> limit;
    uint64_t scan, answer;
  } limits[] = {{std::nullopt, 40, 80}, {0, 1, 1}, {1, 1, 1}, {60, 60, 60}, {200, 60, 200}};
  for (const auto& l : limits) {
    EXPECT_EQ(candidate_scan_count(l.limit), l.scan);
    EXPECT_EQ(candidate_answer_count(l.limit), l.answer);
  }

  GitCommitRefLabel current{"refs/heads/main", "main", "branch", true};
  GitCommitRefLabel branch{"refs/heads/b", "b", "branch", false};
  GitCommitRefLabel pointer{"refs/quillbay/pointers/p", "quillbay/pointers/p", "pointer", false};
  GitCommitRefLabel other{"refs/quillbay/nodes/n", "quillbay/nodes/n", "ref", false};
  // The second argument marks HEAD's commit and the third a commit already known. HEAD outranks
  // everything else, and then the best label decides wherever it stands in the list: {pointer,
  // current} gives 1, not 3. Being known matters only without labels, where it gives 5 instead of
  // 6; {other} stays at 4 although it is known.
  EXPECT_EQ(candidate_rank_group({current}, true, true), 0u);
  EXPECT_EQ(candidate_rank_group({pointer, current}, false, true), 1u);
  EXPECT_EQ(candidate_rank_group({pointer, branch}, false, false), 2u);
  EXPECT_EQ(candidate_rank_group({other, pointer}, false, false), 3u);
  EXPECT_EQ(candidate_rank_group({other}, false, true), 4u);
  EXPECT_EQ(candidate_rank_group({}, false, true), 5u);
  EXPECT_EQ(candidate_rank_group({}, false, false), 6u);

  auto record = [](std::string sha, uint64_t rank, uint64_t ahead, std::optional<std::string> at) {
    AddableCommitCandidate c;
    c.sha = std::move(sha);
    c.rank_group = rank;
    c.ahead_count = ahead;
    c.authored_at = std::move(at);
    return c;
  };
  std::vector<AddableCommitCandidate> list{
      record("e", 6, 1, "2024-01-03T00:00:00+00:00"), record("d", 2, 1, std::nullopt),
      record("c", 2, 1, "2024-01-01T00:00:00+00:00"), record("b", 2, 1, "2024-01-02T00:00:00+00:00"),
      record("a", 2, 1, "2024-01-01T00:00:00+00:00"), record("f", 2, 3, "2024-01-09T00:00:00+00:00"),
      record("g", 0, 9, std::nullopt)};
  // Sorts by rank, then by fewer commits ahead, then newest date with missing dates last, then by
  // sha. So g leads by rank 0 despite being 9 ahead. Within rank 2, b has the later date, a and c
  // tie on date and fall back to sha, and d has no date. f follows because it is 3 ahead, although
  // its date is the latest, and e closes with rank 6.
  sort_candidates(list);
  std::vector<std::string> order;
  for (const auto& c : list) order.push_back(c.sha);
  EXPECT_EQ(order, (std::vector<std::string>{"g", "b", "a", "c", "d", "f", "e"}));
}

// main:    r - b - h1 (HEAD)         at-base: b
// feature: b - f1 - f2               pointer two: b - q1 - q2 (no branch)
// old:     r - o1 (another line)     merged: r - m1 - M, M's second parent f1
struct CandidatesTest : ::testing::Test {
  // Static, so the repository is built once and serves the whole suite.
  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<GitRepo> repo;
  static inline std::string r, b, h1, f1, f2, q1, q2, o1, m1, merge;

  // Gives each commit a file of its own, so the merge below has no conflicting edits.
  static std::string commit(const std::string& name) {
    repo->write(name + ".txt", name + "\n");
    return repo->commit_all(name);
  }
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    repo = std::make_unique<GitRepo>(*dir / "repo");
    r = commit("r");
    b = commit("b");
    // A branch that sits on the base itself; the tables below expect no candidate for it.
    repo->git({"branch", "at-base"});
    repo->git({"checkout", "-q", "-b", "feature"});
    f1 = commit("f1");
    f2 = commit("f2");
    // Detached, so q1 and q2 belong to no branch; the pointer ref created below is what makes them
    // reachable.
    repo->git({"checkout", "-q", "--detach", b});
    q1 = commit("q1");
    q2 = commit("q2");
    repo->git({"update-ref", "refs/quillbay/pointers/two", q2});
    // Starts at r, before the base, so o1 does not descend from b and must not be offered.
    repo->git({"checkout", "-q", "-b", "old", r});
    o1 = commit("o1");
    repo->git({"checkout", "-q", "-b", "merged", r});
    m1 = commit("m1");
    merge = repo->merge(f1, "merge f1");
    // Returns to main, still at b, so h1 becomes a child of the base and HEAD ends on it.
    repo->git({"checkout", "-q", "main"});
    h1 = commit("h1");
  }
  static void TearDownTestSuite() {
    // The repository lies inside the temporary directory, so it is released first.
    repo.reset();
    dir.reset();
  }
  const std::filesystem::path& path() const { return repo->path(); }
};

TEST_F(CandidatesTest, OfferTable) {
  // The merge is 2 ahead of b, which matches its first-parent line, merge and m1; counting every
  // commit missing from b would add f1 and give 3. A known commit is still offered: q1 merely
  // moves to rank 5, ahead of f1.
  std::vector<Offered> full{{h1, 0, 1}, {merge, 2, 2}, {f2, 2, 2}, {q2, 3, 2}, {q1, 5, 1}, {f1, 6, 1}};
  // With q1 unknown it shares rank 6 with f1 and still comes first, being the later commit.
  std::vector<Offered> nothing_known{{h1, 0, 1}, {merge, 2, 2}, {f2, 2, 2}, {q2, 3, 2}, {q1, 6, 1}, {f1, 6, 1}};
  // In the padded case main~1 is b, since main stands at h1. Whitespace around the base and the
  // known ids is ignored, and blank ids are dropped. With the base at f1, h1 and the q commits
  // vanish because they do not descend from it.
  struct Case {
    std::string name, base;
    std::optional<uint64_t> limit;
    std::vector<std::string> known;
    std::vector<Offered> expected;
  } cases[] = {
      {"no limit", b, std::nullopt, {q1}, full},
      {"base by name, padded", " main~1 \n", std::nullopt, {" " + q1 + " ", "", "  "}, full},
      {"limit 200", b, 200, {q1}, full},
      {"limit 0 acts as 1", b, 0, {q1}, {{h1, 0, 1}}},
      {"limit 3", b, 3, {q1}, {{h1, 0, 1}, {merge, 2, 2}, {f2, 2, 2}}},
      {"none known", b, std::nullopt, {}, nothing_known},
      // Known ids compare as text: a short id matches nothing, and its commit is offered once.
      {"short known id", b, std::nullopt, {q1.substr(0, 7)}, nothing_known},
      {"base at a tip", f1, std::nullopt, {}, {{f2, 2, 1}, {merge, 2, 2}}},
  };
  for (const auto& c : cases) {
    auto got = list_addable_commit_candidates(path(), c.base, c.limit, c.known);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(offered(*got), c.expected) << c.name;
  }
}

TEST_F(CandidatesTest, RecordsAreFilled) {
  auto got = list_addable_commit_candidates(path(), b, std::nullopt, {q1}).value();
  // Stops the test before the indexing below. The positions follow the full table above: 0 is h1,
  // 1 the merge, 3 q2, 4 q1 and 5 f1.
  ASSERT_EQ(got.size(), 6u);
  const auto& head = got[0];
  EXPECT_EQ(head.sha, h1);
  EXPECT_EQ(head.parents, std::vector<std::string>{b});
  EXPECT_EQ(head.subject, "h1");
  EXPECT_EQ(head.author_name, "Test User");
  EXPECT_TRUE(head.is_head);
  EXPECT_TRUE(head.is_ref_tip);
  EXPECT_FALSE(head.is_known_graph_commit);
  EXPECT_EQ(head.refs, (std::vector<GitCommitRefLabel>{{"refs/heads/main", "main", "branch", true}}));

  EXPECT_EQ(got[1].parents, (std::vector<std::string>{m1, f1}));  // reached from the base through parent 2
  EXPECT_EQ(got[3].refs, (std::vector<GitCommitRefLabel>{
                             {"refs/quillbay/pointers/two", "quillbay/pointers/two", "pointer", false}}));
  EXPECT_TRUE(got[3].is_ref_tip);
  EXPECT_FALSE(got[3].is_head);
  // q1 is marked known because its id was passed in. It has no ref of its own, and is listed as an
  // ancestor of the pointer's tip.
  EXPECT_TRUE(got[4].is_known_graph_commit);
  EXPECT_FALSE(got[4].is_ref_tip);
  EXPECT_TRUE(got[4].refs.empty());
  EXPECT_FALSE(got[5].is_known_graph_commit);
}

TEST_F(CandidatesTest, HeadElsewhere) {
  // Detached on f1: HEAD's commit ranks 0 and no label is current.
  repo->git({"checkout", "-q", "--detach", f1});
  auto detached = list_addable_commit_candidates(path(), b, std::nullopt, {}).value();
  repo->git({"checkout", "-q", "--detach", b});
  auto at_base = list_addable_commit_candidates(path(), b, std::nullopt, {}).value();
  // Both answers are collected first, so HEAD is back on main before the checks run.
  repo->git({"checkout", "-q", "main"});

  // f1 rises from rank 6 to 0. h1 still carries the main label, but as an ordinary branch tip it
  // falls to rank 2, leading that group because it is only 1 ahead.
  EXPECT_EQ(offered(detached),
            (std::vector<Offered>{{f1, 0, 1}, {h1, 2, 1}, {merge, 2, 2}, {f2, 2, 2}, {q2, 3, 2}, {q1, 6, 1}}));
  EXPECT_TRUE(detached[0].is_head);
  for (const auto& c : detached)
    for (const auto& label : c.refs) EXPECT_FALSE(label.is_current_branch) << label.git_ref;
  // HEAD at the base, with a branch on it: the base is still not offered.
  EXPECT_EQ(offered(at_base),
            (std::vector<Offered>{{h1, 2, 1}, {merge, 2, 2}, {f2, 2, 2}, {q2, 3, 2}, {q1, 6, 1}, {f1, 6, 1}}));
}

TEST_F(CandidatesTest, Failures) {
  auto refusal = [](const std::string& v) {
    return "Invalid revision `" + v + "`: a revision must not begin with \"-\"";
  };
  // The message quotes the trimmed name, so the leading space does not hide the dash.
  EXPECT_EQ(list_addable_commit_candidates(path(), " --all", std::nullopt, {}).error(), refusal("--all"));
  // Known ids go through the same check as the base, and one bad id refuses the request even
  // beside a valid one.
  EXPECT_EQ(list_addable_commit_candidates(path(), b, std::nullopt, {q1, "-x"}).error(), refusal("-x"));

  auto unknown_base = list_addable_commit_candidates(path(), "nope", std::nullopt, {});
  ASSERT_FALSE(unknown_base);
  // The ^{commit} suffix makes git resolve the name to a commit, so a name that leads to none
  // fails here.
  EXPECT_TRUE(unknown_base.error().starts_with(R"(git ["rev-parse", "nope^{commit}"] failed: )")) << unknown_base.error();

  // One known id the repository lacks fails the whole list with the runner's text.
  auto stale = list_addable_commit_candidates(path(), b, std::nullopt, {q1, std::string(40, 'f')});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().starts_with(R"(git ["show", "-s", )")) << stale.error();
  EXPECT_NE(stale.error().find("fatal: bad object"), std::string::npos) << stale.error();

  // A commit outside the base's history is no candidate; the base itself is none either.
  GitCommitMetadata off_line;
  off_line.sha = o1;
  // A rejected candidate is a successful call with an empty result, distinct from a git error.
  EXPECT_EQ(candidate_from_metadata(path(), b, off_line, {}, false, false).value(), std::nullopt);
  GitCommitMetadata base;
  base.sha = b;
  // Passing true for both flags does not rescue the base.
  EXPECT_EQ(candidate_from_metadata(path(), b, base, {}, true, true).value(), std::nullopt);
}

TEST_F(CandidatesTest, PageCommand) {
  command_registry::CommandTable table;
  page_commands::register_git_ref_commands(table);
  app::AppHandle& app = test_support::program_lifetime_app(dir->path() / "app");
  auto call = [&](common::Json args) {
    return command_registry::invoke_and_wait(table, app, "list_addable_commit_candidates",
                                             command_registry::Payload::from_json(std::move(args)));
  };
  std::string repo_path = path().string();
  auto answer = call({{"repoPath", repo_path}, {"baseCommit", b}, {"limit", 1}, {"knownGraphCommits", {q1}}});
  ASSERT_TRUE(answer) << answer.error();
  // The expected text fixes key order and field names. Only authored_at comes from a direct call,
  // since the commit time is set by the repository helper.
  EXPECT_EQ(common::to_compact(*answer),
            R"([{"sha":")" + h1 + R"(","parents":[")" + b + R"("],"subject":"h1","author_name":"Test User",)"
            R"("author_email":"test@example.com","authored_at":")" +
                *list_addable_commit_candidates(path(), b, 1, {}).value()[0].authored_at +
                R"(","refs":[{"git_ref":"refs/heads/main","short_name":"main","kind":"branch",)"
                R"("is_current_branch":true}],"is_head":true,"is_ref_tip":true,"is_known_graph_commit":false,)"
                R"("ahead_count":1,"rank_group":0}])");
  // A null knownGraphCommits and an omitted limit are both accepted and give the full list of six.
  auto all = call({{"repoPath", repo_path}, {"baseCommit", b}, {"knownGraphCommits", nullptr}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 6u);
  // baseCommit has no default, and the error names the key as the page spells it.
  EXPECT_EQ(call({{"repoPath", repo_path}}).error(),
            "invalid args `baseCommit` for command `list_addable_commit_candidates`: command "
            "list_addable_commit_candidates missing required key baseCommit");
}

}  // namespace
