// The cloud sync tests' store: the shared store fixture with a server address set for the test,
// and helpers to seed workspaces, nodes and outbox rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/store_fixture.h"
#include "support/thread_census.h"

namespace sync_test {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) setenv(name_, value->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Every thread a test starts (its runtimes', its servers', its commands') is joined by the time the
// fixture is gone.
class SyncStore : public test_support::ThreadsEndWithTheTest, public test_support::StoreFixture {
 public:
  // A workspace row; backed up to `account` when one is given.
  void add_workspace(const std::string& id, const std::optional<std::string>& user,
                     const std::optional<std::string>& account = std::nullopt, const std::string& name = "W") {
    exec("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
         "cloud_backup_enabled, cloud_account_id) VALUES (?1, ?2, ?3, '1000', '1000', 1, ?4, ?5)",
         id, user, name, account ? 1 : 0, account);
  }
  // A live node with a payload.
  void add_node(const std::string& id, const std::string& workspace, const std::optional<std::string>& parent,
                const std::string& role, const std::optional<std::string>& status, const std::optional<std::string>& payload,
                int64_t local_updated_at = 1) {
    exec("INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, status, payload_json, created_at, "
         "updated_at, local_updated_at) VALUES (?1, ?2, ?3, ?4, 'text of ' || ?1, ?5, ?6, 'c', 'u', ?7)",
         id, workspace, parent, role, status, payload, local_updated_at);
  }
  // An outbox row in a given state.
  void add_event(const std::string& id, const std::string& workspace, const std::string& entity_type,
                 const std::string& entity_id, const std::string& event_type, const std::string& status,
                 const std::string& payload = "{}", const std::optional<std::string>& user = "me",
                 const std::optional<std::string>& account = "acct", int64_t created_at = kStartSeconds,
                 std::optional<int64_t> next_attempt_at = std::nullopt) {
    exec("INSERT INTO local_sync_events (id, workspace_id, user_id, cloud_account_id, entity_type, entity_id, "
         "event_type, payload_json, idempotency_key, status, attempt_count, next_attempt_at, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'dev:' || ?7 || ':' || ?6 || ':' || ?1, ?9, 0, ?10, ?11, ?11)",
         id, workspace, user, account, entity_type, entity_id, event_type, payload, status, next_attempt_at,
         created_at);
  }
};

}  // namespace sync_test
