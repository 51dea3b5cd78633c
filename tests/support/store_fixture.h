// The store tests' fixture: a real store in a temporary directory on a clock the test moves, with
// small helpers to call table-family functions inside a write or a read, to seed rows with bound
// SQL, and to look at the file as another process does (the sqlite3 program).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "db/store.h"
#include "support/temp_dir.h"

namespace test_support {

class StoreFixture : public ::testing::Test {
 public:
  static constexpr int64_t kStartSeconds = 1'700'000'000;  // 2023-11-14T22:13:20Z

  void SetUp() override { open_store(); }

  // Opens (or reopens, after closing the current one) the store in dir.
  void open_store();

  // fn(tx, args...) inside one store write / read; the Result as fn returned it.
  template <class F, class... Args>
  auto write(F&& fn, Args&&... args) {
    return store->write([&](db::Tx& tx) { return fn(tx, std::forward<Args>(args)...); });
  }
  template <class F, class... Args>
  auto read(F&& fn, Args&&... args) {
    return store->read([&](db::ReadTx& tx) { return fn(tx, std::forward<Args>(args)...); });
  }

  // Runs SQL (one statement) with parameters bound in order (std::nullopt binds NULL); fails the
  // test on an error.
  template <class... Args>
  void exec(const std::string& sql, const Args&... args) {
    auto status = store->write([&](db::Tx& tx) -> Status {
      auto stmt = TRY(tx.conn().prepare(sql));
      TRY(stmt.bind_all(args...));
      TRY(stmt.run());
      return {};
    });
    ASSERT_TRUE(status) << status.error() << "\n" << sql;
  }
  // Runs several statements without parameters.
  void exec_script(const std::string& sql);

  // The first column of the first row as text; nullopt for NULL or no row.
  template <class... Args>
  std::optional<std::string> text(const std::string& sql, const Args&... args) {
    auto r = store->read([&](db::ReadTx& tx) -> Result<std::optional<std::string>> {
      auto stmt = TRY(tx.conn().prepare(sql));
      TRY(stmt.bind_all(args...));
      if (!TRY(stmt.step())) return std::optional<std::string>();
      return stmt.optional_text(0);
    });
    EXPECT_TRUE(r) << r.error() << "\n" << sql;
    return r ? *r : std::nullopt;
  }
  // The first column of the first row as text, "NULL" for NULL and "<none>" without a row.
  std::string scalar(const std::string& sql);
  // The first column of the first row as an integer; -1 (and a test failure) without a row.
  int64_t integer(const std::string& sql);
  int64_t count(const std::string& table) { return integer("SELECT COUNT(*) FROM " + table); }

  // Through the sqlite3 program, as another process sees the file: seed runs SQL (failing the
  // test on an error); query prints rows with "|" between columns, NULL as "-", one line each.
  void seed(const std::string& sql);
  std::string query(const std::string& sql);

  std::filesystem::path db_file() const { return dir.path() / "telemetry.db"; }

  TempDir dir;
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(kStartSeconds * 1000);
  std::shared_ptr<db::Store> store;
};

}  // namespace test_support
