// The reconciliation tests' store (the shared fixture). Scenario rows are written, and results read
// back, with the sqlite3 program (seed, query), as another process sees the file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/reconcile/reconcile.h"
#include "support/store_fixture.h"

namespace reconcile_test {

class StoreFixture : public test_support::StoreFixture {
 public:
  static constexpr int64_t kNow = kStartSeconds;  // Unix seconds of the clock
};

// A ledger row with the given values; everything else takes the column defaults.
inline std::string ledger_insert(const std::string& columns, const std::string& values) {
  return "INSERT INTO agent_run_ledger (started_at, updated_at, " + columns + ") VALUES (100, 200, " + values + ");\n";
}

}  // namespace reconcile_test
