// The walk's real cap of 5,000 added commits, on a repository of 5,003 commits in one chain: every
// added commit is read from git, so each case takes minutes. Labelled "slow"; it runs only when
// QUILLBAY_SLOW_TESTS is set (ctest -L slow with QUILLBAY_SLOW_TESTS=1).
#include <gtest/gtest.h>

#include <cstdlib>

#include "commit_graph_fixture.h"

namespace {

using commit_graph_test::CommitGraphFixture;
using commit_graph_test::make_chain;
using commit_graph_test::rec;

class CommitWalkCap : public CommitGraphFixture {};

TEST_F(CommitWalkCap, ExactlyFiveThousandAddedSucceedsAndOneMoreFails) {
  if (!std::getenv("QUILLBAY_SLOW_TESTS")) GTEST_SKIP() << "slow: set QUILLBAY_SLOW_TESTS=1 to run";
  test_support::GitRepo repo(dir / "repo");
  auto chain = make_chain(repo, 5003);  // c0 <- c1 <- ... <- c5002

  ASSERT_EQ(import({rec(chain[0])}, std::nullopt, {}, "fits").value(), 1u);
  EXPECT_EQ(import({rec(chain[5001], {chain[5000]})}, repo.path().string(), {}, "fits").value(), 5001u);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_commits WHERE workspace_id = 'fits'"), 5002);

  ASSERT_EQ(import({rec(chain[0])}, std::nullopt, {}, "over").value(), 1u);
  const std::string before = tables();
  auto over = import({rec(chain[5002], {chain[5001]})}, repo.path().string(), {}, "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Local commit parent closure exceeded 5000 commits while resolving " + chain[1]);
  EXPECT_EQ(tables(), before);
}

}  // namespace
