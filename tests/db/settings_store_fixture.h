// The settings families' store (the shared fixture) with helpers to move the clock and to seed
// graph nodes and run-ledger rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/store_fixture.h"

namespace settings_test {

class StoreFixture : public test_support::StoreFixture {
 public:
  static constexpr int64_t kStart = kStartSeconds;

  void set_now(int64_t unix_seconds) { clock->set_unix_seconds(unix_seconds); }

  // A live graph node of a workspace (the owner of working memory, the target of stage stamps).
  void add_node(const std::string& id, const std::string& workspace_id, const std::string& payload_json = "{}") {
    exec("INSERT INTO local_nodes (id, workspace_id, role, payload_json, execution_data_json, created_at, updated_at, "
         "local_updated_at) VALUES (?1, ?2, 'assistant', ?3, '{}', 't0', 't0', 1)",
         id, workspace_id, payload_json);
  }

  // A run-ledger row; a live run by default.
  void add_run(const std::string& run_id, const std::string& assistant_node_id,
               const std::optional<std::string>& login_profile_id, const std::string& status = "running",
               int64_t updated_at = 1, int cleanup_completed = 0) {
    exec("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at, "
         "cleanup_completed, login_profile_id) VALUES (?1, ?2, ?3, 'agent', 1, ?4, ?5, ?6)",
         run_id, assistant_node_id, status, updated_at, cleanup_completed, login_profile_id);
  }
};

}  // namespace settings_test
