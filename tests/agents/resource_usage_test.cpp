// CPU and memory per run: the process trees of the runs' children, summed from the process table.
#include "agents/resource_usage.h"

#include <gtest/gtest.h>

#include "run_start_fixture.h"

namespace {

using agents::ProcessSample;
using run_start_test::RunStartFixture;

// Checks the per-run CPU and memory figures at two levels. The fixture tests go through the
// registry: one with no runs, one with a live shell whose children are found in the real process
// table. The last test feeds a hand-made table straight to the summing function, so its parent
// links, loops and totals are exact and need no live process.
class AgentResourceUsage : public RunStartFixture {};

TEST_F(AgentResourceUsage, WithoutRunsTheTableIsNotRead) {
  auto usage = agents::list_agent_resource_usage(*registry, 1'700'000'000'123);
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->empty());
  // The call passed a nonzero time, so a sample time still at 0 shows that no sample was taken.
  EXPECT_EQ(registry->process_sampler.lock().value()->sampled_at_unix_millis, 0);
}

TEST_F(AgentResourceUsage, ARunCountsItsChildAndEveryDescendant) {
  adapter("bash", "sleep 30 & sleep 30 & wait\n");
  ASSERT_TRUE(agents::start_agent_run_internal(app, agents::run_deps_of(app), intent("R", "A", "bash")));
  std::vector<agents::AgentResourceUsage> usage;
  // The count climbs as the shell forks, so the test polls until it reaches 3: the shell and its
  // two sleeps.
  test_support::eventually([&] {  // until the child and both sleeps are up
    usage = agents::list_agent_resource_usage(*registry, 1'700'000'000'999).value();
    return !usage.empty() && usage[0].process_count == 3;
  });
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].assistant_node_id, "A");
  EXPECT_EQ(usage[0].process_count, 3u);
  EXPECT_EQ(usage[0].root_pid, registry->session_pid("A").value().value());
  EXPECT_GT(usage[0].memory_bytes, 0u);
  // The 999 ms are cut off, not rounded up to 1'700'000'001.
  EXPECT_EQ(usage[0].sampled_at, 1'700'000'000);  // seconds
  EXPECT_EQ(common::to_compact(agents::to_json(usage[0])).substr(0, 20), R"({"assistantNodeId":")");

  auto child = registry->child("A", usage[0].root_pid).value();
  ASSERT_TRUE(child);
  (void)child->stop();  // the whole group goes; the run ends as its exit is handled
}

TEST(AgentResourceUsageTrees, EachProcessCountsOnceForItsNearestRoot) {
  // 10 -> 11 -> 12 (12 is itself a root) -> 13; 20 -> 21; 30 <-> 31 loop; 40 unrelated.
  std::unordered_map<uint32_t, ProcessSample> table = {
      {10, {1, 1.0, 100, 0}},  {11, {10, 2.0, 200, 0}}, {12, {11, 4.0, 400, 0}}, {13, {12, 8.0, 800, 0}},
      {20, {1, 0.5, 50, 0}},   {21, {20, 0.5, 50, 0}},  {30, {31, 1.0, 1, 0}},   {31, {30, 1.0, 1, 0}},
      {40, {1, 9.0, 900, 0}},
  };
  // Pid 99 has no row in the table; its run must still be reported, with zeros.
  const std::unordered_map<std::string, uint32_t> sessions = {
      {"b-outer", 10}, {"a-inner", 12}, {"c-other", 20}, {"d-gone", 99}};
  auto runs = agents::sum_process_trees(table, sessions, 7);
  ASSERT_EQ(runs.size(), 4u);
  struct Row {
    std::string node;
    uint32_t count;
    float cpu;
    uint64_t memory;
  };
  // Rows come sorted by node id, whatever the map's order. a-inner takes 12 and 13 (4 + 8 = 12
  // CPU, 400 + 800 = 1200 bytes); b-outer keeps only 10 and 11 (1 + 2 = 3), as 12 starts its own
  // tree. The 30/31 loop reaches no root and must not hang the walk.
  const std::vector<Row> expected = {
      {"a-inner", 2, 12.0f, 1200}, {"b-outer", 2, 3.0f, 300}, {"c-other", 2, 1.0f, 100}, {"d-gone", 0, 0, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(runs[i].assistant_node_id, expected[i].node);
    EXPECT_EQ(runs[i].process_count, expected[i].count) << expected[i].node;
    EXPECT_FLOAT_EQ(runs[i].cpu_percent, expected[i].cpu) << expected[i].node;
    EXPECT_EQ(runs[i].memory_bytes, expected[i].memory) << expected[i].node;
    EXPECT_EQ(runs[i].sampled_at, 7);
  }
}

}  // namespace
