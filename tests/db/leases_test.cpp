/*
 * Checks the lease on agent launch requests and the prelaunch stage stamped on nodes, both against
 * a real store with a clock the tests set. A claim creates or takes over the request row; update
 * and renew then work only for the launcher named as its owner, and a final status gives the lease
 * up. Expiry is judged against the clock, so most tests claim at kStart, move the time and act
 * again. The prelaunch tests use their own fixture and read the node's two JSON columns.
 */
#include <functional>
#include <limits>

#include "common/json.h"
#include "db/leases/leases.h"
#include "settings_store_fixture.h"

namespace {

using db::AgentLaunchRequestRow;
using db::LaunchRequestClaim;

constexpr int64_t kLease = 120;
// As a lease length it would overflow when added to the current time, which is what the saturation
// case needs.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Tests share one request, "req", so the helpers name it themselves and a test passes only what it
// varies.
class Leases : public settings_test::StoreFixture {
 public:

  // Keeps the launch parameters the same in every call, so a repeated claim is never refused for a
  // mismatch; only owner, JSON and lease length differ.
  Result<LaunchRequestClaim> claim(const std::string& owner, const std::string& request_json = "{}",
                                   int64_t lease = kLease) {
    return write(db::leases::claim_agent_launch_request, "req", "ws", std::nullopt, "user", "asst", "run", request_json, owner, lease);
  }

  // A missing row fails the test but returns a default row, so the comparisons after it still run.
  AgentLaunchRequestRow row() {
    auto r = read(db::leases::get_agent_launch_request, "req");
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : AgentLaunchRequestRow{};
  }

  int64_t updated_at() { return integer("SELECT updated_at FROM agent_launch_requests WHERE request_id = 'req'"); }
};

// One situation: the preparation, who claims, and the row expected after the claim, whether or not
// it wrote anything.
struct ClaimCase {
  const char* situation;
  std::function<void(Leases&)> before;  // prepares the table and moves the clock
  const char* claimant;
  // The flag expected from the claim. It is true both for a new lease and for one the claimant
  // already holds.
  bool holds;
  // Null stands for a stored NULL, a request that nobody holds.
  const char* owner_after;
  std::optional<int64_t> expiry_after;
  const char* request_json_after;
  const char* status_after;
};

// The claim's situations, each checked for its flag and the row it leaves behind.
TEST_F(Leases, ClaimSituations) {
  // Times in the table are offsets from this. A lease runs from the moment of the claim that wrote
  // it: a takeover at T + 120 expires at T + 240.
  const int64_t T = kStart;
  const std::vector<ClaimCase> cases = {
      {"no row yet", [](Leases&) {}, "A", true, "A", T + kLease, R"({"by":"A"})", "preparing"},
      {"same owner again, later, new json: nothing written",
       [](Leases& f) { ASSERT_TRUE(f.claim("A")); f.set_now(kStart + 50); }, "A", true, "A", T + kLease, "{}",
       "preparing"},
      {"other owner one second before expiry",
       [](Leases& f) { ASSERT_TRUE(f.claim("A")); f.set_now(kStart + kLease - 1); }, "B", false, "A", T + kLease, "{}",
       "preparing"},
      {"other owner at the expiry second takes over",
       [](Leases& f) { ASSERT_TRUE(f.claim("A")); f.set_now(kStart + kLease); }, "B", true, "B",
       T + 2 * kLease, R"({"by":"B"})", "preparing"},
      {"starting, held by nobody, no expiry",
       [](Leases& f) {
         ASSERT_TRUE(f.claim("A"));
         // Clears the owner and the expiry directly, leaving an open request that nobody holds.
         // The claim must succeed at once and keep the status "starting" instead of going back to
         // "preparing".
         f.exec_script("UPDATE agent_launch_requests SET status = 'starting', lease_owner = NULL, lease_expires_at = NULL");
         f.set_now(kStart + 3);
       },
       "B", true, "B", T + 3 + kLease, R"({"by":"B"})", "starting"},
      {"accepted, claimed again by its former holder",
       [](Leases& f) {
         ASSERT_TRUE(f.claim("A"));
         // A final status clears owner and expiry. Ten lease lengths later the request is still
         // closed, even to the launcher that held it.
         ASSERT_TRUE(f.write(db::leases::update_agent_launch_request, "req", "A", "accepted", std::nullopt));
         f.set_now(kStart + 10 * kLease);
       },
       "A", false, nullptr, std::nullopt, "{}", "accepted"},
      {"failed, claimed by another launcher",
       [](Leases& f) {
         ASSERT_TRUE(f.claim("A"));
         // A failed request is closed in the same way: another launcher cannot restart it by
         // claiming it.
         ASSERT_TRUE(f.write(db::leases::update_agent_launch_request, "req", "A", "failed", std::string("boom")));
         f.set_now(kStart + 10 * kLease);
       },
       "B", false, nullptr, std::nullopt, "{}", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    exec_script("DELETE FROM agent_launch_requests");
    // The preparation of the previous case may have moved the clock, so both the table and the
    // time are reset.
    set_now(kStart);
    c.before(*this);
    // Gives -1 when the table is empty, which marks the case with no earlier row to compare with.
    const int64_t updated_before = integer("SELECT COALESCE(MAX(updated_at), -1) FROM agent_launch_requests");
    // The JSON names the claimant, so the stored text shows whether this claim wrote it: "{}" is
    // left from the preparation, while {"by":"B"} comes from B's takeover.
    auto claimed = claim(c.claimant, std::string(R"({"by":")") + c.claimant + "\"}");
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->holds_lease, c.holds);
    EXPECT_EQ(claimed->row, row()) << "the returned row is the stored row";
    EXPECT_EQ(claimed->row.lease_owner, c.owner_after ? std::optional<std::string>(c.owner_after) : std::nullopt);
    EXPECT_EQ(claimed->row.lease_expires_at, c.expiry_after);
    EXPECT_EQ(claimed->row.request_json, c.request_json_after);
    EXPECT_EQ(claimed->row.status, c.status_after);
    // An existing row is rewritten only when B takes it over. A's repeated claim holds the lease
    // but writes nothing, so updated_at must stay the same.
    const bool wrote = c.owner_after && std::string(c.owner_after) == "B";
    if (updated_before >= 0) {
      EXPECT_EQ(updated_at() != updated_before, wrote);
    }
  }
}

// The clock stays at kStart, so the creation and update times must both equal it.
TEST_F(Leases, FirstClaimStoresAPreparingRowWithBothTimesNow) {
  auto claimed = claim("A");
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(claimed->holds_lease);
  EXPECT_EQ(claimed->row.failure_reason, std::nullopt);
  EXPECT_EQ(integer("SELECT created_at FROM agent_launch_requests"), kStart);
  EXPECT_EQ(updated_at(), kStart);
}

// Lengths 0 and -5 count as one second, and kMax added to the current time stops at kMax instead
// of wrapping round to a negative expiry.
TEST_F(Leases, LeaseLengthIsAtLeastOneSecondAndSaturates) {
  const struct {
    int64_t lease, expiry;
  } cases[] = {{0, kStart + 1}, {-5, kStart + 1}, {1, kStart + 1}, {120, kStart + 120}, {kMax, kMax}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lease " << c.lease);
    exec_script("DELETE FROM agent_launch_requests");
    auto claimed = claim("A", "{}", c.lease);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->row.lease_expires_at, c.expiry);
    // The same owner claims again with the default length. This writes nothing, so the stored
    // expiry is still the one from c.lease.
    ASSERT_TRUE(claim("A"));
    // Renewing counts from the current time, and the clock has not moved, so the limits must give
    // the same expiry as the claim did.
    auto renewed = write(db::leases::renew_agent_launch_request_lease, "req", "A", c.lease);
    ASSERT_TRUE(renewed && *renewed);
    EXPECT_EQ(row().lease_expires_at, c.expiry);
  }
}

// The parameters are compared before the lease is considered: even though it has expired, B gets
// an error and not a takeover.
TEST_F(Leases, DifferentLaunchParametersAreRefusedAndChangeNothing) {
  ASSERT_TRUE(claim("A"));
  const std::string refused = "Launch request req was already used with different launch parameters.";
  const struct {
    const char* field;
    const char *ws, *user, *asst, *run;
    std::optional<std::string> thread;
  } cases[] = {
      {"workspace", "ws2", "user", "asst", "run", std::nullopt},
      {"thread given where none was stored", "ws", "user", "asst", "run", std::string("t1")},
      {"user node", "ws", "user2", "asst", "run", std::nullopt},
      {"assistant node", "ws", "user", "asst2", "run", std::nullopt},
      {"run", "ws", "user", "asst", "run2", std::nullopt},
  };
  set_now(kStart + 5 * kLease);  // expired: a matching claim by B would take the lease over
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each case changes exactly one parameter, so each of them is shown to be compared on its own.
    auto r = write(db::leases::claim_agent_launch_request, "req", c.ws, c.thread, c.user, c.asst, c.run, "{}", "B", kLease);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
    EXPECT_EQ(row().lease_owner, "A");
    // The clock has moved by five lease lengths, so any write by the refused claim would show up
    // here.
    EXPECT_EQ(updated_at(), kStart);
  }
  // A stored thread matches only the same text.
  exec_script("UPDATE agent_launch_requests SET thread_id = 't1'");
  // An absent thread does not match a stored one either, even for the owner.
  EXPECT_FALSE(write(db::leases::claim_agent_launch_request, "req", "ws", std::nullopt, "user", "asst", "run", "{}", "A", kLease));
  EXPECT_FALSE(write(db::leases::claim_agent_launch_request, "req", "ws", std::string("t2"), "user", "asst", "run", "{}", "A", kLease));
  // Different JSON and a different lease length are accepted, as neither is one of the compared
  // launch parameters.
  auto same = write(db::leases::claim_agent_launch_request, "req", "ws", std::string("t1"), "user", "asst", "run", "{\"x\":1}", "A", 1);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->holds_lease);
}

// There is no row for req2, so nothing is compared and the claim goes on to insert. The assistant
// node already belongs to req, and the database's own error comes back to the caller.
TEST_F(Leases, ANewRequestForAnAssistantNodeAlreadyClaimedFailsOnTheUniqueIndex) {
  ASSERT_TRUE(claim("A"));
  auto r = write(db::leases::claim_agent_launch_request, "req2", "ws", std::nullopt, "user", "asst", "run2", "{}", "A", kLease);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos) << r.error();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM agent_launch_requests"), 1);
}

TEST_F(Leases, UpdateByTheHolderAndRefusalsOtherwise) {
  const std::string not_owned = "Launch request req is no longer owned by this launcher.";
  ASSERT_TRUE(claim("A"));
  set_now(kStart + 7);
  // A status that is not final changes the status and the reason but keeps the owner and expiry;
  // an update does not lengthen the lease.
  ASSERT_TRUE(write(db::leases::update_agent_launch_request, "req", "A", "starting", std::string("slow")));
  auto r = row();
  EXPECT_EQ(r.status, "starting");
  EXPECT_EQ(r.failure_reason, "slow");
  EXPECT_EQ(r.lease_owner, "A");
  EXPECT_EQ(r.lease_expires_at, kStart + kLease);
  EXPECT_EQ(updated_at(), kStart + 7);

  // An absent reason clears the stored one.
  ASSERT_TRUE(write(db::leases::update_agent_launch_request, "req", "A", "starting", std::nullopt));
  EXPECT_EQ(row().failure_reason, std::nullopt);

  // B never held this request, so the error leaves the status as it was.
  auto wrong = write(db::leases::update_agent_launch_request, "req", "B", "failed", std::string("x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), not_owned);
  EXPECT_EQ(row().status, "starting");

  // After a take-over the former holder is refused.
  set_now(kStart + kLease);
  auto taken = claim("B");
  ASSERT_TRUE(taken && taken->holds_lease);
  EXPECT_EQ(write(db::leases::update_agent_launch_request, "req", "A", "failed", std::nullopt).error(), not_owned);
  // Losing the lease is reported in two ways: an update returns an error, while a renewal succeeds
  // with the value false.
  EXPECT_FALSE(*write(db::leases::renew_agent_launch_request_lease, "req", "A", kLease));

  // Accepting gives up the lease, so even B, who accepted it, no longer counts as the owner and
  // its second update is refused.
  ASSERT_TRUE(write(db::leases::update_agent_launch_request, "req", "B", "accepted", std::nullopt));
  r = row();
  EXPECT_EQ(r.lease_owner, std::nullopt);
  EXPECT_EQ(r.lease_expires_at, std::nullopt);
  EXPECT_EQ(write(db::leases::update_agent_launch_request, "req", "B", "accepted", std::nullopt).error(), not_owned);
  EXPECT_FALSE(*write(db::leases::renew_agent_launch_request_lease, "req", "B", kLease));
  // A request that does not exist gives the same message as one held by somebody else.
  EXPECT_EQ(write(db::leases::update_agent_launch_request, "missing", "B", "accepted", std::nullopt).error(),
            "Launch request missing is no longer owned by this launcher.");
}

// Only the owner is checked, not the expiry: the lease ran out at kStart + 120, yet A renews it at
// kStart + 500 because nobody took it over in between.
TEST_F(Leases, RenewByTheHolderMovesAnAlreadyExpiredLease) {
  ASSERT_TRUE(claim("A"));
  set_now(kStart + 500);
  auto renewed = write(db::leases::renew_agent_launch_request_lease, "req", "A", kLease);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_TRUE(*renewed);
  EXPECT_EQ(row().lease_expires_at, kStart + 500 + kLease);
  EXPECT_EQ(updated_at(), kStart + 500);
  // An unknown request is not an error for a renewal; it gives false.
  EXPECT_FALSE(*write(db::leases::renew_agent_launch_request_lease, "absent", "A", kLease));
}

TEST_F(Leases, ListExpiredOldestUpdateFirstOnlyOpenRequests) {
  // The expiry is passed as SQL text, so a case can write NULL. Each row gets its own assistant
  // node, since the unique index allows one request for each.
  auto seed = [&](const std::string& id, const char* status, const char* expiry, int64_t updated) {
    exec_script("INSERT INTO agent_launch_requests (request_id, workspace_id, user_node_id, assistant_node_id, run_id, "
         "status, request_json, lease_owner, lease_expires_at, created_at, updated_at) VALUES ('" + id +
         "', 'ws', 'u', 'a-" + id + "', 'r', '" + status + "', '{}', 'X', " + expiry + ", 1, " +
         std::to_string(updated) + ")");
  };
  // An open request without an expiry counts as expired, so it must be listed.
  seed("null-expiry", "preparing", "NULL", 30);
  // Expiring exactly now already counts as expired, matching the claim, which can be taken over in
  // that same second.
  seed("at-now", "starting", std::to_string(kStart).c_str(), 20);
  seed("future", "preparing", std::to_string(kStart + 1).c_str(), 10);
  // This and the next row would pass the expiry test, with NULL and 0; only their final status
  // keeps them out.
  seed("accepted", "accepted", "NULL", 5);
  seed("failed", "failed", "0", 6);
  seed("oldest", "preparing", "1", 1);

  auto all = read(db::leases::list_expired_agent_launch_requests, 32);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(r.request_id);
  // Ordered by update time, 1, 20 and 30, and not by the order of insertion or by expiry.
  EXPECT_EQ(ids, (std::vector<std::string>{"oldest", "at-now", "null-expiry"}));

  // A limit of 0 is raised to one, so the single row with the oldest update comes back.
  auto one = read(db::leases::list_expired_agent_launch_requests, 0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().request_id, "oldest");
}

// Reconciling to "accepted" needs a run for the request's assistant node; it clears the failure and
// the lease, and without a run (or without the request) it changes nothing and still succeeds.
TEST_F(Leases, ReconcileAcceptedOnlyWhenTheAssistantNodeHasARun) {
  ASSERT_TRUE(claim("A"));
  ASSERT_TRUE(write(db::leases::update_agent_launch_request, "req", "A", "failed", std::string("boom")));
  set_now(kStart + 9);
  // No run exists for the assistant node yet, so the call succeeds but leaves both the status and
  // the update time from kStart.
  ASSERT_TRUE(write(db::leases::reconcile_agent_launch_request_accepted, "req"));
  EXPECT_EQ(row().status, "failed");
  EXPECT_EQ(updated_at(), kStart);
  ASSERT_TRUE(write(db::leases::reconcile_agent_launch_request_accepted, "absent"));

  // The failed update had already cleared the lease. It is put back here so that the clearing done
  // by the reconciling can be seen.
  exec_script("UPDATE agent_launch_requests SET lease_owner = 'A', lease_expires_at = 5");
  // The run's id differs from the request's "run" on purpose: the assistant node alone must be
  // enough to find it.
  exec_script("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at) "
              "VALUES ('other-run', 'asst', 'running', 'running', 1, 1)");
  ASSERT_TRUE(write(db::leases::reconcile_agent_launch_request_accepted, "req"));
  auto r = row();
  EXPECT_EQ(r.status, "accepted");
  EXPECT_EQ(r.failure_reason, std::nullopt);
  EXPECT_EQ(r.lease_owner, std::nullopt);
  EXPECT_EQ(r.lease_expires_at, std::nullopt);
  EXPECT_EQ(updated_at(), kStart + 9);
}

// Tests of the stage stamp, which is kept in JSON columns of the node and not in the launch
// request.
class PrelaunchStage : public settings_test::StoreFixture {
 public:
  // Parses a column of node n1, so the comparisons do not depend on key order or spacing. A NULL
  // column gives a null value.
  common::Json column(const std::string& col) {
    auto text = this->text("SELECT " + col + " FROM local_nodes WHERE id = 'n1'");
    return text ? *common::parse_json(*text) : common::Json();
  }
};

// The stored payload cannot be parsed, so stamping starts from an empty object instead of failing.
TEST_F(PrelaunchStage, StampsBothColumnsAndReplacesTextThatIsNotJson) {
  add_node("n1", "ws", "not json");
  clock->set_unix_millis(1741064767089);  // 2025-03-04T05:06:07.089Z
  ASSERT_TRUE(write(db::leases::record_agent_prelaunch_stage, "n1", "run-1", "worktree_preview_started"));
  const common::Json meta = {{"prelaunch_run_id", "run-1"},
                             {"prelaunch_stage", "worktree_preview_started"},
                             {"prelaunch_stage_at", "2025-03-04T05:06:07.089Z"}};
  // The same meta is stored at two depths: under execution_data in the payload, and at the top
  // level in the execution data column.
  EXPECT_EQ(column("payload_json"), (common::Json{{"execution_data", {{"meta", meta}}}}));
  EXPECT_EQ(column("execution_data_json"), (common::Json{{"meta", meta}}));
  // Stamping a stage does not count as an edit of the node, so its own update time stays.
  EXPECT_EQ(text("SELECT updated_at FROM local_nodes WHERE id = 'n1'"), "t0");
}

TEST_F(PrelaunchStage, AdmittedOrDeletedNodesAndMissingNodesAreLeftAlone) {
  add_node("n1", "ws", R"({"keep":1})");
  // A run for the node means it has been admitted, and from then on a prelaunch stage is no longer
  // written.
  add_run("run-1", "n1", std::nullopt);
  ASSERT_TRUE(write(db::leases::record_agent_prelaunch_stage, "n1", "run-1", "native_command_received"));
  EXPECT_EQ(column("payload_json"), (common::Json{{"keep", 1}}));

  // Removes the run first, so that the deletion mark alone must keep the node unchanged.
  exec_script("DELETE FROM agent_run_ledger");
  exec_script("UPDATE local_nodes SET deleted_at = 'gone'");
  ASSERT_TRUE(write(db::leases::record_agent_prelaunch_stage, "n1", "run-1", "native_command_received"));
  EXPECT_EQ(column("payload_json"), (common::Json{{"keep", 1}}));

  // A node that does not exist is passed over without an error.
  EXPECT_TRUE(write(db::leases::record_agent_prelaunch_stage, "absent", "run-1", "native_command_received"));
}

}  // namespace
