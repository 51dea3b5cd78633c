// The graph-edit tests' store: three workspaces ("w1" of "me" with cloud backup, "w2" of "me"
// without, "theirs" of "you"), nodes written through the node writer, and a switch that makes
// every outbox write fail.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "db/nodes/nodes.h"
#include "support/store_fixture.h"

namespace graph_test {

class GraphEditsFixture : public test_support::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    exec_script(
        "INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
        "cloud_backup_enabled, cloud_account_id) VALUES ('w1', 'me', 'one', 'c', 'u', 1, 1, 'acct'), "
        "('w2', 'me', 'two', 'c', 'u', 1, 0, NULL), ('theirs', 'you', 'x', 'c', 'u', 1, 0, NULL)");
  }

  // Writes the node from a payload object through the node writer.
  void node(const std::string& id, common::Json payload, const std::string& workspace = "w1") {
    auto status = write(db::nodes::upsert_local_node, id, workspace, payload.dump());
    ASSERT_TRUE(status) << status.error();
  }
  std::string column(const std::string& id, const std::string& name) {
    return scalar("SELECT " + name + " FROM local_nodes WHERE id = '" + id + "'");
  }
  common::Json payload(const std::string& id) { return common::Json::parse(column(id, "payload_json")); }
  int64_t events(const std::string& event_type) {
    return integer("SELECT COUNT(*) FROM local_sync_events WHERE event_type = '" + event_type + "'");
  }
  std::string event_payload(const std::string& event_type) {
    return scalar("SELECT payload_json FROM local_sync_events WHERE event_type = '" + event_type +
                  "' ORDER BY rowid DESC LIMIT 1");
  }
  // From now on every outbox write fails with "boom".
  void fail_outbox() {
    exec_script("CREATE TRIGGER outbox_boom BEFORE INSERT ON local_sync_events BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
};

}  // namespace graph_test
