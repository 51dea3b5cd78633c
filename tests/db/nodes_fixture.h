// The node tests' store (the shared fixture) with helpers for writing nodes and threads.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/nodes/nodes.h"
#include "support/store_fixture.h"

namespace nodes_test {

class StoreFixture : public test_support::StoreFixture {
 protected:
  void add_thread(const std::string& id, const std::string& workspace, const std::string& title_sql = "NULL") {
    exec_script("INSERT INTO thread_sessions (id, workspace_id, title, created_at, updated_at, local_updated_at) "
                "VALUES ('" + id + "', '" + workspace + "', " + title_sql + ", 't0', 't0', 1)");
  }

  void upsert(const std::string& node, const std::string& payload, const std::string& workspace = "w1") {
    auto status = write(db::nodes::upsert_local_node, node, workspace, payload);
    ASSERT_TRUE(status) << status.error();
  }
};

}  // namespace nodes_test
